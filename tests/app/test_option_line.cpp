// The option line: accepted lines and the variables they set, rejected lines and their messages.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/option_line.h"
#include "core/ftext.h"
#include "support/run_harvo.h"

namespace harvo {
namespace {

// Holds what one call of process_cmdline leaves behind: ier is 0 when the line was accepted and 1
// when it was rejected, console is everything the call printed, and run is a copy of the settings
// taken after the call.
struct Parsed {
    int ier = 0;
    std::string console;
    LineOptions line;  // the line's options when accepted
    RunSettings run;   // the run's settings after the line
};

// Parses the line into the run's settings.
Parsed parse(const std::string& line, RunSettings& run) {
    ::testing::internal::CaptureStdout();
    // The line's options stay default-built when the line is rejected, so checks on p.line only
    // mean something when ier is 0.
    Parsed p;
    // The run settings are passed by reference, so options that belong to the run pile up across
    // calls on the same RunSettings object.
    const std::optional<LineOptions> accepted = process_cmdline(line, run);
    p.console = ::testing::internal::GetCapturedStdout();
    p.ier = accepted ? 0 : 1;
    if (accepted) p.line = *accepted;
    // The copy is taken even for a rejected line, which lets tests compare the run before and
    // after a failure.
    p.run = run;
    return p;
}

// One RunSettings lives for the whole test, so several parse calls in a test act like successive
// lines of one run; tests that loop over unrelated cases reset it themselves.
class CmdlineTest : public ::testing::Test {
  protected:
    // The qualified name reaches the free function; an unqualified call would pick this member
    // again.
    Parsed parse(const std::string& line) { return harvo::parse(line, run); }
    RunSettings run;
};

// Pairs a line that must be accepted with a check that reads the parsed line options and run
// settings.
struct Accepted {
    std::string line;
    std::function<void(const Parsed&)> check;
};

TEST_F(CmdlineTest, AcceptedLinesSetTheirVariables) {
    const std::vector<Accepted> cases = {
        {"-ins k3n -num 12341 12387",
         [](const Parsed& p) {
             // The instrument keeps a trailing blank ("k3n "), while codfil, which defaults to the
             // instrument name, has none.
             EXPECT_EQ(p.line.inst, "k3n ");
             EXPECT_EQ(p.line.nb_num, 1);
             // b_num(block, 1) and b_num(block, 2) are the first and last numor of a block, both
             // 1-based; the next case shows that 12387 12341 is stored in rising order.
             EXPECT_EQ(p.line.b_num(1, 1), 12341);
             EXPECT_EQ(p.line.b_num(1, 2), 12387);
             EXPECT_EQ(p.line.nstep, 1);
             EXPECT_EQ(p.line.codfil, "k3n");
             EXPECT_EQ(p.line.ifmt, 1);
             EXPECT_FALSE(p.line.outconv);
         }},
        {"-ins k3n -num 12387 12341", [](const Parsed& p) { EXPECT_EQ(p.line.b_num(1, 1), 12341); }},
        {"-ins K3M -num 10 20 30",
         [](const Parsed& p) {
             // Three numbers make one block plus a step of 30; the next case shows that four
             // numbers make two blocks with the step left at 1, and five are rejected.
             EXPECT_EQ(p.line.nb_num, 1);
             EXPECT_EQ(p.line.b_num(1, 2), 20);
             EXPECT_EQ(p.line.nstep, 30);
         }},
        {"-ins k3n -num 10 20 30 40",
         [](const Parsed& p) {
             EXPECT_EQ(p.line.nb_num, 2);
             EXPECT_EQ(p.line.b_num(2, 1), 30);
             EXPECT_EQ(p.line.b_num(2, 2), 40);
             EXPECT_EQ(p.line.nstep, 1);
         }},
        {"-ins k3n -num 100 200 -3",
         [](const Parsed& p) {
             // A negative third number keeps the step at 1 and instead sets skipnum with nskip =
             // |-3| = 3.
             EXPECT_EQ(p.line.nstep, 1);
             EXPECT_TRUE(p.line.skipnum);
             EXPECT_EQ(p.line.nskip, 3);
         }},
        {"-ins k3n -num 5 -zer 1000.5", [](const Parsed& p) { EXPECT_FLOAT_EQ(p.run.zero_shift, 0.5f); }},
        {"-ins k3n -num 5 -zer 0.25", [](const Parsed& p) { EXPECT_FLOAT_EQ(p.run.zero_shift, 0.25f); }},
        {"-ins k3n -num 5 -add",
         [](const Parsed& p) {
             // A bare -add gives nsum 0, while "-add N 0" gives 1 and "-add n 4" gives 4; likewise
             // "-add T 0" stores dt as 0.01.
             EXPECT_TRUE(p.line.add);
             EXPECT_EQ(p.line.nsum, 0);
         }},
        {"-ins k3n -num 5 -add N 0", [](const Parsed& p) { EXPECT_EQ(p.line.nsum, 1); }},
        {"-ins k3n -num 5 -add n 4", [](const Parsed& p) { EXPECT_EQ(p.line.nsum, 4); }},
        {"-ins k3n -num 5 -add T 0",
         [](const Parsed& p) {
             EXPECT_FLOAT_EQ(p.line.dt, 0.01f);
             EXPECT_TRUE(p.line.add);
         }},
        {"-ins k3n -num 5 -add Temp 2.5", [](const Parsed& p) { EXPECT_FLOAT_EQ(p.line.dt, 2.5f); }},
        {"-ins k3n -num 5 -fmt 2",
         [](const Parsed& p) {
             // Only an explicit format sets outconv; the first case shows the default of ifmt 1
             // with outconv false.
             EXPECT_EQ(p.line.ifmt, 2);
             EXPECT_TRUE(p.line.outconv);
         }},
        {"-ins k3n -num 5 -yc 2023 5",
         [](const Parsed& p) {
             // With 2023 the yc flag is set; with year 1972 it stays false, but the cycle number 1
             // is still stored.
             EXPECT_TRUE(p.line.yc);
             EXPECT_EQ(p.line.iyear, 2023);
         }},
        {"-ins k3n -num 5 -yc 1972 1",
         [](const Parsed& p) {
             EXPECT_FALSE(p.line.yc);
             EXPECT_EQ(p.line.icycle, 1);
         }},
        {"-ins k3n -num 5 -lab t", [](const Parsed& p) { EXPECT_TRUE(p.line.labelt); }},
        {"-INS k3n -NUM 5 -COD Ymn2", [](const Parsed& p) { EXPECT_EQ(p.line.codfil, "Ymn2"); }},
        {"-ins k3n -num 5 -cod \"my run\"", [](const Parsed& p) { EXPECT_EQ(p.line.codfil, "my run"); }},
        {"-ins k3n -num 5 -thresholdabc 5", [](const Parsed& p) { EXPECT_FLOAT_EQ(p.run.threshold, 5.0f); }},
        {"-ins k3n -num 5 -nor 5000", [](const Parsed& p) { EXPECT_FLOAT_EQ(p.line.valnorm, 5000.0f); }},
        {"-ins k3n -num 5 -tor 60",
         [](const Parsed& p) {
             // -tor 60 stores 60 in rnorm and its negative, -60, in valnorm, whereas -nor 5000
             // stores 5000 in valnorm directly.
             EXPECT_FLOAT_EQ(p.line.rnorm, 60.0f);
             EXPECT_FLOAT_EQ(p.line.valnorm, -60.0f);
         }},
        {"-ins k5 -num 5 -det 3 -per 80 -ver -nxs -inf -ang -prm -asc",
         [](const Parsed& p) {
             EXPECT_EQ(p.line.idet, 3);
             EXPECT_FLOAT_EQ(p.run.per, 80.0f);
             EXPECT_TRUE(p.line.verbose && p.line.nxs && p.line.info && p.run.angcor && p.run.perm && p.run.ascii_cal);
         }},
        {"-ins k3n -num 5 -cex 3 7 -dex 1 128",
         [](const Parsed& p) {
             // Cells and detectors are given 1-based and stored 0-based: cells 3 and 7 land at
             // indices 2 and 6, and detectors 1 and 128 at 0 and 127.
             EXPECT_EQ(p.run.nexcel, 2);
             EXPECT_TRUE(p.run.excl_cel[2] && p.run.excl_cel[6]);
             EXPECT_FALSE(p.run.excl_cel[3]);
             EXPECT_TRUE(p.run.excl_det[0] && p.run.excl_det[127]);
         }},
        // Text before the first option is ignored.
        {"k3n -ins k3n -num 5", [](const Parsed& p) { EXPECT_EQ(p.line.nb_num, 1); }},
        // The second -num replaces the first.
        {"-ins k3n -num 5 -num 7 8", [](const Parsed& p) { EXPECT_EQ(p.line.b_num(1, 1), 7); }},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.line);
        // The reset keeps run options from one case out of the next.
        run = RunSettings{};
        const Parsed p = parse(c.line);
        // The captured console is printed only when the line was rejected against expectation.
        EXPECT_EQ(p.ier, 0) << p.console;
        c.check(p);
    }
}

struct Rejected {
    std::string line;
    // An empty message means the line is rejected without printing anything, as with "-num x",
    // "-zer -0.3", "-yc 2023" with one number, or "-cex" with no number.
    std::string message;  // what the console shows ("" for none)
};

TEST_F(CmdlineTest, RejectedLinesAndTheirMessages) {
    // Every printed rejection starts with this prefix; the exact comparison below also fails on
    // any extra output.
    const std::string e = " => Message Error: ";
    const std::vector<Rejected> cases = {
        {"no options at all", e + "Not valid arguments on the command line\n"},
        {"-num 5", e + "Instrument name was not provided!\n"},
        {"k3n -num 5", e + "Instrument name was not provided!\n"},
        {"-ins k3n", e + "No numors were written!\n"},
        {"-ins -num 5", e + "The instrument name is empty!\n"},
        {"-ins k3n -num 1 2 3 4 5", e + "The number of blocks for Numors are wrong!\n"},
        {"-ins k3n -num 0 5", e + "Numors numbers are not valid!\n"},
        {"-ins k3n -num x", ""},
        {"-ins k3n -num 10 20 0", e + "The step for Numors cannot be zero!\n"},
        {"-ins k3n -num 10 20 -0", e + "The step for Numors cannot be zero!\n"},
        {"-ins k3n -num 5 -zer -0.3", ""},
        {"-ins k3n -num 5 -yc 2023", ""},
        {"-ins k3n -num 5 -dex 4", e + "The instruction -dex needs two or more numbers of detectors to exclude!\n"},
        {"-ins k3n -num 5 -dex", e + "The instruction -dex needs two or more numbers of detectors to exclude!\n"},
        {"-ins k3n -num 5 -cex", ""},
        {"-ins k3n -num 5 -cex 6401", e + "The cell numbers to exclude must lie between 1 and 6400!\n"},
        {"-ins k3n -num 5 -dex 1 129", e + "The detector numbers to exclude must lie between 1 and 128!\n"},
        {"-ins k3n -num 5 -xmin -5", e + "A value for minimum two-theta should be given!\n"},
        {"-ins k3n -num 5 -xmax", e + "A value for maximum two-theta should be given!\n"},
        {"-ins k3n -num 5 -add N", e + "The correct format for 'add' is: -add N n\n"},
        {"-ins k3n -num 5 -add T 1 2", e + "The correct format for 'add' is: -add T dT\n"},
        {"-ins k3n -num 5 -add X 1", e + "The correct format for 'add' is: -add T dT  or -add N n\n"},
        {"-ins k3n -num 5 -fmt", e + "Code not valid for Output Format!\n"},
        {"-ins k3n -num 5 -fmt 7", e + "Code not valid for Output Format!\n"},
        {"-ins k3n -num 5 -cod", e + "The Codefile is empty!\n"},
        {"-ins k3n -num 5 -nor", e + "A value for Monitor normalization should be given!\n"},
        {"-ins k3n -num 5 -tor a", e + "A value for Monitor normalization should be given!\n"},
        {"-ins k3n -num 5 -per",
         e + "The instruction -per needs a value for percentage of contributing vertical cells for K7N!\n"},
        {"-ins k3n -num 5 -lab F", e + "At the moment the only option is -label T\n"},
        {"-ins k3n -num 5 -det", e + "Need the number of detector!\n"},
        {"-ins k3n -num 5 -label T", e + " Command line: -label T\n"},
        {"-ins k3n -num 5 -cod my-run", e + " Command line: -run\n"},
        {"-ins k3n -num 5 -dir /no/such/dir", e + "  The Directory /no/such/dir/  doesn't exist!\n"},
        {"-ins k3n -num 5 -cal \"/no/such.cal\"", e + "  The calibration file is not found in /no/such.cal\n"},
    };
    for (const Rejected& c : cases) {
        SCOPED_TRACE(c.line);
        run = RunSettings{};
        const Parsed p = parse(c.line);
        EXPECT_EQ(p.ier, 1);
        EXPECT_EQ(p.console, c.message);
    }
}

// Limits that are accepted are echoed with three decimals in a field of eight characters, so 5
// prints as "   5.000", and both limits mark their read flags in the run.
TEST_F(CmdlineTest, LimitsAreAnnouncedOnTheConsole) {
    const Parsed p = parse("-ins k3n -num 5 -xmin 5 -xmax 120.5");
    EXPECT_EQ(p.ier, 0);
    EXPECT_EQ(p.console,
              " => Minimum Twotheta output:    5.000 degrees\n => Maximum Twotheta output:  120.500 degrees\n");
    EXPECT_TRUE(run.xmin_read && run.xmax_read);
}

TEST_F(CmdlineTest, QuotedDirectoryMayHoldBlanksAndMinusSigns) {
    testing::ScratchDir dir;
    std::filesystem::create_directory(dir / "my data-2");
    const std::string quoted = "\"" + (dir / "my data-2").string() + "\"";
    const Parsed quoted_dir = parse("-ins k3n -num 5 -dir " + quoted);
    EXPECT_EQ(quoted_dir.ier, 0);
    // The quoted value keeps its blank and its minus sign, and a slash is appended to it.
    EXPECT_EQ(quoted_dir.line.pathdir, (dir / "my data-2").string() + "/");
    const Parsed plain_dir = parse("-ins k3n -num 5 -dir " + dir.path() + "/");
    EXPECT_EQ(plain_dir.ier, 0);
    // A value that already ends in a slash keeps a single one.
    EXPECT_EQ(plain_dir.line.pathdir, dir.path() + "/");
}

// A directory value cut at a minus sign names a directory that does not
// exist: when the minus sign followed the value directly, the message comes
// with the hint to quote the value; after a blank it does not.
TEST(OptionLine, DirectoryCutAtAMinusSignGetsAHint) {
    struct Case {
        std::vector<std::string> args;
        std::string missing;  // the directory the message names
        bool hint;
    };
    // The hint is printed straight after the missing-directory message; without it, the message is
    // followed by a line holding two blanks.
    const std::string hint =
        " => The option line is cut at every \"-\" outside double quotes: a value holding \"-\" must be quoted, as "
        "in -dir \"../my-data\"\n";
    // "../nu-data/" is cut at the minus and becomes "../nu/"; "my-data" becomes "my/" even though
    // "my-data" exists in the scratch directory; "elsewhere" has no minus, so it gets no hint.
    const std::vector<Case> cases = {
        {{"-ins", "k3n", "-dir", "../nu-data/", "-num", "1001"}, "../nu/", true},
        {{"-ins", "k3n", "-num", "1001", "-dir", "my-data"}, "my/", true},
        {{"-ins", "k3n", "-dir", "elsewhere", "-num", "1001"}, "elsewhere/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        testing::ScratchDir dir;
        std::filesystem::create_directory(dir / "my-data");
        const testing::HarvoRun run = testing::run_harvo(c.args, dir.path());
        // The program exits with status 0 even when the line is rejected.
        EXPECT_EQ(run.status, 0);
        const std::string message = " => Message Error:   The Directory " + c.missing + "  doesn't exist!\n";
        EXPECT_NE(run.out.find(message + (c.hint ? hint : "  \n")), std::string::npos) << run.out;
        // This second check makes sure the hint appears in exactly the cases marked for it, and
        // nowhere else.
        EXPECT_EQ(run.out.find("cut at every") != std::string::npos, c.hint) << run.out;
    }
}

// "-dex" with one number: the program says what the option needs before the
// help text, and runs no command.
TEST(OptionLine, ExcludedDetectorsWithOneNumberSayWhatTheyNeed) {
    testing::ScratchDir dir;
    const testing::HarvoRun run = testing::run_harvo({"-ins", "k3n", "-num", "1001", "-dex", "3"}, dir.path());
    EXPECT_EQ(run.status, 0);
    // The message is followed by the help text, which opens with "HARVO PROGRAM", and then by an
    // echo of the line as it was given.
    EXPECT_NE(run.out.find("\n => Message Error: The instruction -dex needs two or more numbers of detectors to "
                           "exclude!\n  \n  HARVO PROGRAM\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(" => The input cmdline was: -ins k3n -num 1001 -dex 3\n"), std::string::npos) << run.out;
}

// Run options stay in force on later lines; line options start afresh.
TEST_F(CmdlineTest, RunOptionsPersistLineOptionsReset) {
    // The first line sets both kinds of option and must be accepted for the checks below to mean
    // anything.
    ASSERT_EQ(parse("-ins k3n -num 5 -add N 3 -threshold 5 -zer 0.5 -cex 9 -xmin 10 -fmt 0 -cod a").ier, 0);
    const Parsed second = parse("-ins k3m -num 6 -add T 2 -cex 11");
    ASSERT_EQ(second.ier, 0);
    // The first line's "-add N 3" does not carry over: nsum is back to 0, and dt comes only from
    // this line's "-add T 2".
    EXPECT_EQ(second.line.nsum, 0);  // a later "-add T" is not turned into blocks
    EXPECT_FLOAT_EQ(second.line.dt, 2.0f);
    EXPECT_FLOAT_EQ(run.threshold, 5.0f);
    EXPECT_FLOAT_EQ(run.zero_shift, 0.5f);
    // The cells from both lines are excluded (9 and 11, at indices 8 and 10), so -cex adds to the
    // earlier set instead of replacing it.
    EXPECT_TRUE(run.excl_cel[8] && run.excl_cel[10]);
    EXPECT_TRUE(run.xmin_read);
    // The format falls back to 1 and codfil falls back to this line's instrument name, k3m, so
    // "-fmt 0" and "-cod a" applied only to the first line.
    EXPECT_EQ(second.line.ifmt, 1);
    EXPECT_EQ(second.line.codfil, "k3m");
    const Parsed third = parse("-ins k3m -num 6 -add");
    ASSERT_EQ(third.ier, 0);
    EXPECT_EQ(third.line.nsum, 0);
    // A bare -add leaves dt at 0, so the 2 from the previous line is gone.
    EXPECT_FLOAT_EQ(third.line.dt, 0.0f);
    ASSERT_EQ(parse("-ins k3m -num 6 -threshold").ier, 0);
    // -threshold with no value sets the threshold to 3 and does not keep the earlier 5.
    EXPECT_FLOAT_EQ(run.threshold, 3.0f);
}

// A rejected line brings none of its settings into the run.
TEST_F(CmdlineTest, RejectedLineLeavesTheRunSettings) {
    ASSERT_EQ(parse("-ins k3n -num 5 -zer 0.5 -cex 9").ier, 0);
    // -fmt 7 is rejected only after -zer, -cex and -xmin have already been read on the same line.
    ASSERT_EQ(parse("-ins k3n -num 5 -zer 0.7 -cex 12 -xmin 4 -fmt 7").ier, 1);
    EXPECT_FLOAT_EQ(run.zero_shift, 0.5f);
    EXPECT_TRUE(run.excl_cel[8]);
    EXPECT_FALSE(run.excl_cel[11]);
    // None of the rejected line's earlier options reach the run: the zero shift stays 0.5, cell 12
    // is not excluded, and xmin is not marked as read.
    EXPECT_FALSE(run.xmin_read);
}

}  // namespace
}  // namespace harvo
