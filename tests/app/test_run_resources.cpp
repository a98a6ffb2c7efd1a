// What a run may take of the machine: the threads it is given
// (HARVO_THREADS), checked at start, and memory that the system cannot give,
// which stops the run with a message instead of ending the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app_fixtures.h"
#include "core/workers.h"
#include "support/nexus_writer.h"
#include "tube/k7n_workload.h"

namespace harvo::app_test {
namespace {

using namespace harvo::testing;
namespace fs = std::filesystem;

const std::string kPrompt = "\n => Press <enter> to finish \n";

// A setting that is not a whole number of threads from 1 to the machine's
// count stops the program at start, before the log; one that is runs it.
TEST(RunResources, ThreadSettings) {
    const std::string most = std::to_string(ThreadCount::most());
    const std::string refused = "HARVO_THREADS=\"%\" is not a thread count: give a whole number from 1 to " + most +
                                " (the threads of this machine), or leave it unset for all of them";
    std::vector<std::string> bad = {"0", "-1", "abc", "1e9", "99999999999",
                                    "",  "4 ", " 4",  "+4",  std::to_string(ThreadCount::most() + 1)};
    if (ThreadCount::most() < 1025) bad.push_back("1025");
    ScratchDir dir;
    write_k3n(dir / "data", small_k3n(101, 10.0f));
    const std::vector<std::string> command = {"-ins", "k3n", "-dir", "data", "-num", "101", "101", "-cod", "k3n"};
    for (const std::string& value : bad) {
        SCOPED_TRACE('"' + value + '"');
        const HarvoRun run = run_harvo(command, dir.path(), {"HARVO_THREADS=" + value});
        EXPECT_EQ(run.status, 0);
        std::string message = refused;
        message.replace(message.find('%'), 1, value);
        EXPECT_EQ(run.out, "  \n" + kError + message + "\n" + kPrompt);
        EXPECT_FALSE(fs::exists(dir / "harvo.log"));
    }
    for (const std::string& value : {std::string("1"), most, "0" + most}) {
        SCOPED_TRACE('"' + value + '"');
        const HarvoRun run = run_harvo(command, dir.path(), {"HARVO_THREADS=" + value});
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, " => Program Harvo finished normally")) << run.out;
        EXPECT_TRUE(fs::exists(dir / "k3n_000101.xys"));
        fs::remove(dir / "k3n_000101.xys");
    }
}

