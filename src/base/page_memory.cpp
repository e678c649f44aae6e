/*
 * Takes whole pages from the C heap, which is why free() can release them.
 */
#include "base/page_memory.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace halvane {

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

void* allocate_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  // aligned_alloc expects a multiple of the alignment: with 4096-byte pages, 5000 bytes become
  // 8192.
  void* p = std::aligned_alloc(page, (bytes + page - 1) / page * page);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void free_pages(void* pages) { std::free(pages); }

}  // namespace halvane
