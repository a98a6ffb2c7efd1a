// Writes the benchmark workloads into a scratch directory, and the manifest
// that bench_compare runs (bench/run calls both):
//
//   bench_generate <directory>
//
// - k7n/: a K7N run of 25 scans of 25 frames, 128 tubes of 128 pixels, int32
//   counts deflated frame by frame; the scans start at five positions 0.25
//   degrees apart, so they overlap. Each pixel sees the Debye-Scherrer rings
//   of its own (gamma, nu) on a sloping background, scaled by its efficiency
//   and the frame's monitor, with counting noise. With it: the instrument
//   file, a per-pixel Mantid calibration (one pixel in a hundred dead) and the
//   VNX files of the 2theta-arc run, of the same run with vertical-straight
//   sums, of the arc run over its first 13 scans and over 50 scans (25 more
//   of the same kind: the growth per scan), and the arc run on one thread.
//   A long run of 200 scans adds 150 more (each from numbers of its own,
//   computed on all cores) with its 2theta arcs, on all threads and on one,
//   and its vertical sums.
// - k3n/: 2000 K3N ASCII numors of a temperature ramp, 1600 cells each.
// - k40/: 500 one-frame K40 NeXus runs of 1600 cells.
// - k3nx/: 500 one-frame K3N NeXus runs of 1280 cells.
//
// Besides the runs of harvo, the K7N scans' counts are read by the NeXus
// reader alone (bench_read_counts, one thread and the hardware's count)
// against the HDF5 library's read of the same datasets (h5_read_floor).
//
// Every number comes from a fixed seed, so every call writes the same files.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/degrees.h"
#include "support/nexus_writer.h"
#include "support/numor_writer.h"

namespace {

namespace fs = std::filesystem;
using harvo::fixtures::FacilityRun;

constexpr double kDeg = 1.0 / harvo::kDegPerRad;  // pi/180
constexpr float kWave = 2.52f;
constexpr double kCellEdge = 8.38;  // angstroms: a spinel-like cell, rings all over the range

// K7N geometry: tubes 1.25 degrees apart at 1000 mm, pixels of 2.34 mm.
constexpr int kScans = 25, kScansScaling = 13, kScansMore = 50, kScansLong = 200;
constexpr int kFrames = 25, kTubes = 128, kPixels = 128;
constexpr double kDist = 1000.0, kTubeStep = 1.25, kAgap = 2.34, kFrameStep = 0.05;
constexpr int kK7nFirst = 300001;
constexpr int kK3nRuns = 2000, kK3nFirst = 140001;  // cells 0.1 degrees apart above run 102576
constexpr int kK40Runs = 500, kK40First = 240001;
// One K40 run whose 100,000 cells are stored as as many one-value chunks.
constexpr int kChunkedCells = 100000, kChunkedRun = 201;
constexpr int kK3nNexusRuns = 500, kK3nNexusFirst = 150001, kK3nNexusCells = 1280;
constexpr int kCells = 1600;
constexpr unsigned kDeflate = 6;
const char* const kMantidPath = "mantid_workspace_1/workspace/values";

// An fcc cubic sample of cell `a` (angstroms): its reflections below 2theta 165.
struct Reflection {
    double tth, height;
};
std::vector<Reflection> reflections(double a) {
    std::vector<Reflection> r;
    for (int h = 1; h <= 8; ++h)
        for (int k = 0; k <= h; ++k)
            for (int l = 0; l <= k; ++l) {
                if ((h + k) % 2 != 0 || (k + l) % 2 != 0) continue;  // fcc: all even or all odd
                const double s = kWave * std::sqrt(static_cast<double>(h * h + k * k + l * l)) / (2.0 * a);
                if (s >= std::sin(82.5 * kDeg)) continue;
                const double tth = 2.0 * std::asin(s) / kDeg;
                const double height = 40.0 + 160.0 * std::fabs(std::cos(0.7 * h + 1.3 * k + 2.1 * l));
                r.push_back({tth, height * std::exp(-tth / 120.0)});
            }
    return r;
}

// Counts expected at 2theta (degrees, sign ignored) for a monitor of 1e5.
class Profile {
  public:
    Profile(double a, double background) : peaks_(reflections(a)), bg_(background) {}
    double operator()(double tth) const {
        const double x = std::fabs(tth);
        double y = bg_ * (1.0 + 0.6 * std::exp(-x / 25.0) + 0.002 * x);
        for (const Reflection& p : peaks_) {
            const double s = (0.30 + 0.004 * p.tth) / 2.3548;
            const double d = (x - p.tth) / s;
            if (std::fabs(d) < 8.0) y += p.height * std::exp(-0.5 * d * d);
        }
        return y;
    }

