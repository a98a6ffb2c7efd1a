// A K7N run of the real program under a limit on its address space (ulimit
// -v): whatever the limit, the run ends with the files it writes without one
// or says that memory was short; it never aborts.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "k7n_workload.h"
#include "support/run_harvo.h"

namespace harvo {
namespace {

namespace fs = std::filesystem;
using testing::HarvoRun;
using testing::ScratchDir;
using tube_test::run_outputs;

const std::string kPrompt = " => Press <enter> to finish";

// Limits from what the run takes without one down by half its counts, in
// sixteen steps: the scans are read (or not) near the bottom, the
// integrations fail near the top. Under each the run ends with a status of 0
// and writes the files of the run without a limit, or says why not: a stop
// (the program's own failures name the memory; the HDF5 library's say that a
// file could not be read or written) or scans left out. A limit a little
// above what the run takes lets it through.
TEST(MemoryLimits, ARunUnderAnyAddressSpaceLimitEndsWholeOrSaysWhy) {
    if (!testing::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds cannot run under an address-space limit";
    ScratchDir dir;
    const tube_test::K7nWorkload workload{.pixels = 64, .frames = 64, .scans = 4};
    tube_test::write_k7n_workload(dir, workload);
    const long long counts = 128LL * workload.pixels * workload.frames * workload.scans * 4;
    for (const std::string vnx : {"arcs.vnx", "sums.vnx"}) {
        SCOPED_TRACE(vnx);
        const fs::path free = dir / (vnx + ".free");
        fs::create_directories(free);
        std::string console;
        long long peak = 0;
        {
            testing::RunningProgram run(HARVO_BINARY, {"-fil", "../" + vnx}, free, {"HARVO_THREADS=1"});
            ASSERT_TRUE(run.wait_for(kPrompt, 120)) << run.out();
            peak = run.peak_address_space();
            console = run.out().substr(0, run.out().find(kPrompt));
        }
        ASSERT_GT(peak, counts);
        const std::map<std::string, std::string> whole = run_outputs(free, console);
        int short_of_memory = 0;
        for (int step = 0; step <= 17; ++step) {
            const long long limit = step <= 16 ? peak - counts / 2 + step * (counts / 2) / 16 : peak + 1048576;
            SCOPED_TRACE(limit);
            const fs::path out = dir / (vnx + "." + std::to_string(step));
            fs::create_directories(out);
            const HarvoRun run =
                testing::run_harvo({"-fil", "../" + vnx}, out, {"HARVO_THREADS=1"}, {.address_space = limit});
            ASSERT_EQ(run.status, 0) << run.out;
            const std::string said = run.out.substr(0, run.out.find(kPrompt));
            // A stop for want of memory names it, whatever step it comes in.
            const std::size_t stop = said.find("K7N_int stopped!: ");
            short_of_memory += stop != std::string::npos && said.find("memory", stop) < said.find('\n', stop);
            const bool failed = said.find("K7N_int stopped!: ") != std::string::npos ||
                                said.find(") is left out: ") != std::string::npos;
            if (step == 17) {
                EXPECT_FALSE(failed) << run.out;
            }
            if (!failed) {
                EXPECT_TRUE(run_outputs(out, said) == whole) << run.out;
            }
        }
        EXPECT_GT(short_of_memory, 0);
    }
}

}  // namespace
}  // namespace harvo
