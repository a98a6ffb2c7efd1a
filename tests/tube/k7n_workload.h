// A K7N run for end-to-end tests of the real program as a whole: the bank of
// 128 tubes, a per-pixel calibration, overlapping scans with counting noise,
// and the VNX files of both integrations; and everything such a run writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "reader/h5_read.h"
#include "support/nexus_writer.h"
#include "support/run_harvo.h"

namespace harvo::tube_test {

// The size of the workload.
struct K7nWorkload {
    int pixels = 8;  // per tube
    int frames = 5;  // per scan
    int scans = 3;
    bool whole = false;  // every scan's counts in one piece
    // Every scan's counts in deflated chunks of one value each, under the
    // version 1 B-tree of a file of the earliest format.
    bool one_value_chunks = false;
};

// Deterministic pseudo-random numbers.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() { return state = state * 1664525u + 1013904223u; }
};

// The bank (128 tubes of w.pixels pixels of 2.5 mm, 1.25 degrees apart),
// w.scans scans in steps of 0.25 degrees that overlap (each starts 0.625
// degrees after the one before), counts of a few tens with an outlier now and
// then for the clipping to drop, and per-pixel efficiencies (a few pixels
// dead) from a calibration table, which covers the bank's pixels and more.
// The second scan keeps its counts in one piece, the others in deflated
// chunks (or every one in one piece, with `whole`). arcs.vnx integrates them
// along 2theta arcs (each scan on its own too), sums.vnx by vertical sums
// (each tube's pattern written).
inline void write_k7n_workload(const testing::ScratchDir& dir, const K7nWorkload& w = {}) {
    constexpr int kTubes = 128;
    dir.write("k7n.geom",
              "INFO K7N bank of short tubes\n"
              "NAME K7N\n"
              "GEOM 4 Powder\n"
              "DET_TYPE Tubes ipsd 3\n"
              "DIST_DET 1000.0\n"
              "DIM_XZP 2792.5 " +
                  std::to_string(w.pixels * 5 / 2) + ".0 128 " + std::to_string(w.pixels) +
                  "\n"
                  "GAPS_CA_AN 21.816616 2.5\n"
                  "WAVE 2.52\n");
    Lcg rnd{77u};
    std::vector<float> effic;
    for (int i = 0; i < kTubes * w.pixels; ++i)
        effic.push_back(rnd.next() % 50 == 0 ? 0.0f : 0.9f + static_cast<float>(rnd.next() % 200) / 1000.0f);
    ASSERT_TRUE(fixtures::write_mantid_calibration(dir.path("calib.nxs"), w.pixels, kTubes, effic));
    std::filesystem::create_directories(dir / "data");
    for (int i = 0; i < w.scans; ++i) {
        fixtures::FacilityRun run;
        run.instrument_name = "K7N";
        run.run_number = 201 + i;
        run.wavelength = 2.52f;
        run.experiment_id = "workload";
        run.data_ordering = "bottomleftcolmajor";
        run.temperature = 10.0f;
        run.fill_counts(w.pixels, kTubes, w.frames, [&](int, int, int) {
            const std::uint32_t r = rnd.next() >> 8;
            return static_cast<std::int32_t>(r % 97 == 0 ? 400 + r % 300 : 20 + r % 40);
        });
        std::vector<float> tth, monitor;
        for (int k = 0; k < w.frames; ++k) {
            tth.push_back(150.0f + 0.625f * static_cast<float>(i) + 0.25f * static_cast<float>(k));
            monitor.push_back(1000.0f + static_cast<float>(rnd.next() % 100));
        }
        run.scan_2theta(tth, monitor, std::vector<float>(static_cast<std::size_t>(w.frames), 60.0f));
        // Deflated counts, inflated on the worker threads while the next scan
        // is read, beside counts the library reads whole.
        if (i != 1 && !w.whole) run.deflate = 6;
        if (w.one_value_chunks) {
            run.deflate = 6;
            run.counts_chunk = h5::Extents{1, 1, 1};
        }
        char name[32];
        std::snprintf(name, sizeof name, "data/%06d.nxs", 201 + i);
        ASSERT_TRUE(fixtures::write_facility_run(dir.path(name), run));
    }
    const std::string head =
        "instrm K7N\n"
        "instrument_file ../k7n.geom\n"
        "scan_path ../data\n"
        "numors 201 " +
        std::to_string(200 + w.scans) +
        "\n"
        "calibration_gen mantid\n"
        "calibration_file ../calib.nxs\n"
        "calibration_path mantid_workspace_1/workspace/values\n"
        "monitor 1000\n"
        "nsigma 2.5\n";
    dir.write("arcs.vnx", head + "nz_int 6\ncombine arcs\nsingle\n");
    dir.write("sums.vnx", head + "integ_1d\nnz1-nz2 2 7\ntubes_output\ncombine sums\n");
}

// Everything a run wrote into its directory, with its console output: CPU
// times masked (the run's and a command's), the NeXus files by their counts (the file's own bytes carry
// the time it was written).
inline std::map<std::string, std::string> run_outputs(const std::filesystem::path& dir, const std::string& console) {
    static const std::regex cpu("CPU-time[a-z -]*: *[0-9.*]+");
    std::map<std::string, std::string> files = {{"console", std::regex_replace(console, cpu, "CPU-time")}};
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".nxs") {
            const h5::File file = h5::open_readonly(e.path().string());
            const h5::Dataset ds = h5::open_dataset(file, "entry0/data_scan/detector_data/data");
            const std::optional<h5::Extents> dims = ds.extents();
            const auto counts = dims ? h5::read<std::int32_t>(ds, *dims) : std::nullopt;
            EXPECT_TRUE(counts) << name;
            if (counts) files[name] = std::string(reinterpret_cast<const char*>(counts->data()), counts->size() * 4);
        } else {
            files[name] = std::regex_replace(testing::read_text(e.path()), cpu, "CPU-time");
        }
    }
    return files;
}

}  // namespace harvo::tube_test
