// The option line: accepted lines and the variables they set, rejected lines and their messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/option_line.h"
#include "core/ftext.h"
#include "support/run_harvo.h"

namespace harvo {
namespace {

struct Parsed {
    int ier = 0;
    std::string console;
};

Parsed parse(const std::string& line) {
    ::testing::internal::CaptureStdout();
    Parsed p;
    p.ier = process_cmdline(line);
    p.console = ::testing::internal::GetCapturedStdout();
    return p;
}

class CmdlineTest : public ::testing::Test {
  protected:
    void SetUp() override { hg = Options{}; }
};

struct Accepted {
    std::string line;
    std::function<void()> check;
};

TEST_F(CmdlineTest, AcceptedLinesSetTheirVariables) {
    const std::vector<Accepted> cases = {
        {"-ins k3n -num 12341 12387",
         [] {
             EXPECT_EQ(hg.inst, "k3n ");
             EXPECT_EQ(hg.nb_num, 1);
             EXPECT_EQ(hg.b_num(1, 1), 12341);
             EXPECT_EQ(hg.b_num(1, 2), 12387);
             EXPECT_EQ(hg.nstep, 1);
             EXPECT_EQ(hg.codfil, "k3n");
             EXPECT_EQ(hg.ifmt, 1);
             EXPECT_FALSE(hg.outconv);
         }},
        {"-ins k3n -num 12387 12341", [] { EXPECT_EQ(hg.b_num(1, 1), 12341); }},
        {"-ins K3M -num 10 20 30",
         [] {
             EXPECT_EQ(hg.nb_num, 1);
             EXPECT_EQ(hg.b_num(1, 2), 20);
             EXPECT_EQ(hg.nstep, 30);
         }},
        {"-ins k3n -num 10 20 30 40",
         [] {
             EXPECT_EQ(hg.nb_num, 2);
             EXPECT_EQ(hg.b_num(2, 1), 30);
             EXPECT_EQ(hg.b_num(2, 2), 40);
             EXPECT_EQ(hg.nstep, 1);
         }},
        {"-ins k3n -num 100 200 -3",
         [] {
             EXPECT_EQ(hg.nstep, 1);
             EXPECT_TRUE(hg.skipnum);
             EXPECT_EQ(hg.nskip, 3);
         }},
        {"-ins k3n -num 5 -zer 1000.5", [] { EXPECT_FLOAT_EQ(hg.zero_shift, 0.5f); }},
        {"-ins k3n -num 5 -zer 0.25", [] { EXPECT_FLOAT_EQ(hg.zero_shift, 0.25f); }},
        {"-ins k3n -num 5 -add",
         [] {
             EXPECT_TRUE(hg.add);
             EXPECT_EQ(hg.nsum, 0);
         }},
        {"-ins k3n -num 5 -add N 0", [] { EXPECT_EQ(hg.nsum, 1); }},
        {"-ins k3n -num 5 -add n 4", [] { EXPECT_EQ(hg.nsum, 4); }},
        {"-ins k3n -num 5 -add T 0",
         [] {
             EXPECT_FLOAT_EQ(hg.dt, 0.01f);
             EXPECT_TRUE(hg.add);
         }},
        {"-ins k3n -num 5 -add Temp 2.5", [] { EXPECT_FLOAT_EQ(hg.dt, 2.5f); }},
        {"-ins k3n -num 5 -fmt 2",
         [] {
             EXPECT_EQ(hg.ifmt, 2);
             EXPECT_TRUE(hg.outconv);
         }},
        {"-ins k3n -num 5 -yc 2023 5",
         [] {
             EXPECT_TRUE(hg.yc);
             EXPECT_EQ(hg.iyear, 2023);
         }},
        {"-ins k3n -num 5 -yc 1972 1",
         [] {
             EXPECT_FALSE(hg.yc);
             EXPECT_EQ(hg.icycle, 1);
         }},
        {"-ins k3n -num 5 -lab t", [] { EXPECT_TRUE(hg.labelt); }},
        {"-INS k3n -NUM 5 -COD Ymn2", [] { EXPECT_EQ(hg.codfil, "Ymn2"); }},
        {"-ins k3n -num 5 -cod \"my run\"", [] { EXPECT_EQ(hg.codfil, "my run"); }},
        {"-ins k3n -num 5 -thresholdabc 5", [] { EXPECT_FLOAT_EQ(hg.threshold, 5.0f); }},
        {"-ins k3n -num 5 -nor 5000", [] { EXPECT_FLOAT_EQ(hg.valnorm, 5000.0f); }},
        {"-ins k3n -num 5 -tor 60",
         [] {
             EXPECT_FLOAT_EQ(hg.rnorm, 60.0f);
             EXPECT_FLOAT_EQ(hg.valnorm, -60.0f);
         }},
        {"-ins k5 -num 5 -det 3 -per 80 -ver -nxs -inf -ang -prm -asc",
         [] {
             EXPECT_EQ(hg.idet, 3);
             EXPECT_FLOAT_EQ(hg.per, 80.0f);
             EXPECT_TRUE(hg.verbose && hg.nxs && hg.info && hg.angcor && hg.perm && hg.ascii_cal);
         }},
        {"-ins k3n -num 5 -cex 3 7 -dex 1 128",
         [] {
             EXPECT_EQ(hg.nexcel, 2);
             EXPECT_TRUE(hg.excl_cel[2] && hg.excl_cel[6]);
             EXPECT_FALSE(hg.excl_cel[3]);
             EXPECT_TRUE(hg.excl_det[0] && hg.excl_det[127]);
         }},
        // Text before the first option is ignored.
        {"k3n -ins k3n -num 5", [] { EXPECT_EQ(hg.nb_num, 1); }},
        // The second -num replaces the first.
        {"-ins k3n -num 5 -num 7 8", [] { EXPECT_EQ(hg.b_num(1, 1), 7); }},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.line);
        hg = Options{};
        const Parsed p = parse(c.line);
        EXPECT_EQ(p.ier, 0) << p.console;
        c.check();
    }
}

struct Rejected {
    std::string line;
    std::string message;  // what the console shows ("" for none)
};

TEST_F(CmdlineTest, RejectedLinesAndTheirMessages) {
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
        {"-ins k3n -num 5 -dex 4", ""},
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
        hg = Options{};
        const Parsed p = parse(c.line);
        EXPECT_EQ(p.ier, 1);
        EXPECT_EQ(p.console, c.message);
    }
}

