// The K7N run of the real program on small fixtures written at test time: a
// reduced tube instrument, a VNX file and a few NeXus scans.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/workers.h"
#include "instrument/diffractometer.h"
#include "instrument/instrument_file.h"
#include "nexus/run_record.h"
#include "nexus/reader.h"
#include "nexus/reader_protocol.h"
#include "nexus/writer.h"
#include "support/nexus_writer.h"
#include "support/refusing_folder.h"
#include "support/test_reader.h"
#include "support/run_harvo.h"
#include "tube/k7n_run.h"
#include "core/degrees.h"

namespace harvo {
namespace {

namespace fs = std::filesystem;
using testing::HarvoRun;
using testing::read_text;
using testing::run_harvo;
using testing::ScratchDir;
using testing::write_text;

const std::string kPrompt = " => Press <enter> to finish ";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Every CPU time of the run masked: the F8.2 of the driver and the F10.4 of the K7N stops.
std::string mask_times(const std::string& text) {
    static const std::regex k7n_stop("(K7N_int stopped!: [^\n]*\n => Total CPU-time: )[ 0-9.*]{10}");
    return testing::mask_cpu_times(std::regex_replace(text, k7n_stop, "$1<cpu>"));
}

std::string golden(const std::string& name) { return std::string(HARVO_TEST_DATA) + "/tube/" + name; }

// A cylindrical tube instrument named K7N: `tubes` tubes of `pixels` pixels, one
// tube every 1.25 degrees at 1000 mm.
std::string instrument_text(int tubes, int pixels) {
    std::ostringstream s;
    s << "INFO K7N reduced for tests\n"
         "NAME K7N\n"
         "GEOM 4 Powder\n"
         "DET_TYPE Tubes ipsd 3\n"
         "DIST_DET 1000.0\n"
         "DIM_XZP 174.5 10.0 "
      << tubes << ' ' << pixels
      << "\n"
         "GAPS_CA_AN 21.816616 2.5\n"
         "WAVE 2.52\n";
    return s.str();
}

struct ScanSpec {
    int numor = 0;
    float tth0 = 100.0f;  // 2theta of the first frame
    float step = 0.5f;
    int frames = 3;
    float monitor = 1000.0f;
    std::vector<float> monitors = {};  // when given, each frame's monitor in place of `monitor`
    std::function<int(int, int, int)> counts = [](int, int, int) { return 10; };  // (pixel, tube, frame)
    float temperature = 301.0f;                                                   // sample
    float setpoint = 300.0f;
    unsigned deflate = 0;                             // above 0: counts in deflated chunks of one frame
    std::optional<int> corrupt_frame = std::nullopt;  // 0-based: deflated chunks, this one's no deflate stream
};

// A K7N scan file data/<numor>.nxs: 2theta scanned, monitor and time per frame.
void write_scan(const fs::path& dir, int tubes, int pixels, const ScanSpec& spec) {
    fixtures::FacilityRun run;
    run.instrument_name = "K7N";
    run.run_number = spec.numor;
    run.wavelength = 2.52f;
    run.user = "Tester";
    run.local_contact = "Contact";
    run.end_time = "01-Jan-2026 12:00:00";
    run.experiment_id = "exp-7";
    run.setp_temperature = spec.setpoint;
    run.temperature = spec.temperature;
    run.fill_counts(pixels, tubes, spec.frames, spec.counts);
    run.deflate = spec.deflate;
    if (spec.corrupt_frame) {
        run.raw_chunks.emplace();
        const auto frame_size = static_cast<std::ptrdiff_t>(pixels) * tubes;
        for (int k = 0; k < spec.frames; ++k) {
            const auto first = run.counts.begin() + k * frame_size;
            run.raw_chunks->push_back(
                {{static_cast<hsize_t>(k), 0, 0},
                 0,
                 k == *spec.corrupt_frame ? std::string("not a deflate stream")
                                          : fixtures::zlib_stream(fixtures::int32_bytes({first, first + frame_size}))});
        }
    }
    std::vector<float> tth;
    for (int k = 0; k < spec.frames; ++k) tth.push_back(spec.tth0 + static_cast<float>(k) * spec.step);
    const auto frames = static_cast<std::size_t>(spec.frames);
    run.scan_2theta(tth, spec.monitors.empty() ? std::vector<float>(frames, spec.monitor) : spec.monitors,
                    std::vector<float>(frames, 60.0f));
    fs::create_directories(dir / "data");
    char name[32];
    std::snprintf(name, sizeof name, "%06d.nxs", spec.numor);
    ASSERT_TRUE(fixtures::write_facility_run((dir / "data" / name).string(), run));
}

// The run's directory: the instrument file k7n.geom and the scans 101 and 102
// (2theta 100.0 to 101.0 and 101.5 to 102.5 in steps of 0.5 degrees).
struct K7nRun {
    ScratchDir dir;
    int tubes, pixels;
    K7nRun(int tubes_, int pixels_) : tubes(tubes_), pixels(pixels_) {
        write_text(dir / "k7n.geom", instrument_text(tubes, pixels));
        write_scan(dir.path(), tubes, pixels, {.numor = 101, .tth0 = 100.0f});
        write_scan(dir.path(), tubes, pixels, {.numor = 102, .tth0 = 101.5f});
    }
    HarvoRun run(const std::string& vnx_text, const std::vector<std::string>& env = {}) {
        write_text(dir / "run.vnx", vnx_text);
        return run_harvo({"-fil", "run.vnx"}, dir.path(), env);
    }
    std::string text(const std::string& name) const { return read_text(dir / name); }
    bool exists(const std::string& name) const { return fs::exists(dir / name); }
};

const std::string kVnxHead =
    "! K7N test run\n"
    "instrm K7N\n"
    "instrument_file k7n.geom\n"
    "scan_path data\n"
    "numors 101 102\n";

// The data lines of an XYSigma file: (x, y, sigma) in three fields of 14
// characters after the "!" header lines.
struct XysPoint {
    float x, y, s;
};
std::vector<XysPoint> xys_points(const std::string& text) {
    std::vector<XysPoint> points;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() != 42 || line[0] == '!') continue;
        std::istringstream x(line.substr(0, 14)), y(line.substr(14, 14)), s(line.substr(28, 14));
        XysPoint p{};
        if (x >> p.x && y >> p.y && s >> p.s) points.push_back(p);
    }
    return points;
}

const std::string kHeader =
    " ----------------------------------------------------\n"
    "              Integrating K7N data\n"
    " ----------------------------------------------------\n"
    "  Program: K7N_int, February 2023\n"
    " ----------------------------------------------------\n";

// The one-dimensional calibration of 128 tubes at their nominal angles, all
// with this factor and sigma.
std::string calib_1d_text(float factor, int ntubes = 128, float sigma = 0.0f) {
    std::string text = "tube   a   b   c   factor   sigma\n";
    for (int t = 1; t <= ntubes; ++t)
        text += fformat("(I4,5F12.4)", t, -158.75f + 1.25f * static_cast<float>(t - 1), 0.0f, 0.0f, factor, sigma);
    return text;
}

// Every point of the pattern file either empty (y and sigma 0) or (y, sigma);
// returns the number of points with y.
int count_points_with(const std::string& text, float y, float sigma) {
    int n = 0;
    for (const XysPoint& p : xys_points(text)) {
        if (p.y == 0.0f && p.s == 0.0f) continue;
        EXPECT_NEAR(p.y, y, 1e-4f) << "at 2theta " << p.x;
        EXPECT_NEAR(p.s, sigma, 1e-4f) << "at 2theta " << p.x;
        ++n;
    }
    return n;
}

}  // namespace

