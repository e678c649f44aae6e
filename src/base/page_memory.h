// Large buffers that fill gradually, in whole pages: the system gives a page memory only when
// it is first written, so a buffer sized for the worst case costs what has been used of it.
// The block ring keeps each of its slots on pages of its own this way.
#pragma once

#include <cstddef>

namespace halvane {

// The system's memory page size in bytes.
std::size_t page_size();
// Page-aligned memory of at least `bytes` (rounded up to whole pages), contents undefined;
// throws std::bad_alloc. Released with free_pages().
void* allocate_pages(std::size_t bytes);
void free_pages(void* pages);

}  // namespace halvane