  private:
    std::vector<Reflection> peaks_;
    double bg_;
};

class Counter {
  public:
    explicit Counter(std::uint32_t seed) : rng_(seed) {}
    std::int32_t counts(double mean) {
        if (mean <= 0.0) return 0;
        pois_.param(std::poisson_distribution<std::int32_t>::param_type(mean));
        return pois_(rng_);
    }
    double normal(double mean, double sd) { return mean + sd * gauss_(rng_); }
    double uniform() { return unif_(rng_); }

  private:
    std::mt19937 rng_;
    std::poisson_distribution<std::int32_t> pois_;
    std::normal_distribution<double> gauss_{0.0, 1.0};
    std::uniform_real_distribution<double> unif_{0.0, 1.0};
};

std::string run_name(int numor, const char* ext) {
    char name[32];
    std::snprintf(name, sizeof name, "%06d%s", numor, ext);
    return name;
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

void write_run(const fs::path& file, const FacilityRun& run) {
    if (!harvo::fixtures::write_facility_run(file.string(), run))
        throw std::runtime_error("cannot write " + file.string());
}

FacilityRun described_run(const std::string& instrument, int numor, float temperature) {
    FacilityRun r;
    r.instrument_name = instrument;
    r.run_number = numor;
    r.wavelength = kWave;
    r.user = "Bench User";
    r.local_contact = "Bench Contact";
    r.end_time = "14-Mar-2024 09:10:00";
    r.experiment_id = "Spinel powder, " + instrument + " benchmark";
    r.setp_temperature = temperature;
    r.reg_temperature = temperature + 0.05f;
    r.temperature = temperature + 0.02f;
    r.data_ordering = "BottomLeft_ColMajor";
    r.deflate = kDeflate;
    return r;
}

// ---------------------------------------------------------------- K7N run

// Efficiency of each pixel, (pixel, tube) with pixels fastest; 0 for a dead pixel.
std::vector<float> k7n_efficiencies(Counter& rnd) {
    std::vector<float> eff(static_cast<std::size_t>(kPixels * kTubes));
    for (int t = 0; t < kTubes; ++t)
        for (int p = 0; p < kPixels; ++p) {
            double e = rnd.normal(1.0, 0.04);
            if (p < 2 || p >= kPixels - 2) e *= 0.6;  // shadowed tube ends
            if (rnd.uniform() < 0.01) e = 0.0;
            eff[static_cast<std::size_t>(t * kPixels + p)] = static_cast<float>(e);
        }
    return eff;
}

// One scan: the bank's 2theta steps by 0.05 degrees per frame; tube t
// (counted from 1) stands at 2theta - 158.75 + 1.25 (t - 1), so the middle of
// the bank, the detector centre, lies at 2theta - 79.375.
FacilityRun k7n_scan(int index, const std::vector<float>& eff, const Profile& profile, Counter& rnd) {
    FacilityRun r = described_run("K7N", kK7nFirst + index, 300.0f);
    r.nz = kPixels;
    r.nx = kTubes;
    r.nframes = kFrames;
    r.counts.reserve(static_cast<std::size_t>(kFrames * kTubes * kPixels));
    std::vector<double> cos_nu(kPixels);
    for (int p = 0; p < kPixels; ++p) cos_nu[p] = std::cos(std::atan2((p + 0.5 - 0.5 * kPixels) * kAgap, kDist));
    std::vector<float> tth, mon, time, total;
    for (int k = 0; k < kFrames; ++k) {
        const double bank = 158.75 + 0.25 * (index % 5) + kFrameStep * k;
        const double monitor = rnd.normal(1.0e5, 300.0);
        double sum = 0.0;
        for (int t = 0; t < kTubes; ++t) {
            const double gamma = (bank - 79.375 + (t + 0.5 - 0.5 * kTubes) * kTubeStep) * kDeg;
            for (int p = 0; p < kPixels; ++p) {
                const double two_theta = std::acos(std::cos(gamma) * cos_nu[p]) / kDeg;
                const double mean =
                    eff[static_cast<std::size_t>(t * kPixels + p)] * profile(two_theta) * monitor / 1.0e5;
                r.counts.push_back(rnd.counts(mean));
                sum += r.counts.back();
            }
        }
        tth.push_back(static_cast<float>(bank));
        mon.push_back(static_cast<float>(monitor));
        time.push_back(static_cast<float>(30.0 + 0.01 * k));
        total.push_back(static_cast<float>(sum));
    }
    r.variables = {"2theta", "Monitor1", "AcquisitionSpy", "Multi"};
    r.series = {tth, mon, time, total};
    return r;
}

// Scans first..last-1 of the long run. Each scan draws its numbers from a
// generator of its own, seeded by its index, so that the scans can be
// computed on all cores (in batches of as many) and still be the same files
// on every machine. The HDF5 library writes (and deflates) one batch, one
// scan at a time, while the next batch is computed.
void k7n_long_scans(const fs::path& dir, int first, int last, const std::vector<float>& eff, const Profile& profile) {
    const int cores = static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
    auto batch_of = [&](int from) {
        return std::async(std::launch::async, [&, from] {
            std::vector<FacilityRun> runs(static_cast<std::size_t>(std::min(cores, last - from)));
            std::vector<std::thread> threads;
            for (std::size_t i = 0; i < runs.size(); ++i)
                threads.emplace_back([&, i] {
                    const int index = from + static_cast<int>(i);
                    Counter own(20250000u + static_cast<std::uint32_t>(index));
                    runs[i] = k7n_scan(index, eff, profile, own);
                });
            for (std::thread& t : threads) t.join();
            return runs;
        });
    };
    std::future<std::vector<FacilityRun>> next = batch_of(first);
    for (int from = first; from < last; from += cores) {
        const std::vector<FacilityRun> runs = next.get();
        if (from + cores < last) next = batch_of(from + cores);
        for (std::size_t i = 0; i < runs.size(); ++i)
            write_run(dir / run_name(kK7nFirst + from + static_cast<int>(i), ".nxs"), runs[i]);
    }
}

std::string k7n_instrument() {
    char text[512];
    std::snprintf(text, sizeof text,
                  "INFO K7N benchmark instrument: 128 tubes of 128 pixels\n"
                  "NAME K7N\n"
                  "GEOM 4 Powder\n"
                  "DET_TYPE Tubes ipsd 3\n"
                  "DATA_ORDERING bottomleftcolmajor\n"
                  "DIST_DET %.1f\n"
                  "DIM_XZP %.3f %.3f %d %d\n"
                  "GAPS_CA_AN %.6f %.2f\n"
                  "WAVE %.2f\n",
                  kDist, kTubes * kDist * kTubeStep * kDeg, kPixels * kAgap, kTubes, kPixels, kDist * kTubeStep * kDeg,
                  kAgap, static_cast<double>(kWave));
    return text;
}

std::string k7n_vnx(const fs::path& dir, int nscans, const std::string& combine, bool straight) {
    std::string v = "! K7N benchmark run: " + std::to_string(nscans) + " overlapping scans\n";
    v += "instrm K7N\n";
    v += "instrument_file " + (dir / "k7n.geom").string() + "\n";
    v += "scan_path " + (dir / "scans").string() + "\n";
    v += "numors " + std::to_string(kK7nFirst) + " " + std::to_string(kK7nFirst + nscans - 1) + "\n";
    v += "calibration_gen mantid\n";
    v += "calibration_file " + (dir / "calib_mantid.nxs").string() + "\n";
    v += std::string("calibration_path ") + kMantidPath + "\n";
    v += "monitor 100000\n";
    if (straight) v += "integ_1d\n";
    v += "combine " + combine + "\n";
    return v;
}

// ------------------------------------------------------------ K3N and K40

// Cells 0.1 degrees apart from 2theta 5; the cell grows with temperature.
std::vector<int> banana_counts(double temperature, double monitor, Counter& rnd, int cells = kCells) {
    const Profile profile(kCellEdge * (1.0 + 1.1e-5 * temperature), 60.0);
    std::vector<int> c(static_cast<std::size_t>(cells));
    for (int i = 0; i < cells; ++i)
        c[static_cast<std::size_t>(i)] = rnd.counts(profile(5.0 + 0.1 * i) * monitor / 1.0e5);
    return c;
}

void k3n_numors(const fs::path& dir, Counter& rnd) {
    for (int i = 0; i < kK3nRuns; ++i) {
        harvo::K3nNumor n;
        const float temp = 2.0f + 0.149f * static_cast<float>(i);
        n.head.numor = kK3nFirst + i;
        n.head.title = "Spinel powder, temperature ramp";
        n.head.user = "bench";
        n.layout = 1;
        n.wave = kWave;
        n.conditions = {temp, temp + 0.05f, temp + 0.02f, 0.0f, 0.0f};
        n.scan_start = 5.0f;
        n.monitor = 100000.0f;
        n.time = 60.0f + 0.01f * static_cast<float>(i % 7);
        n.angles = {5.0f};
        n.counts = banana_counts(temp, n.monitor, rnd);
        double total = 0.0;
        for (int c : n.counts) total += c;
        n.total_counts = static_cast<float>(total);
        harvo::write_numor_file((dir / harvo::numor_name(n.head.numor)).string(), harvo::numor_text(n));
    }
}

// One-frame NeXus runs of a banana instrument, a temperature ramp.
// Runs of one frame; with one_value_chunks, each count stored as a deflated chunk of its own.
void banana_runs(const fs::path& dir, const std::string& instrument, int first, int runs, int cells, Counter& rnd,
                 bool one_value_chunks = false) {
    for (int i = 0; i < runs; ++i) {
        const float temp = 1.5f + 0.5f * static_cast<float>(i);
        FacilityRun r = described_run(instrument, first + i, temp);
        r.nz = 1;
        r.nx = cells;
        r.nframes = 1;
        const double monitor = rnd.normal(5.0e4, 200.0);
        const std::vector<int> c = banana_counts(temp, monitor, rnd, cells);
        r.counts.assign(c.begin(), c.end());
        double total = 0.0;
        for (int v : c) total += v;
        r.variables = {"2theta", "Monitor1", "AcquisitionSpy", "Multi"};
        r.series = {{5.0f}, {static_cast<float>(monitor)}, {120.0f}, {static_cast<float>(total)}};
        if (one_value_chunks) {
            r.deflate = 4;
            r.counts_chunk = harvo::h5::Extents{1, 1, 1};
        }
        write_run(dir / run_name(first + i, ".nxs"), r);
    }
}

// ---------------------------------------------------------------- manifest

// One workload of the manifest: tab-separated lines, "@BIN@" standing for the
// directory of the bench programs.
struct Workload {
    std::string name;
    std::vector<std::string> harvo, floor;
    std::string check;                  // pattern file whose points are shown after the first run
    int files = 1;                      // pattern files the run must write
    long long raw = 0;                  // bytes of raw counts, when the workload is one K7N run
    std::string grows_into;             // the same run with more scans
    std::vector<std::string> env = {};  // NAME=value settings of harvo's environment
    bool program = false;               // `harvo` names another program of the build, whole
};

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& w : v) s += "\t" + w;
    return s;
}