// The 2theta-arc path: the default calibration, two scans each integrated on
// its own, the virtual detector and its NeXus file, the final pattern.
TEST(K7nRun, TwoThetaArcsEndToEnd) {
    K7nRun k(8, 4);
    const HarvoRun run = k.run(kVnxHead +
                               "nz_int 2\n"
                               "combine sum\n"
                               "suffix virt\n"
                               "single\n"
                               "label s\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, " => Reading vnx file: run.vnx\n"));
    EXPECT_TRUE(contains(run.out, kHeader));
    EXPECT_TRUE(contains(run.out, "     => Writing nexus file sum_virt.nxs\n"));
    EXPECT_TRUE(contains(run.out, "     => Writing xys file sum.xys\n"));
    EXPECT_TRUE(contains(run.out, " => Program Harvo finished normally"));

    // The log after its banner: the arguments, the run header, the scans read.
    const std::string log = mask_times(k.text("harvo.log"));
    EXPECT_EQ(log.substr(log.find(" => Provided arguments")),
              " => Provided arguments in the command line: \n"
              "   -fil run.vnx\n" +
                  kHeader +
                  "     => Reading all scans\n"
                  "        Reading nexus file data/000101.nxs\n"
                  "        Reading nexus file data/000102.nxs\n"
                  "\n"
                  " => Program Harvo finished normally\n"
                  " => Total CPU-time: <cpu> seconds\n");

    // Every pixel counts 10 at monitor 1000: a virtual pixel holds 10 x nz_int,
    // and each point the mean of its pixels with the variance of a count.
    EXPECT_EQ(k.text("sum.xys"), read_text(golden("k7n_arcs_sum.xys")));
    EXPECT_EQ(count_points_with(k.text("sum.xys"), 20.0f, std::sqrt(20.0f)), 23);
    // Each scan alone: its first frame, each pixel its own variance, the frame's monitor.
    for (const char* name : {"000101_s.xys", "000102_s.xys"}) {
        EXPECT_EQ(count_points_with(k.text(name), 10.0f, std::sqrt(10.0f)), 7) << name;
        EXPECT_TRUE(contains(k.text(name), "! NORM. MONITOR & N-POINTS      1000.00")) << name;
    }

    // The virtual detector, read back: 4 rows, 24 columns of 0.5 degrees, all reached.
    NexusRun v;
    read_nexus(harvo::testing::test_reader(), (k.dir / "sum_virt.nxs").string(), v);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_TRUE(v.is_virtual);
    EXPECT_EQ(v.instrument_name, "k7n");
    EXPECT_EQ(v.nz, 4);
    EXPECT_EQ(v.nx, 24);
    EXPECT_EQ(v.nframes, 1);
    EXPECT_FLOAT_EQ(v.virtual_cgap, 1000.0f * 0.5f * kRadPerDegF);
    // The scans' gamma is 2theta - 154.375, the middle of these 8 tubes on the
    // nominal grid (tube 1 at 2theta - 158.75): frames at -54.375 to -51.875.
    EXPECT_FLOAT_EQ(v.angles(row_gamma, 1), -53.125f);
    EXPECT_FLOAT_EQ(v.angles(row_nu, 1), 0.0f);
    int filled = 0;
    for (std::int32_t c : v.counts) {
        EXPECT_TRUE(c == 20 || c == -1) << c;
        filled += c == 20;
    }
    EXPECT_EQ(filled, 24 * 4);

    // The default calibration in the instrument file of the run.
    current_instrm = Diffractometer{};
    read_current_instrm((k.dir / "wtest_K7N.geom").string());
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_TRUE(current_instrm.alphas_given);
    EXPECT_EQ(current_instrm.np_horiz, 8);
    EXPECT_EQ(current_instrm.np_vert, 4);
    for (float a : current_instrm.alphas) EXPECT_EQ(a, 1.0f);
    for (float s : current_instrm.shifts) EXPECT_EQ(s, 0.0f);
    current_instrm = Diffractometer{};
}

// The virtual detector as the run wrote it.
NexusRun virtual_detector(const K7nRun& k, const std::string& name) {
    NexusRun v;
    read_nexus(harvo::testing::test_reader(), (k.dir / name).string(), v);
    EXPECT_FALSE(nexus_error.flag) << nexus_error.msg;
    return v;
}

// One scan of two frames one tube (1.25 degrees) apart: the virtual detector
// has the tubes' own spacing, 9 columns, and its column c is where tube c of
// the first frame and tube c - 1 of the second stand. Each real pixel lands
// in the virtual pixel of its centre: none moves, none is dropped.
TEST(K7nRun, EveryPixelLandsInTheVirtualPixelOfItsCentre) {
    K7nRun k(8, 4);
    write_scan(k.dir.path(), 8, 4, {.numor = 101, .step = 1.25f, .frames = 2, .counts = [](int p, int t, int f) {
                                        return 10 * (t + f - 1) + p;  // 10 c + p at virtual column c
                                    }});
    const HarvoRun run = k.run(std::regex_replace(kVnxHead, std::regex("101 102"), "101 101") + "nz_int 1\n");
    EXPECT_EQ(run.status, 0);
    const NexusRun v = virtual_detector(k, "gsc_k7n.nxs");
    ASSERT_EQ(v.nz, 4);
    ASSERT_EQ(v.nx, 9);
    for (int c = 1; c <= 9; ++c)
        for (int p = 1; p <= 4; ++p) EXPECT_EQ(v.counts(p, c, 1), 10 * c + p) << "pixel " << p << " column " << c;
}

// Tubes at their nominal positions have no shift: with and without
// apply_shifts the run builds the same virtual detector, every pixel reached.
TEST(K7nRun, NominalShiftsLeaveTheVirtualDetectorAsItIs) {
    std::vector<std::string> patterns;
    std::vector<Array3<std::int32_t>> counts;
    for (const bool shifts : {false, true}) {
        K7nRun k(8, 4);
        write_text(k.dir / "tubes.cal", calib_1d_text(1.0f));
        const HarvoRun run = k.run(kVnxHead + "nz_int 2\ncalibration_gen calib_1d\ncalibration_file tubes.cal\n" +
                                   (shifts ? "apply_shifts\n" : ""));
        EXPECT_EQ(run.status, 0) << shifts;
        counts.push_back(virtual_detector(k, "gsc_k7n.nxs").counts);
        patterns.push_back(k.text("gsc.xys"));
    }
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_EQ(patterns[0], patterns[1]);
    ASSERT_EQ(counts[1].size(), 24 * 4);
    for (const std::int32_t c : counts[1]) EXPECT_EQ(c, 20);
}

// The factor of the final pattern: the requested monitor over the mean monitor
// per frame of the scans (1000), else the scale factor. Without combine the
// outputs are named gsc; verbose reports the virtual detector after its file.
TEST(K7nRun, NormalisationOfTheFinalPattern) {
    struct Case {
        std::string lines;
        float y;
        std::string monitor;  // as the file shows it
    };
    const Case cases[] = {
        {"", 20.0f, "        0.00"},
        {"monitor 500\n", 10.0f, "      500.00"},
        {"scale_fac 2\n", 40.0f, "        0.00"},
        {"scale_fac 2\nmonitor 250\nverbose\n", 5.0f, "      250.00"},
        // Too large for its field, but the monitor of the pattern all the same.
        {"monitor 2e9\n", 4.0e7f, "************"},
    };
    for (const Case& c : cases) {
        K7nRun k(8, 4);
        const HarvoRun run = k.run(kVnxHead + "nz_int 2\n" + c.lines);
        EXPECT_EQ(run.status, 0) << c.lines;
        EXPECT_TRUE(k.exists("gsc_k7n.nxs")) << c.lines;
        const std::string xys = k.text("gsc.xys");
        EXPECT_TRUE(contains(xys, "! NORM. MONITOR & N-POINTS " + c.monitor + "      23\n")) << xys;
        int points = 0;
        for (const XysPoint& p : xys_points(xys)) {
            if (p.y == 0.0f) continue;
            ++points;
            EXPECT_NEAR(p.y, c.y, c.y * 1e-6f) << c.lines << " at 2theta " << p.x;
            EXPECT_NEAR(p.s, std::sqrt(c.y), std::sqrt(c.y) * 1e-6f) << c.lines << " at 2theta " << p.x;
        }
        EXPECT_EQ(points, 23) << c.lines;
        const bool verbose = contains(c.lines, "verbose");
        const std::size_t file = run.out.find(" => Writing nexus file gsc_k7n.nxs");
        EXPECT_EQ(run.out.find("   Content of the current NEXUS type ", file) != std::string::npos, verbose);
        EXPECT_EQ(run.out.find("    Setting parameters of the virtual detector", file) != std::string::npos, verbose);
    }
}

// tth_min and tth_max bound what the writer puts out of the single-scan and
// final patterns; a scan without a label is named after its file code alone.
TEST(K7nRun, TwoThetaRangeOfTheWrittenPatterns) {
    K7nRun k(8, 4);
    const HarvoRun run = k.run(kVnxHead + "nz_int 2\nsingle\ntth_min -54.625\ntth_max -53.025\n");
    EXPECT_EQ(run.status, 0);
    struct Case {
        const char* name;
        float first, last;
    };
    // The scan alone: points every tube (1.25 degrees) from -58.75; the
    // virtual detector: every 0.5 degrees from -58.875.
    for (const Case& c : {Case{"000101.xys", -53.75f, -53.75f}, Case{"gsc.xys", -54.375f, -53.375f}}) {
        const std::vector<XysPoint> points = xys_points(k.text(c.name));
        ASSERT_FALSE(points.empty()) << c.name;
        EXPECT_FLOAT_EQ(points.front().x, c.first) << c.name;
        EXPECT_FLOAT_EQ(points.back().x, c.last) << c.name;
    }
}

// The calibration named by the VNX file: its factors scale the counts, and the
// efficiency cut-off leaves no pixel of factor 2 active.
TEST(K7nRun, TubeCalibrations) {
    struct Case {
        std::string lines, console;
        bool cutoff;
    };
    const Case cases[] = {
        {"calibration_gen calib_1d\n", "     => Calibration generator: K7N_tubes/K7N_calib\n", false},
        {"calibration_gen calib_1d\nef_cutoff 0.1\n", "     => Calibration generator: K7N_tubes/K7N_calib\n", true},
        {"calibration_gen mantid\ncalibration_path cal/values\n",
         "     => Calibration generator: mantid\n"
         "        Data path: cal/values\n",
         false},
    };
    for (const Case& c : cases) {
        K7nRun k(8, 4);
        write_text(k.dir / "tubes.cal", calib_1d_text(2.0f));
        // Mantid stores the reciprocal factors, pixel by pixel.
        if (contains(c.lines, "mantid")) {
            ASSERT_TRUE(fixtures::write_mantid_calibration((k.dir / "tubes.cal").string(), 128, 128,
                                                           std::vector<float>(128 * 128, 0.5f), "cal/values"));
        }
        const HarvoRun run = k.run(kVnxHead + "nz_int 2\ncalibration_file tubes.cal\n" + c.lines);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, " => Reading calibration file: tubes.cal\n" + c.console)) << run.out;
        const std::string xys = k.text("gsc.xys");
        EXPECT_TRUE(contains(xys, "TITLE exp-7 -> Calibration file: tubes.cal\n"));
        // Factor 2, no sigma: each sample 2 x 10 with the variance term 4 x 10.
        EXPECT_EQ(count_points_with(xys, 40.0f, std::sqrt(80.0f)), c.cutoff ? 0 : 23) << c.lines;
        current_instrm = Diffractometer{};
        read_current_instrm((k.dir / "wtest_K7N.geom").string());
        ASSERT_FALSE(err_vorn.flag) << err_msg();
        for (float a : current_instrm.alphas) EXPECT_EQ(a, c.cutoff ? -1.0f : 2.0f);
        current_instrm = Diffractometer{};
    }
}

// A calibration that its reader rejects is reported, and the run goes on with
// efficiency 1 for every pixel; an instrument file that holds the efficiencies
// (the wtest_K7N.geom of an earlier run) makes the run read no calibration.
TEST(K7nRun, RejectedCalibrationAndEfficienciesOfTheInstrumentFile) {
    // Three tubes only; a tube position that reads as NaN (tube 3) is no number either.
    std::string nan_position = calib_1d_text(2.0f);
    nan_position.replace(nan_position.find("\n   3") + 5, 12, "         NaN");
    K7nRun k(8, 4);
    const std::string vnx = kVnxHead + "nz_int 2\ncalibration_gen calib_1d\ncalibration_file tubes.cal\n";
    HarvoRun run;
    for (const auto& [text, line] : {std::pair{nan_position, "   4"}, std::pair{calib_1d_text(2.0f, 3), "   5"}}) {
        write_text(k.dir / "tubes.cal", text);
        run = k.run(vnx);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out,
                             "        Warning! Error reading calibration: -> Error reading the calibration "
                             "file: tubes.cal at line: " +
                                 std::string(line) + "\n        Calibration will not be applied\n"))
            << run.out;
        EXPECT_TRUE(contains(k.text("gsc.xys"), "TITLE exp-7 -> Calibration shift of detectors not applied\n"));
        EXPECT_EQ(count_points_with(k.text("gsc.xys"), 20.0f, std::sqrt(20.0f)), 23);
    }

    fs::rename(k.dir / "wtest_K7N.geom", k.dir / "calibrated.geom");
    fs::remove(k.dir / "gsc.xys");
    run = k.run(std::regex_replace(vnx, std::regex("k7n.geom"), "calibrated.geom"));
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(contains(run.out, "calibration file")) << run.out;
    EXPECT_FALSE(k.exists("wtest_K7N.geom"));
    // The title names no calibration file, as none was read.
    EXPECT_TRUE(contains(k.text("gsc.xys"), "TITLE exp-7 -> Calibration shift of detectors not applied\n"));
    // The pixel size comes back with the four decimals of the file: the grid is a point shorter.
    EXPECT_EQ(count_points_with(k.text("gsc.xys"), 20.0f, std::sqrt(20.0f)), 22);
}

// A scan that cannot be read is reported as an error naming its place in the
// list and left out; the others make the run.
TEST(K7nRun, UnreadableScanIsLeftOut) {
    K7nRun k(8, 4);
    const HarvoRun run =
        k.run(std::regex_replace(kVnxHead, std::regex("numors 101 102"), "numors 100 102") + "nz_int 2\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out,
                         "        Reading nexus file data/000100.nxs\n"
                         " => Message Error: Scan 1 (data/000100.nxs) is left out: read_nexus: file "
                         "data/000100.nxs not found\n"
                         "        Reading nexus file data/000101.nxs\n"));
    EXPECT_TRUE(contains(run.out, " => Program Harvo finished normally"));
    EXPECT_EQ(k.text("gsc.xys"), read_text(golden("k7n_arcs_sum.xys")));
}