// A scanning (K3M) group whose first two frames lie 2^-23 degrees apart (the
// least step at 2theta 1) makes a pattern of that step from 2theta -11 to
// 180: 1.6e9 points, 6.4 GB for each of its columns. Under a limit of 1 GB
// on the address space the pattern is refused before it is made, and the
// command stops the run with the stop for want of memory: what the pattern
// needs (seven values of 4 bytes a point) beside what the run holds, and what
// the command needs in all; a command of one run is not to be split. The
// next command is not run and nothing is written.
TEST(RunResources, ACommandThatCannotHaveTheMemoryItNeedsStopsTheRun) {
    if (!kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds cannot run under an address-space limit";
    ScratchDir dir;
    fixtures::FacilityRun r = fixtures::typical_run("K3M", 2001);
    r.nz = 1;
    r.nx = 3;
    r.nframes = 3;
    r.counts = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    r.scan_2theta({1.0f, 1.0f + 0x1p-23f, 180.0f}, {1000.0f, 1000.0f, 1000.0f}, {10.0f, 10.0f, 10.0f}, true);
    fs::create_directories(dir / "data");
    ASSERT_TRUE(fixtures::write_facility_run((dir / "data" / "002001.nxs").string(), r));
    write_k3n(dir / "data", small_k3n(101, 10.0f));
    write_text(dir / "run",
               "-ins k3m -dir data -num 2001 2001 -nxs -cod fine\n"
               "-ins k3n -dir data -num 101 101 -cod k3n\n");
    const HarvoRun run = run_harvo({"-fil", "run"}, dir.path(), {}, {.address_space = 1LL << 30});
    EXPECT_EQ(run.status, 0);
    const std::regex stop(
        kError +
        "Not enough memory for the pattern of fine_002001\\.xys: it needs 4[0-9]{4} MB beside the "
        "[0-9]+ MB the run holds \\(1 run read(, and [0-9]+ MB to read the files)?\\) and the [0-9]+ MB "
        "taken by harvo itself, more than the 1024 MB of address space the process may map "
        "\\(ulimit -v\\)\\. The one run of this command needs about 4[0-9]{4} MB in all: raise that "
        "limit to 4[0-9]{4} MB\\.\n" +
        kPrompt);
    EXPECT_TRUE(std::regex_search(run.out, stop)) << run.out;
    EXPECT_FALSE(fs::exists(dir / "fine_002001.xys"));
    EXPECT_FALSE(fs::exists(dir / "k3n_000101.xys"));
}

// Under a limit of the address space barely above what the loader maps for
// harvo, the heap may have nothing to give: harvo then says so in words,
// once, and stops as its other stops do, never ended by an exception that
// it could not throw or catch. Found at test time (the figures move with
// the build): the least limit, to a page, at which harvo begins at all.
// From 16 pages below it, a page at a time, a K3N command and a K7N run on
// 1 and on 3 threads are run until eight limits in a row have let the run
// past its start: each run is refused by the loader (status 127, nothing
// written), or ends with status 0 and harvo's stop for want of memory to
// start, or goes on to the stop of its ledger or the end of the run.
TEST(RunResources, UnderAnAddressSpaceLimitBarelyAboveTheLoadersHarvoStartsOrSaysWhy) {
    if (!kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds cannot run under an address-space limit";
    ScratchDir dir;
    write_k3n(dir / "data", small_k3n(101, 10.0f));
    tube_test::write_k7n_workload(dir);
    fs::create_directories(dir / "out");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    const std::string three = "HARVO_THREADS=" + std::to_string(std::min(3u, ThreadCount::most()));
    const Case cases[] = {
        {"K3N command", {"-ins", "k3n", "-dir", "../data", "-num", "101", "101", "-cod", "k3n"}, {}},
        {"K7N run on 1 thread", {"-fil", "../arcs.vnx"}, {"HARVO_THREADS=1"}},
        {"K7N run on 3 threads", {"-fil", "../arcs.vnx"}, {three}},
    };
    constexpr long long kPage = 4096;
    const auto run_under = [&](const Case& c, long long limit) {
        return run_harvo(c.args, dir / "out", c.env, {.address_space = limit});
    };
    // Refused by the loader: it ends with status 127.
    const auto refused = [](const HarvoRun& run) { return run.status == 127 && run.out.empty(); };
    // Begun: anything else but an end by a signal with nothing written (the
    // system ends so an exec that cannot map the program at all, further
    // down). An abort before harvo's first line counts as not begun: the
    // sweep from below the least limit that begins meets it.
    const auto began = [](const HarvoRun& run) { return !run.out.empty() || (run.status != 127 && run.status != -1); };
    // Nothing begins in 1 MB, harvo does in 64 MB; between them, halved.
    long long low = 256, high = 16384;  // in pages
    ASSERT_FALSE(began(run_under(cases[0], low * kPage)));
    ASSERT_TRUE(began(run_under(cases[0], high * kPage)));
    while (high - low > 1) {
        const long long mid = (low + high) / 2;
        (began(run_under(cases[0], mid * kPage)) ? high : low) = mid;
    }
    const std::string no_memory_to_start =
        kError +
        "Not enough memory to start harvo within the address space the process may map (ulimit -v): "
        "raise that limit.\n" +
        kPrompt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int said_no_memory = 0, went_on = 0;
        for (long long pages = high - 16; went_on < 8; ++pages) {
            ASSERT_LT(pages, high + 1024) << "harvo never got past its start";
            SCOPED_TRACE(std::to_string(pages * 4) + " KB");
            const HarvoRun run = run_under(c, pages * kPage);
            if (refused(run)) continue;
            ASSERT_EQ(run.status, 0) << run.out;
            if (run.out.ends_with(no_memory_to_start)) {
                EXPECT_EQ(occurrences(run.out, "Not enough memory"), 1u) << run.out;
                ++said_no_memory;
                went_on = 0;
                continue;
            }
            EXPECT_TRUE(contains(run.out, "Not enough memory for ") ||
                        contains(run.out, " => Program Harvo finished normally"))
                << run.out;
            ++went_on;
        }
        EXPECT_GT(said_no_memory, 0);
    }
}

}  // namespace
}  // namespace harvo::app_test
