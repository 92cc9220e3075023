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
    // The named function as the caller's own pointer type F (nullptr as
    // symbol() gives it); F must be the library's declared type.
    template <class F>
    F function(const char* name) const {
        return reinterpret_cast<F>(symbol(name));
    }
    template <class F>
    void bind(F& entry, const char* name) const {
        entry = function<F>(name);
    }

private:
    void* handle_ = nullptr;
};

}  // namespace platform