// A scan on which the HDF5 library crashes, in the middle of the list: its
// reader is lost, the scan is left out as an unreadable one is, a new reader
// reads the next scan, and the run makes what it makes without that scan.
// harvo installed without its reader, beside a reader of another build, or
// beside one that ends before its hello each time it is started (twice):
// that is said once, with where the reader was looked for, before the run
// writes anything (no instrument file, no pattern). A reader that ends so
// once is started again, and the run is made as with the real reader.
TEST(K7nRun, AReaderThatCannotServeIsSaidBeforeAnythingIsWritten) {
    K7nRun k(8, 4);
    write_text(k.dir / "run.vnx", kVnxHead);
    fs::create_directory(k.dir / "bin");
    const fs::path harvo = k.dir / "bin" / "harvo", reader = k.dir / "bin" / "harvo-reader";
    fs::copy_file(HARVO_BINARY, harvo);
    struct Case {
        const char* what;
        std::function<void()> install;
        const char* script;
        std::string said;
    };
    const std::string install =
        " Install harvo and harvo-reader together, in one folder (cmake --install puts both into its bin folder).";
    const Case cases[] = {
        {"no reader", [] {}, "",
         "The reader process " + reader.string() +
             " cannot be started (No such file or directory): harvo reads NeXus files through it, and looks for it "
             "beside itself." +
             install},
        {"a reader of another build", [&] { fs::copy_file(HARVO_SCRIPTED_READER, reader); }, "wrong-version",
         "The reader process " + reader.string() + " is of another build (its protocol is version " +
             std::to_string(protocol::kVersion + 1) + ", harvo's " + std::to_string(protocol::kVersion) +
             "): install harvo and harvo-reader together."},
        {"a reader killed as it starts, twice", [] {}, "killed-as-it-starts",
         "The reader process could not be started: it was ended as it started, twice in a row (killed)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.install();
        const HarvoRun run = harvo::testing::run_program(harvo.string(), {"-fil", "run.vnx"}, k.dir.path(),
                                                         {"HARVO_READER_SCRIPT=" + std::string(c.script)});
        EXPECT_EQ(run.out.find(" => Message Error: "), run.out.rfind(" => Message Error: ")) << run.out;
        EXPECT_TRUE(contains(run.out, " => Message Error: " + c.said + "\n")) << run.out;
        EXPECT_FALSE(k.exists("wtest_K7N.geom"));
        EXPECT_FALSE(k.exists("gsc.xys"));
    }
    const HarvoRun real = k.run(kVnxHead);
    ASSERT_TRUE(contains(real.out, " => Program Harvo finished normally")) << real.out;
    const std::string pattern = k.text("gsc.xys");
    fs::remove(k.dir / "gsc.xys");
    const HarvoRun once = harvo::testing::run_program(
        harvo.string(), {"-fil", "run.vnx"}, k.dir.path(),
        {"HARVO_READER_SCRIPT=read-killed-at-first-start", "HARVO_READER_LOG=" + (k.dir / "starts").string()});
    EXPECT_TRUE(contains(once.out, " => Program Harvo finished normally")) << once.out;
    EXPECT_EQ(k.text("gsc.xys"), pattern);
    EXPECT_EQ(k.text("starts"), "started\nstarted\n");
}

TEST(K7nRun, ScanThatStopsTheReaderIsLeftOut) {
    K7nRun k(8, 4);
    write_scan(k.dir.path(), 8, 4, {.numor = 103, .tth0 = 103.0f});
    const std::string vnx = std::regex_replace(kVnxHead, std::regex("numors 101 102"), "numors 101 103") + "nz_int 2\n";
    fs::copy_file(std::string(HARVO_TEST_DATA) + "/nexus-damage/segv1.nxs", k.dir / "data" / "000102.nxs",
                  fs::copy_options::overwrite_existing);
    const HarvoRun crashed = k.run(vnx);
    EXPECT_EQ(crashed.status, 0);
    EXPECT_TRUE(contains(crashed.out,
                         "        Reading nexus file data/000102.nxs\n"
                         " => Message Error: Scan 2 (data/000102.nxs) is left out: read_nexus: the file "
                         "data/000102.nxs cannot be read: the HDF5 library stopped on it ("))
        << crashed.out;
    EXPECT_TRUE(contains(crashed.out, ").\n        Reading nexus file data/000103.nxs\n")) << crashed.out;
    EXPECT_TRUE(contains(crashed.out, " => Program Harvo finished normally"));
    const std::string with_crash = k.text("gsc.xys");

    // No reader can be started after the one the scan ended: that is said
    // once, no later scan is left out for it, and the run writes nothing.
    fs::create_directory(k.dir / "bin");
    fs::copy_file(HARVO_BINARY, k.dir / "bin" / "harvo");
    fs::copy_file(HARVO_SCRIPTED_READER, k.dir / "bin" / "harvo-reader");
    fs::remove(k.dir / "gsc.xys");
    const HarvoRun unstarted = harvo::testing::run_program(
        (k.dir / "bin" / "harvo").string(), {"-fil", "run.vnx"}, k.dir.path(),
        {"HARVO_READER_SCRIPT=read-killed-at-every-restart", "HARVO_READER_LOG=" + (k.dir / "starts").string()});
    EXPECT_EQ(unstarted.status, 0);
    EXPECT_TRUE(contains(unstarted.out, " => Message Error: Scan 2 (data/000102.nxs) is left out: ")) << unstarted.out;
    EXPECT_TRUE(contains(unstarted.out,
                         " => Message Error: The reader process could not be started: it was ended as it started, "
                         "twice in a row (killed).\n"))
        << unstarted.out;
    EXPECT_FALSE(contains(unstarted.out, "Scan 3")) << unstarted.out;
    EXPECT_FALSE(k.exists("gsc.xys"));
    EXPECT_EQ(k.text("starts"), "started\nstarted\nstarted\n");

    fs::remove(k.dir / "data" / "000102.nxs");
    const HarvoRun missing = k.run(vnx);
    EXPECT_TRUE(contains(missing.out,
                         "Scan 2 (data/000102.nxs) is left out: read_nexus: file data/000102.nxs "
                         "not found\n"));
    EXPECT_EQ(with_crash, k.text("gsc.xys"));
}

// The first of the parts that does not follow the ones before it in the
// text; empty when they all appear one after the other.
std::string out_of_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const std::string& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) return part;
        at += part.size();
    }
    return {};
}

// Scans whose counts do not inflate are reported in their place, as a scan
// that is not there is, and left out: the first (whose counts inflate while
// the next scan is read) and the last. The lines and files are the same on
// one thread and on four.
TEST(K7nRun, ScansWhoseCountsDoNotInflateAreLeftOutInTheirPlace) {
    K7nRun k(8, 4);
    write_scan(k.dir.path(), 8, 4, {.numor = 101, .tth0 = 100.0f, .deflate = 6});
    write_scan(k.dir.path(), 8, 4, {.numor = 102, .tth0 = 101.5f, .deflate = 6});
    for (const int numor : {99, 103})
        write_scan(k.dir.path(), 8, 4, {.numor = numor, .tth0 = 90.0f, .corrupt_frame = 2});
    const std::string vnx =
        std::regex_replace(kVnxHead, std::regex("numors 101 102"), "numors 99 103") + "nz_int 2\nsingle\n";
    const auto left_out = [](int i, int numor) {
        const std::string name = fline("(A,I6.6,A)", "data/", numor, ".nxs");
        return "        Reading nexus file " + name + "\n => Message Error: Scan " + std::to_string(i) + " (" + name +
               ") is left out: read_nexus_zeb: the counts of " + name +
               " cannot be read: the deflate stream of the chunk at (2, 0, 0) is corrupt.\n";
    };
    std::string console[2];
    for (int t = 0; t < 2; ++t) {
        const std::string threads = t == 0 ? "1" : std::to_string(std::min(4u, ThreadCount::most()));
        SCOPED_TRACE(threads + " threads");
        const HarvoRun run = k.run(vnx, {"HARVO_THREADS=" + threads});
        EXPECT_EQ(run.status, 0);
        console[t] = mask_times(run.out);
        EXPECT_EQ(
            out_of_order(console[t], {"     => Reading all scans\n" + left_out(1, 99) +
                                          "        Reading nexus file data/000100.nxs\n"
                                          " => Message Error: Scan 2 (data/000100.nxs) is left out: read_nexus: "
                                          "file data/000100.nxs not found\n"
                                          "        Reading nexus file data/000101.nxs\n",
                                      "    Integrating individual scans\n",
                                      "        Reading nexus file data/000102.nxs\n"
                                      "    Integrating individual scans\n",
                                      "             2Theta-Arc Integration between cells:    1   3\n" +
                                          left_out(5, 103) + " => Computing virtual detector common for all scans\n",
                                      " => Program Harvo finished normally"}),
            "")
            << console[t];
        EXPECT_TRUE(contains(mask_times(k.text("harvo.log")),
                             "     => Reading all scans\n"
                             "        Reading nexus file data/000099.nxs\n"
                             "        Reading nexus file data/000100.nxs\n"
                             "        Reading nexus file data/000101.nxs\n"
                             "        Reading nexus file data/000102.nxs\n"
                             "        Reading nexus file data/000103.nxs\n\n"));
        EXPECT_EQ(k.text("gsc.xys"), read_text(golden("k7n_arcs_sum.xys")));
        EXPECT_TRUE(k.exists("000101.xys") && k.exists("000102.xys"));
        EXPECT_FALSE(k.exists("000099.xys") || k.exists("000103.xys"));
    }
    EXPECT_EQ(console[0], console[1]);
}

