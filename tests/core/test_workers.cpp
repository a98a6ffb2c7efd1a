#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/workers.h"

using namespace harvo;

TEST(Workers, EveryPartRunsOnce) {
    struct Case {
        std::size_t parts;
        unsigned threads;
    };
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{7, 1}, Case{100, 3}, Case{5, 8}, Case{3, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.parts << " parts on " << c.threads << " threads");
        std::vector<std::atomic<int>> runs(c.parts);
        run_parts(c.parts, c.threads, [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < c.parts; ++i) EXPECT_EQ(runs[i].load(), 1) << "part " << i;
    }
}

// A failing part: its exception comes back to the caller once every thread
// has stopped; on one thread the parts after it are skipped.
TEST(Workers, FailureOfAPartReachesTheCaller) {
    for (const unsigned threads : {1u, 4u}) {
        std::atomic<int> running{0}, ran{0};
        EXPECT_THROW(run_parts(1000, threads,
                               [&](std::size_t i) {
                                   ++running;
                                   ++ran;
                                   if (i == 10) throw std::runtime_error("part 10");
                                   --running;
                               }),
                     std::runtime_error);
        EXPECT_EQ(running.load(), 1) << threads;  // the failed part only: no other still at work
        if (threads == 1) {
            EXPECT_EQ(ran.load(), 11);
        }
    }
}

TEST(Workers, ThreadCountFromTheEnvironment) {
    const unsigned hardware = std::max(std::thread::hardware_concurrency(), 1u);
    struct Case {
        const char* value;
        unsigned count;
    };
    for (const Case c : {Case{"3", 3}, Case{"1", 1}, Case{"1024", 1024}, Case{"0", hardware}, Case{"-2", hardware},
                         Case{"1025", hardware}, Case{"4x", hardware}, Case{"", hardware}, Case{"many", hardware}}) {
        setenv("HARVO_THREADS", c.value, 1);
        EXPECT_EQ(worker_count(), c.count) << '"' << c.value << '"';
    }
    unsetenv("HARVO_THREADS");
    EXPECT_EQ(worker_count(), hardware);
}

// The calling thread's own work runs on it, and on no other, while the parts
// run elsewhere; every part runs once; a failure of its own work comes back
// once the parts at work have stopped. On one thread its own work comes first
// and the parts follow in order.
TEST(Workers, OwnWorkStaysOnTheCallingThread) {
    for (const unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        const std::thread::id caller = std::this_thread::get_id();
        std::vector<std::atomic<int>> runs(50);
        std::vector<std::size_t> order;
        std::atomic<bool> own_done{false};
        std::thread::id own_thread;
        run_parts_beside(
            runs.size(), threads,
            [&](std::size_t i) {
                ++runs[i];
                if (threads == 1) {
                    order.push_back(i);
                    EXPECT_TRUE(own_done.load());
                }
            },
            [&] {
                own_thread = std::this_thread::get_id();
                own_done = true;
            });
        EXPECT_EQ(own_thread, caller);
        for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "part " << i;
        if (threads == 1) {
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        }

        std::atomic<int> running{0};
        EXPECT_THROW(run_parts_beside(
                         1000, threads,
                         [&](std::size_t) {
                             ++running;
                             std::this_thread::yield();
                             --running;
                         },
                         [] { throw std::runtime_error("own work"); }),
                     std::runtime_error);
        EXPECT_EQ(running.load(), 0);
    }
}
