#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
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

// A setting is a whole number of threads from 1 to the hardware's count,
// written as digits alone; no setting means the hardware's count.
TEST(Workers, ThreadCountOfASetting) {
    const unsigned hardware = std::max(std::thread::hardware_concurrency(), 1u);
    EXPECT_EQ(ThreadCount::most(), hardware);
    EXPECT_EQ(ThreadCount::of_hardware().count(), hardware);
    ASSERT_TRUE(ThreadCount::from_setting(nullptr));
    EXPECT_EQ(ThreadCount::from_setting(nullptr)->count(), hardware);
    const std::string most = std::to_string(hardware), beyond = std::to_string(hardware + 1);
    for (const std::string& text : {std::string("1"), most, "0" + most}) {
        const std::optional<ThreadCount> threads = ThreadCount::from_setting(text.c_str());
        ASSERT_TRUE(threads) << '"' << text << '"';
        EXPECT_EQ(threads->count(), static_cast<unsigned>(std::stoul(text)));
    }
    for (const std::string& text :
         {std::string("0"), std::string("-1"), std::string("abc"), std::string("1e9"), std::string("99999999999"),
          std::string(""), std::string("4 "), std::string(" 4"), std::string("+4"), std::string("4.0"), beyond})
        EXPECT_FALSE(ThreadCount::from_setting(text.c_str())) << '"' << text << '"';
    EXPECT_EQ(ThreadCount::of(0).count(), 1u);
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
        run_parts_meanwhile(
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
        EXPECT_THROW(run_parts_meanwhile(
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
