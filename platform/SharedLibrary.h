#pragma once
// A shared library loaded by its name while the program runs, for a
// dependency that only some of a program's work needs, so its start does
// not pay for loading it and everything it pulls in.
//
// The name is looked up as the dynamic linker looks up a program's own
// libraries (its soname on the system's library path), never as a path.
// A library once loaded stays loaded until the process exits: symbols taken
// from it stay valid. Loading is thread-safe (the dynamic linker serialises
// it). A library that cannot be loaded, or a symbol it lacks, is nullptr;
// nothing throws.
#include <string>

namespace platform {

class SharedLibrary {
public:
    // The library, or an empty value when it cannot be loaded.
    explicit SharedLibrary(const std::string& soname);
    bool loaded() const { return handle_ != nullptr; }
    // The address of the named symbol of this library or its dependencies.
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};

}  // namespace platform
