// Writes the example data set of examples/: runs of one powder sample, MnO,
// measured on each powder diffractometer, as the instruments write them.
//
//   make_examples <directory>
//
// The sample. MnO has the rock-salt structure (cubic, a = 4.445 angstroms,
// Mn at 0,0,0 and O at 1/2,1/2,1/2). Below its Neel temperature of 118 K the
// Mn moments order antiferromagnetically in a cell of twice the edge, which
// adds magnetic reflections at half-integer indices (1/2 1/2 1/2, 1/2 1/2 3/2,
// ...) of the chemical cell, with the magnetic form factor of Mn2+ and an
// intensity that follows the square of the ordered moment; above 118 K they
// are gone.
//
// A run. Every reflection whose d spacing the instrument reaches sits at the
// 2theta that Bragg's law gives for the instrument's wavelength. Its area is
// multiplicity x |F|^2 x Debye-Waller factor x Lorentz factor; its shape a
// Gaussian whose width follows the instrument's resolution curve. Counts are
// drawn from the Poisson law around background plus peaks, scaled by the
// run's monitor, from a sequence seeded by the run number: every run of the
// generator writes the same files.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/degrees.h"
#include "support/nexus_writer.h"
#include "support/numor_writer.h"

namespace {

using namespace harvo;
namespace fs = std::filesystem;

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = 1.0 / harvo::kDegPerRad;  // pi/180

// ---------------------------------------------------------------------------
// The sample

constexpr double kLattice = 4.445;  // angstroms
constexpr double kNeel = 118.0;     // K
constexpr double kMoment = 4.58;    // ordered Mn moment at 0 K, Bohr magnetons
constexpr double kBeta = 0.30;      // critical exponent of the ordered moment
constexpr double kBMn = -3.73;      // coherent scattering lengths, fm
constexpr double kBO = 5.803;
constexpr double kMagneticLength = 2.695;  // fm per Bohr magneton
constexpr double kDebyeWaller = 0.40;      // overall B, angstrom^2

struct Reflection {
    double d;         // angstroms
    double strength;  // multiplicity x |F|^2 x Debye-Waller, fm^2 per chemical cell
    bool magnetic;
};

double ordered_moment(double temperature) {
    return temperature < kNeel ? kMoment * std::pow(1.0 - temperature / kNeel, kBeta) : 0.0;
}

// Magnetic form factor <j0> of Mn2+ at s = sin(theta)/lambda.
double mn2_form_factor(double s) {
    const double s2 = s * s;
    return 0.4220 * std::exp(-17.684 * s2) + 0.5948 * std::exp(-6.005 * s2) + 0.0043 * std::exp(0.609 * s2) - 0.0219;
}

// All reflections with d >= d_min, equal d spacings (511 and 333, ...) summed.
std::vector<Reflection> mno_reflections(double temperature, double d_min) {
    // Multiplicities by h^2+k^2+l^2: chemical cell (h, k, l all even or all
    // odd), magnetic cell of edge 2a (h, k, l all odd).
    std::map<int, int> chemical_even, chemical_odd, magnetic;
    const int hmax = static_cast<int>(2.0 * kLattice / d_min) + 1;
    for (int h = -hmax; h <= hmax; ++h)
        for (int k = -hmax; k <= hmax; ++k)
            for (int l = -hmax; l <= hmax; ++l) {
                const int n = h * h + k * k + l * l;
                if (n == 0) continue;
                const bool all_odd = (h & 1) && (k & 1) && (l & 1);
                const bool all_even = !(h & 1) && !(k & 1) && !(l & 1);
                if (all_odd) ++magnetic[n];
                if (all_odd) ++chemical_odd[n];
                if (all_even) ++chemical_even[n];
            }
    std::vector<Reflection> list;
    auto debye_waller = [](double d) { return std::exp(-2.0 * kDebyeWaller / (4.0 * d * d)); };
    // Four formula units: F = 4 (b_Mn + b_O) for h, k, l all even, 4 (b_Mn - b_O) for all odd.
    auto chemical = [&](const std::map<int, int>& counts, double f) {
        for (const auto& [n, m] : counts) {
            const double d = kLattice / std::sqrt(static_cast<double>(n));
            if (d >= d_min) list.push_back({d, m * f * f * debye_waller(d), false});
        }
    };
    chemical(chemical_even, 4.0 * (kBMn + kBO));
    chemical(chemical_odd, 4.0 * (kBMn - kBO));
    // The 32 Mn of the magnetic cell scatter in phase: |F|^2 = (32 p)^2 in a
    // cell eight times the chemical one, so 16 p^2 per chemical cell; 2/3 is
    // the mean of the orientation factor over the domains.
    const double mu = ordered_moment(temperature);
    if (mu > 0.0) {
        for (const auto& [n, m] : magnetic) {
            const double d = 2.0 * kLattice / std::sqrt(static_cast<double>(n));
            if (d < d_min) continue;
            const double p = kMagneticLength * mu * mn2_form_factor(1.0 / (2.0 * d));
            list.push_back({d, m * 16.0 * p * p * (2.0 / 3.0) * debye_waller(d), true});
        }
    }
    return list;
}

// ---------------------------------------------------------------------------
// The instruments

// What an instrument makes of the sample: wavelength, resolution curve
// FWHM^2 = U tan^2(theta) + V tan(theta) + W (degrees^2), and the counts per
// unit of the reference monitor: peak area per fm^2 of reflection strength,
// and a flat background that rises slowly with angle.
struct Instrument {
    double wave;
    double u, v, w;
    double area_per_strength;
    double background;
};

const Instrument kK3n{2.5237, 0.60, -0.40, 0.25, 0.060, 300.0};
const Instrument kK3m{1.5943, 0.12, -0.15, 0.08, 0.030, 60.0};
const Instrument kK40{2.4200, 0.45, -0.35, 0.22, 0.080, 350.0};
const Instrument kK5{1.3000, 0.30, -0.30, 0.20, 0.050, 150.0};
const Instrument kK7n{1.5400, 0.20, -0.18, 0.10, 0.0012, 3.0};  // per pixel

// Expected counts at 2theta (degrees) for a run at the given temperature,
// per unit of the reference monitor.
class Pattern {
  public:
    Pattern(const Instrument& inst, double temperature) : inst_(inst) {
        for (const Reflection& r : mno_reflections(temperature, inst.wave / 2.0)) {
            const double theta = std::asin(inst.wave / (2.0 * r.d));
            const double lorentz = 1.0 / (std::sin(theta) * std::sin(2.0 * theta));
            const double t = std::tan(theta);
            peaks_.push_back({2.0 * theta / kDeg, std::sqrt(inst.u * t * t + inst.v * t + inst.w),
                              r.strength * lorentz * inst.area_per_strength});
        }
    }

