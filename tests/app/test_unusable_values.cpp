// Values the program must not turn into a pattern, a name or a file without
// a word: monitors that are no positive number, temperatures that do not fit
// a name, frames that repeat an angle, values too large for their field and
// 2theta windows that hold no point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app_fixtures.h"
#include "support/nexus_writer.h"

namespace harvo::app_test {
namespace {

using namespace harvo::testing;
namespace fs = std::filesystem;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The pattern files of the working directory, sorted.
std::vector<std::string> patterns_written(const ScratchDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".xys" || e.path().extension() == ".dat") names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A K3M scan of 3 cells 6 degrees apart, at the frame angles given.
K3mNumor small_k3m(int numor, const std::vector<float>& angles, int monitor = 1000) {
    K3mNumor n;
    n.head.numor = numor;
    n.head.title = "scan sample";
    n.wave = 1.59f;
    n.conditions = {20.0f, 20.0f, 20.0f, 0.0f, 0.0f};
    for (std::size_t f = 0; f < angles.size(); ++f)
        n.frames.push_back({monitor, 10.0f, {angles[f]}, {100 + static_cast<int>(f), 200, 300}});
    return n;
}

K5Numor small_k5(int numor, float monitor) {
    K5Numor n;
    n.head.numor = numor;
    n.monitor = monitor;
    n.time = 60.0f;
    n.wave = 1.9f;
    n.detector_angle = 10.0f;
    for (auto& bank : n.counts) bank.assign(64, 100);
    return n;
}

void write_numor(const ScratchDir& dir, int numor, const std::string& text) {
    fs::create_directories(dir / "data");
    write_numor_file((dir / "data" / numor_name(numor)).string(), text);
}

// A monitor that is no positive finite number makes the numor unusable: it is
// reported like an unreadable numor and the next numor is written alone.
TEST(UnusableValues, MonitorThatIsNoPositiveNumberDropsTheNumor) {
    struct Case {
        std::string inst;
        std::function<std::string(int, bool)> numor;  // run number, bad monitor or not
        std::string message;
    };
    const auto k3n = [](float monitor) {
        return [monitor](int numor, bool bad) {
            K3nNumor n = small_k3n(numor, 10.0f);
            if (bad) n.monitor = monitor;
            return numor_text(n);
        };
    };
    const std::vector<Case> cases = {
        {"k3n", k3n(kNaN), "The monitor of Numor:001001 is not a positive number (NaN): the numor cannot be used"},
        {"k3n", k3n(0.0f),
         "The monitor of Numor:001001 is not a positive number (0.00000000): the numor cannot be used"},
        {"k3n", k3n(-5.0f),
         "The monitor of Numor:001001 is not a positive number (-5.00000000): the numor cannot be used"},
        {"k3n", k3n(std::numeric_limits<float>::infinity()),
         "The monitor of Numor:001001 is not a positive number (Infinity): the numor cannot be used"},
        {"k5", [](int numor, bool bad) { return numor_text(small_k5(numor, bad ? kNaN : 1000.0f)); },
         "The monitor of Numor:001001 is not a positive number (NaN): the numor cannot be used"},
        {"k40", [](int numor, bool bad) { return numor_text(small_k40(numor, bad ? 0.0f : 500.0f)); },
         "The monitor of Numor:001001 is not a positive number (0.00000000): the numor cannot be used"},
        // A frame's monitor: each frame of a scan is normalised by its own.
        {"k3m",
         [](int numor, bool bad) {
             K3mNumor n = small_k3m(numor, {30.0f, 31.0f, 32.0f});
             if (bad) n.frames[1].monitor = 0;
             return numor_text(n);
         },
         "The monitor of frame 2 of Numor:001001 is not a positive number (0.00000000): the numor cannot be used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScratchDir dir;
        write_numor(dir, 1001, c.numor(1001, true));
        write_numor(dir, 1002, c.numor(1002, false));
        const HarvoRun run = run_harvo({"-ins", c.inst, "-dir", "data", "-num", "1001", "1002"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, kError + c.message + "\n")) << run.out;
        EXPECT_EQ(patterns_written(dir), std::vector<std::string>{c.inst + "_001002.xys"}) << run.out;
    }
}

// Negative counts are their own spread: sigma is the root of |counts|.
TEST(UnusableValues, NegativeCountsGiveASigma) {
    ScratchDir dir;
    K3nNumor n = small_k3n(1001, 10.0f);
    n.counts[0] = -4;
    n.counts[1] = -9;
    write_k3n(dir / "data", n);
    const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001"}, dir.path());
    EXPECT_EQ(run.status, 0);
    const std::string xys = read_text(dir / "k3n_001001.xys");
    EXPECT_TRUE(contains(xys,
                         "\n      10.00000      -4.00000       2.00000\n"
                         "      10.20000      -9.00000       3.00000\n"))
        << xys;
}

// A NeXus run: its mean monitor, and the monitor of every frame.
TEST(UnusableValues, NexusMonitorsThatAreNoPositiveNumber) {
    // A K3M scan of 3 cells over 4 frames, with the frame monitors given.
    const auto k3m_run = [](int numor, const std::vector<float>& monitors) {
        fixtures::FacilityRun r = fixtures::typical_run("K3M", numor);
        r.wavelength = 1.59f;
        r.fill_counts(1, 3, 4, [](int, int t, int k) { return 100 + 3 * (k - 1) + (t - 1); });
        r.scan_2theta({30.0f, 31.0f, 32.0f, 33.0f}, monitors, {10.0f, 10.0f, 10.0f, 10.0f});
        return r;
    };
    struct Case {
        std::vector<float> monitors;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{kNaN, 1000.0f, 1000.0f, 1000.0f},
         "The monitor of Numor:001001 is not a positive number (NaN): the numor cannot be used"},
        {{1000.0f, 1000.0f, -1000.0f, 1000.0f},
         "The monitor of frame 3 of Numor:001001 is not a positive number (-1000.00000): the numor cannot be used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScratchDir dir;
        fs::create_directories(dir / "data");
        ASSERT_TRUE(fixtures::write_facility_run((dir / "data" / "001001.nxs").string(), k3m_run(1001, c.monitors)));
        ASSERT_TRUE(fixtures::write_facility_run((dir / "data" / "001002.nxs").string(),
                                                 k3m_run(1002, {1000.0f, 1000.0f, 1000.0f, 1000.0f})));
        const HarvoRun run = run_harvo({"-ins", "k3m", "-dir", "data", "-num", "1001", "1002", "-nxs"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, kError + c.message + "\n")) << run.out;
        EXPECT_EQ(patterns_written(dir), std::vector<std::string>{"k3m_001002.xys"}) << run.out;
    }
}

// A 2theta that is not a finite number where it places the cells (the start
// of a banana scan, a frame of a scanning detector, the K5 detector angle, in
// an ASCII numor or a NeXus run, scanned or as the motor's value) makes the
// numor unusable, as a bad monitor does: the next numor is written alone.
TEST(UnusableValues, TwoThetaThatIsNoFiniteNumberDropsTheNumor) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string inst;
        bool nexus;
        std::function<void(const ScratchDir&, int, bool)> write;  // run number, bad 2theta or not
        std::string message;
    };
    const auto ascii = [](std::function<std::string(int, bool)> text) {
        return [text](const ScratchDir& dir, int numor, bool bad) { write_numor(dir, numor, text(numor, bad)); };
    };
    const auto k3n_start = [&](float start) {
        return ascii([start](int numor, bool bad) {
            K3nNumor n = small_k3n(numor, 10.0f);
            if (bad) n.scan_start = start;
            return numor_text(n);
        });
    };
    const auto nexus = [](std::function<fixtures::FacilityRun(int, bool)> run) {
        return [run](const ScratchDir& dir, int numor, bool bad) {
            fs::create_directories(dir / "data");
            ASSERT_TRUE(
                fixtures::write_facility_run((dir / "data" / (numor_name(numor) + ".nxs")).string(), run(numor, bad)));
        };
    };
    // A run of the instrument with `frames` frames of `cells` cells, counts 100 + cell.
    const auto facility_run = [](const std::string& inst, int numor, int cells, int frames) {
        fixtures::FacilityRun r = fixtures::typical_run(inst, numor);
        r.fill_counts(1, cells, frames, [](int, int t, int k) { return 100 + 3 * (k - 1) + (t - 1); });
        return r;
    };
    // K3N of one frame of 8 cells, its 2theta the motor's value (not scanned).
    const auto k3n_motor = [&](int numor, bool bad) {
        fixtures::FacilityRun r = facility_run("K3N", numor, 8, 1);
        r.variables = {"Monitor1", "AcquisitionSpy"};
        r.series = {{1000.0f}, {60.0f}};
        r.motor_values["2theta"] = bad ? kNaN : 20.0f;
        return r;
    };
    // K3N of two frames of 8 cells, 2theta scanned: the cells start at the first frame's.
    const auto k3n_frames = [&](int numor, bool bad) {
        fixtures::FacilityRun r = facility_run("K3N", numor, 8, 2);
        r.scan_2theta({bad ? kNaN : 20.0f, 20.5f}, {1000.0f, 1000.0f}, {60.0f, 60.0f});
        return r;
    };
    // K3M of 3 cells over 4 frames, 2theta scanned.
    const auto k3m_scan = [&](int numor, bool bad) {
        fixtures::FacilityRun r = facility_run("K3M", numor, 3, 4);
        r.scan_2theta({30.0f, 31.0f, bad ? kInf : 32.0f, 33.0f}, std::vector<float>(4, 1000.0f),
                      std::vector<float>(4, 10.0f));
        return r;
    };
    const std::vector<Case> cases = {
        {"k3n", false, k3n_start(kNaN),
         "The 2theta of Numor:001001 is not a finite number (NaN): the numor cannot be used"},
        {"k3n", false, k3n_start(-kInf),
         "The 2theta of Numor:001001 is not a finite number (-Infinity): the numor cannot be used"},
        {"k40", false, ascii([](int numor, bool bad) {
             K40Numor n = small_k40(numor, 500.0f);
             if (bad) n.scan_start = kInf;
             return numor_text(n);
         }),
         "The 2theta of Numor:001001 is not a finite number (Infinity): the numor cannot be used"},
        {"k5", false, ascii([](int numor, bool bad) {
             K5Numor n = small_k5(numor, 1000.0f);
             if (bad) n.detector_angle = kNaN;
             return numor_text(n);
         }),
         "The 2theta of Numor:001001 is not a finite number (NaN): the numor cannot be used"},
        {"k3n", true, nexus(k3n_motor),
         "The 2theta of Numor:001001 is not a finite number (NaN): the numor cannot be used"},
        {"k3n", true, nexus(k3n_frames),
         "The 2theta of Numor:001001 is not a finite number (NaN): the numor cannot be used"},
        {"k3m", true, nexus(k3m_scan),
         "The 2theta of frame 3 of Numor:001001 is not a finite number (Infinity): the numor cannot be used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inst + (c.nexus ? " nexus" : ""));
        ScratchDir dir;
        c.write(dir, 1001, true);
        c.write(dir, 1002, false);
        std::vector<std::string> args = {"-ins", c.inst, "-dir", "data", "-num", "1001", "1002"};
        if (c.nexus) args.push_back("-nxs");
        const HarvoRun run = run_harvo(args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, kError + c.message + "\n")) << run.out;
        EXPECT_EQ(patterns_written(dir), std::vector<std::string>{c.inst + "_001002.xys"}) << run.out;
    }
}

// "-lab T": a temperature that is no number or too wide for the label is left
// out of the name, with a warning on the console and in the log.
TEST(UnusableValues, TemperatureLabelLeftOutWhenItDoesNotFit) {
    struct Case {
        float t;
        std::string name;
        std::string warning;  // empty: none
    };
    const std::string left_out = ") cannot label the file name: the label is left out";
    const std::vector<Case> cases = {
        {kNaN, "k3n_001001.xys", " => WARNING! The sample temperature of Numor 001001 (NaN" + left_out},
        {1.0e7f, "k3n_001001.xys", " => WARNING! The sample temperature of Numor 001001 (10000000.0" + left_out},
        {-1000.0f, "k3n_001001.xys", " => WARNING! The sample temperature of Numor 001001 (-1000.00000" + left_out},
        {9999.9f, "k3n_001001_9999p9K.xys", ""},  // the widest label that fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.t));
        ScratchDir dir;
        write_k3n(dir / "data", small_k3n(1001, c.t));
        const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "-lab", "T"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(patterns_written(dir), std::vector<std::string>{c.name}) << run.out;
        const std::string log = read_text(dir / "harvo.log");
        if (c.warning.empty()) {
            EXPECT_FALSE(contains(run.out, "WARNING")) << run.out;
        } else {
            EXPECT_TRUE(contains(run.out, c.warning + "\n")) << run.out;
            EXPECT_TRUE(contains(log, c.warning + "\n")) << log;
        }
    }
}

// A K3M numor whose frames repeat an angle cannot be interpolated, first in
// its group or not: the group is refused and no file is written.
TEST(UnusableValues, ScanFramesAtTheSameAngleRefuseTheGroup) {
    struct Case {
        std::vector<float> first, second;  // frame angles; second empty: a group of one
        std::string message;
    };
    const std::vector<float> good = {30.0f, 31.0f, 32.0f, 33.0f};
    const std::vector<Case> cases = {
        {{30.0f, 30.0f, 32.0f, 33.0f}, {}, " The angles of the first two frames are equal: no step for the pattern!"},
        {good,
         {30.0f, 30.0f, 32.0f, 33.0f},
         " Numor 001002 has frames 1 and 2 at the same angle: its counts cannot be interpolated!"},
        {good,
         {30.0f, 31.0f, 32.0f, 32.0f},
         " Numor 001002 has frames 3 and 4 at the same angle: its counts cannot be interpolated!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScratchDir dir;
        write_numor(dir, 1001, numor_text(small_k3m(1001, c.first)));
        std::vector<std::string> args = {"-ins", "k3m", "-dir", "data", "-num", "1001", "-add"};
        if (!c.second.empty()) {
            write_numor(dir, 1002, numor_text(small_k3m(1002, c.second)));
            args = {"-ins", "k3m", "-dir", "data", "-num", "1001", "1002", "-add"};
        }
        const HarvoRun run = run_harvo(args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, kError + c.message + "\n")) << run.out;
        EXPECT_TRUE(patterns_written(dir).empty()) << run.out;
    }
}

// Values too large for their field are written as asterisks, and the console
// and the log say how many and in which file.
TEST(UnusableValues, ValuesTooLargeForTheFieldAreCountedAndReported) {
    struct Case {
        std::string fmt;
        std::string file;
        std::string lines;  // the lines of the first two cells
    };
    const std::vector<Case> cases = {
        // F14.5: 100000000.00000 needs 15 characters; the sigmas 10000 and 12000 fit.
        {"1", "k3n_001001.xys",
         "\n      10.00000**************   10000.00000\n"
         "      10.20000**************   12000.00000\n"},
        // I8: 100000000 and 144000000 need 9 digits.
        {"0", "k3n_001001.dat", "\n****************     500     500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDir dir;
        K3nNumor n = small_k3n(1001, 10.0f);
        n.counts.assign(20, 500);
        n.counts[0] = 100000000;
        n.counts[1] = 144000000;
        write_k3n(dir / "data", n);
        const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "-fmt", c.fmt}, dir.path());
        EXPECT_EQ(run.status, 0);
        const std::string warning =
            " => WARNING! 2 values too large for the field written as asterisks in the file: " + c.file + "\n";
        EXPECT_TRUE(contains(run.out, " => Writing file: " + c.file + "\n" + warning)) << run.out;
        EXPECT_TRUE(contains(read_text(dir / "harvo.log"), warning));
        const std::string text = read_text(dir / c.file);
        EXPECT_TRUE(contains(text, c.lines)) << text;
    }
}

