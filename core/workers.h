// Worker threads for work that falls into independent parts.
//
// A part writes only what no other part reads or writes (its own band of
// output cells, its own chunk), so the result is the same, bit for bit,
// whatever the number of threads.
#pragma once

#include <cstddef>
#include <functional>

namespace harvo {

// The threads that work shares: HARVO_THREADS when it holds a whole number
// from 1 to 1024, otherwise the hardware's count (at least 1).
unsigned worker_count();

// Calls part(i) once for each i in 0..n-1 on up to `threads` threads, the
// calling one among them, and returns when every part has run. Parts are
// handed out in ascending order as threads become free. The other threads
// are started on first need and kept, asleep, for the calls that follow; a
// call made while another is at work (from within a part, say) runs its
// parts on the calling thread alone. An exception thrown by a part is thrown
// again here after the other threads have stopped; the parts not yet started
// are then skipped.
void run_parts(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& part);

// As run_parts, while the calling thread first runs `own` (work that must
// stay on it, such as the library calls of the next read) and then takes the
// parts that are left: meanwhile the parts run on up to threads - 1 other
// threads. On one thread, or while another call is at work, `own` runs first
// and then every part on the calling thread. An exception thrown by `own`
// (or a part) is thrown again here after the other threads have stopped.
void run_parts_beside(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& part,
                      const std::function<void()>& own);

}  // namespace harvo