    double operator()(double two_theta) const {
        double y = inst_.background * (1.0 + 0.002 * two_theta);
        for (const Peak& p : peaks_) {
            const double x = (two_theta - p.position) / p.fwhm;
            if (std::fabs(x) > 6.0) continue;
            y += p.area * 2.0 * std::sqrt(std::log(2.0) / kPi) / p.fwhm * std::exp(-4.0 * std::log(2.0) * x * x);
        }
        return y;
    }

  private:
    struct Peak {
        double position, fwhm, area;
    };
    const Instrument& inst_;
    std::vector<Peak> peaks_;
};

// ---------------------------------------------------------------------------
// Counting

class Counter {
  public:
    explicit Counter(std::uint64_t seed) : state_(seed * 2654435761ULL + 1ULL) {}

    // A Poisson count of the given mean: by products of uniforms for small
    // means, by the normal law beyond.
    int operator()(double mean) {
        if (mean <= 0.0) return 0;
        if (mean < 40.0) {
            const double limit = std::exp(-mean);
            int k = 0;
            for (double p = uniform(); p > limit; p *= uniform()) ++k;
            return k;
        }
        const double g = std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * kPi * uniform());
        const long v = std::lround(mean + std::sqrt(mean) * g);
        return v < 0 ? 0 : static_cast<int>(v);
    }

