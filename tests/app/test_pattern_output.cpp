// Groups, output names and pattern files of the real program, compared with golden files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app_fixtures.h"

namespace harvo::app_test {
namespace {

using namespace harvo::testing;

// K3N numors 1001.. with the given sample temperatures, in data/.
void k3n_series(const ScratchDir& dir, const std::vector<float>& temps) {
    for (std::size_t i = 0; i < temps.size(); ++i)
        write_k3n(dir / "data", small_k3n(1001 + static_cast<int>(i), temps[i], 1.0f + 0.1f * static_cast<float>(i)));
}

HarvoRun run_file(const ScratchDir& dir, const std::string& instructions) {
    write_text(dir / "run", instructions);
    return run_harvo({"-fil", "run"}, dir.path());
}

// One file per numor, six of them listed in the buffer file; a file that
// cannot be written is reported and listed nowhere.
TEST(PatternOutput, OneFilePerNumorWithBufferFile) {
    ScratchDir dir;
    k3n_series(dir, {10, 10, 10, 10, 10, 10, 10});
    std::filesystem::create_directory(dir / "k3n_001004.xys");  // in the way of the writer
    const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1007"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(
        run.out,
        kError + "Write_Pattern_XYSig@DIFFPATT: Problems opening the file: k3n_001004.xys (Is a directory)\n"));
    EXPECT_FALSE(contains(run.out, "Writing file: k3n_001004.xys"));
    expect_golden(dir / "k3n.buf", "each/k3n.buf");
    expect_golden(dir / "k3n_001001.xys", "each/k3n_001001.xys");
    expect_golden(dir / "harvo.log", "each/harvo.log");
}

// All numors into one free-format file, with monitor normalisation and a zero
// shift: the shifted pattern keeps its last point.
TEST(PatternOutput, AddAllFreeFormatWithZeroShift) {
    ScratchDir dir;
    k3n_series(dir, {10, 10, 10});
    const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1003", "-add", "-cod", "ymn2",
                                    "-fmt", "0", "-nor", "2000", "-zer", "1000.5"},
                                   dir.path());
    EXPECT_EQ(run.status, 0);
    expect_golden(dir / "ymn2_0001.dat", "all/ymn2_0001.dat");
    expect_golden(dir / "harvo.log", "all/harvo.log");
}

// Blocks of three over seven numors: two files, and the seventh numor named
// in a warning. A later plain "-add" adds all numors again, in INSTR=5 format
// with temperature labels and a detector suffix.
TEST(PatternOutput, BlocksThenAddAll) {
    ScratchDir dir;
    k3n_series(dir, {10, 10, 10, 10, 10, 10, 10});
    const HarvoRun run = run_file(dir,
                                  "-ins k3n -dir data -num 1001 1007 -add N 3 -cod blk\n"
                                  "-ins k3n -dir data -num 1001 1003 &\n"
                                  "   -add -lab T &\n"
                                  "   -det 5 -fmt 2\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "    Numor: 001007\n"));
    EXPECT_TRUE(std::filesystem::exists(dir / "blk_0001.xys"));
    EXPECT_TRUE(std::filesystem::exists(dir / "blk_0002.xys"));
    EXPECT_FALSE(std::filesystem::exists(dir / "blk_0003.xys"));
    expect_golden(dir / "k3n_001001_10p0K_Det_005.dat", "blocks/k3n_001001_10p0K_Det_005.dat");
    expect_golden(dir / "harvo.log", "blocks/harvo.log");
}

// Temperature windows: 10.0 and 10.5 share the window around 10.0, 12.0 has its own.
TEST(PatternOutput, TemperatureWindows) {
    ScratchDir dir;
    k3n_series(dir, {10.0f, 12.0f, 10.5f});
    const HarvoRun run =
        run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1003", "-add", "T", "1", "-lab", "T"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "k3n_001001_10p0K.xys"));
    EXPECT_TRUE(std::filesystem::exists(dir / "k3n_001002_12p0K.xys"));
    expect_golden(dir / "harvo.log", "temperature/harvo.log");
}

// A temperature on the border of two windows stops the run with the listing.
TEST(PatternOutput, TemperatureOnAWindowBorderStopsTheRun) {
    ScratchDir dir;
    k3n_series(dir, {10.0f, 11.0f});
    const HarvoRun run = run_file(dir,
                                  "-ins k3n -dir data -num 1001 1002 -add T 1\n"
                                  "-ins k3n -dir data -num 1001\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, kError + "Some Numors weren't selected to be added in a particular range\n"
                                           "    Numor: 001001  Interval:     1\n"
                                           "    Numor: 001002  Interval:     0\n"
                                           "\n => Press <enter> to finish \n"));
    EXPECT_FALSE(std::filesystem::exists(dir / "k3n_001001.xys"));
    expect_golden(dir / "harvo.log", "border/harvo.log");
}

