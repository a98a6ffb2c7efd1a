// Worker threads for work that falls into independent parts.
//
// A part writes only what no other part reads or writes (its own band of
// output cells, its own chunk), so the result is the same, bit for bit,
// whatever the number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace harvo {

// How many threads the work of a run shares, the calling one among them:
// decided once, at start-up, and handed to the parts of the program that
// share out their work.
class ThreadCount {
  public:
    // The hardware's count (at least 1).
    static ThreadCount of_hardware();
    // n threads (at least 1).
    static ThreadCount of(unsigned n) { return ThreadCount(n); }
    // The count a setting (HARVO_THREADS) asks for: the hardware's count when
    // there is none (null); nothing when the text is not a whole number from 1
    // to most(), without signs or blanks.
    static std::optional<ThreadCount> from_setting(const char* text);
    // The most threads a setting may ask for: the hardware's count. More
    // threads than the machine runs at once would only take turns, each with
    // memory of its own.
    static unsigned most();

    [[nodiscard]] unsigned count() const { return n_; }

  private:
    explicit ThreadCount(unsigned n) : n_(n < 1 ? 1 : n) {}
    unsigned n_;
};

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
void run_parts_meanwhile(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& part,
                         const std::function<void()>& own);

}  // namespace harvo
