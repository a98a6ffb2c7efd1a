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

}  // namespace
}  // namespace harvo::app_test
