// Builds the virtual detector of a realistic K7N run from generated scans and
// integrates it along 2theta arcs; prints the times and the peak memory.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DHARVO_TESTS=OFF -DHARVO_BENCH=ON
//   cmake --build build-bench --target bench_virtual_detector
//   build-bench/bench/bench_virtual_detector [scans] [frames]
//
// The run: 128 tubes of 128 pixels at 1500 mm, one tube every 1.25 degrees;
// each scan steps the bank by 0.05 degrees per frame (25 frames bridge the gap
// between two tubes), the scans start 0.25 degrees apart. Counts: a few
// hundred Bragg peaks on a background, with Poisson noise; monitors near 1e5;
// efficiencies near 1 with one pixel in fifty inactive.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/ftext.h"
#include "core/vorn_globaldeps.h"
#include "instrument/vorn_zeb_instrm.h"
#include "nexus/nexus_mod.h"
#include "patterns/vorn_diffpatt.h"
#include "tube/k7n_data_mod.h"
#include "tube/k7n_integration.h"

using namespace harvo;

namespace {

constexpr int kPixels = 128;
constexpr int kTubes = 128;
constexpr float kDist = 1500.0f;
constexpr float kStep = 0.05f;

void set_instrument(std::mt19937& rng) {
    current_instrm.name = fixlen("K7N", kInstrNameLen);
    current_instrm.ipsd = 3;
    current_instrm.np_vert = kPixels;
    current_instrm.np_horiz = kTubes;
    current_instrm.dist_det = kDist;
    current_instrm.cgap = kDist * 1.25f * 0.017453292f;
    current_instrm.agap = 2.5f;
    current_instrm.wave = 2.52f;
    current_instrm.data_ordering = fixlen("bottomleftcolmajor", kDetTypeLen);
    std::normal_distribution<float> effic(1.0f, 0.05f);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    current_instrm.alphas.allocate(kPixels, kTubes);
    current_instrm.sigma_alphas.allocate(kPixels, kTubes, 0.01f);
    cal.active.allocate(kPixels, kTubes, 1);
    for (int t = 1; t <= kTubes; ++t)
        for (int p = 1; p <= kPixels; ++p) {
            current_instrm.alphas(p, t) = effic(rng);
            if (u(rng) < 0.02f) {
                cal.active(p, t) = 0;
                current_instrm.alphas(p, t) = -1.0f;
            }
        }
    current_instrm.alphas_given = true;
}

// Expected counts at 2theta: background and Gaussian peaks every 0.6 degrees.
float intensity(float tth) {
    const float x = std::fabs(tth);
    const float nearest = std::round(x / 0.6f) * 0.6f;
    const float d = (x - nearest) / 0.08f;
    return 20.0f + 400.0f * std::exp(-0.5f * d * d) * (1.0f + 0.5f * std::sin(nearest));
}

nexus_type make_scan(int i, int nframes, std::mt19937& rng) {
    nexus_type s;
    s.nz = kPixels;
    s.nx = kTubes;
    s.npix = kPixels * kTubes;
    s.monitor.allocate(nframes);
    s.angles.allocate(8, nframes, 0.0f);
    s.counts.allocate(kPixels, kTubes, nframes);
    s.numor = 500000 + i;
    s.filcod = std::to_string(s.numor);
    s.wavelength = 2.52f;
    s.data_ordering = "bottomleftcolmajor";
    s.temperature = 300.0f;
    std::normal_distribution<float> mon(1.0e5f, 300.0f);
    for (int k = 1; k <= nframes; ++k) {
        const float gamma = 80.0f + 0.25f * static_cast<float>(i) + kStep * static_cast<float>(k - 1);
        s.angles(row_gamma, k) = gamma;
        s.angles(row_tth, k) = gamma + 78.75f;
        s.monitor(k) = mon(rng);
        for (int t = 1; t <= kTubes; ++t) {
            const float tube_gamma = gamma + 1.25f * (static_cast<float>(t) - 64.5f);
            for (int p = 1; p <= kPixels; ++p) {
                std::poisson_distribution<int> counts(intensity(tube_gamma));
                s.counts(p, t, k) = counts(rng);
            }
        }
    }
    s.nframes = nframes;
    s.is_monitor = s.is_gamma = s.is_tth = true;
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int nscans = argc > 1 ? std::atoi(argv[1]) : 10;
    const int nframes = argc > 2 ? std::atoi(argv[2]) : 25;
    if (nscans < 1 || nframes < 2) {
        std::fprintf(stderr, "usage: bench_virtual_detector [scans >= 1] [frames >= 2]\n");
        return 1;
    }
    std::mt19937 rng(20240601u);
    set_instrument(rng);
    std::vector<nexus_type> scans;
    for (int i = 0; i < nscans; ++i) scans.push_back(make_scan(i, nframes, rng));

    auto t0 = std::chrono::steady_clock::now();
    construct_virtual_detector(scans, nscans, 3.0f, 27, 1.0e5f, false);
    const double build = seconds_since(t0);
    if (err_vorn.flag) {
        std::fprintf(stderr, "virtual detector failed: %s\n", err_msg().c_str());
        return 1;
    }
    t0 = std::chrono::steady_clock::now();
    diffpat_e_type pattern;
    get_powder_pattern(27, 1.0f, virtual_instrm.np_horiz, virtual_instrm.cgap, ga_d_virtual, pattern);
    const double arcs = seconds_since(t0);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double samples = static_cast<double>(virtual_samples.size());
    std::printf("scans %d x %d frames of %d x %d pixels\n", nscans, nframes, kTubes, kPixels);
    std::printf("virtual detector %d x %d pixels, %.2f million samples (%.0f MB)\n", virtual_instrm.np_horiz,
                virtual_instrm.np_vert, samples / 1.0e6, samples * sizeof(virtual_sample) / 1.0e6);
    std::printf("build %.3f s, 2theta-arc integration %.3f s, peak memory %.0f MB\n", build, arcs,
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
