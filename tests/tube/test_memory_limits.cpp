// A K7N run of the real program under a limit on its address space (ulimit
// -v), or in a control group with a memory limit: whatever the limit, the run
// ends with the files it writes without one or says that memory was short; it
// never aborts, and the system never ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/memory_limit.h"
#include "core/workers.h"
#include "k7n_workload.h"
#include "support/control_group.h"
#include "support/nexus_writer.h"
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

// A control group's limit is enforced by ending processes, and harvo's
// reader and the memory files it hands over count against it with harvo.
// Checked against the whole limit, this run of 40 MB of counts was ended by
// the system in a group of 40 MB. Here, from 40 MB (the reader maps 28 MB
// of address space to run at all, and the group's limit bounds it) or what
// harvo and its reader keep for themselves, in steps of a quarter of the
// counts: under each limit the run ends with a status of 0, either with the
// files of the run without a limit or stopped with its own message for want
// of memory, having written whole every file it wrote (no temporary one
// left); with room for twice the counts beside what is kept it goes through.
TEST(MemoryLimits, ARunInAControlGroupStopsBeforeTheSystemEndsIt) {
    if (!testing::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds take far more memory than harvo";
    std::string why_not;
    if (!testing::MemoryGroup::make(why_not)) GTEST_SKIP() << why_not;
    ScratchDir dir;
    const tube_test::K7nWorkload workload{.pixels = 64, .frames = 64, .scans = 20};
    tube_test::write_k7n_workload(dir, workload);
    const long long counts = 128LL * workload.pixels * workload.frames * workload.scans * 4;
    const long long kept = static_cast<long long>(program_memory(ThreadCount::most()));
    const long long lowest = std::max(kept, 40LL << 20);
    for (const std::string vnx : {"arcs.vnx", "sums.vnx"}) {
        SCOPED_TRACE(vnx);
        const fs::path free = dir / (vnx + ".free");
        fs::create_directories(free);
        const HarvoRun unlimited = testing::run_harvo({"-fil", "../" + vnx}, free);
        ASSERT_EQ(unlimited.status, 0) << unlimited.out;
        const std::map<std::string, std::string> whole =
            run_outputs(free, unlimited.out.substr(0, unlimited.out.find(kPrompt)));
        int short_of_memory = 0;
        for (int step = 0; step <= 4; ++step) {
            const long long limit = step < 4 ? lowest + step * counts / 4 : kept + 2 * counts;
            SCOPED_TRACE(limit);
            std::optional<testing::MemoryGroup> group = testing::MemoryGroup::make(why_not);
            ASSERT_TRUE(group && group->limit(limit)) << why_not;
            const fs::path out = dir / (vnx + "." + std::to_string(step));
            fs::create_directories(out);
            const HarvoRun run = testing::run_harvo({"-fil", "../" + vnx}, out, {.control_group = group->folder()});
            // Ended by the system, the run would have no status of its own.
            ASSERT_EQ(run.status, 0) << run.out;
            const std::string said = run.out.substr(0, run.out.find(kPrompt));
            const std::map<std::string, std::string> written = run_outputs(out, said);
            const std::size_t stop = said.find(" => K7N_int stopped!: ");
            if (stop == std::string::npos) {
                EXPECT_TRUE(written == whole) << run.out;
                continue;
            }
            EXPECT_NE(step, 4) << run.out;
            EXPECT_LT(said.find("memory", stop), said.find('\n', stop)) << run.out;
            ++short_of_memory;
            for (const auto& [name, text] : written) {
                if (name == "console" || name == "harvo.log") continue;
                EXPECT_NE(name[0], '.') << name;
                EXPECT_TRUE(whole.contains(name) && whole.at(name) == text) << name;
            }
        }
        EXPECT_GT(short_of_memory, 0);
    }
}

// K3N runs of `frames` frames of 1280 cells, numbered from 1: their counts in
// one piece, or in chunks of one value (an index of as many entries).
void write_k3n_runs(const ScratchDir& dir, int runs, int frames, bool one_value_chunks) {
    fs::create_directories(dir / "data");
    for (int n = 1; n <= runs; ++n) {
        fixtures::FacilityRun r = fixtures::typical_run("K3N", n);
        r.fill_counts(1280, 1, frames, [n](int p, int, int f) { return 50 + (p * 7 + f * 3 + n) % 23; });
        if (one_value_chunks) {
            r.chunk_index = fixtures::FacilityRun::ChunkIndex::fixed_array;
            r.counts_chunk = h5::Extents{1, 1, 1};
        }
        std::vector<float> tth, monitor;
        for (int f = 0; f < frames; ++f) {
            tth.push_back(10.0f + 0.05f * static_cast<float>(f));
            monitor.push_back(1000.0f);
        }
        r.scan_2theta(tth, monitor, std::vector<float>(static_cast<std::size_t>(frames), 1.0f), true);
        char name[32];
        std::snprintf(name, sizeof name, "data/%06d.nxs", n);
        ASSERT_TRUE(fixtures::write_facility_run(dir.path(name), r));
    }
}

// The runs of the kinds, in memory groups from 30 MB up: K7N scans
// whose counts are stored in one piece, a command of NeXus runs in one piece
// (the command keeps every run's numor), a run of 250,000 one-value chunks,
// and K7N scans among which one makes the HDF5 library allocate without end.
// Under every limit the run ends with the files of the run without a limit,
// or stops with harvo's own words for want of memory; no process of the run
// is ended by the system, and no sound file is left out (the damaged one
// alone is, once the run reaches it). Under the largest limit the run is
// whole.
TEST(MemoryLimits, EveryLimitEndsTheRunWholeOrInWords) {
    if (!testing::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds take far more memory than harvo";
    std::string why_not;
    if (!testing::MemoryGroup::make(why_not)) GTEST_SKIP() << why_not;
    struct Workload {
        const char* what;
        std::function<void(const ScratchDir&)> write;
        std::vector<std::string> args;
        std::string damaged;  // the file left out wherever the run reaches it
    };
    const Workload workloads[] = {
        {"K7N scans in one piece",
         [](const ScratchDir& d) {
             tube_test::write_k7n_workload(d, {.pixels = 64, .frames = 120, .scans = 5, .whole = true});
         },
         {"-fil", "../arcs.vnx"},
         ""},
        {"NeXus runs of a command",
         [](const ScratchDir& d) { write_k3n_runs(d, 8, 400, false); },
         {"-ins", "k3n", "-dir", "../data/", "-num", "1", "8", "-nxs", "-add", "-cod", "all"},
         ""},
        {"a run of one-value chunks",
         [](const ScratchDir& d) { write_k3n_runs(d, 1, 200, true); },
         {"-ins", "k3n", "-dir", "../data/", "-num", "1", "-nxs", "-cod", "one"},
         ""},
        {"K7N scans, one damaged",
         [](const ScratchDir& d) {
             tube_test::write_k7n_workload(d, {.pixels = 64, .frames = 25, .scans = 30});
             fs::copy_file(std::string(HARVO_TEST_DATA) + "/nexus-damage/bigmem.nxs", d / "data/000220.nxs",
                           fs::copy_options::overwrite_existing);
         },
         {"-fil", "../arcs.vnx"},
         "Scan 20 (../data/000220.nxs) is left out"},
    };
    for (const Workload& w : workloads) {
        SCOPED_TRACE(w.what);
        ScratchDir dir;
        w.write(dir);
        const fs::path free = dir / "free";
        fs::create_directories(free);
        const HarvoRun unlimited = testing::run_harvo(w.args, free);
        ASSERT_EQ(unlimited.status, 0) << unlimited.out;
        const std::string whole_said = unlimited.out.substr(0, unlimited.out.find(kPrompt));
        ASSERT_EQ(whole_said.find("Not enough memory"), std::string::npos) << unlimited.out;
        const std::map<std::string, std::string> whole = run_outputs(free, whole_said);
        bool last_whole = false;
        for (const long long megabytes : {30, 45, 60, 80, 110, 150, 220}) {
            SCOPED_TRACE(megabytes);
            std::optional<testing::MemoryGroup> group = testing::MemoryGroup::make(why_not);
            ASSERT_TRUE(group && group->limit(megabytes << 20)) << why_not;
            const fs::path out = dir / std::to_string(megabytes);
            fs::create_directories(out);
            const HarvoRun run = testing::run_harvo(w.args, out, {}, {.control_group = group->folder()});
            // Ended by the system, the run would have no status of its own, or its reader a signal.
            ASSERT_EQ(run.status, 0) << run.out;
            EXPECT_LE(group->oom_kills(), 0) << run.out;
            const std::string said = run.out.substr(0, run.out.find(kPrompt));
            // Only the damaged file is left out, or said to be unreadable.
            for (const char* word : {"is left out", "cannot be read"}) {
                std::size_t n = 0;
                for (std::size_t at = said.find(word); at != std::string::npos; at = said.find(word, at + 1)) ++n;
                EXPECT_LE(n, w.damaged.empty() ? 0u : 1u) << run.out;
            }
            if (!w.damaged.empty() && said.find("is left out") != std::string::npos) {
                EXPECT_NE(said.find(w.damaged), std::string::npos) << run.out;
            }
            const std::map<std::string, std::string> written = run_outputs(out, said);
            last_whole = said.find("Not enough memory for ") == std::string::npos;
            if (last_whole) {
                std::string differ;
                for (const auto& [name, text] : whole)
                    if (!written.contains(name) || written.at(name) != text) differ += " " + name;
                for (const auto& [name, text] : written)
                    if (!whole.contains(name)) differ += " " + name + " (not written without a limit)";
                EXPECT_EQ(differ, "") << run.out;
                continue;
            }
            // Stopped in words: every file written is whole.
            for (const auto& [name, text] : written) {
                if (name == "console" || name == "harvo.log") continue;
                EXPECT_NE(name[0], '.') << name;
                EXPECT_TRUE(whole.contains(name) && whole.at(name) == text) << name;
            }
        }
        EXPECT_TRUE(last_whole);
    }
}

}  // namespace
}  // namespace harvo