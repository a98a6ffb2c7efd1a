// A K7N run gives the same bytes whatever the number of worker threads: the
// real program runs the same small run with one thread and with four
// (HARVO_THREADS), and every file it writes is compared.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "nexus/h5_handles.h"
#include "support/nexus_writer.h"
#include "support/run_harvo.h"

namespace harvo {
namespace {

namespace fs = std::filesystem;
using testing::HarvoRun;
using testing::ScratchDir;

constexpr int kTubes = 128, kPixels = 8, kFrames = 5;

// Deterministic pseudo-random numbers.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() { return state = state * 1664525u + 1013904223u; }
};

// The bank (128 tubes of 8 pixels, 1.25 degrees apart), three scans in steps
// of 0.25 degrees that overlap (each starts where the one before is half
// way), counts of a few tens with an outlier now and then for the clipping
// to drop, and per-pixel efficiencies (a few pixels dead) from a calibration
// table, which covers the bank's pixels and more. The first and last scans
// keep their counts in deflated chunks, the middle one in one piece.
void write_inputs(const ScratchDir& dir) {
    dir.write("k7n.geom",
              "INFO K7N bank of short tubes\n"
              "NAME K7N\n"
              "GEOM 4 Powder\n"
              "DET_TYPE Tubes ipsd 3\n"
              "DIST_DET 1000.0\n"
              "DIM_XZP 2792.5 20.0 128 8\n"
              "GAPS_CA_AN 21.816616 2.5\n"
              "WAVE 2.52\n");
    Lcg rnd{77u};
    std::vector<float> effic;
    for (int i = 0; i < kTubes * kPixels; ++i)
        effic.push_back(rnd.next() % 50 == 0 ? 0.0f : 0.9f + static_cast<float>(rnd.next() % 200) / 1000.0f);
    ASSERT_TRUE(fixtures::write_mantid_calibration(dir.path("calib.nxs"), kPixels, kTubes, effic));
    fs::create_directories(dir / "data");
    for (int i = 0; i < 3; ++i) {
        fixtures::FacilityRun run;
        run.instrument_name = "K7N";
        run.run_number = 201 + i;
        run.wavelength = 2.52f;
        run.experiment_id = "threads";
        run.data_ordering = "bottomleftcolmajor";
        run.temperature = 10.0f;
        run.fill_counts(kPixels, kTubes, kFrames, [&](int, int, int) {
            const std::uint32_t r = rnd.next() >> 8;
            return static_cast<std::int32_t>(r % 97 == 0 ? 400 + r % 300 : 20 + r % 40);
        });
        std::vector<float> tth, monitor;
        for (int k = 0; k < kFrames; ++k) {
            tth.push_back(150.0f + 0.625f * static_cast<float>(i) + 0.25f * static_cast<float>(k));
            monitor.push_back(1000.0f + static_cast<float>(rnd.next() % 100));
        }
        run.scan_2theta(tth, monitor, std::vector<float>(kFrames, 60.0f));
        // Deflated counts, inflated on the worker threads while the next scan
        // is read, beside counts the library reads whole.
        if (i != 1) run.deflate = 6;
        ASSERT_TRUE(fixtures::write_facility_run(dir.path("data/000" + std::to_string(201 + i) + ".nxs"), run));
    }
    const std::string head =
        "instrm K7N\n"
        "instrument_file ../k7n.geom\n"
        "scan_path ../data\n"
        "numors 201 203\n"
        "calibration_gen mantid\n"
        "calibration_file ../calib.nxs\n"
        "calibration_path mantid_workspace_1/workspace/values\n"
        "monitor 1000\n"
        "nsigma 2.5\n";
    dir.write("arcs.vnx", head + "nz_int 6\ncombine arcs\nsingle\n");
    dir.write("sums.vnx", head + "integ_1d\nnz1-nz2 2 7\ntubes_output\ncombine sums\n");
}

// Everything a run wrote into its directory, CPU times masked.
std::map<std::string, std::string> outputs(const fs::path& dir, const HarvoRun& run) {
    static const std::regex cpu("CPU-time: *[0-9.*]+");
    std::map<std::string, std::string> files = {{"console", std::regex_replace(run.out, cpu, "CPU-time")}};
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".nxs") {
            // Its decoded counts: the file's own bytes carry the time it was written.
            const h5::File file = h5::File::open_readonly(e.path().string());
            const h5::Dataset ds = h5::Dataset::open(file, "entry0/data_scan/detector_data/data");
            const std::optional<h5::Extents> dims = ds.extents();
            const auto counts = dims ? ds.read<std::int32_t>(*dims) : std::nullopt;
            EXPECT_TRUE(counts) << name;
            if (counts) files[name] = std::string(reinterpret_cast<const char*>(counts->data()), counts->size() * 4);
        } else {
            files[name] = std::regex_replace(testing::read_text(e.path()), cpu, "CPU-time");
        }
    }
    return files;
}

TEST(ThreadCounts, OneThreadAndFourWriteTheSameFiles) {
    ScratchDir dir;
    write_inputs(dir);
    for (const std::string vnx : {"arcs.vnx", "sums.vnx"}) {
        SCOPED_TRACE(vnx);
        std::map<std::string, std::string> by_threads[2];
        for (int i = 0; i < 2; ++i) {
            const std::string threads = i == 0 ? "1" : "4";
            const fs::path out = dir / (vnx + "." + threads);
            fs::create_directories(out);
            const HarvoRun run = testing::run_harvo({"-fil", "../" + vnx}, out, {"HARVO_THREADS=" + threads});
            ASSERT_EQ(run.status, 0);
            ASSERT_EQ(run.out.find("stopped"), std::string::npos) << run.out;
            by_threads[i] = outputs(out, run);
        }
        // Besides the console, harvo.log and wtest_K7N.geom: the final and
        // three single-scan patterns and the virtual detector, or the 128
        // tube files and their merge.
        EXPECT_EQ(by_threads[0].size(), vnx == "arcs.vnx" ? 8u : 132u);
        ASSERT_EQ(by_threads[0].size(), by_threads[1].size());
        for (const auto& [name, bytes] : by_threads[0]) {
            const auto other = by_threads[1].find(name);
            ASSERT_NE(other, by_threads[1].end()) << name;
            EXPECT_TRUE(bytes == other->second) << name << " differs";
        }
    }
}

// The program keeps to the threads it is given, every part of it (reading,
// inflating, placing, summing, writing): held at its final prompt after the
// run, its process has one thread with HARVO_THREADS=1 and four with 4.
TEST(ThreadCounts, TheProgramStartsNoMoreThreadsThanItIsGiven) {
    ScratchDir dir;
    write_inputs(dir);
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const fs::path out = dir / ("held." + std::to_string(threads));
        fs::create_directories(out);
        testing::RunningProgram run(HARVO_BINARY, {"-fil", "../arcs.vnx"}, out,
                                    {"HARVO_THREADS=" + std::to_string(threads)});
        run.read_until([&] { return run.out().find(" => Press <enter> to finish") != std::string::npos; });
        ASSERT_NE(run.out().find(" => Program Harvo finished normally"), std::string::npos) << run.out();
        std::size_t tasks = 0;
        for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/" + std::to_string(run.pid()) + "/task"))
            ++tasks;
        EXPECT_EQ(tasks, static_cast<std::size_t>(threads));
    }
}

}  // namespace
}  // namespace harvo