std::string manifest(const std::vector<Workload>& ws) {
    std::string m = "# Workloads of bench_compare, written by bench_generate.\n";
    for (const Workload& w : ws) {
        m += "workload\t" + w.name + "\n";
        m += (w.program ? "program" : "harvo") + joined(w.harvo) + "\n";
        m += "floor" + joined(w.floor) + "\n";
        m += "check\t" + w.check + "\t" + std::to_string(w.files) + "\n";
        if (w.raw > 0) m += "raw\t" + std::to_string(w.raw) + "\n";
        if (!w.grows_into.empty()) m += "grows\t" + w.grows_into + "\n";
        if (!w.env.empty()) m += "env" + joined(w.env) + "\n";
    }
    return m;
}

std::vector<std::string> numbered(const fs::path& dir, int first, int n, const char* ext) {
    std::vector<std::string> files;
    for (int i = 0; i < n; ++i) files.push_back((dir / run_name(first + i, ext)).string());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_generate <directory>\n");
        return 2;
    }
    try {
        const fs::path root = fs::absolute(argv[1]);
        // harvo's option line starts a new option at every minus sign.
        if (root.string().find('-') != std::string::npos)
            throw std::runtime_error("the directory " + root.string() +
                                     " holds a '-', which harvo's options cannot carry");
        // The VNX file keeps lines of at most 256 characters.
        if (root.string().size() > 180) throw std::runtime_error("the directory name is too long for a VNX line");
        const fs::path k7n = root / "k7n", k3n = root / "k3n", k40 = root / "k40", k3nx = root / "k3nx";
        const fs::path k40c = root / "k40chunks";
        for (const fs::path& d : {k7n / "scans", k3n, k40, k3nx, k40c}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        Counter rnd(20240611u);

        std::cout << "K7N run: " << kScans << " scans of " << kFrames << " frames, " << kTubes << " x " << kPixels
                  << " pixels\n";
        const std::vector<float> eff = k7n_efficiencies(rnd);
        const Profile rings(kCellEdge, 8.0);
        for (int i = 0; i < kScans; ++i)
            write_run(k7n / "scans" / run_name(kK7nFirst + i, ".nxs"), k7n_scan(i, eff, rings, rnd));
        if (!harvo::fixtures::write_mantid_calibration((k7n / "calib_mantid.nxs").string(), kPixels, kTubes, eff,
                                                       kMantidPath))
            throw std::runtime_error("cannot write the calibration");
        write_text(k7n / "k7n.geom", k7n_instrument());
        write_text(k7n / "arcs.vnx", k7n_vnx(k7n, kScans, "k7n_arcs", false));
        write_text(k7n / "arcs13.vnx", k7n_vnx(k7n, kScansScaling, "k7n_arcs13", false));
        write_text(k7n / "straight.vnx", k7n_vnx(k7n, kScans, "k7n_straight", true));

        std::cout << "K3N: " << kK3nRuns << " ASCII numors\n";
        k3n_numors(k3n, rnd);
        std::cout << "K40: " << kK40Runs << " NeXus runs\n";
        banana_runs(k40, "K40", kK40First, kK40Runs, kCells, rnd);
        // A generator of its own, so that the runs above stay as they were.
        Counter rnd_k3nx(20240612u);
        std::cout << "K40: one run of " << kChunkedCells << " one-value chunks\n";
        {
            Counter rnd_chunks(20240613u);
            banana_runs(k40c, "K40", kChunkedRun, 1, kChunkedCells, rnd_chunks, true);
        }
        std::cout << "K3N: " << kK3nNexusRuns << " NeXus runs\n";
        banana_runs(k3nx, "K3N", kK3nNexusFirst, kK3nNexusRuns, kK3nNexusCells, rnd_k3nx);

        // The K7N scans beyond the first 25, from numbers of their own so that
        // the workloads above keep their files.
        std::cout << "K7N run: " << kScansMore - kScans << " more scans\n";
        Counter more(20240612u);
        for (int i = kScans; i < kScansMore; ++i)
            write_run(k7n / "scans" / run_name(kK7nFirst + i, ".nxs"), k7n_scan(i, eff, rings, more));
        write_text(k7n / "arcs50.vnx", k7n_vnx(k7n, kScansMore, "k7n_arcs50", false));
        std::cout << "K7N run: " << kScansLong - kScansMore << " more scans for the long run\n";
        k7n_long_scans(k7n / "scans", kScansMore, kScansLong, eff, rings);
        write_text(k7n / "arcs200.vnx", k7n_vnx(k7n, kScansLong, "k7n_arcs200", false));
        write_text(k7n / "sums200.vnx", k7n_vnx(k7n, kScansLong, "k7n_sums200", true));

        const long long scan_bytes = 4LL * kFrames * kTubes * kPixels;
        const std::string floor_nexus = "@BIN@/bench_floor_nexus";
        auto scans = [&](int n) {
            std::vector<std::string> f{floor_nexus};
            for (const std::string& s : numbered(k7n / "scans", kK7nFirst, n, ".nxs")) f.push_back(s);
            f.push_back((k7n / "calib_mantid.nxs").string());
            return f;
        };
        const std::string k3n_range = std::to_string(kK3nFirst), k3n_last = std::to_string(kK3nFirst + kK3nRuns - 1);
        std::vector<std::string> k3n_floor{"@BIN@/bench_floor_numors"}, k3n_cat{"cat"};
        for (const std::string& f : numbered(k3n, kK3nFirst, kK3nRuns, "")) {
            k3n_floor.push_back(f);
            k3n_cat.push_back(f);
        }
        std::vector<std::string> k40_floor{floor_nexus};
        for (const std::string& f : numbered(k40, kK40First, kK40Runs, ".nxs")) k40_floor.push_back(f);
        std::vector<std::string> k3nx_floor{floor_nexus};
        for (const std::string& f : numbered(k3nx, kK3nNexusFirst, kK3nNexusRuns, ".nxs")) k3nx_floor.push_back(f);
        // The counts of every K7N scan, by the reader alone and by the library.
        const std::string counts_path = "entry0/data_scan/detector_data/data";
        const std::vector<std::string> scan_files = numbered(k7n / "scans", kK7nFirst, kScans, ".nxs");
        auto counts_read = [&](const std::string& threads) {
            std::vector<std::string> c{"@BIN@/bench_read_counts", threads, counts_path};
            c.insert(c.end(), scan_files.begin(), scan_files.end());
            return c;
        };
        std::vector<std::string> counts_floor{"@BIN@/h5_read_floor", counts_path};
        counts_floor.insert(counts_floor.end(), scan_files.begin(), scan_files.end());

        const std::vector<Workload> ws = {
            {"k7n-arcs",
             {"-fil", (k7n / "arcs.vnx").string()},
             scans(kScans),
             "k7n_arcs.xys",
             1,
             kScans * scan_bytes,
             "k7n-arcs-50"},
            {"k7n-arcs-13",
             {"-fil", (k7n / "arcs13.vnx").string()},
             scans(kScansScaling),
             "k7n_arcs13.xys",
             1,
             kScansScaling * scan_bytes,
             "k7n-arcs"},
            {"k7n-arcs-50",
             {"-fil", (k7n / "arcs50.vnx").string()},
             scans(kScansMore),
             "k7n_arcs50.xys",
             1,
             kScansMore * scan_bytes,
             "k7n-arcs-200"},
            {"k7n-arcs-200",
             {"-fil", (k7n / "arcs200.vnx").string()},
             scans(kScansLong),
             "k7n_arcs200.xys",
             1,
             kScansLong * scan_bytes,
             ""},
            {"k7n-arcs-200-1t",
             {"-fil", (k7n / "arcs200.vnx").string()},
             scans(kScansLong),
             "k7n_arcs200.xys",
             1,
             kScansLong * scan_bytes,
             "",
             {"HARVO_THREADS=1"}},
            {"k7n-sums-200",
             {"-fil", (k7n / "sums200.vnx").string()},
             scans(kScansLong),
             "k7n_sums200.xys",
             1,
             kScansLong * scan_bytes,
             ""},
            {"k7n-arcs-1t",
             {"-fil", (k7n / "arcs.vnx").string()},
             scans(kScans),
             "k7n_arcs.xys",
             1,
             kScans * scan_bytes,
             "",
             {"HARVO_THREADS=1"}},
            {"k7n-straight",
             {"-fil", (k7n / "straight.vnx").string()},
             scans(kScans),
             "k7n_straight.xys",
             1,
             kScans * scan_bytes,
             ""},
            {"k3n-each",
             {"-ins", "k3n", "-dir", k3n.string() + "/", "-num", k3n_range, k3n_last, "-cod", "k3n"},
             k3n_floor,
             "k3n_" + std::to_string(kK3nFirst + kK3nRuns / 2) + ".xys",
             kK3nRuns,
             0,
             ""},
            {"k3n-add",
             {"-ins", "k3n", "-dir", k3n.string() + "/", "-num", k3n_range, k3n_last, "-add", "-cod", "k3nsum"},
             k3n_cat,
             "k3nsum_0001.xys",
             1,
             0,
             ""},
            {"k40-nxs",
             {"-ins", "k40", "-nxs", "-dir", k40.string() + "/", "-num", std::to_string(kK40First),
              std::to_string(kK40First + kK40Runs - 1), "-cod", "k40"},
             k40_floor,
             "k40_" + std::to_string(kK40First + kK40Runs / 2) + ".xys",
             kK40Runs,
             0,
             ""},
            {"k40-nxs-add",
             {"-ins", "k40", "-nxs", "-dir", k40.string() + "/", "-num", std::to_string(kK40First),
              std::to_string(kK40First + kK40Runs - 1), "-add", "-cod", "k40sum"},
             k40_floor,
             "k40sum_0001.xys",
             1,
             0,
             ""},
            {"k3n-nxs-add",
             {"-ins", "k3n", "-nxs", "-dir", k3nx.string() + "/", "-num", std::to_string(kK3nNexusFirst),
              std::to_string(kK3nNexusFirst + kK3nNexusRuns - 1), "-add", "-cod", "k3nxsum"},
             k3nx_floor,
             "k3nxsum_0001.xys",
             1,
             0,
             ""},
            {"k40-chunks-100k",
             {"-ins", "k40", "-nxs", "-dir", k40c.string() + "/", "-num", std::to_string(kChunkedRun), "-cod", "k40c"},
             {"@BIN@/h5_read_floor", counts_path, (k40c / run_name(kChunkedRun, ".nxs")).string()},
             "k40c_" + std::string(run_name(kChunkedRun, "")) + ".xys",
             1,
             0,
             ""},
            {"k7n-counts-1", counts_read("1"), counts_floor, "", 0, kScans * scan_bytes, "", {}, true},
            {"k7n-counts", counts_read("0"), counts_floor, "", 0, kScans * scan_bytes, "", {}, true},
        };
        write_text(root / "manifest.tsv", manifest(ws));
        std::cout << "workloads and manifest written to " << root.string() << "\n";
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_generate: %s\n", e.what());
        return 1;
    }
    return 0;
}