  private:
    double uniform() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state_ >> 11) + 0.5) / 9007199254740992.0;
    }
    std::uint64_t state_;
};

constexpr double kReferenceMonitor = 100000.0;

// A text file of the data set, replaced; throws when it cannot be written.
std::ofstream text_file(const fs::path& file) {
    std::ofstream out(file);
    if (!out) throw std::runtime_error("cannot create " + file.string());
    return out;
}

void check_written(std::ofstream& out, const fs::path& file) {
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void write(const fs::path& dir, int numor, const std::string& text) {
    write_numor_file((dir / numor_name(numor)).string(), text);
}

// A run's temperatures: set-point, regulation and sample.
struct Temperatures {
    float setpoint, regulation, sample;
};

std::string mno_title(const Temperatures& t) { return "MnO powder " + std::to_string(std::lround(t.sample)) + "K"; }

// The identification and sample conditions of a NeXus run.
fixtures::FacilityRun nexus_run(const std::string& instrument, int numor, const Instrument& inst,
                                const std::string& end_time, const Temperatures& t) {
    fixtures::FacilityRun r;
    r.instrument_name = instrument;
    r.run_number = numor;
    r.wavelength = static_cast<float>(inst.wave);
    r.user = "vorn";
    r.local_contact = "zeb";
    r.end_time = end_time;
    r.experiment_id = mno_title(t);
    r.setp_temperature = t.setpoint;
    r.reg_temperature = t.regulation;
    r.temperature = t.sample;
    return r;
}

// ---------------------------------------------------------------------------
// K3N: a banana of 1280 cells 0.1 degree apart from 2theta 5.0, one frame.

constexpr int kK3nCells = 1280;

std::vector<int> banana_counts(const Pattern& pattern, float start, float step, int cells, double monitor,
                               Counter& count) {
    std::vector<int> counts;
    for (int c = 0; c < cells; ++c) counts.push_back(count(pattern(start + step * c) * monitor / kReferenceMonitor));
    return counts;
}

void k3n_numor(const fs::path& dir, int numor, const Temperatures& t, const std::string& date) {
    Counter count(numor);
    K3nNumor n;
    n.head.numor = numor;
    n.head.title = mno_title(t);
    n.head.user = "vorn";
    n.head.date = date;
    n.layout = 1;
    n.wave = static_cast<float>(kK3n.wave);
    n.conditions = {t.setpoint, t.regulation, t.sample, 0.0f, 0.0f};
    n.scan_start = 5.0f;
    n.monitor = 100000.0f;
    n.time = 287.4f;
    n.angles = {n.scan_start};
    n.counts = banana_counts(Pattern(kK3n, t.sample), n.scan_start, 0.1f, kK3nCells, n.monitor, count);
    double total = 0.0;
    for (int c : n.counts) total += c;
    n.total_counts = static_cast<float>(total);
    write(dir, numor, numor_text(n));
}

// The same banana as a NeXus run (one frame; its cells start at the frame's 2theta).
bool k3n_nexus_run(const fs::path& dir, int numor, const Temperatures& t) {
    Counter count(numor);
    const float start = 5.0f, monitor = 100000.0f, time = 287.4f;
    fixtures::FacilityRun r = nexus_run("K3N", numor, kK3n, "18-Mar-24 11:05:00", t);
    r.nz = 1;
    r.nx = kK3nCells;
    r.nframes = 1;
    float total = 0.0f;
    for (int c : banana_counts(Pattern(kK3n, t.sample), start, 0.1f, kK3nCells, monitor, count)) {
        r.counts.push_back(c);
        total += static_cast<float>(c);
    }
    r.variables = {"2theta", "Monitor1", "AcquisitionSpy", "Multi"};
    r.series = {{start}, {monitor}, {time}, {total}};
    return fixtures::write_facility_run((dir / (numor_name(numor) + ".nxs")).string(), r);
}

// ---------------------------------------------------------------------------
// K40: a banana of 1600 cells over 160 degrees from 2theta 8.0, one frame.

void k40_numor(const fs::path& dir, int numor, const Temperatures& t) {
    Counter count(numor);
    K40Numor n;
    n.head.numor = numor;
    n.head.user = "vorn";
    n.head.date = "16-Mar-24 08:3" + std::to_string(numor % 10) + ":00";
    n.head.title = "MnO " + std::to_string(std::lround(t.sample)) + "K";
    n.sample = "MnO powder";
    n.local_contact = "zeb";
    n.experimentalist = "vorn";
    n.wave = static_cast<float>(kK40.wave);
    n.monitor = 100000.0f;
    n.time = 95.0f;
    n.temperatures = {t.setpoint, t.regulation, t.sample};
    n.scan_start = 8.0f;
    n.counts = banana_counts(Pattern(kK40, t.sample), n.scan_start, 0.1f, 1600, n.monitor, count);
    write(dir, numor, numor_text(n));
}

// ---------------------------------------------------------------------------
// K3M: 25 detectors 6 degrees apart, scanned over 6 degrees in 0.1 degree
// steps. The detectors differ slightly in efficiency and position, as the
// calibration file says.

constexpr int kK3mCells = 25;
float k3m_effic(int p) { return 0.93f + 0.006f * static_cast<float>((p * 7) % 13); }
float k3m_offset(int p) { return 0.01f * static_cast<float>(((p * 5) % 9) - 4); }

void k3m_numor(const fs::path& dir, int numor, const Temperatures& t, const std::string& date) {
    Counter count(numor);
    const Pattern pattern(kK3m, t.sample);
    K3mNumor n;
    n.head.numor = numor;
    n.head.title = mno_title(t) + ", K3M";
    n.head.user = "vorn";
    n.head.date = date;
    n.wave = static_cast<float>(kK3m.wave);
    n.conditions = {t.setpoint, t.regulation, t.sample, 0.0f, 0.0f};
    for (int f = 0; f < 61; ++f) {
        K3mFrame fr;
        fr.monitor = 20000 + 13 * ((f * 7 + numor) % 5);
        fr.time = 9.8f;
        const float a = 150.0f + 0.1f * static_cast<float>(f);
        fr.angles = {a};
        for (int p = 1; p <= kK3mCells; ++p) {
            const double tth = a - 6.0 * (p - 1) + k3m_offset(p);
            fr.counts.push_back(count(k3m_effic(p) * pattern(tth) * fr.monitor / kReferenceMonitor));
        }
        n.frames.push_back(fr);
    }
    write(dir, numor, numor_text(n));
}

// Title line, the 25 detector positions (detector 1: its offset, the others
// relative to it), the 25 efficiencies.
void k3m_calibration(const fs::path& file) {
    std::ofstream out = text_file(file);
    out << "K3M detector calibration, vanadium 2024-03\n";
    char buf[32];
    for (int p = 1; p <= kK3mCells; ++p) {
        const float pos = p == 1 ? k3m_offset(1) : -6.0f * static_cast<float>(p - 1) + k3m_offset(p) - k3m_offset(1);
        std::snprintf(buf, sizeof buf, " %.3f", pos);
        out << buf;
    }
    out << '\n';
    for (int p = 1; p <= kK3mCells; ++p) {
        std::snprintf(buf, sizeof buf, " %.4f", k3m_effic(p));
        out << buf;
    }
    out << '\n';
    check_written(out, file);
}

// ---------------------------------------------------------------------------
// K5: nine banks of 64 cells 0.125 degree apart, the banks 15 degrees apart;
// two detector positions 8 degrees apart fill the gaps between the banks.

void k5_numor(const fs::path& dir, int numor, float detector_angle, const Temperatures& t) {
    Counter count(numor);
    const Pattern pattern(kK5, t.sample);
    K5Numor n;
    n.head.numor = numor;
    n.head.user = "vorn";
    n.head.date = "17-Mar-24 16:2" + std::to_string(numor % 10) + ":00";
    n.head.title = mno_title(t);
    n.subtitle = "detector at " + std::to_string(std::lround(detector_angle)) + " deg";
    n.monitor = 100000.0f;
    n.time = 412.0f;
    n.wave = static_cast<float>(kK5.wave);
    n.detector_angle = detector_angle;
    n.scan_start = detector_angle;
    for (int b = 0; b < 9; ++b) {
        const float bank = detector_angle + 15.0f * static_cast<float>(b);
        n.bank_angles[static_cast<std::size_t>(b)] = bank;
        for (int c = 0; c < 64; ++c)
            n.counts[static_cast<std::size_t>(b)].push_back(
                count(pattern(bank + 0.125 * c) * n.monitor / kReferenceMonitor));
    }
    n.t_setpoint = t.setpoint;
    n.t_regulation = t.regulation;
    n.t_sample = t.sample;
    write(dir, numor, numor_text(n));
}

// ---------------------------------------------------------------------------
// K7N: 128 vertical tubes of 128 pixels on a cylinder of 1000 mm radius, one
// tube every 1.25 degrees; tube t stands at the bank's 2theta - 158.75 +
// 1.25 (t - 1) degrees, give or take the small error of its mounting, and
// counts with its own efficiency. The tube calibration (one-dimensional
// file) knows both. Two scans of the bank, 25 frames of 0.05 degrees each,
// overlap by half.

constexpr int kTubes = 128;
constexpr int kTubePixels = 128;
constexpr double kTubeRadius = 1000.0;  // mm
constexpr double kTubeSpacing = 1.25;   // degrees
constexpr double kTubeHeight = 2.34;    // mm per pixel along a tube

double tube_effic(int t) { return 0.90 + 0.01 * ((t * 37) % 21); }
double tube_error(int t) { return 0.02 * (((t * 7) % 11) - 5); }  // degrees
double tube_nominal(int t) { return -158.75 + kTubeSpacing * (t - 1); }

void k7n_instrument(const fs::path& file) {
    std::ofstream out = text_file(file);
    char gaps[64];
    std::snprintf(gaps, sizeof gaps, "GAPS_CA_AN %.6f %.2f", kTubeRadius * kTubeSpacing * kDeg, kTubeHeight);
    out << "INFO K7N, 128 tubes of 128 pixels\n"
           "NAME K7N\n"
           "GEOM 4 Powder\n"
           "DET_TYPE Tubes ipsd 3\n"
           "DIST_DET 1000.0\n"
           "DIM_XZP 2792.5 299.5 128 128\n"
        << gaps << "\n"
        << "WAVE " << kK7n.wave << "\n";
    check_written(out, file);
}

// Tube number, position (a, b: the tube at a - b), an unused value, the
// factor that corrects the tube's efficiency and its sigma, "(I4,5F12.4)".
void k7n_calibration(const fs::path& file) {
    std::ofstream out = text_file(file);
    out << "K7N tube calibration, vanadium 2024-03: tube, a, b, c, factor, sigma\n";
    char line[80];
    for (int t = 1; t <= kTubes; ++t) {
        std::snprintf(line, sizeof line, "%4d%12.4f%12.4f%12.4f%12.4f%12.4f\n", t, tube_nominal(t) + tube_error(t), 0.0,
                      0.0, 1.0 / tube_effic(t), 0.005);
        out << line;
    }
    check_written(out, file);
}

// One scan: frames at bank 2theta first, first + 0.05, ...; each pixel counts
// the pattern at the 2theta of its place on the Debye-Scherrer cone.
bool k7n_scan(const fs::path& dir, int numor, double first, const Temperatures& t) {
    Counter count(numor);
    const Pattern pattern(kK7n, t.sample);
    fixtures::FacilityRun r = nexus_run("K7N", numor, kK7n, "19-Mar-24 0" + std::to_string(numor % 10) + ":40:00", t);
    r.nz = kTubePixels;
    r.nx = kTubes;
    r.nframes = 25;
    const float monitor = 100000.0f, time = 30.0f;
    std::vector<float> tth;
    for (int k = 0; k < r.nframes; ++k) {
        const double bank = first + 0.05 * k;
        tth.push_back(static_cast<float>(bank));
        for (int tube = 1; tube <= kTubes; ++tube) {
            const double gamma = (bank + tube_nominal(tube) + tube_error(tube)) * kDeg;
            for (int p = 1; p <= kTubePixels; ++p) {
                // Pixel 1 at the top of the tube.
                const double height = (kTubePixels / 2 + 0.5 - p) * kTubeHeight;
                const double nu = std::atan2(height, kTubeRadius);
                const double two_theta = std::acos(std::cos(gamma) * std::cos(nu)) / kDeg;
                r.counts.push_back(count(tube_effic(tube) * pattern(two_theta) * monitor / kReferenceMonitor));
            }
        }
    }
    r.variables = {"2theta", "Monitor1", "AcquisitionSpy"};
    r.series = {tth, std::vector<float>(tth.size(), monitor), std::vector<float>(tth.size(), time)};
    return fixtures::write_facility_run((dir / (numor_name(numor) + ".nxs")).string(), r);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_examples <directory>\n");
        return 2;
    }
    const fs::path dir = argv[1];
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "make_examples: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    try {
        // K3N: two runs at 10 K, then 60 K (weaker magnetic peaks) and 150 K (none).
        k3n_numor(dir, 134501, {10.0f, 10.05f, 10.02f}, "14-Mar-24 09:10:00");
        k3n_numor(dir, 134502, {10.0f, 10.36f, 10.31f}, "14-Mar-24 09:16:00");
        k3n_numor(dir, 134503, {60.0f, 60.20f, 60.15f}, "14-Mar-24 11:42:00");
        k3n_numor(dir, 134504, {150.0f, 150.1f, 150.2f}, "14-Mar-24 14:05:00");
        // K3M with its calibration: two runs at 10 K.
        k3m_numor(dir, 52001, {10.0f, 10.04f, 10.11f}, "15-Mar-24 14:00:00");
        k3m_numor(dir, 52002, {10.0f, 10.04f, 10.21f}, "15-Mar-24 14:31:00");
        k3m_calibration(dir / "k3m_calib.cal");
        // K40: two runs at 2 K and one at 200 K.
        k40_numor(dir, 40101, {2.0f, 2.02f, 2.05f});
        k40_numor(dir, 40102, {2.0f, 2.01f, 2.08f});
        k40_numor(dir, 40103, {200.0f, 199.9f, 200.3f});
        // K5: the two detector positions at 10 K.
        k5_numor(dir, 5501, 8.0f, {10.0f, 10.1f, 10.05f});
        k5_numor(dir, 5502, 16.0f, {10.0f, 10.1f, 10.12f});
        // K3N as a NeXus file: a run at 300 K.
        // K7N: the instrument, its tube calibration and two scans at 10 K.
        k7n_instrument(dir / "k7n.geom");
        k7n_calibration(dir / "k7n_tubes.calib");
        if (!k3n_nexus_run(dir, 134601, {300.0f, 299.8f, 300.4f}) ||
            !k7n_scan(dir, 70001, 160.0, {10.0f, 10.1f, 10.08f}) ||
            !k7n_scan(dir, 70002, 160.6, {10.0f, 10.1f, 10.14f})) {
            std::fprintf(stderr, "make_examples: cannot write the NeXus runs in %s\n", dir.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_examples: %s\n", e.what());
        return 1;
    }
    return 0;
}