// The counts of the scans must fit in the memory the run may use beside
// those already held (here the room left in the run's ledger once the reader
// has its standing grant, the rest held by others): three scans of 128 x 128
// pixels by 16 frames, 1 MB of counts each, and their stored chunks while
// they are decoded. With 2.5 MB the third stops the run before its counts are
// decoded and before anything is written; with 3.5 MB they fit, and the
// virtual detector (1.4 MB) too, beside them: once every scan is read, the
// reader's grants are given back.
TEST(K7nRun, CountsThatWouldNotFitInMemoryStopTheRunFirst) {
    K7nRun k(128, 128);
    for (const int numor : {101, 102, 103})
        write_scan(k.dir.path(), 128, 128,
                   {.numor = numor,
                    .tth0 = 100.0f + 0.125f * static_cast<float>(numor - 101),
                    .step = 0.5f,
                    .frames = 16,
                    .deflate = 6});
    const std::string vnx = std::regex_replace(kVnxHead, std::regex("numors 101 102"), "numors 101 103");
    write_text(k.dir / "run.vnx", vnx);
    struct Case {
        double megabytes;
        std::string said;  // a pattern the console ends with; empty: no stop
        std::string stop;  // a pattern of the stop; empty: the run goes through
    };
    const std::string limit =
        ", more than the 64 MB the run may use\\. The 3 scans of this run need about [0-9]+ MB in all: raise that "
        "limit to [0-9]+ MB(, or split the scans among runs of at most [12] scans)?\\.\n";
    const Case cases[] = {
        {2.5, "        Reading nexus file data/000103.nxs\n$",
         "^ => K7N_int stopped!: Not enough memory for scan 3 \\(data/000103.nxs\\): it needs [0-9]+ MB beside the "
         "[0-9]+ MB the run holds \\(the counts of 2 scans(, and [0-9]+ MB to read the files)?\\)" +
             limit + " => Total CPU-time: <cpu> seconds\n$"},
        {3.5, "", ""},
    };
    const std::set<std::string> inputs = {"harvo.log", "run.vnx", "k7n.geom", "data"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.megabytes);
        for (const auto& entry : fs::directory_iterator(k.dir.path()))
            if (!inputs.contains(entry.path().filename().string())) fs::remove(entry.path());
        std::ostringstream console;
        VnxK7n record;
        std::optional<ProgramStop> stop;
        {
            testing::WorkingDir inside(k.dir.path());
            MemoryLedger ledger(MemoryBudget::of_bytes(std::uint64_t{64} << 20));
            ReaderProcess reader(ReaderSettings{HARVO_READER, ledger.budget()}, ledger);
            ASSERT_FALSE(reader.ready());
            const auto room = static_cast<std::uint64_t>(c.megabytes * 1048576.0);
            const std::optional<MemoryLedger::Booking> others =
                ledger.book(MemoryLedger::Use::numors, ledger.room(MemoryLedger::Use::counts) - room);
            ASSERT_TRUE(others);
            stop = integrate_k7n_data(reader, ledger, "run.vnx", "k7n", record, console, nullptr,
                                      ThreadCount::of_hardware());
        }
        current_instrm = Diffractometer{};
        clear_error();
        if (c.stop.empty()) {
            EXPECT_FALSE(stop.has_value()) << console.str();
            EXPECT_TRUE(k.exists("gsc.xys"));
            continue;
        }
        ASSERT_TRUE(stop.has_value()) << console.str();
        EXPECT_TRUE(std::regex_search(console.str(), std::regex(c.said))) << console.str();
        EXPECT_TRUE(std::regex_search(mask_times(stop->console), std::regex(c.stop))) << stop->console;
        // Nothing but the calibrated instrument, written before any scan is read.
        for (const auto& entry : fs::directory_iterator(k.dir.path()))
            EXPECT_TRUE(inputs.contains(entry.path().filename().string()) ||
                        entry.path().filename() == "wtest_K7N.geom")
                << entry.path();
    }
}

