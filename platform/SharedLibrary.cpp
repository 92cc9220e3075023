#include "platform/SharedLibrary.h"

#include <dlfcn.h>

namespace platform {

SharedLibrary::SharedLibrary(const std::string& soname) {
    // A slash would make the name a path, searched nowhere but there.
    if (soname.empty() || soname.find('/') != std::string::npos) return;
    handle_ = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* SharedLibrary::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

}  // namespace platform