TEST_F(CmdlineTest, LimitsAreAnnouncedOnTheConsole) {
    const Parsed p = parse("-ins k3n -num 5 -xmin 5 -xmax 120.5");
    EXPECT_EQ(p.ier, 0);
    EXPECT_EQ(p.console,
              " => Minimum Twotheta output:    5.000 degrees\n => Maximum Twotheta output:  120.500 degrees\n");
    EXPECT_TRUE(hg.xmin_read && hg.xmax_read);
}

TEST_F(CmdlineTest, QuotedDirectoryMayHoldBlanksAndMinusSigns) {
    testing::ScratchDir dir;
    std::filesystem::create_directory(dir / "my data-2");
    const std::string quoted = "\"" + (dir / "my data-2").string() + "\"";
    EXPECT_EQ(parse("-ins k3n -num 5 -dir " + quoted).ier, 0);
    EXPECT_EQ(hg.pathdir, (dir / "my data-2").string() + "/");
    EXPECT_EQ(parse("-ins k3n -num 5 -dir " + dir.path() + "/").ier, 0);
    EXPECT_EQ(hg.pathdir, dir.path() + "/");
}

// Run options stay in force on later lines; line options are reset.
TEST_F(CmdlineTest, RunOptionsPersistLineOptionsReset) {
    ASSERT_EQ(parse("-ins k3n -num 5 -add N 3 -threshold 5 -zer 0.5 -cex 9 -xmin 10 -fmt 0 -cod a").ier, 0);
    ASSERT_EQ(parse("-ins k3m -num 6 -add T 2 -cex 11").ier, 0);
    EXPECT_EQ(hg.nsum, 0);  // a later "-add T" is not turned into blocks
    EXPECT_FLOAT_EQ(hg.dt, 2.0f);
    EXPECT_FLOAT_EQ(hg.threshold, 5.0f);
    EXPECT_FLOAT_EQ(hg.zero_shift, 0.5f);
    EXPECT_TRUE(hg.excl_cel[8] && hg.excl_cel[10]);
    EXPECT_TRUE(hg.xmin_read);
    EXPECT_EQ(hg.ifmt, 1);
    EXPECT_EQ(hg.codfil, "k3m");
    ASSERT_EQ(parse("-ins k3m -num 6 -add").ier, 0);
    EXPECT_EQ(hg.nsum, 0);
    EXPECT_FLOAT_EQ(hg.dt, 0.0f);
    ASSERT_EQ(parse("-ins k3m -num 6 -threshold").ier, 0);
    EXPECT_FLOAT_EQ(hg.threshold, 3.0f);
}

}  // namespace
}  // namespace harvo
