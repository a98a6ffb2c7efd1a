// A K7N run gives the same bytes whatever the number of worker threads: the
// real program runs the same small run with one thread and with several
// (HARVO_THREADS), and every file it writes is compared; the threads take no
// more than a little address space of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "core/workers.h"
#include "k7n_workload.h"
#include "support/run_harvo.h"

namespace harvo {
namespace {

namespace fs = std::filesystem;
using testing::HarvoRun;
using testing::ScratchDir;
using tube_test::run_outputs;
using tube_test::write_k7n_workload;

const std::string kPrompt = " => Press <enter> to finish";

// Several threads: four, or as many as the machine has when fewer.
unsigned several() { return std::min(4u, ThreadCount::most()); }

void expect_same_files(const std::map<std::string, std::string>& one, const std::map<std::string, std::string>& other) {
    ASSERT_EQ(one.size(), other.size());
    for (const auto& [name, bytes] : one) {
        const auto found = other.find(name);
        ASSERT_NE(found, other.end()) << name;
        EXPECT_TRUE(bytes == found->second) << name << " differs";
    }
}

TEST(ThreadCounts, OneThreadAndSeveralWriteTheSameFiles) {
    ScratchDir dir;
    write_k7n_workload(dir);
    for (const std::string vnx : {"arcs.vnx", "sums.vnx"}) {
        SCOPED_TRACE(vnx);
        std::map<std::string, std::string> by_threads[2];
        for (int i = 0; i < 2; ++i) {
            const std::string threads = std::to_string(i == 0 ? 1u : several());
            const fs::path out = dir / (vnx + "." + std::to_string(i));
            fs::create_directories(out);
            const HarvoRun run = testing::run_harvo({"-fil", "../" + vnx}, out, {"HARVO_THREADS=" + threads});
            ASSERT_EQ(run.status, 0);
            ASSERT_EQ(run.out.find("stopped"), std::string::npos) << run.out;
            by_threads[i] = run_outputs(out, run.out);
        }
        // Besides the console, harvo.log and wtest_K7N.geom: the final and
        // three single-scan patterns and the virtual detector, or the 128
        // tube files and their merge.
        EXPECT_EQ(by_threads[0].size(), vnx == "arcs.vnx" ? 8u : 132u);
        expect_same_files(by_threads[0], by_threads[1]);
    }
}

// The program keeps to the threads it is given, every part of it (reading,
// inflating, placing, summing, writing): held at its final prompt after the
// run, its process has one thread with HARVO_THREADS=1 and four with 4.
TEST(ThreadCounts, TheProgramStartsNoMoreThreadsThanItIsGiven) {
    ScratchDir dir;
    write_k7n_workload(dir);
    for (const unsigned threads : {1u, several()}) {
        SCOPED_TRACE(threads);
        const fs::path out = dir / ("held." + std::to_string(threads));
        fs::create_directories(out);
        testing::RunningProgram run(HARVO_BINARY, {"-fil", "../arcs.vnx"}, out,
                                    {"HARVO_THREADS=" + std::to_string(threads)});
        run.wait_for(kPrompt);
        ASSERT_NE(run.out().find(" => Program Harvo finished normally"), std::string::npos) << run.out();
        std::size_t tasks = 0;
        for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(run.pid()) + "/task"))
            ++tasks;
        EXPECT_EQ(tasks, static_cast<std::size_t>(threads));
    }
}

// Threads do not multiply the address space (a small stack each, one heap
// for all): under a limit on it (ulimit -v) a little above what the run
// takes on one thread, it writes the same files on eight. The scans hold 80
// MB of counts, more than the heap the system's allocator would reserve for
// each thread (64 MiB) while the first scans are read: a limit that leaves
// room for one such heap does not leave room for the counts beside it.
TEST(ThreadCounts, EightThreadsUnderTheAddressSpaceOfOne) {
    if (!testing::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds cannot run under an address-space limit";
    const unsigned eight = std::min(8u, ThreadCount::most());
    if (eight < 2) GTEST_SKIP() << "a machine of one thread";
    ScratchDir dir;
    write_k7n_workload(dir, {.pixels = 128, .frames = 25, .scans = 50});
    for (const std::string vnx : {"arcs.vnx", "sums.vnx"}) {
        SCOPED_TRACE(vnx);
        const fs::path one = dir / (vnx + ".1"), many = dir / (vnx + ".8");
        fs::create_directories(one);
        fs::create_directories(many);
        std::string console;
        long long peak = 0;
        {
            testing::RunningProgram run(HARVO_BINARY, {"-fil", "../" + vnx}, one, {"HARVO_THREADS=1"});
            ASSERT_TRUE(run.wait_for(kPrompt)) << run.out();
            peak = run.peak_address_space();
            console = run.out();
        }
        ASSERT_GT(peak, 0);
        const long long limit = peak + 8 * 1048576;
        const HarvoRun run = testing::run_harvo({"-fil", "../" + vnx}, many, {"HARVO_THREADS=" + std::to_string(eight)},
                                                {.address_space = limit});
        ASSERT_EQ(run.status, 0) << run.out;
        // The one-thread run was held at its prompt: its output is compared up to there.
        const auto before_prompt = [](const std::string& out) { return out.substr(0, out.find(kPrompt)); };
        expect_same_files(run_outputs(one, before_prompt(console)), run_outputs(many, before_prompt(run.out)));
    }
}

}  // namespace
}  // namespace harvo