// Commands that produce no pattern: messages, and the run goes on.
TEST(PatternOutput, InstrumentsAndOptionsWithoutAPattern) {
    ScratchDir dir;
    k3n_series(dir, {10});
    write_text(dir / "bad.cal", "not a calibration\n");
    const HarvoRun run = run_file(dir,
                                  "-ins k8 -dir data -num 1001 -add\n"
                                  "-ins k7n -dir data -num 1001 -add\n"
                                  "-ins k3m -dir data -num 1001 -tor 60\n"
                                  "-ins k3n -dir data -num 1001 -cal bad.cal -cod cal\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, " => Not yet implemented\n"));
    EXPECT_TRUE(contains(run.out, kError + "K7N numors are reduced through a VNX file"));
    EXPECT_TRUE(contains(run.out, kError + "Time normalisation (-tor) is not available for K3M numors"));
    EXPECT_TRUE(contains(run.out, kError + " Problems reading Calibration File for K3N Instrument\n"));
    EXPECT_TRUE(contains(run.out, " => Writing file: cal_001001.xys\n"));
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) written.push_back(e.path().filename());
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<std::string>{"bad.cal", "cal_001001.xys", "data", "harvo.log", "run"}));
}

// A rejected option line stops the run after the commands before it.
TEST(PatternOutput, RejectedLineAfterAGoodCommand) {
    ScratchDir dir;
    k3n_series(dir, {10});
    const HarvoRun run = run_file(dir,
                                  "-ins k3n -dir data -num 1001\n"
                                  "-ins k3n -dir data -num 1001 -fmt 7\n"
                                  "-ins k3n -dir data -num 1001 -cod never\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "k3n_001001.xys"));
    EXPECT_FALSE(std::filesystem::exists(dir / "never_001001.xys"));
    EXPECT_TRUE(contains(run.out, kError + "Code not valid for Output Format!\n  \n  HARVO PROGRAM\n"));
    EXPECT_TRUE(contains(run.out,
                         " => The input cmdline was: -ins k3n -dir data -num 1001 -fmt 7\n\n"
                         " => Press <enter> to finish \n"));
}

// -ang: the calibration's positions, in degrees from the scan start, place the
// cells of a K40 banana; the first cell's lies below the start. Worked by
// hand: start 5.0 and positions -2, 38, 78, 118 give 2theta 3, 43, 83, 123;
// efficiencies 1.0 leave the counts 10, 20, 30, 40 as they are, without a
// normalisation; each sigma is the square root of its count (3.16228,
// 4.47214, 5.47723, 6.32456) and the monitor is the numor's, 500. A limit not
// given takes in every cell, the one below the start too; a limit given cuts
// as asked, and the window's message names the first cell for a lower limit
// not given.
TEST(PatternOutput, CellsPlacedBelowTheScanStartAreWritten) {
    const std::vector<std::string> lines = {
        "       3.00000      10.00000       3.16228\n", "      43.00000      20.00000       4.47214\n",
        "      83.00000      30.00000       5.47723\n", "     123.00000      40.00000       6.32456\n"};
    struct Case {
        std::vector<std::string> limits;
        std::size_t first = 0, count = 0;  // the lines written; no file when count is 0
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, 0, 4, ""},
        {{"-xmin", "4"}, 1, 3, ""},
        {{"-xmax", "50"}, 0, 2, ""},
        {{"-xmax", "4"}, 0, 1, ""},
        {{"-xmax", "2"},
         0,
         0,
         "No point of the pattern lies in the 2theta window (-xmin 3.00000000, -xmax 2.00000000), the pattern covers "
         "3.00000000 to 123.000000: no file written for k40_004001.xys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limits.empty() ? "no limit" : c.limits.front() + " " + c.limits[1]);
        ScratchDir dir;
        std::filesystem::create_directories(dir / "data");
        write_numor_file((dir / "data" / numor_name(4001)).string(), numor_text(small_k40(4001, 500.0f)));
        write_text(dir / "k40.cal", "K40 calibration (4 cells)\n-2.0\n38.0\n78.0\n118.0\n1.0\n1.0\n1.0\n1.0\n");
        std::vector<std::string> args = {"-ins", "k40", "-dir", "data", "-num", "4001", "-cal", "k40.cal", "-ang"};
        args.insert(args.end(), c.limits.begin(), c.limits.end());
        const HarvoRun run = run_harvo(args, dir.path());
        EXPECT_EQ(run.status, 0);
        if (c.count == 0) {
            EXPECT_TRUE(contains(run.out, kError + c.message + "\n")) << run.out;
            EXPECT_FALSE(std::filesystem::exists(dir / "k40_004001.xys"));
            continue;
        }
        std::string expected = "! NORM. MONITOR & N-POINTS       500.00       " + std::to_string(c.count) +
                               "\n! Scatt. Var., Profile Intensity, Standard Deviation \n"
                               "! Excluded points (absent in the file):\n"
                               "!     2theta            Y          Sigma \n";
        for (std::size_t i = c.first; i < c.first + c.count; ++i) expected += lines[i];
        const std::string text = read_text(dir / "k40_004001.xys");
        const std::size_t tail = text.find("! NORM. MONITOR");
        ASSERT_NE(tail, std::string::npos) << text;
        EXPECT_EQ(text.substr(tail), expected);
    }
}

}  // namespace
}  // namespace harvo::app_test