// Values that are not finite numbers when they are written (Infinity, NaN)
// are counted like those too large for their field, on the console and in
// the log. -nor 1e38 normalises by 1e38 / 1000: each y (about 1e37) is too
// large for F14.5, and its variance (y times 1e35, about 1e72) is beyond the
// single-precision range, so every sigma is Infinity. A K40 efficiency of
// 3.4e38 scales the 20 counts of its cell to 6.8e39: y and sigma Infinity.
TEST(UnusableValues, ValuesThatAreNotFiniteAreCountedAndReported) {
    struct Case {
        std::string inst;
        std::vector<std::string> options;
        std::string line;                   // a data line of the file
        std::vector<std::string> warnings;  // after " => WARNING! ", then ": <file>"
    };
    const std::vector<Case> cases = {
        {"k3n",
         {"-nor", "1e38"},
         "\n      10.00000**************      Infinity\n",
         {"20 values too large for the field written as asterisks in the file",
          "20 values that are not finite numbers (NaN or infinite) in the file"}},
        {"k40",
         {"-cal", "k40.cal"},
         "\n      45.00000      Infinity      Infinity\n      85.00000      30.00000       5.47723\n",
         {"2 values that are not finite numbers (NaN or infinite) in the file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inst);
        ScratchDir dir;
        write_k3n(dir / "data", small_k3n(1001, 10.0f));
        write_numor(dir, 4001, numor_text(small_k40(4001, 500.0f)));
        write_text(dir / "k40.cal", "K40 calibration (4 cells)\n0.0\n0.1\n0.2\n0.3\n1.0\n3.4e38\n1.0\n1.0\n");
        const std::string file = c.inst + (c.inst == "k3n" ? "_001001.xys" : "_004001.xys");
        std::vector<std::string> args = {"-ins", c.inst, "-dir", "data", "-num", c.inst == "k3n" ? "1001" : "4001"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const HarvoRun run = run_harvo(args, dir.path());
        EXPECT_EQ(run.status, 0);
        std::string warnings;
        for (const std::string& w : c.warnings) warnings += " => WARNING! " + w + ": " + file + "\n";
        EXPECT_TRUE(contains(run.out, " => Writing file: " + file + "\n" + warnings)) << run.out;
        EXPECT_TRUE(contains(read_text(dir / "harvo.log"), warnings));
        const std::string text = read_text(dir / file);
        EXPECT_TRUE(contains(text, c.line)) << text;
    }
}

// A normalisation value beyond the single-precision range is refused by the
// option line: the help text follows, and no pattern is written.
TEST(UnusableValues, NormalisationBeyondSinglePrecisionIsRefused) {
    for (const std::string option : {"-nor", "-tor"}) {
        SCOPED_TRACE(option);
        ScratchDir dir;
        write_k3n(dir / "data", small_k3n(1001, 10.0f));
        const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", option, "1e39"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(
            contains(run.out, kError + "The normalization value 1e39 is too large: it must be a finite number!\n"))
            << run.out;
        EXPECT_TRUE(contains(run.out, " => The input cmdline was: -ins k3n -dir data -num 1001 " + option + " 1e39\n"))
            << run.out;
        EXPECT_TRUE(patterns_written(dir).empty()) << run.out;
    }
}

// A sample or setting temperature that is not a finite number is written in
// the header as it is, with a warning naming both temperatures (it is also
// counted among the values that are not finite).
TEST(UnusableValues, HeaderTemperatureThatIsNotFiniteIsReported) {
    struct Case {
        std::string fmt, file, header;
    };
    const std::vector<Case> cases = {
        {"1", "k3n_001001.xys", "\nTEMP       NaN    10.000\n"},
        {"2", "k3n_001001.dat", "\n    20        NaN    10.000    0            1000.0            1000.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ScratchDir dir;
        K3nNumor n = small_k3n(1001, 10.0f);
        n.conditions[2] = kNaN;  // the sample temperature
        write_k3n(dir / "data", n);
        const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "-fmt", c.fmt}, dir.path());
        EXPECT_EQ(run.status, 0);
        const std::string warnings =
            " => WARNING! 1 value that is not a finite number (NaN or infinite) in the file: " + c.file +
            "\n => WARNING! The header of " + c.file +
            " gives a temperature that is not a finite number (sample NaN, setting 10.0000000)\n";
        EXPECT_TRUE(contains(run.out, " => Writing file: " + c.file + "\n" + warnings)) << run.out;
        EXPECT_TRUE(contains(read_text(dir / "harvo.log"), warnings));
        const std::string text = read_text(dir / c.file);
        EXPECT_TRUE(contains(text, c.header)) << text;
    }
}

// A 2theta window that holds no point of the pattern (inverted, between two
// points, or beside the data) is an error, and no file is written.
TEST(UnusableValues, WindowWithoutAPointWritesNoFile) {
    // The pattern runs from 10.0 to 13.8 in steps of 0.2.
    struct Case {
        std::vector<std::string> limits;
        std::string message;  // empty: the file is written
    };
    const std::string covers = ", the pattern covers 10.0000000 to 13.8000002: no file written for k3n_001001.xys";
    const std::vector<Case> cases = {
        {{"-xmin", "12", "-xmax", "11"},
         "The 2theta window is inverted (-xmin 12.0000000, -xmax 11.0000000): no file written for k3n_001001.xys"},
        {{"-xmin", "12.5", "-xmax", "12.5"},  // between the points at 12.4 and 12.6
         "No point of the pattern lies in the 2theta window (-xmin 12.5000000, -xmax 12.5000000)" + covers},
        {{"-xmin", "100"},
         "No point of the pattern lies in the 2theta window (-xmin 100.000000, -xmax 13.8000002)" + covers},
        {{"-xmax", "5"},
         "No point of the pattern lies in the 2theta window (-xmin 10.0000000, -xmax 5.00000000)" + covers},
        {{"-xmin", "13.8", "-xmax", "20"}, ""},  // one point: the last
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limits.front() + " " + c.limits[1]);
        ScratchDir dir;
        write_k3n(dir / "data", small_k3n(1001, 10.0f));
        std::vector<std::string> args = {"-ins", "k3n", "-dir", "data", "-num", "1001"};
        args.insert(args.end(), c.limits.begin(), c.limits.end());
        const HarvoRun run = run_harvo(args, dir.path());
        EXPECT_EQ(run.status, 0);
        if (c.message.empty()) {
            EXPECT_TRUE(
                contains(read_text(dir / "k3n_001001.xys"), "! NORM. MONITOR & N-POINTS      1000.00       1\n"));
        } else {
            EXPECT_TRUE(contains(run.out, kError + c.message + "\n")) << run.out;
            EXPECT_TRUE(patterns_written(dir).empty()) << run.out;
        }
    }
}

}  // namespace
}  // namespace harvo::app_test
