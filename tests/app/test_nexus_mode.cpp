// The program on NeXus numors (-nxs): the run report in the log, the patterns
// of banana, scanning and nine-bank groups, calibrations read but not
// applied, the information file, and numors that cannot be read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app_fixtures.h"
#include "support/nexus_writer.h"

namespace harvo::app_test {
namespace {

using namespace harvo::testing;
namespace fs = std::filesystem;

// A peak of height 400 over a background of 100, scaled.
std::int32_t peak(double x, double centre, double width, double scale) {
    return static_cast<std::int32_t>(
        std::lround(scale * (100.0 + 400.0 * std::exp(-0.5 * std::pow((x - centre) / width, 2)))));
}

// Identification and conditions shared by every run of these tests.
fixtures::FacilityRun described_run(const std::string& inst, int numor) {
    fixtures::FacilityRun r;
    r.instrument_name = inst;
    r.run_number = numor;
    r.wavelength = 2.52f;
    r.user = "Doe";
    r.local_contact = "Roe";
    r.end_time = "12-Mar-24 10:15:00";
    r.experiment_id = "nexus sample";
    r.setp_temperature = 10.0f;
    r.reg_temperature = 10.2f;
    r.temperature = 10.1f;
    r.data_ordering = "TopLeft_RowMajor";
    return r;
}

// The scanned variables: 2theta, monitor, time and the total counts of each frame.
void scan_table(fixtures::FacilityRun& r, const std::vector<float>& two_theta, float monitor, float time) {
    const auto frames = static_cast<std::size_t>(r.nframes);
    r.scan_2theta(two_theta, std::vector<float>(frames, monitor), std::vector<float>(frames, time), true);
}

// A banana run (K3N or K40) of one frame: 32 cells from 2theta 20.
fixtures::FacilityRun banana_run(const std::string& inst, int numor, double scale) {
    fixtures::FacilityRun r = described_run(inst, numor);
    r.nz = 1;
    r.nx = 32;
    r.nframes = 1;
    for (int c = 0; c < r.nx; ++c) r.counts.push_back(peak(c, 15.5, 2.0, scale));
    scan_table(r, {20.0f}, 1000.0f, 60.0f);
    return r;
}

// A K3M scan: 3 cells 6 degrees apart, 2theta 30 to 36 over 7 frames.
fixtures::FacilityRun k3m_run(int numor, double scale) {
    fixtures::FacilityRun r = described_run("K3M", numor);
    r.nz = 1;
    r.nx = 3;
    r.nframes = 7;
    std::vector<float> two_theta;
    for (int f = 0; f < r.nframes; ++f) {
        two_theta.push_back(30.0f + static_cast<float>(f));
        for (int p = 0; p < r.nx; ++p) r.counts.push_back(peak(30.0 + f - 6.0 * p, 27.0, 2.0, scale));
    }
    scan_table(r, two_theta, 1000.0f, 10.0f);
    return r;
}

// A K5 position: 64 cells of each of the 9 banks, one bank per frame, at 2theta 12.5.
fixtures::FacilityRun k5_run(int numor) {
    fixtures::FacilityRun r = described_run("K5", numor);
    r.nz = 64;
    r.nx = 1;
    r.nframes = 9;
    for (int b = 0; b < r.nframes; ++b)
        for (int c = 0; c < r.nz; ++c) r.counts.push_back(peak(12.5 + 15.0 * b + 0.125 * c, 16.0, 0.5, 1.0));
    scan_table(r, std::vector<float>(9, 12.5f), 1000.0f, 10.0f);
    return r;
}

void write_run(const fs::path& file, const fixtures::FacilityRun& r) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(fixtures::write_facility_run(file.string(), r)) << file;
}

// The decompressed copy of a numor has a name made unique per run.
std::string mask_copy_names(const std::string& text) {
    static const std::regex copy("(harvo_[0-9]{6}_)[A-Za-z0-9]{6}");
    return std::regex_replace(text, copy, "$1XXXXXX");
}

void expect_golden_log(const ScratchDir& dir, const std::string& golden) {
    write_text(dir / "harvo.log.masked", mask_copy_names(read_text(dir / "harvo.log")));
    expect_golden(dir / "harvo.log.masked", golden);
}

HarvoRun run_file(const ScratchDir& dir, const std::string& instructions) {
    write_text(dir / "run", instructions);
    return run_harvo({"-fil", "run"}, dir.path());
}

// Two K3N runs, the second only as a gzip-compressed ".nxs.Z", added into one
// pattern; every run is reported in the log, and the copy is removed.
TEST(NexusMode, BananaGroupFromPlainAndCompressedFiles) {
    ScratchDir dir;
    write_run(dir / "data" / "001001.nxs", banana_run("K3N", 1001, 1.0));
    write_run(dir / "src" / "001002.nxs", banana_run("K3N", 1002, 1.5));
    const HarvoRun gz = run_program("/bin/gzip", {"-c", (dir / "src" / "001002.nxs").string()}, dir.path());
    ASSERT_EQ(gz.status, 0);
    write_text(dir / "data" / "001002.nxs.Z", gz.out);

    const HarvoRun run =
        run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1002", "-nxs", "-add", "-cod", "k3nx"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(contains(run.out, kError)) << run.out;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("harvo_", 0), 0u) << "left behind: " << entry.path();
    expect_golden(dir / "k3nx_0001.xys", "nxs/banana/k3nx_0001.xys");
    expect_golden_log(dir, "nxs/banana/harvo.log");
}

// Scanning (K3M) and nine-bank (K5) groups take each frame's detector angle,
// not its total counts: the K3M cells cover 2theta 18 to 36, the K5 banks
// start at 12.5. A K5 run whose banks are not its frames fails in the adder,
// and that failure does not spill over to the next command's numors.
TEST(NexusMode, ScanningAndNineBankGroupsAtTheirDetectorAngles) {
    ScratchDir dir;
    write_run(dir / "data" / "002001.nxs", k3m_run(2001, 1.0));
    write_run(dir / "data" / "002002.nxs", k3m_run(2002, 2.0));
    write_run(dir / "data" / "003001.nxs", k5_run(3001));
    fixtures::FacilityRun banks_as_tubes = k5_run(3002);
    banks_as_tubes.nx = 9;
    banks_as_tubes.nframes = 1;
    scan_table(banks_as_tubes, {12.5f}, 1000.0f, 90.0f);
    write_run(dir / "data" / "003002.nxs", banks_as_tubes);
    const HarvoRun run = run_file(dir,
                                  "-ins k3m -dir data -num 2001 2002 -nxs -add -cod k3mx\n"
                                  "-ins k5 -dir data -num 3002 -nxs -cod k5x\n"
                                  "-ins k5 -dir data -num 3001 -nxs -cod k5x -xmax 20.0\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, kError + " Numor 003002 does not hold 64 cells by 9 banks and its detector angle!\n"))
        << run.out;
    EXPECT_FALSE(fs::exists(dir / "k5x_003002.xys"));
    const std::string k3m = read_text(dir / "k3mx_0001.xys");
    EXPECT_TRUE(contains(k3m, "\n      18.00000 ") && contains(k3m, "\n      36.00000 ")) << k3m;
    EXPECT_TRUE(contains(read_text(dir / "k5x_003001.xys"), "\n      12.50000 ")) << read_text(dir / "k5x_003001.xys");
    expect_golden(dir / "k3mx_0001.xys", "nxs/scan/k3mx_0001.xys");
    expect_golden(dir / "k5x_003001.xys", "nxs/scan/k5x_003001.xys");
    expect_golden_log(dir, "nxs/scan/harvo.log");
}

// A calibration named with -cal is read (Mantid file, or ASCII with -asc) and
// not applied to NeXus banana numors: a warning when it was read, the error
// when it could not be, and the same pattern in every case.
TEST(NexusMode, CalibrationIsReadButNotApplied) {
    ScratchDir dir;
    write_run(dir / "data" / "004001.nxs", banana_run("K40", 4001, 1.0));
    std::vector<float> values(32, 1.0f);
    values[3] = 0.0f;
    ASSERT_TRUE(fixtures::write_mantid_calibration((dir / "mantid.nxs").string(), 32, 1, values));
    std::string ascii = "K40 calibration (32 cells)\n";
    for (int c = 0; c < 32; ++c) ascii += std::to_string(0.05 * c) + "\n";
    for (int c = 0; c < 32; ++c) ascii += "2.0\n";
    write_text(dir / "k40.cal", ascii);
    write_text(dir / "notes.txt", "not a calibration\n");

    const std::string cmd = "-ins k40 -dir data -num 4001 -nxs -cod ";
    const HarvoRun run =
        run_file(dir, cmd + "plain\n" + cmd + "mantid -cal mantid.nxs\n" + cmd + "broken -cal notes.txt\n" + cmd +
                          "ascii -cal k40.cal -asc\n" + cmd + "asciibad -cal notes.txt\n");
    EXPECT_EQ(run.status, 0);
    const std::string log = read_text(dir / "harvo.log");
    for (const std::string file : {"mantid.nxs", "k40.cal"}) {
        const std::string warning =
            " => WARNING! Calibration file: " + file + " read but not applied to NeXus numors of K40\n";
        EXPECT_TRUE(contains(run.out, warning)) << run.out;
        EXPECT_TRUE(contains(log, "\n" + warning)) << log;
    }
    EXPECT_TRUE(contains(run.out, kError + "read_calibration: error opening nexus file\n")) << run.out;
    EXPECT_TRUE(contains(run.out, kError + " Problem reading the number of points of the K40 detector in "
                                           "calibration file: notes.txt\n"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "WARNING! Calibration file: notes.txt")) << run.out;
    const std::string plain = read_text(dir / "plain_004001.xys");
    ASSERT_FALSE(plain.empty());
    for (const std::string code : {"mantid", "broken", "ascii", "asciibad"})
        EXPECT_EQ(read_text(dir / (code + "_004001.xys")), plain) << code;
}

// Information mode on NeXus numors: a file that is not HDF5, a K3N run
// without its scan table, a run without frames and a missing numor are
// reported and skipped; the others are listed.
TEST(NexusMode, InformationModeSkipsUnreadableNumors) {
    ScratchDir dir;
    write_run(dir / "data" / "001001.nxs", banana_run("K3N", 1001, 1.0));
    write_run(dir / "data" / "001002.nxs", banana_run("K3N", 1002, 2.0));
    write_text(dir / "data" / "001003.nxs", "not a nexus file\n");
    fixtures::FacilityRun no_scan = banana_run("K3N", 1004, 1.0);
    no_scan.variables.clear();
    write_run(dir / "data" / "001004.nxs", no_scan);
    fixtures::FacilityRun no_frames = described_run("K3N", 1005);
    no_frames.nz = 1;
    no_frames.nx = 32;
    write_run(dir / "data" / "001005.nxs", no_frames);

    const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1006", "-nxs", "-inf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    for (const std::string message :
         {"read_nexus: error opening nexus file: data/001003.nxs",
          "read_nexus_zeb: scanned variables not found in nexus.", "read_nexus_zeb: no frames in nexus data.",
          "The Numor data/001006.nxs doesn't exist"})
        EXPECT_TRUE(contains(run.out, kError + message + "\n")) << message << "\n" << run.out;
    expect_golden(dir / "info_data_k3n.inf", "nxs/info/info_data_k3n.inf");
    expect_golden_log(dir, "nxs/info/harvo.log");
}

// A VNX file of another instrument is read and becomes one option line; its
// runs then take the ordinary NeXus path. Three K3N runs of 8 cells (2theta
// 10, step 128 / 8 = 16) with monitors 1000, 1000 and 500 are added: the
// middle value of each cell is the reference, a value more than 3 times it
// away is dropped, and a cell holds (sum kept) * 3 / (number kept). So cell 2
// (46, 50, 400) drops 400 and holds 96 * 3 / 2 = 144; cell 5 (all 75) leaves
// one copy of its single extreme out and keeps all. The cells are chosen so
// that every sum is a square: sigma is its root. Normalised to 50000 the
// factor is 50000 / 2500 = 20, y = 20 * sum and sigma = 20 * root.
TEST(NexusMode, VnxFileOfAnotherInstrumentRunsItsNumors) {
    const std::vector<std::vector<std::int32_t>> cells = {
        {30, 46, 50, 64, 75, 0, 100, 96}, {40, 50, 60, 64, 75, 0, 90, 97}, {30, 400, 59, 68, 75, 0, 66, 96}};
    const std::vector<float> monitors = {1000.0f, 1000.0f, 500.0f};
    const std::vector<int> roots = {10, 12, 13, 14, 15, 0, 16, 17};
    const std::string runs = "scan_path data\nnumors 2001 2003\n";
    const std::string mantid =
        "calibration_gen mantid\ncalibration_file cal.nxs\n"
        "calibration_path mantid_workspace_1/workspace/values\n";
    struct Case {
        std::string vnx;
        std::string line;     // the option line, echoed and logged
        std::string pattern;  // the file written
        int factor;           // of the normalisation
        std::string note;     // a console line of the run
    };
    const std::vector<Case> cases = {
        // No combine line: the reader's name "gsc", all numors added.
        {"! three runs\ninstrm K3N\n" + runs + "monitor 50000\n",
         "-ins K3N  -num     2001    2003  -dir data/  -nxs  -fmt 1 -add  -cod gsc -nor     50000.00", "gsc_0001.xys",
         20, " => Writing file: gsc_0001.xys\n"},
        // A usable calibration reaches the line; NeXus banana runs read it and go on without it.
        {"instrm k3n\n" + runs + "combine k3nsum\n" + mantid,
         "-ins k3n  -num     2001    2003  -dir data/  -nxs  -fmt 1 -add  -cod k3nsum -cal cal.nxs", "k3nsum_0001.xys",
         1, " => WARNING! Calibration file: cal.nxs read but not applied to NeXus numors of K3N\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        for (int k = 0; k < 3; ++k) {
            fixtures::FacilityRun r = described_run("K3N", 2001 + k);
            r.nz = 1;
            r.nx = 8;
            r.nframes = 1;
            r.counts = cells[static_cast<std::size_t>(k)];
            scan_table(r, {10.0f}, monitors[static_cast<std::size_t>(k)], 60.0f);
            write_run(dir / "data" / ("00" + std::to_string(2001 + k) + ".nxs"), r);
        }
        ASSERT_TRUE(fixtures::write_mantid_calibration((dir / "cal.nxs").string(), 8, 1, std::vector<float>(8, 1.0f)));
        write_text(dir / "run.vnx", c.vnx);
        const HarvoRun run = run_harvo({"-fil", "run.vnx"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(contains(run.out, kError)) << run.out;
        EXPECT_TRUE(contains(run.out, "\n" + c.line + "\n")) << run.out;
        EXPECT_TRUE(contains(run.out, c.note)) << run.out;
        EXPECT_TRUE(contains(read_text(dir / "harvo.log"), "\n => Final command line: \n   " + c.line + "\n"));

        std::string expected =
            "XYDATA\n"
            "TITLE nexus sample, Instr: k3n, Header:DoeRoe12-Mar-24 10:15:00  Numors added from    2001 to    2003\n"
            "COND: neutrons_cw-2theta\n"
            "TEMP    10.100    10.000\n"
            "INTER   1.0000  1.0000  0 0.00000 <- internal multipliers for X, Y-Sigma, Interpol, StepIn\n"
            "! INFO: \n"
            "! NORM. MONITOR & N-POINTS      2500.00       8\n"
            "! Scatt. Var., Profile Intensity, Standard Deviation \n"
            "! Excluded points (absent in the file):\n"
            "!     2theta            Y          Sigma \n";
        for (std::size_t i = 0; i < roots.size(); ++i) {
            char data[64];
            std::snprintf(data, sizeof data, "%14.5f%14.5f%14.5f\n", 10.0 + 16.0 * static_cast<double>(i),
                          static_cast<double>(c.factor * roots[i] * roots[i]),
                          static_cast<double>(c.factor * roots[i]));
            expected += data;
        }
        EXPECT_EQ(read_text(dir / c.pattern), expected) << c.pattern;
    }
}

}  // namespace
}  // namespace harvo::app_test
