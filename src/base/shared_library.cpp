#include "base/shared_library.h"

#include <dlfcn.h>

namespace halvane {

SharedLibrary::SharedLibrary(std::string file) : file_(std::move(file)) {
  // RTLD_LOCAL: the library's symbols are reached through its table only and never interpose on
  // another library's; RTLD_NOW: a library whose own dependencies are incomplete fails here, at
  // its first use, and not later in the middle of a call.
  handle_ = dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    throw LibraryError("cannot load " + file_ + ": " + (reason ? reason : "unknown reason"));
  }
}

SharedLibrary::~SharedLibrary() { dlclose(handle_); }

void* SharedLibrary::symbol(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) throw LibraryError(file_ + " has no function " + name);
  return address;
}

}  // namespace halvane
