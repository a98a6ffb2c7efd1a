// A K7N run of the real program under a limit on its address space (ulimit
// -v), or in a control group with a memory limit: whatever the limit, the run
// ends with the files it writes without one or says that memory was short; it
// never aborts, and the system never ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <vector>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "core/memory_limit.h"
#include "core/workers.h"
#include "k7n_workload.h"
#include "support/control_group.h"
#include "support/nexus_writer.h"
#include "support/numor_writer.h"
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
// and writes the files of the run without a limit, or stops with the one
// message of the run's ledger for want of memory, never another: no scan is
// left out, no file said unreadable, no writer out of memory. A limit of a
// third more than what the run takes lets it through.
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
            ASSERT_TRUE(run.wait_for(kPrompt)) << run.out();
            peak = run.peak_address_space();
            console = run.out().substr(0, run.out().find(kPrompt));
        }
        ASSERT_GT(peak, counts);
        const std::map<std::string, std::string> whole = run_outputs(free, console);
        int short_of_memory = 0;
        for (int step = 0; step <= 17; ++step) {
            const long long limit = step <= 16 ? peak - counts / 2 + step * (counts / 2) / 16 : peak * 13 / 10;
            SCOPED_TRACE(limit);
            const fs::path out = dir / (vnx + "." + std::to_string(step));
            fs::create_directories(out);
            const HarvoRun run =
                testing::run_harvo({"-fil", "../" + vnx}, out, {"HARVO_THREADS=1"}, {.address_space = limit});
            ASSERT_EQ(run.status, 0) << run.out;
            const std::string said = run.out.substr(0, run.out.find(kPrompt));
            const std::size_t stop = said.find("K7N_int stopped!: ");
            if (stop == std::string::npos) {
                EXPECT_TRUE(run_outputs(out, said) == whole) << run.out;
                continue;
            }
            EXPECT_NE(step, 17) << run.out;
            EXPECT_EQ(said.compare(stop, 40, "K7N_int stopped!: Not enough memory for "), 0) << run.out;
            for (const char* other : {") is left out: ", "cannot be read", "not enough memory to write"})
                EXPECT_EQ(said.find(other), std::string::npos) << run.out;
            ++short_of_memory;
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
    const long long kept = static_cast<long long>(own_memory(ThreadCount::most()));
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

// The files a run wrote that differ from those of the run without a limit,
// or that it alone wrote: empty when it is whole.
std::string differences(const std::map<std::string, std::string>& whole,
                        const std::map<std::string, std::string>& written) {
    std::string differ;
    for (const auto& [name, text] : whole)
        if (!written.contains(name) || written.at(name) != text) differ += " " + name;
    for (const auto& [name, text] : written)
        if (!whole.contains(name)) differ += " " + name + " (not written without a limit)";
    return differ;
}

// A run of the memory tests: how its files are written, and how harvo is run on them.
struct Workload {
    const char* what;
    std::function<void(const ScratchDir&)> write;
    std::vector<std::string> args;
    std::string damaged = {};  // the file left out wherever the run reaches it
    bool parts = true;         // more than one part to split among runs or commands
    bool add = false;          // a command that adds its runs
};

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
                EXPECT_EQ(differences(whole, written), "") << run.out;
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

// ASCII K3N numors of `cells` cells, numbered from 1, in dir/data.
void write_ascii_k3n(const ScratchDir& dir, int numors, int cells) {
    fs::create_directories(dir / "data");
    for (int n = 1; n <= numors; ++n) {
        K3nNumor k;
        k.head.numor = n;
        k.head.title = "memory";
        k.layout = 3;
        k.wave = 2.52f;
        k.conditions = {10.0f, 10.0f, 10.0f, 0.0f, 0.0f};
        k.scan_start = 10.0f;
        k.monitor = 1000.0f;
        k.time = 60.0f;
        for (int c = 0; c < cells; ++c) k.counts.push_back(100 + (c * 7 + n) % 23);
        write_numor_file(dir.path("data/" + numor_name(n)), numor_text(k));
    }
}

// The stop for want of memory of what a run said: its one line, or empty.
std::string memory_stop(const std::string& said) {
    const std::size_t at = said.find("Not enough memory for ");
    if (at == std::string::npos) return {};
    return said.substr(at, said.find('\n', at) - at);
}

// What a stop says the whole run needs, in bytes ("... need about 390 MB in
// all", or "at least" when no part of it was read); 0 when it says none.
long long in_all(const std::string& stop) {
    std::smatch m;
    if (!std::regex_search(stop, m, std::regex(" (about|at least) ([0-9]+) MB in all"))) return 0;
    return std::stoll(m[2]) << 20;
}

// What a stop could not have: "scan 3 (data/000103.nxs)".
std::string wanted(const std::string& stop) { return stop.substr(0, stop.find(": it needs ")); }

// Runs of each kind, large enough that what harvo and its reader keep for
// themselves is not the most of them: K7N scans (deflated, 2theta arcs and
// vertical sums; in one piece; one scan alone), a NeXus command of runs with
// and without -add, a command of 3000 one-frame NeXus runs added, and 1000
// ASCII numors added. Each, first run in a memory group without a limit:
// - in a group of 1.3 times the most the run held there, it goes through
//   whole (the files of the run without a limit), and under an address-space
//   limit of 1.3 times the most harvo mapped (one thread);
// - in groups of two thirds and a third of that, it goes through whole or
//   stops with one message for want of memory (never a second, never a run
//   "Number of Numors in the List was zero"), which advises to split the
//   parts only where there are several (for -add saying that each share
//   writes a sum of its own), and whose figure for the whole run, used as the
//   limit, lets the run through whole (or, where it is the least the run
//   needs, no part being read, past what it stopped on).
// No process is ended by the system.
// The runs of the table, each a test of its own.
const std::vector<Workload>& memory_workloads() {
    static const std::vector<std::string> k3n = {"-ins", "k3n", "-dir", "../data/", "-cod", "all"};
    const auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    const auto k7n = [](tube_test::K7nWorkload w) {
        return [w](const ScratchDir& d) { tube_test::write_k7n_workload(d, w); };
    };
    static const std::vector<Workload> workloads = {
        {"K7N scans, arcs", k7n({.pixels = 64, .frames = 64, .scans = 16}), {"-fil", "../arcs.vnx"}, "", true, false},
        {"K7N scans, sums", k7n({.pixels = 64, .frames = 64, .scans = 16}), {"-fil", "../sums.vnx"}, "", true, false},
        {"K7N scans in one piece",
         k7n({.pixels = 64, .frames = 250, .scans = 4, .whole = true}),
         {"-fil", "../arcs.vnx"},
         "",
         true,
         false},
        {"one K7N scan",
         k7n({.pixels = 64, .frames = 600, .scans = 1, .whole = true}),
         {"-fil", "../arcs.vnx"},
         "",
         false,
         false},
        {"NeXus runs added", [](const ScratchDir& d) { write_k3n_runs(d, 8, 1000, false); },
         with(k3n, {"-num", "1", "8", "-nxs", "-add"}), "", true, true},
        {"NeXus runs one by one", [](const ScratchDir& d) { write_k3n_runs(d, 8, 1000, false); },
         with(k3n, {"-num", "1", "8", "-nxs"}), "", true, false},
        {"3000 one-frame NeXus runs added", [](const ScratchDir& d) { write_k3n_runs(d, 3000, 1, false); },
         with(k3n, {"-num", "1", "3000", "-nxs", "-add"}), "", true, true},
        {"1000 ASCII numors added", [](const ScratchDir& d) { write_ascii_k3n(d, 1000, 1280); },
         with(k3n, {"-num", "1", "1000", "-add"}), "", true, true},
    };
    return workloads;
}

class MemoryLimitsOfEachRun : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MemoryLimitsOfEachRun, ARunGoesThroughWithAThirdMoreThanItHoldsAndItsStopNamesALimitThatWorks) {
    if (!testing::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds take far more memory than harvo";
    std::string why_not;
    if (!testing::MemoryGroup::make(why_not)) GTEST_SKIP() << why_not;
    {
        const Workload& w = memory_workloads()[GetParam()];
        ScratchDir dir;
        w.write(dir);
        const auto run_in = [&](const std::string& name, std::optional<long long> limit) {
            std::optional<testing::MemoryGroup> group = testing::MemoryGroup::make(why_not);
            EXPECT_TRUE(group && (!limit || group->limit(*limit))) << why_not;
            const fs::path out = dir / name;
            fs::create_directories(out);
            const HarvoRun run = testing::run_harvo(w.args, out, {}, {.control_group = group->folder()});
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_LE(group->oom_kills(), 0) << run.out;
            const std::string said = run.out.substr(0, run.out.find(kPrompt));
            return std::tuple{run_outputs(out, said), said, group->peak()};
        };
        const auto [whole, whole_said, peak] = run_in("free", std::nullopt);
        ASSERT_EQ(memory_stop(whole_said), "") << whole_said;
        ASSERT_GT(peak, 0);
        {
            SCOPED_TRACE("1.3 times the peak of the group");
            const auto [written, said, unused] = run_in("third_more", peak * 13 / 10);
            EXPECT_EQ(differences(whole, written), "") << said;
        }
        {
            // The most harvo maps itself, on one thread, and 1.3 times that as the limit of its address space.
            const fs::path free = dir / "free_one_thread";
            fs::create_directories(free);
            testing::RunningProgram run(HARVO_BINARY, w.args, free, {"HARVO_THREADS=1"});
            ASSERT_TRUE(run.wait_for(kPrompt)) << run.out();
            const long long mapped = run.peak_address_space();
            run.kill();
            SCOPED_TRACE("1.3 times the address space mapped: " + std::to_string(mapped));
            const fs::path out = dir / "space";
            fs::create_directories(out);
            const HarvoRun limited =
                testing::run_harvo(w.args, out, {"HARVO_THREADS=1"}, {.address_space = mapped * 13 / 10});
            EXPECT_EQ(limited.status, 0);
            const std::string said = limited.out.substr(0, limited.out.find(kPrompt));
            EXPECT_EQ(differences(whole, run_outputs(out, said)), "") << said;
        }
        for (const long long limit : {peak * 2 / 3, peak / 3}) {
            SCOPED_TRACE("a group of " + std::to_string(limit));
            const auto [written, said, unused] = run_in("less_" + std::to_string(limit), limit);
            const std::string stop = memory_stop(said);
            if (stop.empty()) {
                EXPECT_EQ(differences(whole, written), "") << said;
                continue;
            }
            EXPECT_EQ(said.find("Not enough memory", said.find(stop) + stop.size()), std::string::npos) << said;
            EXPECT_EQ(said.find("Number of Numors in the List was zero"), std::string::npos) << said;
            const bool split = stop.find("split the ") != std::string::npos;
            if (!w.parts) {
                EXPECT_FALSE(split) << stop;
            }
            if (split) {
                EXPECT_EQ(stop.find("each of which then writes a sum of its own") != std::string::npos, w.add) << stop;
            }
            // Every file written is whole.
            for (const auto& [name, text] : written) {
                if (name == "console" || name == "harvo.log") continue;
                EXPECT_TRUE(whole.contains(name) && whole.at(name) == text) << name;
            }
            const long long needed = in_all(stop);
            ASSERT_GT(needed, limit) << stop;
            SCOPED_TRACE("the figure of the stop: " + std::to_string(needed));
            const auto [again, again_said, unused_too] = run_in("named_" + std::to_string(limit), needed);
            if (stop.find(" at least ") != std::string::npos) {
                EXPECT_NE(wanted(memory_stop(again_said)), wanted(stop)) << again_said;
                continue;
            }
            EXPECT_EQ(differences(whole, again), "") << stop << "\n" << again_said;
        }
    }
}

// A run's words as the name of its test.
std::string test_name(const char* what) {
    std::string name;
    for (const char c : std::string(what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Workloads, MemoryLimitsOfEachRun, ::testing::Range<std::size_t>(0, memory_workloads().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return test_name(memory_workloads()[info.param].what);
                         });

// Runs of one-value chunks under each kind of chunk index.
struct ManyChunks {
    const char* what;
    fixtures::FacilityRun::ChunkIndex index;
    int frames;  // of 1,280 one-value chunks each
    unsigned deflate;
};

const ManyChunks kManyChunks[] = {
    {"version 1 B-tree, 12800 chunks", fixtures::FacilityRun::ChunkIndex::btree1, 10, 4},
    {"version 1 B-tree, 25600 chunks", fixtures::FacilityRun::ChunkIndex::btree1, 20, 4},
    {"fixed array, a million chunks", fixtures::FacilityRun::ChunkIndex::fixed_array, 782, 0},
    {"version 2 B-tree, a million chunks", fixtures::FacilityRun::ChunkIndex::btree2, 782, 0},
};

// The run 000078 of such chunks in dir/data.
void write_many_chunks(const ScratchDir& dir, const ManyChunks& c) {
    fs::create_directories(dir / "data");
    fixtures::FacilityRun r = fixtures::typical_run("K3N", 78);
    r.fill_counts(1280, 1, c.frames, [](int p, int, int f) { return 50 + (p * 7 + f * 3) % 23; });
    r.chunk_index = c.index;
    r.counts_chunk = h5::Extents{1, 1, 1};
    r.deflate = c.deflate;
    std::vector<float> tth, monitor;
    for (int f = 0; f < c.frames; ++f) {
        tth.push_back(10.0f + 0.05f * static_cast<float>(f));
        monitor.push_back(1000.0f);
    }
    r.scan_2theta(tth, monitor, std::vector<float>(static_cast<std::size_t>(c.frames), 1.0f), true);
    ASSERT_TRUE(fixtures::write_facility_run(dir.path("data/000078.nxs"), r));
}

// Runs whose memory stops are followed as a user follows them, from small
// limits: in a control group, or under a limit of the address space (on the
// threads harvo takes by itself). Each stop's figure is the next limit. A
// figure said as "about" gives the whole run (the files of the run without a
// limit); after one said as "at least" (nothing of the run read yet) the
// next stop's figure gives it. Where a stop advises to split a command's
// runs, the first part it advises runs whole under the limit of the stop. No
// process of the run is ended by the system.
struct FollowedRun {
    const char* what;
    std::function<void(const ScratchDir&)> write;
    std::vector<std::string> args;
    bool in_group;                  // limits of a control group; else of the address space
    std::vector<long long> starts;  // the limits followed from, in MB
};

// A command's arguments for its first `runs` runs: "-num 1 <runs>".
std::vector<std::string> first_runs(std::vector<std::string> args, long long runs) {
    const auto num = std::find(args.begin(), args.end(), "-num");
    if (num != args.end() && num + 2 < args.end()) *(num + 2) = std::to_string(runs);
    return args;
}

// The runs a stop advises for each command ("... commands of at most 1134 runs"); 0 without.
long long advised_runs(const std::string& stop) {
    std::smatch m;
    if (!std::regex_search(stop, m, std::regex("commands of at most ([0-9]+) run"))) return 0;
    return std::stoll(m[1]);
}

const std::vector<FollowedRun>& followed_runs() {
    static const std::vector<std::string> k3n = {"-ins", "k3n", "-dir", "../data/", "-cod", "all", "-num", "1", "3000"};
    const auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
        a.insert(a.end(), more);
        return a;
    };
    const auto k7n = [](int scans) {
        return [scans](const ScratchDir& d) {
            tube_test::write_k7n_workload(d, {.pixels = 64, .frames = 64, .scans = scans});
        };
    };
    const auto ascii = [](const ScratchDir& d) { write_ascii_k3n(d, 3000, 1280); };
    const auto nexus = [](const ScratchDir& d) { write_k3n_runs(d, 3000, 1, false); };
    const auto chunks = [](const ScratchDir& d) { write_many_chunks(d, kManyChunks[1]); };
    static const std::vector<std::string> one_run = {"-ins", "k3n",  "-dir", "../data/", "-num",
                                                     "78",   "-nxs", "-nor", "2050"};
    // The long commands from each limit apart, so that they run side by side.
    static const std::vector<FollowedRun> runs = {
        {"3000 ASCII numors added in groups", ascii, with(k3n, {"-add"}), true, {10}},
        {"3000 ASCII numors added under ulimit from 22 MB", ascii, with(k3n, {"-add"}), false, {22}},
        {"3000 ASCII numors added under ulimit from 25 MB", ascii, with(k3n, {"-add"}), false, {25}},
        {"3000 NeXus runs added in groups", nexus, with(k3n, {"-nxs", "-add"}), true, {10}},
        {"3000 NeXus runs added under ulimit from 22 MB", nexus, with(k3n, {"-nxs", "-add"}), false, {22}},
        {"3000 NeXus runs added under ulimit from 25 MB", nexus, with(k3n, {"-nxs", "-add"}), false, {25}},
        {"2 K7N scans in groups", k7n(2), {"-fil", "../arcs.vnx"}, true, {5, 10}},
        {"2 K7N scans under ulimit", k7n(2), {"-fil", "../arcs.vnx"}, false, {15, 17}},
        {"10 K7N scans in groups", k7n(10), {"-fil", "../arcs.vnx"}, true, {5, 10}},
        {"10 K7N scans under ulimit", k7n(10), {"-fil", "../arcs.vnx"}, false, {15, 17}},
        {"one run of 25600 chunks in groups", chunks, one_run, true, {5}},
        {"one run of 25600 chunks under ulimit", chunks, one_run, false, {15}},
    };
    return runs;
}

class MemoryLimitsFollowed : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MemoryLimitsFollowed, AFigureOrTheNextStopsGivesTheWholeRun) {
    if (!testing::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds take far more memory than harvo";
    std::string why_not;
    const FollowedRun& f = followed_runs()[GetParam()];
    if (f.in_group && !testing::MemoryGroup::make(why_not)) GTEST_SKIP() << why_not;
    ScratchDir dir;
    f.write(dir);
    int runs = 0;
    // What a run under `limit` bytes says, and the files it writes; none of its processes ended by the system.
    const auto run_under = [&](const std::vector<std::string>& args, std::optional<long long> limit) {
        const fs::path out = dir / ("run" + std::to_string(runs++));
        fs::create_directories(out);
        std::optional<testing::MemoryGroup> group =
            f.in_group ? testing::MemoryGroup::make(why_not) : std::optional<testing::MemoryGroup>();
        EXPECT_TRUE(!f.in_group || (group && (!limit || group->limit(*limit)))) << why_not;
        const HarvoRun run = group ? testing::run_harvo(args, out, {}, {.control_group = group->folder()})
                                   : testing::run_harvo(args, out, {}, {.address_space = limit.value_or(-1)});
        EXPECT_EQ(run.status, 0) << run.out;
        if (group) {
            EXPECT_LE(group->oom_kills(), 0) << run.out;
        }
        const std::string said = run.out.substr(0, run.out.find(kPrompt));
        return std::pair{said, run_outputs(out, said)};
    };
    const auto [whole_said, whole] = run_under(f.args, std::nullopt);
    ASSERT_EQ(memory_stop(whole_said), "") << whole_said;
    for (const long long start : f.starts) {
        SCOPED_TRACE("from " + std::to_string(start) + " MB");
        long long limit = start << 20;
        std::string before;  // the stop before, when its figure is the limit
        bool ended_whole = false;
        for (int step = 0; step < 3 && !ended_whole; ++step) {
            SCOPED_TRACE("under " + std::to_string(limit));
            const auto [said, written] = run_under(f.args, limit);
            const std::string stop = memory_stop(said);
            if (stop.empty()) {
                EXPECT_EQ(differences(whole, written), "") << said;
                ended_whole = true;
                break;
            }
            EXPECT_EQ(said.find("Not enough memory", said.find(stop) + stop.size()), std::string::npos) << said;
            // Every file written is whole.
            for (const auto& [name, text] : written) {
                if (name == "console" || name == "harvo.log") continue;
                EXPECT_TRUE(whole.contains(name) && whole.at(name) == text) << name;
            }
            if (!before.empty()) {
                // Only a first stop said as "at least" has a second, whose figure gives the run.
                EXPECT_EQ(step, 1) << stop;
                EXPECT_NE(before.find(" at least "), std::string::npos) << "the figure of\n"
                                                                        << before << "\ngave\n"
                                                                        << stop;
            }
            if (const long long part = advised_runs(stop); part > 0) {
                SCOPED_TRACE("the advised part of " + std::to_string(part) + " runs");
                const auto [part_said, unused] = run_under(first_runs(f.args, part), limit);
                EXPECT_EQ(memory_stop(part_said), "") << stop << "\n" << part_said;
            }
            const long long needed = in_all(stop);
            ASSERT_GT(needed, limit) << stop;
            limit = needed;
            before = stop;
        }
        EXPECT_TRUE(ended_whole);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, MemoryLimitsFollowed, ::testing::Range<std::size_t>(0, followed_runs().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return test_name(followed_runs()[info.param].what);
                         });

// Sound runs of one-value chunks under each kind of chunk index: the
// version 1 B-tree of files written with the earliest format (12,800 and
// 25,600 deflated chunks), a fixed array and a version 2 B-tree of a million
// chunks. Under a limit of the address space from 35 MB and in memory groups
// from 60 MB, each is read as without a limit, or stops once, in words
// (never "cannot be read"), with the same figure for the whole run at every
// limit of a kind, and that figure, as the limit, reads it; no process is
// ended by the system.
class MemoryLimitsOfManyChunks : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MemoryLimitsOfManyChunks, ARunIsReadOrStopsOnceWithAFigureThatReadsIt) {
    if (!testing::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds cannot run under an address-space limit";
    const ManyChunks& c = kManyChunks[GetParam()];
    ScratchDir dir;
    write_many_chunks(dir, c);
    const std::vector<std::string> args = {"-ins", "k3n", "-dir", "../data/", "-num", "78", "-nxs", "-nor", "2050"};
    std::string why_not;
    const bool groups = testing::MemoryGroup::make(why_not).has_value();
    // Run in a group of `megabytes` or under an address space of that many, or without a limit (0).
    const auto run = [&](const std::string& name, bool group, long long megabytes) {
        std::optional<testing::MemoryGroup> g = group ? testing::MemoryGroup::make(why_not) : std::nullopt;
        testing::RunLimits limits;
        if (g) {
            EXPECT_TRUE(g->limit(megabytes << 20)) << why_not;
            limits.control_group = g->folder();
        } else if (megabytes > 0) {
            limits.address_space = megabytes << 20;
        }
        const fs::path out = dir / name;
        fs::create_directories(out);
        const HarvoRun done = testing::run_harvo(args, out, {}, limits);
        EXPECT_EQ(done.status, 0) << done.out;
        if (g) {
            EXPECT_LE(g->oom_kills(), 0) << done.out;
        }
        const std::string said = done.out.substr(0, done.out.find(kPrompt));
        return std::pair{run_outputs(out, said), said};
    };
    const auto [whole, whole_said] = run("free", false, 0);
    ASSERT_EQ(whole_said.find("Error"), std::string::npos) << whole_said;
    for (const bool group : {false, true}) {
        if (group && !groups) continue;
        SCOPED_TRACE(group ? "memory groups" : "limits of the address space");
        long long figure = 0;
        for (const long long megabytes : group ? std::vector<long long>{60, 100} : std::vector<long long>{35, 60}) {
            SCOPED_TRACE(megabytes);
            const auto [written, said] = run((group ? "g" : "v") + std::to_string(megabytes), group, megabytes);
            EXPECT_EQ(said.find("cannot be read"), said.npos) << said;
            const std::string stop = memory_stop(said);
            if (stop.empty()) {
                EXPECT_EQ(differences(whole, written), "") << said;
                continue;
            }
            EXPECT_EQ(said.find("Error", said.find("Error") + 1), said.npos) << said;
            const long long named = in_all(stop);
            EXPECT_GT(named, megabytes << 20) << stop;
            if (figure != 0) {
                EXPECT_EQ(named, figure) << stop;
            }
            figure = named;
        }
        if (figure == 0) continue;
        SCOPED_TRACE("the figure of the stops: " + std::to_string(figure));
        const auto [again, again_said] = run(group ? "g_named" : "v_named", group, figure >> 20);
        EXPECT_EQ(differences(whole, again), "") << again_said;
    }
}

INSTANTIATE_TEST_SUITE_P(Indexes, MemoryLimitsOfManyChunks, ::testing::Range<std::size_t>(0, std::size(kManyChunks)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             for (const char c : std::string(kManyChunks[info.param].what))
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// A K7N run of ten scans of 25,600 one-value chunks under a version 1 B-tree
// each (a deflated chunk of a tube's pixel in a frame) goes through whole in
// a memory group of 100 MB.
TEST(MemoryLimits, AK7nRunOfScansOfManyChunksIsWholeInAGroupOf100MB) {
    if (!testing::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds take far more memory than harvo";
    std::string why_not;
    if (!testing::MemoryGroup::make(why_not)) GTEST_SKIP() << why_not;
    ScratchDir dir;
    tube_test::write_k7n_workload(dir, {.pixels = 8, .frames = 25, .scans = 10, .one_value_chunks = true});
    const fs::path free = dir / "free";
    fs::create_directories(free);
    const HarvoRun unlimited = testing::run_harvo({"-fil", "../arcs.vnx"}, free);
    ASSERT_EQ(unlimited.status, 0) << unlimited.out;
    const std::string whole_said = unlimited.out.substr(0, unlimited.out.find(kPrompt));
    ASSERT_EQ(whole_said.find("Error"), std::string::npos) << whole_said;
    std::optional<testing::MemoryGroup> group = testing::MemoryGroup::make(why_not);
    ASSERT_TRUE(group && group->limit(100LL << 20)) << why_not;
    const fs::path out = dir / "group";
    fs::create_directories(out);
    const HarvoRun run = testing::run_harvo({"-fil", "../arcs.vnx"}, out, {}, {.control_group = group->folder()});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_LE(group->oom_kills(), 0) << run.out;
    EXPECT_EQ(differences(run_outputs(free, whole_said), run_outputs(out, run.out.substr(0, run.out.find(kPrompt)))),
              "")
        << run.out;
}

// A NeXus command under an address-space limit too small for any of its
// runs (20 MB, of which harvo takes some 13 itself): it stops once, at its
// first run, with the ledger's one message, not with a message for each run
// and an empty command after them.
TEST(MemoryLimits, ANexusCommandUnderATinyLimitStopsOnce) {
    if (!testing::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds cannot run under an address-space limit";
    ScratchDir dir;
    write_k3n_runs(dir, 10, 1000, false);
    const fs::path out = dir / "out";
    fs::create_directories(out);
    const HarvoRun run =
        testing::run_harvo({"-ins", "k3n", "-dir", "../data/", "-num", "1", "10", "-nxs", "-cod", "tiny"}, out, {},
                           {.address_space = 20000LL * 1024});
    EXPECT_EQ(run.status, 0);
    std::size_t stops = 0;
    for (std::size_t at = run.out.find("memory"); at != std::string::npos; at = run.out.find("memory", at + 1)) ++stops;
    EXPECT_EQ(stops, 1u) << run.out;
    EXPECT_NE(run.out.find(" => Message Error: Not enough memory for "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Number of Numors"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(out / "tiny_000001.xys"));
}

}  // namespace
}  // namespace harvo
