// Writes the example data set of examples/: a few K3N and K3M numors of one
// sample (peaks on a sloping background, with counting noise) and the K3M
// calibration file.
//
//   make_examples <directory>
//
// The numbers come from a fixed pseudo-random sequence, so every run writes
// the same files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/numor_writer.h"

namespace {

using namespace harvo;

// Reflections of the sample: 2theta (degrees) and height at the reference monitor.
struct Peak {
    double tth, height;
};
const std::vector<Peak> kPeaks = {{21.35, 820}, {30.42, 2350}, {35.87, 640},  {37.52, 1510}, {43.61, 3900},
                                  {54.08, 980}, {63.44, 1720}, {67.95, 450},  {76.30, 1180}, {80.71, 2060},
                                  {92.55, 560}, {101.9, 890},  {115.2, 1320}, {128.6, 410},  {139.4, 760}};

// Expected counts at 2theta for a monitor of `monitor`, peak width growing with angle.
double profile(double tth, double monitor) {
    double y = 180.0 + 0.6 * tth - 0.003 * tth * tth;
    for (const Peak& p : kPeaks) {
        const double fwhm = 0.35 + 0.004 * p.tth;
        const double s = fwhm / 2.3548;
        y += p.height * std::exp(-0.5 * (tth - p.tth) * (tth - p.tth) / (s * s));
    }
    return y * monitor / 100000.0;
}

// Counting noise from a fixed sequence (normal approximation of the Poisson law).
class Noise {
public:
    int counts(double mean) {
        const double u1 = next(), u2 = next();
        const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
        const long v = std::lround(mean + std::sqrt(mean) * g);
        return v < 0 ? 0 : static_cast<int>(v);
    }

private:
    double next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state_ >> 11) + 0.5) / 9007199254740992.0;
    }
    std::uint64_t state_ = 20240611;
};

void write(const std::filesystem::path& dir, int numor, const std::string& text) {
    write_numor_file((dir / numor_name(numor)).string(), text);
}

// K3N: 1600 cells 0.1 degree apart from 2theta 5.0, one frame.
void k3n_numors(const std::filesystem::path& dir, Noise& noise) {
    const float temps[] = {10.02f, 10.31f, 60.15f};
    for (int k = 0; k < 3; ++k) {
        K3nNumor n;
        n.head.numor = 134501 + k;
        n.head.title = k < 2 ? "MnO powder 10K" : "MnO powder 60K";
        n.head.user = "vorn";
        n.head.date = "14-Mar-24 09:1" + std::to_string(k) + ":00";
        n.layout = 1;
        n.wave = 2.5237f;
        n.conditions = {k < 2 ? 10.0f : 60.0f, temps[k] + 0.05f, temps[k], 0.0f, 0.0f};
        n.scan_start = 5.0f;
        n.monitor = 100000.0f;
        n.time = 287.4f + 1.3f * static_cast<float>(k);
        n.angles = {5.0f};
        double total = 0.0;
        for (int c = 0; c < 1600; ++c) {
            n.counts.push_back(noise.counts(profile(5.0 + 0.1 * c, n.monitor)));
            total += n.counts.back();
        }
        n.total_counts = static_cast<float>(total);
        write(dir, n.head.numor, numor_text(n));
    }
}

// K3M: 25 detectors 6 degrees apart, scanned over 6.1 degrees in 0.1 degree steps.
// The detectors differ slightly in efficiency and position, as the calibration says.
const int kK3mCells = 25;
float k3m_effic(int p) { return 0.93f + 0.006f * static_cast<float>((p * 7) % 13); }
float k3m_offset(int p) { return 0.01f * static_cast<float>(((p * 5) % 9) - 4); }

void k3m_numors(const std::filesystem::path& dir, Noise& noise) {
    for (int k = 0; k < 2; ++k) {
        K3mNumor n;
        n.head.numor = 52001 + k;
        n.head.title = "MnO powder 10K, K3M";
        n.head.user = "vorn";
        n.head.date = "15-Mar-24 14:0" + std::to_string(k) + ":00";
        n.wave = 1.5943f;
        n.conditions = {10.0f, 10.04f, 10.11f + 0.1f * static_cast<float>(k), 0.0f, 0.0f};
        for (int f = 0; f < 61; ++f) {
            K3mFrame fr;
            fr.monitor = 20000 + 13 * ((f * 7 + k) % 5);
            fr.time = 9.8f;
            const float a = 150.0f + 0.1f * static_cast<float>(f);
            fr.angles = {a};
            for (int p = 1; p <= kK3mCells; ++p) {
                const double tth = a - 6.0 * (p - 1) + k3m_offset(p);
                fr.counts.push_back(noise.counts(k3m_effic(p) * profile(tth, 4.0 * fr.monitor)));
            }
            n.frames.push_back(fr);
        }
        write(dir, n.head.numor, numor_text(n));
    }
}

// Title line, the 25 detector positions (detector 1: zero offset, the others
// relative to it), the 25 efficiencies.
void k3m_calibration(const std::filesystem::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (!f) return;
    std::fprintf(f, "K3M detector calibration, vanadium 2024-03\n");
    for (int p = 1; p <= kK3mCells; ++p)
        std::fprintf(f, " %.3f", p == 1 ? k3m_offset(1) : -6.0f * static_cast<float>(p - 1) + k3m_offset(p) - k3m_offset(1));
    std::fprintf(f, "\n");
    for (int p = 1; p <= kK3mCells; ++p) std::fprintf(f, " %.4f", k3m_effic(p));
    std::fprintf(f, "\n");
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_examples <directory>\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    Noise noise;
    k3n_numors(dir, noise);
    k3m_numors(dir, noise);
    k3m_calibration(dir / "k3m_calib.cal");
    return 0;
}
