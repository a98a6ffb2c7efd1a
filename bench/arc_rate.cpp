// Rate of the 2theta-arc integration alone: a virtual-detector image of
// 128 x 3200 pixels (0.05 degrees per column at 1000 mm, rings on a
// background) integrated over its whole height, repeatedly, on one thread
// and on the hardware's threads; prints the median time and Mpixel/s of
// each, and the machine's load.
//
//   bench_arc_rate [repeats]
//
// It drives the integration through the tube library's entry point, so it
// follows that entry point when its signature changes; keep it small.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instrument/diffractometer.h"
#include "patterns/diffraction_pattern.h"
#include "tube/virtual_detector.h"
#include "tube/integrations.h"
#include "core/degrees.h"

using namespace harvo;

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 21;
    if (repeats < 1) {
        std::fprintf(stderr, "usage: bench_arc_rate [repeats >= 1]\n");
        return 2;
    }
    constexpr int rows = 128, cols = 3200;
    constexpr float dist = 1000.0f, agap = 2.34f, step = 0.05f, ga_d = 82.0f;
    const float cgap = dist * step * kRadPerDegF;
    current_instrm.np_vert = rows;
    current_instrm.agap = agap;
    current_instrm.dist_det = dist;
    current_instrm.wave = 2.52f;

    // Rings every 1.7 degrees of 2theta on a background; the variance term equals the value.
    VirtualDetector detector;
    detector.image.allocate(rows, cols);
    detector.variance.allocate(rows, cols);
    for (int c = 1; c <= cols; ++c) {
        const double gamma = (ga_d + step * (c - 0.5 * (cols + 1))) * (1.0 / kDegPerRad);
        for (int r = 1; r <= rows; ++r) {
            const double nu = std::atan2((r - 0.5 * (rows + 1)) * agap, dist);
            const double tth = std::acos(std::cos(gamma) * std::cos(nu)) * kDegPerRad;
            const double d = std::remainder(tth, 1.7) / 0.12;
            const auto v = static_cast<float>(20.0 + 300.0 * std::exp(-0.5 * d * d));
            detector.image(r, c) = v;
            detector.variance(r, c) = v;
        }
    }

    std::ostringstream sink;  // the integration's console line, once per call
    DiffPatternE pattern;
    struct Rate {
        unsigned threads;
        std::vector<double> seconds;
    };
    std::vector<Rate> rates;
    for (const unsigned threads : {1u, std::max(std::thread::hardware_concurrency(), 1u)}) {
        Rate r{threads, {}};
        for (int k = 0; k < repeats; ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            get_powder_pattern(rows, 1.0f, arc_detector(current_instrm, cols, cgap, ga_d), pattern, detector,
                               ThreadCount::of(threads), sink);
            r.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            sink.str("");
        }
        std::sort(r.seconds.begin(), r.seconds.end());
        rates.push_back(std::move(r));
    }

    const double mpix = rows * static_cast<double>(cols) / 1.0e6;
    int filled = 0;
    for (int i = 1; i <= pattern.npts; ++i) filled += pattern.y(i) > 0.0f;
    for (const Rate& r : rates) {
        const double med = r.seconds[r.seconds.size() / 2];
        std::printf(
            "2theta-arc integration of a %d x %d image, %u thread%s: median %.2f ms over %d calls, %.1f Mpixel/s "
            "(best %.1f)\n",
            rows, cols, r.threads, r.threads == 1 ? "" : "s", med * 1e3, repeats, mpix / med, mpix / r.seconds.front());
    }
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0)
        std::printf("%d of %d points filled; load average %.2f %.2f %.2f\n", filled, pattern.npts, load[0], load[1],
                    load[2]);
    return 0;
}
