// Names, numbers and numor files a hostile or unlucky user may give the
// program: each gives a message and the run goes on or stops as usual, with
// exit status 0, never a crash, a hang or a pattern made of missing counts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app_fixtures.h"

namespace harvo::app_test {
namespace {

using namespace harvo::testing;

// A name longer than any the file system takes for one component.
const std::string kLongName = std::string(300, 'c');

// Names the system cannot look up are files that are not there.
TEST(HostileInput, OverlongNamesAreNotFound) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-ins", "k3n", "-num", "1001", "-cal", kLongName}, "  The calibration file is not found in " + kLongName},
        {{"-ins", "k3n", "-num", "1001", "-dir", kLongName}, "  The Directory " + kLongName + "/  doesn't exist!"},
        {{"-fil", kLongName}, " File with instructions to run the program not found!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 40));
        const HarvoRun run = run_harvo(c.args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, kError + c.message + "\n")) << run.out;
        EXPECT_TRUE(contains(run.out, " => Press <enter> to finish \n")) << run.out;
    }
}

// Run numbers are written in six digits: a number that cannot be (above
// 999999, or beyond the int range, which reads as 2147483647) is refused
// before any numor file is looked for; 999999 itself is a run number.
TEST(HostileInput, RunNumbersBeyondSixDigits) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> num;
        std::string message;
    };
    const std::string invalid = kError + "Numors numbers are not valid!\n";
    const std::vector<Case> cases = {
        {{"1", "99999999999"}, invalid},
        {{"999999", "1000000"}, invalid},
        {{"1000000"}, invalid},
        {{"5", "7", "1000000", "1000001"}, invalid},
        {{"999999"}, kError + "The Numor 999999 doesn't exist\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.num.front());
        std::vector<std::string> args = {"-ins", "k3n", "-num"};
        args.insert(args.end(), c.num.begin(), c.num.end());
        const HarvoRun run = run_harvo(args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, c.message)) << run.out;
        if (c.message == invalid) {
            EXPECT_FALSE(contains(run.out, "doesn't exist")) << run.out;
        }
        EXPECT_TRUE(contains(run.out, " => Press <enter> to finish \n")) << run.out;
    }
}

// Only regular files are read as input: a FIFO (whose read would wait for a
// writer for ever) named as the instruction file, a VNX file, a calibration
// file, an instrument file, its alpha file or a K7N scan gives a message, and
// the run stops as it does for any other unreadable file.
TEST(HostileInput, ReadersTakeOnlyRegularFiles) {
    const std::string geom =
        "NAME K7N\nGEOM 4 Powder\nDET_TYPE Tubes ipsd 3\nDIST_DET 1000.0\nDIM_XZP 174.5 10.0 8 4\n"
        "GAPS_CA_AN 21.816616 2.5\nWAVE 2.52\n";
    const std::string vnx = "instrm K7N\ninstrument_file k7n.geom\n";
    const std::string k7n = " => K7N_int stopped!: ";
    struct Case {
        std::string fifo;  // made a FIFO in the run's directory
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"run.txt",
         {},
         {"-fil", "run.txt"},
         kError + " File with instructions to run the program is not a regular file!\n"},
        {"run.vnx",
         {},
         {"-fil", "run.vnx"},
         kError + " File with instructions to run the program is not a regular file!\n"},
        {"k3n.cal",
         {},
         {"-ins", "k3n", "-num", "1001", "-cal", "k3n.cal"},
         kError + "  The calibration file k3n.cal is not a regular file\n"},
        {"k7n.geom",
         {{"run.vnx", vnx}},
         {"-fil", "run.vnx"},
         k7n + "Error the instrument file: k7n.geom, is not a regular file!\n"},
        {"alpha.dat",
         {{"k7n.geom", geom + "ALPHA_FILE alpha.dat\n"}, {"run.vnx", vnx}},
         {"-fil", "run.vnx"},
         k7n + "Error the alpha file: alpha.dat, is not a regular file!\n"},
        {"tubes.cal",
         {{"k7n.geom", geom}, {"run.vnx", vnx + "calibration_file tubes.cal\n"}},
         {"-fil", "run.vnx"},
         k7n + "read_vnx: calibration file tubes.cal is not a regular file\n"},
        {"data/000101.nxs",
         {{"k7n.geom", geom}, {"run.vnx", vnx + "scan_path data\nnumors 101 101\n"}},
         {"-fil", "run.vnx"},
         " => Message Error: Scan 1 (data/000101.nxs) is left out: read_nexus: error opening nexus file: "
         "data/000101.nxs\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fifo);
        ScratchDir dir;
        for (const auto& [name, text] : c.files) write_text(dir / name, text);
        std::filesystem::create_directories((dir / c.fifo).parent_path());
        ASSERT_EQ(mkfifo((dir / c.fifo).c_str(), 0600), 0);
        const HarvoRun run = run_harvo(c.args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, c.message)) << run.out;
    }
}

// A skip period of 2147483648 (the absolute value of the smallest int) is
// longer than any selection: every numor is read.
TEST(HostileInput, SkipPeriodBeyondTheIntRange) {
    ScratchDir dir;
    for (int n = 1001; n <= 1003; ++n) write_k3n(dir / "data", small_k3n(n, 10.0f));
    const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1003", "-2147483648"}, dir.path());
    EXPECT_EQ(run.status, 0);
    for (const std::string name : {"k3n_001001.xys", "k3n_001002.xys", "k3n_001003.xys"})
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name << "\n" << run.out;
}