// The vertical-straight path: 128 tubes, one pattern per tube, merged with combine.
TEST(K7nRun, VerticalStraightIntegration) {
    K7nRun k(128, 2);
    HarvoRun run = k.run(kVnxHead + "integ_1d\nnz1-nz2 1 2\ntubes_output\ncombine sum\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(
        contains(run.out, " => Integrating individual tubes between vertical pixels:    1   2 -> width:   2\n"));
    EXPECT_TRUE(contains(run.out, "     => Writing xys file sum.xys\n"));
    EXPECT_TRUE(contains(run.out, " => Writing xys file NZ_001_002_tube_128.xys\n"));
    EXPECT_FALSE(k.exists("sum_k7n.nxs"));
    // Tube 5 sits at -153.75 degrees: the six frames at 2theta 100.0 to 102.5.
    const std::vector<XysPoint> tube = xys_points(k.text("NZ_001_002_tube_005.xys"));
    ASSERT_EQ(tube.size(), 6u);
    for (std::size_t i = 0; i < tube.size(); ++i) {
        EXPECT_NEAR(tube[i].x, 100.0f + 0.5f * static_cast<float>(i) - 153.75f, 1e-4f);
        EXPECT_EQ(tube[i].y, 20.0f);
    }
    EXPECT_TRUE(k.exists("NZ_001_002_tube_128.xys"));
    const std::vector<XysPoint> merged = xys_points(k.text("sum.xys"));
    ASSERT_GT(merged.size(), 3000u);
    EXPECT_NEAR(merged.front().x, -58.75f, 1e-3f);
    EXPECT_NEAR(merged.back().x, 102.5f, 1e-3f);
    for (const XysPoint& p : merged) EXPECT_EQ(p.y, 20.0f) << p.x;

    // Without combine the tube patterns are the whole output.
    fs::remove(k.dir / "sum.xys");
    run = k.run(kVnxHead + "integ_1d\nnz1-nz2 1 2\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, " => No combined pattern to write"));
    EXPECT_TRUE(contains(run.out, " => Program Harvo finished normally"));
    EXPECT_FALSE(k.exists("gsc.xys"));
}

// A KORU calibration of the 128 tubes at their nominal angles: every pixel
// value 0.5 (efficiency 2), the active zone of every tube from pixel 2 to 128.
std::string koru_text() {
    std::vector<float> angles;
    for (int t = 1; t <= 128; ++t) angles.push_back(-158.75f + 1.25f * static_cast<float>(t - 1));
    std::string text = "angles\n" + fformat("(6F10.3)", angles) + "zones\n";
    for (int m = 1; m <= 64; ++m) text += "1 127 128 254\n";
    text += "efficiencies\n";
    for (int t = 1; t <= 128; ++t) {
        for (int r = 0; r < 21; ++r) text += "0.5 0.5 0.5 0.5 0.5 0.5\n";
        text += "0.5 0.5\n";
    }
    return text;
}

// Vertical sums of two scans measured downward in 2theta, with a KORU
// calibration whose pixel 1 lies outside the active zone: the window 1..2
// sums 2 x 50 counts, corrected by the efficiency 2 of its active pixel:
// y = 100 x 2 = 200, sigma = sqrt(100 x 2^2) = 20, and each tube runs up in
// 2theta. Every point of the merge lies under some tube: all 200 and 20.
TEST(K7nRun, VerticalSumsOfDownwardScansWithAKoruCalibration) {
    K7nRun k(128, 2);
    const auto fifty = [](int, int, int) { return 50; };
    write_scan(k.dir.path(), 128, 2, {.numor = 101, .tth0 = 102.5f, .step = -0.5f, .counts = fifty});
    write_scan(k.dir.path(), 128, 2, {.numor = 102, .tth0 = 101.0f, .step = -0.5f, .counts = fifty});
    write_text(k.dir / "tubes.cal", koru_text());
    const HarvoRun run = k.run(kVnxHead +
                               "integ_1d\nnz1-nz2 1 2\ntubes_output\ncombine sum\n"
                               "calibration_gen koru\ncalibration_file tubes.cal\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, " => Program Harvo finished normally")) << run.out;
    const std::vector<XysPoint> tube = xys_points(k.text("NZ_001_002_tube_005.xys"));
    ASSERT_EQ(tube.size(), 6u);
    for (std::size_t i = 0; i < tube.size(); ++i) {
        EXPECT_NEAR(tube[i].x, 100.0f + 0.5f * static_cast<float>(i) - 153.75f, 1e-4f);
        EXPECT_EQ(tube[i].y, 200.0f);
        EXPECT_EQ(tube[i].s, 20.0f);
    }
    const std::vector<XysPoint> merged = xys_points(k.text("sum.xys"));
    ASSERT_EQ(merged.size(), 3226u);  // -58.75 to 102.5 in steps of 0.05
    EXPECT_NEAR(merged.front().x, -58.75f, 1e-3f);
    EXPECT_NEAR(merged.back().x, 102.5f, 1e-3f);
    for (const XysPoint& p : merged) {
        EXPECT_EQ(p.y, 200.0f) << p.x;
        EXPECT_EQ(p.s, 20.0f) << p.x;
    }
}

// The K7N example of the help text, its paths those of the fixture, runs as
// written: the remarks after its values are left out, so that the
// instrument, the calibration files and the scans are found and the merged
// pattern is Nac_calib.xys. Of its alternatives the last lines count: the
// KORU calibration (every efficiency 1, within the cut-off) of tubes_up.calib.
TEST(K7nRun, TheHelpTextExampleRunsAsWritten) {
    const std::string help = read_text(std::string(HARVO_TEST_DATA) + "/app/help_text.txt");
    const std::size_t from = help.find("INSTRM               k7n");
    const std::size_t to = help.find('\n', help.find("NUMORS  564723  564732"));
    ASSERT_NE(to, std::string::npos);
    std::string vnx = help.substr(from, to + 1 - from);
    for (const auto& [path, here] :
         {std::pair{R"(c:\My_geom_directory\k7n.geom)", "k7n.geom"}, std::pair{R"(c:\My_calibration_files\)", ""},
          std::pair{R"(c:\My_Data\K7N\data\)", "data/"}}) {
        ASSERT_NE(vnx.find(path), std::string::npos) << path;
        for (std::size_t at; (at = vnx.find(path)) != std::string::npos;) vnx.replace(at, std::strlen(path), here);
    }
    K7nRun k(128, 88);
    for (int n = 564723; n <= 564732; ++n)
        write_scan(k.dir.path(), 128, 88, {.numor = n, .tth0 = 100.0f + 0.25f * static_cast<float>(n - 564723)});
    write_text(k.dir / "vanatest.nxs", "a calibration not read\n");
    write_text(k.dir / "tubes_up.calib", std::regex_replace(koru_text(), std::regex("0\\.5"), "1.0"));
    const HarvoRun run = k.run(vnx);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(
        contains(run.out, " => Reading calibration file: tubes_up.calib\n     => Calibration generator: koru\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, " => Integrating individual tubes between vertical pixels:   41  87 -> width:  47"))
        << run.out;
    EXPECT_TRUE(contains(run.out, " => Writing xys file Nac_calib.xys\n")) << run.out;
    EXPECT_TRUE(contains(run.out, " => Program Harvo finished normally")) << run.out;
    EXPECT_TRUE(k.exists("Nac_calib.xys"));
    for (const auto& entry : fs::directory_iterator(k.dir.path()))
        EXPECT_EQ(entry.path().filename().string().find('!'), std::string::npos) << entry.path();
}

// Remarks after the values of a whole run: the outputs take the name before
// the remark, the files are found, and "calibration_gen mantid !" applies
// the Mantid calibration (factor 2: each sample 2 x 10, the variance term
// 4 x 10, as in TubeCalibrations).
TEST(K7nRun, RemarksAfterTheValuesOfARun) {
    K7nRun k(8, 4);
    ASSERT_TRUE(fixtures::write_mantid_calibration((k.dir / "tubes.cal").string(), 128, 128,
                                                   std::vector<float>(128 * 128, 0.5f), "cal/values"));
    const HarvoRun run = k.run(
        "instrm K7N ! the bank\n"
        "instrument_file k7n.geom ! reduced\n"
        "scan_path data ! the scans\n"
        "numors 101 102 ! two\n"
        "nz_int 2 ! rows\n"
        "combine sum ! the merged pattern\n"
        "calibration_gen mantid !\n"
        "calibration_file tubes.cal    !This is a NeXus file\n"
        "calibration_path cal/values     !(only for mantid case)\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out,
                         " => Reading calibration file: tubes.cal\n     => Calibration generator: mantid\n"
                         "        Data path: cal/values\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, " => Program Harvo finished normally")) << run.out;
    EXPECT_TRUE(k.exists("sum_k7n.nxs"));
    EXPECT_TRUE(contains(k.text("sum.xys"), "TITLE exp-7 -> Calibration file: tubes.cal\n"));
    EXPECT_EQ(count_points_with(k.text("sum.xys"), 40.0f, std::sqrt(80.0f)), 23);
}

// n values, eight to a line.
std::string value_lines(float value, int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += fformat("(F8.4)", value).substr(0, 8) + (i % 8 == 0 || i == n ? "\n" : "");
    return text;
}

// An instrument file that gives the calibration of its 128 tubes of 2 pixels:
// efficiency 2 (sigma 0.5) for pixel 1, pixel 2 inactive (-1), and every
// tube 17.453292 mm (1 degree at 1000 mm) below its nominal angle.
std::string calibrated_instrument() {
    return instrument_text(128, 2) + "DET_ALPHAS\n" + value_lines(2.0f, 128) + value_lines(-1.0f, 128) +
           "DET_SIGMA_ALPHAS\n" + value_lines(0.5f, 128) + value_lines(0.0f, 128) + "DET_SHIFTS\n 128\n" +
           fformat("(8F10.6)", std::vector<float>(128, 17.453292f));
}

// An instrument file with efficiencies is the calibration of the run: no
// file is read or written for it, and both integrations use it. Each sample
// 10 x 2 with the variance term (0.5^2 x 10 + 2^2) x 10 = 65: along the arcs
// y 20, sigma sqrt(65) = 8.06226; the vertical sum of pixels 1..2 counts 20,
// of factor 2 (the active pixel) with sigma 0.5: y 40, sigma
// sqrt(20 x 4 + 400 x 0.25) = sqrt(180) = 13.41641, each tube one degree
// below its nominal angle.
TEST(K7nRun, EfficienciesOfTheInstrumentFileInBothIntegrations) {
    const std::string calibration = "calibration_gen calib_1d\ncalibration_file tubes.cal\n";
    for (const bool straight : {false, true}) {
        K7nRun k(128, 2);
        write_text(k.dir / "k7n.geom", calibrated_instrument());
        write_text(k.dir / "tubes.cal", calib_1d_text(3.0f));
        const HarvoRun run = k.run(kVnxHead + calibration +
                                   (straight ? "integ_1d\nnz1-nz2 1 2\ntubes_output\ncombine\n" : "nz_int 1\n"));
        EXPECT_EQ(run.status, 0) << straight;
        EXPECT_TRUE(contains(run.out, " => Program Harvo finished normally")) << run.out;
        EXPECT_FALSE(contains(run.out, "Reading calibration file")) << straight;
        EXPECT_FALSE(k.exists("wtest_K7N.geom")) << straight;
        const std::string xys = k.text("gsc.xys");
        if (!straight) {
            EXPECT_TRUE(contains(xys, "TITLE exp-7 -> Calibration shift of detectors not applied\n"));
            EXPECT_GT(count_points_with(xys, 20.0f, 8.06226f), 100);
            continue;
        }
        const std::vector<XysPoint> tube = xys_points(k.text("NZ_001_002_tube_005.xys"));
        ASSERT_EQ(tube.size(), 6u);
        for (std::size_t i = 0; i < tube.size(); ++i) {
            EXPECT_NEAR(tube[i].x, 100.0f + 0.5f * static_cast<float>(i) - 153.75f - 1.0f, 1e-4f);
            EXPECT_EQ(tube[i].y, 40.0f);
            EXPECT_NEAR(tube[i].s, 13.41641f, 1e-5f);
        }
        const std::vector<XysPoint> merged = xys_points(xys);
        EXPECT_NEAR(merged.front().x, -59.75f, 1e-3f);
        EXPECT_NEAR(merged.back().x, 101.5f, 1e-3f);
        for (const XysPoint& p : merged) {
            EXPECT_EQ(p.y, 40.0f) << p.x;
            EXPECT_NEAR(p.s, 13.41641f, 1e-5f) << p.x;
        }
    }
}

// Failures of the run end the process at once (status 0, no wait for Enter)
// with the message and the CPU time; nothing is written after the failure.
TEST(K7nRun, ErrorStops) {
    struct Case {
        int tubes, pixels;
        std::string vnx;
        std::function<void(const K7nRun&)> prepare;
        std::string message;
        bool header;  // the run header was written before the failure
    };
    const Case cases[] = {
        {8, 4, kVnxHead + "monitor none\n", {}, "read_vnx: error reading the normalization monitor", false},
        {8,
         4,
         std::regex_replace(kVnxHead, std::regex("101 102"), "201 202"),
         {},
         "No scan could be read: there is nothing to integrate",
         true},
        {8, 4, std::regex_replace(kVnxHead, std::regex("101 102"), "101 103"),
         [](const K7nRun& k) { write_scan(k.dir.path(), 8, 4, {.numor = 103, .tth0 = 103.0f, .step = 0.25f}); },
         "Scans with different scan steps cannot be combined", true},
        {8, 4, kVnxHead + "nz1-nz2 3 1\n", {}, "The vertical integration width nz_int cannot be negative: -1", true},
        {8, 4, kVnxHead, [](const K7nRun& k) { fs::create_directory(k.dir / "wtest_K7N.geom"); },
         "set_alphas_shifts_k7n: error writing the instrument file wtest_K7N.geom (Is a directory)", true},
        {8, 4, kVnxHead + "single\n", [](const K7nRun& k) { fs::create_directory(k.dir / "000101.xys"); },
         "Write_Pattern_XYSig@DIFFPATT: Problems opening the file: 000101.xys (Is a directory)", true},
        {8, 4, kVnxHead, [](const K7nRun& k) { fs::create_directory(k.dir / "gsc_k7n.nxs"); },
         "write_simple_nexus: error writing nexus file: gsc_k7n.nxs (Is a directory)", true},
        {8, 4, kVnxHead + "apply_shifts\n",
         [](const K7nRun& k) {
             write_text(k.dir / "k7n.geom", instrument_text(8, 4) + "DET_ALPHAS\n" + value_lines(1.0f, 32));
         },
         "apply_shifts: the instrument file gives the pixel efficiencies but no tube shifts (DET_SHIFTS)", true},
        {128, 2, kVnxHead + "integ_1d\nnz1-nz2 1 2\ntubes_output\ncombine sum\n",
         [](const K7nRun& k) { fs::create_directory(k.dir / "NZ_001_002_tube_005.xys"); },
         "Write_Pattern_XYSig@DIFFPATT: Problems opening the file: NZ_001_002_tube_005.xys (Is a directory)", true},
    };
    for (const Case& c : cases) {
        K7nRun k(c.tubes, c.pixels);
        if (c.prepare) c.prepare(k);
        const HarvoRun run = k.run(c.vnx);
        const std::string out = mask_times(run.out);
        EXPECT_EQ(run.status, 0) << c.message;
        EXPECT_FALSE(contains(out, kPrompt)) << c.message;
        EXPECT_EQ(contains(out, kHeader), c.header) << c.message;
        EXPECT_EQ(contains(k.text("harvo.log"), kHeader), c.header) << c.message;
        if (!c.message.empty()) {
            const std::string stop = " => K7N_int stopped!: " + c.message + "\n => Total CPU-time: <cpu> seconds\n";
            EXPECT_TRUE(out.size() >= stop.size() && out.compare(out.size() - stop.size(), stop.size(), stop) == 0)
                << out;
            if (c.header) {
                EXPECT_TRUE(contains(out, " => " + c.message + "\n" + stop)) << out;
            }
        } else {
            EXPECT_TRUE(contains(out, " => K7N_int stopped!: ")) << out;
        }
        EXPECT_FALSE(k.exists("gsc.xys")) << c.message;
        EXPECT_FALSE(k.exists("sum.xys")) << c.message;
    }
}

// Runs that cannot give a sound result stop before any file is written, with
// the message and the CPU time (status 0, no wait for Enter).
TEST(K7nRun, UnsoundInputsStopBeforeAnyFile) {
    struct Case {
        int tubes, pixels;
        std::string vnx, instrument, message;
        bool header;  // the run header was written before the stop
    };
    const std::string no_instrument = std::regex_replace(kVnxHead, std::regex("instrument_file k7n.geom\n"), "");
    const std::string nan_distance =
        std::regex_replace(instrument_text(8, 4), std::regex("DIST_DET 1000.0"), "DIST_DET NaN");
    const Case cases[] = {
        {8, 4, no_instrument, "",
         "No instrument file: the VNX file names none (instrument_file), so the detector is unknown", true},
        {8, 4, kVnxHead, "! only a comment\n",
         "The instrument file k7n.geom does not describe the detector: DET_TYPE (ipsd 2 or 3), DIST_DET, DIM_XZP, "
         "GAPS_CA_AN",
         true},
        {8, 4, kVnxHead, nan_distance, "The instrument file k7n.geom does not describe the detector: DIST_DET", true},
        {8, 4, kVnxHead + "nz1-nz2 0 4\n", "", "The pixel window nz1-nz2 0-4 lies outside the tubes of 4 pixels", true},
        {8, 4, kVnxHead + "nz1-nz2 1 2000000000\n", "",
         "The pixel window nz1-nz2 1-2000000000 lies outside the tubes of 4 pixels", true},
        {128, 2, kVnxHead + "integ_1d\nnz1-nz2 2 3\ncombine sum\n", "",
         "The pixel window nz1-nz2 2-3 lies outside the tubes of 2 pixels", true},
        {128, 2, kVnxHead + "integ_1d\n", "", "The pixel window nz1-nz2 51-77 lies outside the tubes of 2 pixels",
         true},
        {8, 4, kVnxHead + "monitor NaN\n", "", "read_vnx: the normalization monitor must be a positive number, not NaN",
         false},
        {8, 4, kVnxHead + "monitor 0 ! none\n", "",
         "read_vnx: the normalization monitor must be a positive number, not 0", false},
        {8, 4, kVnxHead + "scale_fac NaN\n", "", "read_vnx: the scale factor must be a positive number, not NaN",
         false},
        {8, 4, kVnxHead + "scale_fac -2\n", "", "read_vnx: the scale factor must be a positive number, not -2", false},
        // The 2theta window, checked as -xmin and -xmax are.
        {8, 4, kVnxHead + "single\ntth_min 110\ntth_max 100\n", "",
         "The 2theta window is inverted (tth_min 110.000000, tth_max 100.000000): no pattern is written", true},
        {8, 4, kVnxHead + "tth_max NaN\n", "", "The 2theta window is not a number (tth_max NaN): no pattern is written",
         true},
    };
    const std::set<std::string> inputs = {"harvo.log", "run.vnx", "k7n.geom", "data"};
    for (const Case& c : cases) {
        K7nRun k(c.tubes, c.pixels);
        if (!c.instrument.empty()) write_text(k.dir / "k7n.geom", c.instrument);
        const std::string out = mask_times(k.run(c.vnx).out);
        EXPECT_EQ(contains(out, kHeader), c.header) << c.message;
        const std::string stop = " => K7N_int stopped!: " + c.message + "\n => Total CPU-time: <cpu> seconds\n";
        EXPECT_TRUE(out.size() >= stop.size() && out.compare(out.size() - stop.size(), stop.size(), stop) == 0) << out;
        EXPECT_FALSE(contains(out, kPrompt)) << c.message;
        for (const auto& entry : fs::directory_iterator(k.dir.path()))
            EXPECT_TRUE(inputs.contains(entry.path().filename().string())) << c.message << ": " << entry.path();
    }
}

// A virtual detector that would not fit in the machine's memory (or in what
// the process may have of it) is refused before anything is allocated for
// it: here a gamma step of 2^-16 degrees over 348.75 degrees, 22855745
// columns of 1024 pixels (about 750 GB).
TEST(K7nRun, VirtualDetectorTooLargeForTheMemory) {
    K7nRun k(8, 1024);
    write_scan(k.dir.path(), 8, 1024, {.numor = 101, .tth0 = 154.375f, .step = 0x1p-16f, .frames = 2});
    write_scan(k.dir.path(), 8, 1024, {.numor = 102, .tth0 = 494.375f, .step = 0x1p-10f, .frames = 2});
    const std::string out = mask_times(k.run(kVnxHead).out);
    // No part of the run fits alone: nothing is said of splitting its scans.
    const std::regex stop(
        "\n => K7N_int stopped!: Not enough memory for the virtual detector of 1024 x 22855745 pixels: it needs "
        "[0-9]+ MB beside the [0-9]+ MB the run holds \\(the counts of 2 scans(, and [0-9]+ MB to read the files)?\\) "
        "and the [0-9]+ MB (kept for|taken by) harvo itself, more than the [0-9]+ MB (this machine has|the control "
        "group of the process allows|of address space the process may map \\(ulimit -v\\))\\. The 2 scans of this run "
        "need about [0-9]+ MB in all(: raise that limit to [0-9]+ MB|, more than this machine has)\\.\n => Total "
        "CPU-time: <cpu> seconds\n$");
    EXPECT_TRUE(std::regex_search(out, stop)) << out;
    EXPECT_FALSE(k.exists("gsc_k7n.nxs"));
    EXPECT_FALSE(k.exists("gsc.xys"));
}

// The address-space limit of the process (ulimit -v) bounds what the run may
// hold as the machine's memory does: under a limit of 1 GB a virtual detector
// of 1024 x 172802 pixels is refused before anything is allocated for it
// (168.75 + 2^-10 degrees of gamma, the tubes' span with scans 160 degrees
// apart, in steps of 2^-10; 32 bytes a pixel and a column, 5406 MB).
TEST(K7nRun, VirtualDetectorBeyondTheAddressSpaceLimit) {
    if (!testing::kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers' builds cannot run under an address-space limit";
    K7nRun k(8, 1024);
    write_scan(k.dir.path(), 8, 1024, {.numor = 101, .tth0 = 100.0f, .step = 0x1p-10f, .frames = 2});
    write_scan(k.dir.path(), 8, 1024, {.numor = 102, .tth0 = 260.0f, .step = 0x1p-10f, .frames = 2});
    write_text(k.dir / "run.vnx", kVnxHead);
    const HarvoRun run = run_harvo({"-fil", "run.vnx"}, k.dir.path(), {}, {.address_space = 1LL << 30});
    EXPECT_EQ(run.status, 0);
    const std::regex stop(
        "\n => K7N_int stopped!: Not enough memory for the virtual detector of 1024 x 172802 pixels: it needs 5406 "
        "MB beside the [0-9]+ MB the run holds \\(the counts of 2 scans(, and [0-9]+ MB to read the files)?\\) and the "
        "[0-9]+ MB taken by harvo itself, more than the 1024 MB of address space the process may map \\(ulimit "
        "-v\\)\\. "
        "The 2 scans of this run need about 54[0-9][0-9] MB in all: raise that limit to 54[0-9][0-9] MB\\.\n => Total "
        "CPU-time: <cpu> seconds\n$");
    EXPECT_TRUE(std::regex_search(mask_times(run.out), stop)) << run.out;
    EXPECT_FALSE(k.exists("gsc_k7n.nxs"));
}

// Scans whose gammas lie 1000 degrees apart cannot be one bank's: the
// virtual detector (1008.75 degrees with the width of the 8 tubes) is refused
// whatever the memory, and neither its file nor a pattern is written.
TEST(K7nRun, VirtualDetectorWiderThanOneTurn) {
    K7nRun k(8, 4);
    write_scan(k.dir.path(), 8, 4, {.numor = 101, .tth0 = 100.0f, .step = 1e-4f, .frames = 2});
    write_scan(k.dir.path(), 8, 4, {.numor = 102, .tth0 = 1100.0f, .step = 1e-4f, .frames = 2});
    const HarvoRun run = k.run(kVnxHead);
    EXPECT_EQ(run.status, 0);
    const std::string message =
        "The virtual detector would span 1008.750 degrees of gamma, from -58.750 to 950.000: the scans of a bank "
        "cannot span more than 360 degrees";
    EXPECT_TRUE(contains(mask_times(run.out), " => " + message + "\n => K7N_int stopped!: " + message +
                                                  "\n => Total CPU-time: <cpu> seconds\n"))
        << run.out;
    EXPECT_FALSE(contains(run.out, kPrompt));
    EXPECT_FALSE(k.exists("gsc_k7n.nxs"));
    EXPECT_FALSE(k.exists("gsc.xys"));
}

// The 2theta of the highest point of a pattern.
float peak_at(const std::string& xys) {
    const std::vector<XysPoint> points = xys_points(xys);
    EXPECT_FALSE(points.empty());
    if (points.empty()) return std::nanf("");
    return std::max_element(points.begin(), points.end(),
                            [](const XysPoint& a, const XysPoint& b) { return a.y < b.y; })
        ->x;
}

// A scan of the 128 tubes of 2 pixels, frames every 0.25 degrees from
// 2theta tth0, with 1000 counts in the pixels that `ring` picks and 10 in
// the others.
void write_ring_scan(const K7nRun& k, float tth0, int frames, std::function<bool(int, int)> ring) {
    write_scan(k.dir.path(), 128, 2,
               {.numor = 101, .tth0 = tth0, .step = 0.25f, .frames = frames, .counts = [ring](int, int t, int f) {
                    return ring(t, f) ? 1000 : 10;
                }});
}

const std::string kOneScan = std::regex_replace(kVnxHead, std::regex("101 102"), "101 101");

// A sharp ring at 2theta 40: on the nominal grid tube t of a frame at bank
// 2theta b stands at b - 158.75 + 1.25 (t - 1), so tubes 80, 79 and 78 see
// it in the frames at 100, 101.25 and 102.5. The arcs (bins of 0.25 degrees)
// and the merged vertical sums (0.05) both put it there.
TEST(K7nRun, BothIntegrationsPutARingWhereTheNominalGridDoes) {
    K7nRun k(128, 2);
    write_ring_scan(k, 100.0f, 11,
                    [](int t, int f) { return (f == 1 && t == 80) || (f == 6 && t == 79) || (f == 11 && t == 78); });
    ASSERT_EQ(k.run(kOneScan + "combine arcs\n").status, 0);
    ASSERT_EQ(k.run(kOneScan + "integ_1d\nnz1-nz2 1 2\ncombine sums\n").status, 0);
    const float arcs = peak_at(k.text("arcs.xys")), sums = peak_at(k.text("sums.xys"));
    EXPECT_NEAR(arcs, 40.0f, 0.125f);
    EXPECT_NEAR(sums, 40.0f, 0.025f);
    EXPECT_LE(std::fabs(arcs - sums), 0.25f);
}

// The one-dimensional calibration with tube 128 one degree above its
// nominal angle (0.0), the other tubes at theirs.
std::string calib_1d_tube_128_moved() {
    std::string text = calib_1d_text(1.0f);
    const std::string nominal = fformat("(I4,5F12.4)", 128, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);
    text.replace(text.find(nominal), nominal.size(), fformat("(I4,5F12.4)", 128, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f));
    return text;
}

// The edge tube 128, 79.375 degrees from the middle of the bank, alone sees a
// ring, in the first frame (bank 2theta 40). A calibration that puts the tube
// one degree higher moves the ring by one degree along the arcs (shifts
// applied), as in the tube's own pattern of the vertical sums.
TEST(K7nRun, ShiftedEdgeTubeMovesItsRingInBothIntegrations) {
    std::vector<float> arcs, tube;
    for (const bool moved : {false, true}) {
        K7nRun k(128, 2);
        write_ring_scan(k, 40.0f, 11, [](int t, int f) { return t == 128 && f == 1; });
        write_text(k.dir / "tubes.cal", moved ? calib_1d_tube_128_moved() : calib_1d_text(1.0f));
        const std::string calibrated =
            kOneScan + "calibration_gen calib_1d\ncalibration_file tubes.cal\napply_shifts\n";
        ASSERT_EQ(k.run(calibrated + "combine arcs\n").status, 0);
        ASSERT_EQ(k.run(calibrated + "integ_1d\nnz1-nz2 1 2\ntubes_output\n").status, 0);
        arcs.push_back(peak_at(k.text("arcs.xys")));
        tube.push_back(peak_at(k.text("NZ_001_002_Shift_tube_128.xys")));
    }
    EXPECT_NEAR(arcs[0], 40.0f, 0.125f);
    EXPECT_NEAR(arcs[1], 41.0f, 0.125f);
    EXPECT_NEAR(tube[0], 40.0f, 1e-4f);
    EXPECT_NEAR(tube[1], 41.0f, 1e-4f);
}

// Two identical scans give each tube two points at every 2theta. The tube
// files keep both (count 2 x 50, factor 1 of sigma 0.1: y 100, sigma
// sqrt(100 + 100^2 x 0.01) = sqrt(200)); the merge takes each 2theta once,
// the mean count with half its counting variance: y 100, sigma
// sqrt(100 / 2 + 100) = sqrt(150), and no point that is no number.
TEST(K7nRun, RepeatedScansInTheVerticalSums) {
    K7nRun k(128, 2);
    for (const int numor : {101, 102})
        write_scan(k.dir.path(), 128, 2,
                   {.numor = numor, .tth0 = 100.0f, .frames = 6, .counts = [](int, int, int) { return 50; }});
    write_text(k.dir / "tubes.cal", calib_1d_text(1.0f, 128, 0.1f));
    const HarvoRun run = k.run(kVnxHead +
                               "calibration_gen calib_1d\ncalibration_file tubes.cal\n"
                               "integ_1d\nnz1-nz2 1 2\ntubes_output\ncombine sum\n");
    EXPECT_EQ(run.status, 0);
    const std::vector<XysPoint> tube = xys_points(k.text("NZ_001_002_tube_005.xys"));
    ASSERT_EQ(tube.size(), 12u);
    for (std::size_t i = 0; i < tube.size(); ++i) {
        EXPECT_NEAR(tube[i].x, 100.0f + 0.5f * static_cast<float>(i / 2) - 153.75f, 1e-4f);
        EXPECT_EQ(tube[i].y, 100.0f);
        EXPECT_EQ(tube[i].s, 14.14214f);
    }
    const std::string merged_text = k.text("sum.xys");
    EXPECT_FALSE(contains(merged_text, "NaN") || contains(merged_text, "nan")) << merged_text.substr(0, 800);
    const std::vector<XysPoint> merged = xys_points(merged_text);
    ASSERT_EQ(merged.size(), 3226u);  // -58.75 to 102.5 in steps of 0.05
    EXPECT_NEAR(merged.front().x, -58.75f, 1e-3f);
    for (const XysPoint& p : merged) {
        EXPECT_EQ(p.y, 100.0f) << p.x;
        EXPECT_EQ(p.s, 12.24745f) << p.x;
    }
}

// A window of tth_min and tth_max that holds no point of a pattern is an
// error, as -xmin and -xmax of the option line, and no pattern file is
// written: a single-scan pattern stops the run; the final pattern is the
// run's failure after the virtual-detector file.
TEST(K7nRun, TwoThetaWindowWithoutAPointWritesNoPattern) {
    const std::string window =
        "No point of the pattern lies in the 2theta window (tth_min 150.000000, tth_max "
        "160.000000), the pattern covers ";
    for (const bool single : {true, false}) {
        SCOPED_TRACE(single);
        K7nRun k(8, 4);
        const std::string out =
            mask_times(k.run(kVnxHead + "nz_int 2\ntth_min 150\ntth_max 160\n" + (single ? "single\n" : "")).out);
        const std::size_t at = out.find(single ? " => K7N_int stopped!: " + window : " => Message Error: " + window);
        ASSERT_NE(at, std::string::npos) << out;
        const std::string file = single ? "000101.xys" : "gsc.xys";
        EXPECT_EQ(out.substr(out.find(": no file written for ", at), 22 + file.size() + 1),
                  ": no file written for " + file + "\n");
        EXPECT_FALSE(k.exists(file));
        EXPECT_EQ(k.exists("gsc_k7n.nxs"), !single);
        EXPECT_EQ(contains(out, kPrompt), !single);
    }
}

// The K7N outputs are never written over a file that the run reads: an
// output whose name the VNX file fixes stops the run before anything is
// written, a single-scan pattern when its turn comes; the message names both.
TEST(K7nRun, OutputsAreNeverWrittenOverInputs) {
    struct Case {
        int tubes, pixels;
        std::string vnx;
        std::function<void(const K7nRun&)> prepare;
        std::string input;  // stays as it was
        std::string message;
    };
    const std::string calibration = "calibration_gen calib_1d\ncalibration_file ";
    const Case cases[] = {
        {8, 4, "instrm K7N\ninstrument_file k7n.geom\ncombine sum\nscans 2\ndata/000101.nxs\nsum_k7n.nxs\n",
         [](const K7nRun& k) { fs::copy_file(k.dir / "data" / "000102.nxs", k.dir / "sum_k7n.nxs"); }, "sum_k7n.nxs",
         "The virtual-detector file sum_k7n.nxs is the scan sum_k7n.nxs of this run: nothing is written to it"},
        {8, 4, std::regex_replace(kVnxHead, std::regex("k7n.geom"), "wtest_K7N.geom"),
         [](const K7nRun& k) { write_text(k.dir / "wtest_K7N.geom", instrument_text(8, 4)); }, "wtest_K7N.geom",
         "The calibrated instrument file wtest_K7N.geom is the instrument file wtest_K7N.geom of this run: nothing "
         "is written to it"},
        {8, 4, kVnxHead + "combine sum\n" + calibration + "sum.xys\n",
         [](const K7nRun& k) { write_text(k.dir / "sum.xys", calib_1d_text(1.0f)); }, "sum.xys",
         "The pattern file sum.xys is the calibration file sum.xys of this run: nothing is written to it"},
        {128, 2, kVnxHead + "integ_1d\nnz1-nz2 1 2\ntubes_output\n" + calibration + "NZ_001_002_tube_005.xys\n",
         [](const K7nRun& k) { write_text(k.dir / "NZ_001_002_tube_005.xys", calib_1d_text(1.0f)); },
         "NZ_001_002_tube_005.xys",
         "The tube pattern file NZ_001_002_tube_005.xys is the calibration file NZ_001_002_tube_005.xys of this "
         "run: nothing is written to it"},
        {8, 4, kVnxHead + "single\n", [](const K7nRun& k) { fs::create_symlink("k7n.geom", k.dir / "000101.xys"); },
         "k7n.geom",
         "The pattern file 000101.xys is the instrument file k7n.geom of this run: nothing is written to it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        K7nRun k(c.tubes, c.pixels);
        if (c.prepare) c.prepare(k);
        const std::string before = k.text(c.input);
        const HarvoRun run = k.run(c.vnx);
        EXPECT_EQ(run.status, 0);
        const std::string stop =
            " => " + c.message + "\n => K7N_int stopped!: " + c.message + "\n => Total CPU-time: <cpu> seconds\n";
        const std::string out = mask_times(run.out);
        EXPECT_TRUE(out.size() >= stop.size() && out.compare(out.size() - stop.size(), stop.size(), stop) == 0) << out;
        EXPECT_EQ(k.text(c.input), before);
        // Only the single-scan pattern is refused after the calibrated instrument file.
        EXPECT_EQ(k.exists("wtest_K7N.geom"), c.input == "k7n.geom" || c.input == "wtest_K7N.geom");
    }
}

// Values that are not finite numbers when they are written are counted and
// reported with the file: scale_fac 1e38 takes each point's 20 counts to
// 2e39 and its sigma to sqrt(20) x 1e38 = 4.5e38, both beyond the
// single-precision range: Infinity, 23 points with counts.
TEST(K7nRun, ValuesThatAreNotFiniteAreReported) {
    K7nRun k(8, 4);
    const HarvoRun run = k.run(kVnxHead + "nz_int 2\nscale_fac 1e38\n");
    EXPECT_EQ(run.status, 0);
    const std::string warning =
        " => WARNING! 46 values that are not finite numbers (NaN or infinite) in the file: gsc.xys\n";
    EXPECT_TRUE(contains(run.out, "     => Writing xys file gsc.xys\n" + warning)) << run.out;
    EXPECT_TRUE(contains(k.text("harvo.log"), warning));
    const std::string text = k.text("gsc.xys");
    int n = 0;
    for (std::size_t at = text.find("      Infinity      Infinity\n"); at != std::string::npos;
         at = text.find("      Infinity      Infinity\n", at + 1))
        ++n;
    EXPECT_EQ(n, 23) << text;
}

namespace {

// The run went on without its third scan, data/000103.nxs, left out with a
// message for `reason`, and ended normally.
void expect_scan_3_left_out(const HarvoRun& run, const std::string& reason) {
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out,
                         "        Reading nexus file data/000103.nxs\n => Message Error: Scan 3 (data/000103.nxs) is "
                         "left out: " +
                             reason + "\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, " => Program Harvo finished normally")) << run.out;
}

}  // namespace

// A scan whose 2theta is no finite number would put that value into every
// point it reaches: it is left out with a message, as an unreadable scan is,
// and the run makes the same pattern of the other scans as without it.
TEST(K7nRun, ScanWithoutFinite2thetaIsLeftOut) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::string integration;
        float tth0, step;
        const char* frame_value;
    };
    const Case cases[] = {
        {"arcs", "nz_int 2\n", nan, 0.5f, "1 is not a finite number (NaN)"},
        // 2theta 100, 3e38, then beyond the largest real
        {"arcs, the third frame", "nz_int 2\n", 100.0f, 3.0e38f, "3 is not a finite number (Infinity)"},
        {"vertical sums", "integ_1d\nnz1-nz2 1 2\ncombine gsc\n", inf, 0.5f, "1 is not a finite number (Infinity)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        K7nRun k(128, 2);
        write_scan(k.dir.path(), 128, 2, {.numor = 103, .tth0 = c.tth0, .step = c.step});
        const std::string all =
            "! K7N test run\ninstrm K7N\ninstrument_file k7n.geom\nscan_path data\nnumors 101 103\n";
        const HarvoRun run = k.run(all + c.integration);
        expect_scan_3_left_out(run, "the 2theta of frame " + std::string(c.frame_value));
        const std::string pattern = k.text("gsc.xys");
        EXPECT_FALSE(contains(run.out, "not finite numbers")) << run.out;
        fs::remove(k.dir / "gsc.xys");
        EXPECT_EQ(k.run(kVnxHead + c.integration).status, 0);
        EXPECT_EQ(pattern, k.text("gsc.xys"));
    }
}

// A scan with a frame whose monitor is no positive number would bring its
// counts in unnormalised or not at all, and its monitor into the mean of the
// merged header: it is left out with a message naming the frame and the
// value, and the run makes the same pattern of the other scans as without it,
// in both integrations. Kept, the scan would change the outcome: the
// vertical sums average its monitors into the header (a 0 in the third scan
// gives (1000 + 1000 + 2000/3) / 3 = 888.89), the virtual detector of the
// arcs divides each frame by its monitor (an Infinity turns the frame's
// counts into zeros) and stops the run at one that is not above zero.
TEST(K7nRun, ScanWithAFrameMonitorThatIsNoPositiveNumberIsLeftOut) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        float monitor;  // of the second frame of scan 103
        const char* value;
    };
    const Case cases[] = {{0.0f, "0.00000000"}, {-5.0f, "-5.00000000"}, {nan, "NaN"}, {inf, "Infinity"}};
    const std::string all = std::regex_replace(kVnxHead, std::regex("numors 101 102"), "numors 101 103");
    const std::pair<const char*, std::string> integrations[] = {
        {"arcs", "nz_int 2\n"}, {"vertical sums", "integ_1d\nnz1-nz2 1 2\ncombine gsc\n"}};
    for (const auto& [what, integration] : integrations) {
        K7nRun k(128, 2);
        ASSERT_EQ(k.run(kVnxHead + integration).status, 0);
        const std::string without = k.text("gsc.xys");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(what) + ", monitor " + c.value);
            write_scan(k.dir.path(), 128, 2, {.numor = 103, .tth0 = 103.0f, .monitors = {1000.0f, c.monitor, 1000.0f}});
            fs::remove(k.dir / "gsc.xys");
            expect_scan_3_left_out(k.run(all + integration),
                                   "the monitor of frame 2 is not a positive number (" + std::string(c.value) + ")");
            EXPECT_EQ(k.text("gsc.xys"), without);
        }
    }
}

// The merged pattern of the vertical sums carries the run's title, the mean
// sample temperature of its scans (10.0 and 10.5: 10.25), the setting
// temperature of the first and the mean monitor per frame (1000 and 3000:
// 2000), the monitor its counts were measured with.
TEST(K7nRun, MergedVerticalSumsCarryTheRunsHeader) {
    K7nRun k(128, 2);
    write_scan(k.dir.path(), 128, 2, {.numor = 101, .tth0 = 100.0f, .temperature = 10.0f, .setpoint = 10.0f});
    write_scan(k.dir.path(), 128, 2,
               {.numor = 102, .tth0 = 101.5f, .monitor = 3000.0f, .temperature = 10.5f, .setpoint = 10.0f});
    const HarvoRun run = k.run(kVnxHead + "integ_1d\nnz1-nz2 1 2\ncombine sum\n");
    EXPECT_EQ(run.status, 0);
    const std::string xys = k.text("sum.xys");
    EXPECT_EQ(xys.substr(0, xys.find("! Scatt.")),
              "XYDATA\n"
              "TITLE exp-7\n"
              "COND: -\n"
              "TEMP    10.250    10.000\n"
              "INTER   1.0000  1.0000  0 0.00000 <- internal multipliers for X, Y-Sigma, Interpol, StepIn\n"
              "! INFO: \n"
              "! NORM. MONITOR & N-POINTS      2000.00    3226\n");
}

// The final pattern that cannot be written is the run's failure, reported by
// the main program, which waits for Enter.
TEST(K7nRun, FinalPatternNotWritten) {
    K7nRun k(8, 4);
    fs::create_directory(k.dir / "gsc.xys");
    const HarvoRun run = k.run(kVnxHead);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(k.exists("gsc_k7n.nxs"));
    EXPECT_TRUE(contains(
        run.out,
        " => Message Error: Write_Pattern_XYSig@DIFFPATT: Problems opening the file: gsc.xys (Is a directory)\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, kPrompt));
    EXPECT_FALSE(contains(run.out, "finished normally"));
}

// An output of the run that the file system refuses is reported with the
// system's reason after the message and leaves neither a temporary file nor a
// part of itself; the outputs written before it go outside the refusing folder.
TEST(K7nRun, RefusedOutputsNameTheSystemsReason) {
    using testing::Refusal;
    struct Case {
        std::string name;
        Refusal refusal;
        std::vector<std::string> kept;  // outputs written outside the refusing folder
        std::string line;               // once on the console
    };
    const std::string stop = " => K7N_int stopped!: ";
    const std::vector<Case> cases = {
        {"instrument file on a read-only file system",
         Refusal::read_only,
         {"harvo.log"},
         stop + "set_alphas_shifts_k7n: error writing the instrument file wtest_K7N.geom (Read-only file system)"},
        {"virtual detector on a full disk",
         Refusal::full,
         {"harvo.log", "wtest_K7N.geom"},
         stop + "write_simple_nexus: error writing nexus file: gsc_k7n.nxs (No space left on device)"},
        {"final pattern in a folder the user may not write",
         Refusal::not_permitted,
         {"harvo.log", "wtest_K7N.geom", "gsc_k7n.nxs"},
         " => Message Error: Write_Pattern_XYSig@DIFFPATT: Problems opening the file: gsc.xys (Permission denied)"},
    };
    // The run works in the refusing folder and reads its inputs beside it.
    const std::string vnx = std::regex_replace(std::regex_replace(kVnxHead, std::regex("k7n.geom"), "../k7n.geom"),
                                               std::regex("scan_path data"), "scan_path ../data");
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        K7nRun k(8, 4);
        write_text(k.dir / "run.vnx", vnx);
        std::string why_not;
        const std::optional<testing::RefusingFolder> out =
            testing::RefusingFolder::make(k.dir, c.refusal, c.kept, HARVO_BINARY, why_not);
        if (!out) {
            skipped += (skipped.empty() ? "" : "; ") + c.name + ": " + why_not;
            continue;
        }
        const HarvoRun run = run_harvo({"-fil", "../run.vnx"}, out->folder(), out->limits());
        EXPECT_EQ(run.status, 0);
        const std::size_t at = run.out.find(c.line + "\n");
        EXPECT_NE(at, std::string::npos) << run.out;
        EXPECT_EQ(at, run.out.rfind(c.line + "\n")) << run.out;  // once
        EXPECT_EQ(out->left(), std::vector<std::string>{});
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Intensities too large for their field: the final pattern keeps its
// asterisks and the console and the log say how many there are. Each point
// holds 20 x 1.0e7, which F14.5 cannot hold; its sigma, the root, fits.
TEST(K7nRun, ValuesTooLargeForTheFieldAreReported) {
    K7nRun k(8, 4);
    const HarvoRun run = k.run(kVnxHead + "nz_int 2\nscale_fac 1.0e7\n");
    EXPECT_EQ(run.status, 0);
    // Every point with counts, one field of asterisks each.
    const std::string text = k.text("gsc.xys");
    const std::string filled = "**************   14142.13574\n";
    int n = 0;
    for (std::size_t at = text.find(filled); at != std::string::npos; at = text.find(filled, at + 1)) ++n;
    EXPECT_GE(n, 20) << text;
    const std::string warning = " => WARNING! " + std::to_string(n) +
                                " values too large for the field written as asterisks in the file: gsc.xys\n";
    EXPECT_TRUE(contains(run.out, warning)) << run.out;
    EXPECT_TRUE(contains(k.text("harvo.log"), warning));
}

// The instrument file of an earlier run stays as it was when the new one
// cannot be written whole (here: no file may grow past 4000 bytes), and no
// part of the new one is left beside it.
TEST(K7nRun, InstrumentFileReplacedWholeOrNotAtAll) {
    K7nRun k(8, 64);
    write_text(k.dir / "wtest_K7N.geom", "the instrument file of an earlier run\n");
    write_text(k.dir / "run.vnx", kVnxHead);
    HarvoRun run = run_harvo({"-fil", "run.vnx"}, k.dir.path(), testing::RunLimits{.file_size = 4000});
    EXPECT_TRUE(contains(run.out,
                         " => K7N_int stopped!: set_alphas_shifts_k7n: error writing the instrument file "
                         "wtest_K7N.geom (File too large)\n"))
        << run.out;
    EXPECT_EQ(k.text("wtest_K7N.geom"), "the instrument file of an earlier run\n");
    for (const auto& entry : fs::directory_iterator(k.dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("wtest_K7N.geom."), std::string::npos) << entry.path();

    // Without the limit it is replaced.
    run = k.run(kVnxHead);
    EXPECT_TRUE(contains(run.out, " => Program Harvo finished normally")) << run.out;
    EXPECT_GT(k.text("wtest_K7N.geom").size(), 4000u);
    EXPECT_LT(k.text("harvo.log").size(), 4000u);
}

// A K7N run of many scans interrupted while it reads them: the console names
// the K7N run, the exit status is 128 + the signal, and the pattern and the
// virtual-detector file of an earlier run stay as they were, with no
// temporary file beside them. Its console is a pipe of one page that the
// test stops reading once the run reads its second scan: the run, held there
// when it has written two pages more (the one read with that line and the
// pipe's), cannot reach its end first, however the machine paces the two.
TEST(K7nRun, InterruptedRunLeavesTheEarlierOutputs) {
    // More scans than two pages of their lines (43 bytes each) after the second.
    constexpr int kScans = 2 + 2 * 4096 / 43 + 10;
    K7nRun k(8, 4);
    for (int n = 103; n < 101 + kScans; ++n)
        write_scan(k.dir.path(), 8, 4, {.numor = n, .tth0 = 100.0f + 0.25f * static_cast<float>(n - 101)});
    write_text(k.dir / "gsc.xys", "an earlier pattern\n");
    write_text(k.dir / "gsc_k7n.nxs", "an earlier virtual detector\n");
    write_text(k.dir / "run.vnx", std::regex_replace(kVnxHead, std::regex("numors 101 102"),
                                                     "numors 101 " + std::to_string(100 + kScans)));
    testing::RunningProgram p(HARVO_BINARY, {"-fil", "run.vnx"}, k.dir.path(), {}, 4096);
    ASSERT_TRUE(p.read_until([&] { return contains(p.out(), "Reading nexus file data/000102.nxs\n"); })) << p.out();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 128 + SIGINT);
    EXPECT_TRUE(p.out().ends_with("\n => Interrupted by SIGINT in the K7N run of run.vnx\n")) << p.out();
    EXPECT_EQ(k.text("gsc.xys"), "an earlier pattern\n");
    EXPECT_EQ(k.text("gsc_k7n.nxs"), "an earlier virtual detector\n");
    for (const auto& entry : fs::directory_iterator(k.dir.path()))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

// The K7N run driven from another program: what it says goes to the caller's
// stream, the same lines the program writes on its console for that run, and
// nothing to standard output; a run that stops hands back its stop text.
TEST(K7nRun, DrivenInProcessWithItsOwnConsole) {
    K7nRun k(8, 4);
    struct Case {
        const char* what;
        std::string vnx;
        const char* said;
        bool stops;
    };
    const Case cases[] = {
        {"to the end", kVnxHead + "nz_int 2\ncombine sum\n", "     => Writing xys file sum.xys\n", false},
        {"stopped", "instrm K7N\ninstrument_file k7n.geom\nscan_path data\nnumors 201 202\n",
         " => Message Error: Scan 2 (data/000202.nxs) is left out:", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(k.dir / "run.vnx", c.vnx);
        std::ostringstream console, log;
        VnxK7n vnx;
        std::optional<ProgramStop> stop;
        {
            testing::WorkingDir inside(k.dir.path());
            ::testing::internal::CaptureStdout();
            stop = integrate_k7n_data(harvo::testing::test_reader(), harvo::testing::test_ledger(), "run.vnx", "k7n",
                                      vnx, console, &log, ThreadCount::of_hardware());
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        }
        // Calibrated before the scans are read, the run's instrument is the process's.
        EXPECT_EQ(trim(current_instrm.name), "K7N");
        EXPECT_EQ(current_instrm.np_horiz, 8);
        EXPECT_TRUE(current_instrm.alphas_given && current_instrm.shifts_given);
        current_instrm = Diffractometer{};
        clear_error();
        EXPECT_EQ(stop.has_value(), c.stops);
        const std::string said = console.str();
        EXPECT_EQ(said.rfind(" => Reading vnx file: run.vnx\n", 0), 0u) << said;
        EXPECT_TRUE(contains(said, kHeader));
        EXPECT_TRUE(contains(said, c.said)) << said;
        EXPECT_TRUE(contains(log.str(), kHeader + "     => Reading all scans\n"));

        // The program says the same for the same run, before its own last lines.
        const HarvoRun run = k.run(c.vnx);
        const std::size_t from = run.out.find(" => Reading vnx file");
        ASSERT_NE(from, std::string::npos) << run.out;
        if (stop) {
            EXPECT_TRUE(contains(stop->console, " => K7N_int stopped!: No scan could be read")) << stop->console;
            EXPECT_EQ(mask_times(said + stop->console), mask_times(run.out.substr(from)));
        } else {
            EXPECT_EQ(said, run.out.substr(from, run.out.find("\n => Program Harvo finished normally") - from));
        }
    }
}

}  // namespace harvo
