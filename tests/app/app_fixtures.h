// Small numor fixtures for the end-to-end tests of the program, and golden-file comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/numor_writer.h"
#include "support/run_harvo.h"

namespace harvo::app_test {

// A K3N numor of 20 cells from 2theta 10.0 (step 0.1 above run 102576, 0.2 up to it),
// a peak on a flat background scaled by `scale`.
inline K3nNumor small_k3n(int numor, float tsample, float scale = 1.0f) {
    K3nNumor n;
    n.head.numor = numor;
    n.head.title = "test sample";
    n.layout = 3;
    n.wave = 2.52f;
    n.conditions = {tsample, tsample, tsample, 0.0f, 0.0f};
    n.scan_start = 10.0f;
    n.monitor = 1000.0f;
    n.time = 60.0f;
    for (int c = 0; c < 20; ++c) {
        const double peak = 400.0 * std::exp(-0.5 * (c - 9.5) * (c - 9.5) / 4.0);
        n.counts.push_back(static_cast<int>(std::lround(scale * (100.0 + peak))));
    }
    return n;
}

// A K40 numor of 4 cells from 2theta 5.0.
inline K40Numor small_k40(int numor, float monitor) {
    K40Numor n;
    n.head.numor = numor;
    n.wave = 2.52f;
    n.monitor = monitor;
    n.time = 30.0f;
    n.scan_start = 5.0f;
    n.counts = {10, 20, 30, 40};
    return n;
}

inline void write_k3n(const std::filesystem::path& dir, const K3nNumor& n) {
    std::filesystem::create_directories(dir);
    write_numor_file((dir / numor_name(n.head.numor)).string(), numor_text(n));
}

inline const std::string kError = " => Message Error: ";

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

inline std::string golden_path(const std::string& name) { return std::string(HARVO_TEST_DATA) + "/app/" + name; }

// Compares a file written by a run with its golden file (CPU times masked).
// With HARVO_UPDATE_GOLDEN set in the environment the golden file is rewritten.
inline void expect_golden(const std::filesystem::path& written, const std::string& golden) {
    const std::string text = testing::mask_cpu_times(testing::read_text(written));
    if (std::getenv("HARVO_UPDATE_GOLDEN")) {
        std::filesystem::create_directories(std::filesystem::path(golden_path(golden)).parent_path());
        testing::write_text(golden_path(golden), text);
    }
    EXPECT_TRUE(std::filesystem::exists(written)) << written;
    EXPECT_EQ(text, testing::read_text(golden_path(golden))) << "golden file " << golden;
}

}  // namespace harvo::app_test
