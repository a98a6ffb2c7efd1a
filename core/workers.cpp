#include "core/workers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace harvo {

unsigned worker_count() {
    if (const char* text = std::getenv("HARVO_THREADS"); text && *text) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (*end == '\0' && n >= 1 && n <= 1024) return static_cast<unsigned>(n);
    }
    return std::max(std::thread::hardware_concurrency(), 1u);
}

void run_parts(std::size_t n, unsigned threads, const std::function<void(std::size_t)>& part) {
    const std::size_t workers = std::min<std::size_t>(std::max(threads, 1u), n);
    if (workers <= 1) {
        for (std::size_t i = 0; i < n; ++i) part(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_failure;
    std::mutex failure_lock;
    const auto work = [&] {
        for (std::size_t i; !failed.load() && (i = next.fetch_add(1)) < n;) {
            try {
                part(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(failure_lock);
                if (!first_failure) first_failure = std::current_exception();
                failed.store(true);
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(workers - 1);
        try {
            for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those that started share the parts.
        }
        work();
    }
    if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace harvo