// Only regular files are read: a FIFO (which would wait for a writer for
// ever) or a directory, under the numor's name or its ".Z" name, is not a
// numor; the numors after it are read.
TEST(HostileInput, NumorThatIsNotAFile) {
    ScratchDir dir;
    write_k3n(dir / "data", small_k3n(1001, 10.0f));
    ASSERT_EQ(mkfifo((dir / "data" / "001002").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "data" / "001003.Z").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "data" / "001004");
    write_k3n(dir / "data", small_k3n(1005, 10.0f));
    const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1005", "-add"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, kError + "The Numor data/001002 is not a file\n" + kError +
                                      "The Numor data/001003.Z is not a file\n" + kError +
                                      "The Numor data/001004 is not a file\n"))
        << run.out;
    EXPECT_TRUE(contains(testing::read_text(dir / "harvo.log"), " => Allocated arrays for:      2 numors")) << run.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "k3n_0001.xys"));
}

// No file whose name begins with "harvo_" (a private decompressed copy) is left in dir.
void expect_no_copy_left(const ScratchDir& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("harvo_", 0), 0u) << "left behind: " << entry.path();
}

std::string gzipped(const ScratchDir& dir, const std::string& file) {
    const HarvoRun gz = run_program("/bin/gzip", {"-c", file}, dir.path());
    EXPECT_EQ(gz.status, 0);
    return gz.out;
}

// A numor cut off inside its counts block is unreadable: its missing counts
// never become a pattern. The counts are the last block, 20 values five a
// line; the numor file is cut at a line end, inside a line, or is whole but
// for its last line end (which is no damage); a compressed numor is cut off
// too, and its decompressor fails.
TEST(HostileInput, NumorCutOffInsideItsCounts) {
    ScratchDir dir;
    const std::string whole = numor_text(small_k3n(1001, 10.0f));
    ASSERT_EQ(whole.back(), '\n');
    const std::size_t last_line = whole.rfind('\n', whole.size() - 2) + 1;  // start of the counts' last line
    write_k3n(dir / "data", small_k3n(1001, 10.0f));
    write_text(dir / "data" / "001002", numor_text(small_k3n(1002, 10.0f)).substr(0, last_line));
    write_text(dir / "data" / "001003", numor_text(small_k3n(1003, 10.0f)).substr(0, last_line + 40));
    write_text(dir / "data" / "001004", numor_text(small_k3n(1004, 10.0f)).substr(0, whole.size() - 1));
    write_k3n(dir / "src", small_k3n(1005, 10.0f));
    const std::string packed = gzipped(dir, (dir / "src" / "001005").string());
    write_text(dir / "data" / "001005.Z", packed.substr(0, packed.size() / 2));
    // Decompressed whole, but empty: the reader's message names the user's file.
    write_text(dir / "src" / "001006", "");
    write_text(dir / "data" / "001006.Z", gzipped(dir, (dir / "src" / "001006").string()));

    const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1006"}, dir.path());
    EXPECT_EQ(run.status, 0);
    const std::string bad = kError + " A bad Block F-Type has been found: 20 values announced, ";
    EXPECT_TRUE(contains(run.out, bad + "15 found\n" + bad + "17 found\n")) << run.out;
    EXPECT_TRUE(contains(run.out, kError + "The Numor data/001005.Z cannot be decompressed: gunzip ended with exit "
                                           "status 1\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, kError + " Problems trying to read the Numor for K3N Instrument in file "
                                           "data/001006.Z\n"))
        << run.out;
    for (const auto& [name, written] : std::vector<std::pair<std::string, bool>>{{"k3n_001001.xys", true},
                                                                                 {"k3n_001002.xys", false},
                                                                                 {"k3n_001003.xys", false},
                                                                                 {"k3n_001004.xys", true},
                                                                                 {"k3n_001005.xys", false}})
        EXPECT_EQ(std::filesystem::exists(dir / name), written) << name;
    std::string same_as_whole = testing::read_text(dir / "k3n_001001.xys");
    const std::string range = "from    1001 to    1001";
    same_as_whole.replace(same_as_whole.find(range), range.size(), "from    1004 to    1004");
    EXPECT_EQ(testing::read_text(dir / "k3n_001004.xys"), same_as_whole);
    expect_no_copy_left(dir);
}

// A decompressor that is not there: the message names the user's file and
// what failed; nothing is left in the working directory, and a numor
// that needs no decompression is still read.
TEST(HostileInput, DecompressorNotFound) {
    ScratchDir dir;
    write_k3n(dir / "src", small_k3n(1001, 10.0f));
    write_k3n(dir / "data", small_k3n(1002, 10.0f));
    write_text(dir / "data" / "001001.Z", gzipped(dir, (dir / "src" / "001001").string()));
    std::filesystem::create_directory(dir / "empty");
    const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1002"}, dir.path(),
                                   {"PATH=" + (dir / "empty").string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, kError + "The Numor data/001001.Z cannot be decompressed: gunzip not found\n"))
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "k3n_001001.xys"));
    EXPECT_TRUE(std::filesystem::exists(dir / "k3n_001002.xys"));
    expect_no_copy_left(dir);
}

}  // namespace
}  // namespace harvo::app_test
