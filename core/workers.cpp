#include "core/workers.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace harvo {

namespace {

// One call of run_parts shared out: the parts not yet taken, the first
// failure, and how many pool threads came to help and have gone again.
struct Job {
    const std::function<void(std::size_t)>* part = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // the first, under the pool's lock
    std::size_t wanted = 0;      // pool threads asked to help
    std::size_t joined = 0;
    std::size_t left = 0;
    bool closed = false;  // no thread joins any more
};

// The threads that help with run_parts: made when first needed (starting a
// thread is not cheap) and kept asleep between calls until the process ends.
// One call at a time: a call made while another runs (from a part, or from
// another thread) does its parts alone.
class Pool {
  public:
    // False when the pool is busy with another call. `own`, when given, runs
    // on the calling thread before it takes parts.
    bool run(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& part,
             const std::function<void()>* own = nullptr) {
        Job job;
        job.part = &part;
        job.n = n;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (job_) return false;
            grow(helpers);
            job.wanted = std::min(helpers, threads_);
            job_ = &job;
        }
        wake_.notify_all();
        if (own) {
            try {
                (*own)();
            } catch (...) {
                fail(job);
            }
        }
        work(job);
        std::exception_ptr failure;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            job.closed = true;
            done_.wait(lock, [&] { return job.left == job.joined; });
            job_ = nullptr;
            failure = job.failure;
        }
        if (failure) std::rethrow_exception(failure);
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Job* job_ = nullptr;
    std::size_t threads_ = 0;  // started, never joined (see pool())

    // At least `helpers` threads, as many as can be started.
    void grow(std::size_t helpers) {
        while (threads_ < helpers && start_thread()) ++threads_;
    }

    // Starts one more thread; false when the system gives none. Its stack is
    // small: the parts keep their arrays on the heap and touch some 12 KiB of
    // stack (with the sanitizers too), while the system's default (8 MiB as
    // a rule) for each thread would make the address space of a run grow
    // with its thread count, so that a limit on it (ulimit -v) could stop a
    // run on 8 threads that 1 thread finishes.
    bool start_thread() {
        constexpr std::size_t kStackBytes = 256 * 1024;
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) return false;
        pthread_t thread;
        const bool started = pthread_attr_setstacksize(&attributes, kStackBytes) == 0 &&
                             pthread_create(&thread, &attributes, &Pool::serve_pool, this) == 0;
        pthread_attr_destroy(&attributes);
        if (started) pthread_detach(thread);
        return started;
    }

    static void* serve_pool(void* pool) {
        static_cast<Pool*>(pool)->serve();
        return nullptr;
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [&] { return job_ && !job_->closed && job_->joined < job_->wanted; });
            Job& job = *job_;
            ++job.joined;
            lock.unlock();
            work(job);
            lock.lock();
            ++job.left;
            done_.notify_all();
        }
    }

    void work(Job& job) {
        for (std::size_t i; !job.failed.load() && (i = job.next.fetch_add(1)) < job.n;) {
            try {
                (*job.part)(i);
            } catch (...) {
                fail(job);
            }
        }
    }

    // Records the exception being handled, unless one came first, and stops
    // the parts not yet started.
    void fail(Job& job) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!job.failure) job.failure = std::current_exception();
        job.failed.store(true);
    }
};

// Never destroyed: its threads are never joined, so that neither the end of
// the process nor a child made by fork (whose copy of the pool has no
// threads: its calls do their parts alone) waits for them. Made in static
// storage, not on the heap: making it takes no memory that could be refused.
Pool& pool() {
    alignas(Pool) static unsigned char storage[sizeof(Pool)];
    static Pool* const p = new (storage) Pool;
    return *p;
}

}  // namespace

ThreadCount ThreadCount::of_hardware() { return ThreadCount(most()); }

unsigned ThreadCount::most() {
    // Asked once: the library reads it from a file of the system at each call.
    static const unsigned hardware = std::max(std::thread::hardware_concurrency(), 1u);
    return hardware;
}

std::optional<ThreadCount> ThreadCount::from_setting(const char* text) {
    if (!text) return of_hardware();
    const std::string_view digits(text);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const unsigned long n = std::strtoul(text, nullptr, 10);
    if (n < 1 || n > most()) return std::nullopt;
    return ThreadCount(static_cast<unsigned>(n));
}

void run_parts(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& part) {
    const std::size_t workers = std::min<std::size_t>(std::max(threads, 1u), n);
    if (workers > 1 && pool().run(n, workers - 1, part)) return;
    for (std::size_t i = 0; i < n; ++i) part(i);
}

void run_parts_meanwhile(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& part,
                         const std::function<void()>& own) {
    // The calling thread is one of the threads, busy with `own` at first.
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u) - 1, n);
    if (helpers > 0 && pool().run(n, helpers, part, &own)) return;
    own();
    for (std::size_t i = 0; i < n; ++i) part(i);
}

}  // namespace harvo
