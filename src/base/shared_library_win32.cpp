#include <windows.h>

#include "base/shared_library.h"

namespace halvane {

// The Windows build links its libraries directly (HALVANE_LINKED_DIRECTLY); this is here for a
// library the program chooses to open itself.
SharedLibrary::SharedLibrary(std::string file) : file_(std::move(file)) {
  handle_ = LoadLibraryA(file_.c_str());
  if (handle_ == nullptr) {
    throw LibraryError("cannot load " + file_ + ": error " + std::to_string(GetLastError()));
  }
}

SharedLibrary::~SharedLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* SharedLibrary::symbol(const char* name) const {
  void* address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
  if (address == nullptr) throw LibraryError(file_ + " has no function " + name);
  return address;
}

}  // namespace halvane
