// How the program's allocator is set up, once at start: shared with the benchmarks that
// measure the program's memory so that they see what the program does.
#pragma once

#include <malloc.h>

namespace vl {

// A long dictation's recording and its WAV (tens of MB) get pages of their own and give them
// back when freed; glibc's moving threshold would otherwise serve them from the heap after
// the first one, where freed memory stays with the process. A snapshot with a full history
// (about 400 kB, built on each change) stays below the threshold, and up to 4 MB free at the
// top of the heap is kept: were those buffers mapped and unmapped each time, or the heap
// trimmed after each, every change would pay for faulting its pages in again.
inline void apply_malloc_policy() {
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

}  // namespace vl
