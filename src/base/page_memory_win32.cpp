#include <windows.h>

#include <new>

#include "base/page_memory.h"

namespace halvane {

std::size_t page_size() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwPageSize;
}

// Committed memory is backed by zero pages until it is written, so the working set grows with
// the buffer's use, as on Linux.
void* allocate_pages(std::size_t bytes) {
  void* p = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_pages(void* pages) {
  if (pages != nullptr) ::VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace halvane
