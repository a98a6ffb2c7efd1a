// Small helpers of the numor tests: numor texts as line arrays and one sound
// numor of each instrument.
#pragma once

#include <string>
#include <vector>

#include "core/farray.h"
#include "core/ftext.h"
#include "support/numor_writer.h"

namespace harvo::numor_test {

// A numor text as the readers hold it: one 80-character line per text line.
inline Array1<std::string> lines_of(const std::string& text) {
    // Splits at each '\n' and brings each piece to 80 characters with fixlen; two newlines in a
    // row give a blank line, a trailing newline adds no empty line because the loop stops once
    // start passes the end, and an empty text gives an empty array.
    std::vector<std::string> v;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        v.push_back(fixlen(text.substr(start, end - start), 80));
        start = end + 1;
    }
    // Copies into the 1-based Array1, so v[i] goes to index i+1.
    Array1<std::string> lines(static_cast<long>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) lines(static_cast<long>(i) + 1) = v[i];
    return lines;
}

// Returns n consecutive integers beginning at start, e.g. ramp(3, 5) gives {5,6,7}; an n of zero
// or less gives an empty vector.
inline std::vector<int> ramp(int n, int start) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) v.push_back(start + i);
    return v;
}

// One sound numor of each instrument.
inline K3mNumor k3m() {
    K3mNumor n;
    n.head.numor = 4321;
    n.head.title = "Ni powder 300K";
    n.manip = 1;
    n.wave = 2.52f;
    n.conditions = {300.0f, 299.5f, 301.25f, 0.5f, 0.0f};
    // Two frames of 25 counts each; the second ramp starts at 101, so the two frames' counts
    // differ.
    n.frames = {{10000, 60.5f, {10.0f}, ramp(25, 1)}, {10002, 61.0f, {10.1f}, ramp(25, 101)}};
    return n;
}

// The caller chooses the layout, so the same numor can be built in each layout a test needs.
inline K3nNumor k3n(int layout) {
    K3nNumor n;
    n.head.numor = 102576;
    n.head.title = "LaB6";
    n.layout = layout;
    n.manip = 2;
    n.calc_angl_type = 1;
    n.control_words = {1, 2, 3, 4, 5, 6, 7};
    n.wave = 2.4f;
    n.conditions = {10.0f, 10.5f, 11.0f, 1.0f, 2.0f};
    n.scan_start = 5.5f;
    n.monitor = 500000.0f;
    n.time = 120.0f;
    n.total_counts = 12345.0f;
    n.angles = {5.5f, 0.25f};
    n.counts = ramp(40, 7);
    return n;
}

inline K7nNumor k7n() {
    K7nNumor n;
    n.head.numor = 777;
    n.head.title = "tubes";
    n.scan_type = "omega";
    n.manip = 3;
    n.calc_angl_type = 1;
    n.control_words = {9, 8, 7, 6, 5, 4, 3};
    n.wave = 1.54f;
    n.scan = {1.0f, 0.05f, 8.0f};
    n.conditions = {4.0f, 4.5f, 5.0f, 0.0f, 1.5f};
    // Three frames whose values step with f; the 12 counts of frame f start at 100*f.
    for (int f = 0; f < 3; ++f)
        n.frames.push_back({30.0f + static_cast<float>(f),
                            1000.0f + 10.0f * static_cast<float>(f),
                            500.0f,
                            {1.0f + 0.05f * static_cast<float>(f), 90.0f},
                            ramp(12, 100 * f)});
    return n;
}

inline K5Numor k5() {
    K5Numor n;
    n.head.instrm = "k5";
    n.head.numor = 55;
    n.head.title = "Sample X";
    n.monitor = 2.0e5f;
    n.time = 300.0f;
    n.wave = 1.3f;
    n.detector_angle = 12.5f;
    n.scan_start = 3.0f;
    // Nine banks at angles 0, 10, ... 80; the 64 counts of bank b start at 1000*b.
    for (int b = 0; b < 9; ++b) {
        n.bank_angles[static_cast<std::size_t>(b)] = 10.0f * static_cast<float>(b);
        n.counts[static_cast<std::size_t>(b)] = ramp(64, 1000 * b);
    }
    n.t_setpoint = 20.0f;
    n.t_regulation = 21.0f;
    n.t_sample = 22.0f;
    return n;
}

inline K40Numor k40() {
    K40Numor n;
    n.head.numor = 40040;
    n.head.title = "Title of the run";
    n.sample = "Sample X";
    n.wave = 2.42f;
    n.monitor = 1.0e6f;
    n.time = 600.0f;
    n.temperatures = {1.5f, 1.6f, 1.7f};
    n.scan_start = 4.0f;
    // 1600 counts running from 0 to 1599.
    n.counts = ramp(1600, 0);
    return n;
}

}  // namespace harvo::numor_test
