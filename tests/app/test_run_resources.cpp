// What a run may take of the machine: the threads it is given
// (HARVO_THREADS), checked at start, and memory that the system cannot give,
// which stops the run with a message instead of ending the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app_fixtures.h"
#include "core/workers.h"
#include "support/nexus_writer.h"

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

}  // namespace
}  // namespace harvo::app_test
