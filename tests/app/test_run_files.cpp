// What a run writes, seen from the files it reads: no output is opened over
// one of them, and a pattern file written again, by a later command or by
// the same one, is named in a warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_fixtures.h"

namespace harvo::app_test {
namespace {

using namespace harvo::testing;
namespace fs = std::filesystem;

// A K40 calibration of the 4 cells: positions and efficiencies.
const std::string kK40Calibration = "K40 calibration (4 cells)\n0.0\n0.1\n0.2\n0.3\n1.0\n1.0\n1.0\n1.0\n";

// An output that would be written over a file the run reads is an error
// naming both, and nothing is written to it; the run goes on without that
// output. Only the log, which is opened before anything else, stops the run.
TEST(RunFiles, NoOutputIsWrittenOverAnInput) {
    struct Case {
        std::string name;
        std::function<void(const ScratchDir&)> prepare;
        std::vector<std::string> args;
        std::string input;         // the input file that must stay as it was
        std::string message;       // after " => Message Error: "
        bool in_log;               // the message in harvo.log too
        std::string also_written;  // a pattern that the run still writes (empty: none)
    };
    const auto instructions = [](const std::string& name, const std::string& text) {
        return [name, text](const ScratchDir& d) { write_text(d / name, text); };
    };
    const std::string six = "-ins k3n -dir data -num 1001 1006\n";
    const std::vector<Case> cases = {
        {"calibration file named as the pattern",
         [](const ScratchDir& d) {
             write_text(d / "data" / "004001", numor_text(small_k40(4001, 500.0f)));
             write_text(d / "data" / "004002", numor_text(small_k40(4002, 500.0f)));
             write_text(d / "o_004001.xys", kK40Calibration);
         },
         {"-ins", "k40", "-dir", "data", "-num", "4001", "4002", "-cal", "o_004001.xys", "-cod", "o"},
         "o_004001.xys",
         "The pattern file o_004001.xys is the calibration file o_004001.xys of this run: nothing is written to it",
         false,
         "o_004002.xys"},
        {"pattern name that links to the calibration file",
         [](const ScratchDir& d) {
             write_text(d / "data" / "004001", numor_text(small_k40(4001, 500.0f)));
             fs::create_directory(d / "cal");
             write_text(d / "cal" / "k40.cal", kK40Calibration);
             fs::create_symlink("cal/k40.cal", d / "o_004001.xys");
         },
         {"-ins", "k40", "-dir", "data", "-num", "4001", "-cal", "cal/k40.cal", "-cod", "o"},
         "cal/k40.cal",
         "The pattern file o_004001.xys is the calibration file cal/k40.cal of this run: nothing is written to it",
         false,
         ""},
        {"instruction file named as a pattern",
         instructions("k3n_001002.xys", six),
         {"-fil", "k3n_001002.xys"},
         "k3n_001002.xys",
         "The pattern file k3n_001002.xys is the instruction file k3n_001002.xys of this run: nothing is written to "
         "it",
         false,
         "k3n_001003.xys"},
        {"instruction file named as the buffer file",
         instructions("k3n.buf", six),
         {"-fil", "k3n.buf"},
         "k3n.buf",
         "The buffer file k3n.buf is the instruction file k3n.buf of this run: nothing is written to it",
         true,
         "k3n_001006.xys"},
        {"instruction file named as the information file",
         instructions("info_data_k3n.inf", "-ins k3n -dir data -num 1001 1002 -inf\n"),
         {"-fil", "info_data_k3n.inf"},
         "info_data_k3n.inf",
         "The information file info_data_k3n.inf is the instruction file info_data_k3n.inf of this run: nothing is "
         "written to it",
         true,
         ""},
        {"instruction file named as the log",
         instructions("harvo.log", six),
         {"-fil", "harvo.log"},
         "harvo.log",
         "The log harvo.log is the instruction file harvo.log of this run: nothing is written to it",
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (int n = 1001; n <= 1006; ++n) write_k3n(dir / "data", small_k3n(n, 10.0f));
        c.prepare(dir);
        const std::string before = read_text(dir / c.input);
        const HarvoRun run = run_harvo(c.args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(contains(run.out, kError + c.message + "\n")) << run.out;
        EXPECT_EQ(read_text(dir / c.input), before);
        EXPECT_TRUE(contains(run.out, " => Press <enter> to finish ")) << run.out;
        if (c.input == "harvo.log") {
            EXPECT_FALSE(contains(run.out, "Harvo_nxs running")) << run.out;
            continue;
        }
        const std::string log = read_text(dir / "harvo.log");
        EXPECT_EQ(contains(log, kError + c.message + "\n"), c.in_log) << log;
        // Nothing announces the refused output as written.
        EXPECT_FALSE(contains(run.out, "Writing file: " + c.input)) << run.out;
        EXPECT_FALSE(contains(log, c.input + "  has been created")) << log;
        EXPECT_FALSE(contains(log, "Information file: " + c.input)) << log;
        if (!c.also_written.empty()) {
            EXPECT_TRUE(contains(run.out, " => Writing file: " + c.also_written + "\n")) << run.out;
            EXPECT_TRUE(fs::exists(dir / c.also_written));
        }
    }
}

// Two commands of one instruction file that write the same pattern file:
// the names are kept, and the console and the log name the file and the line
// where the command that first wrote it starts (continuation lines counted).
TEST(RunFiles, PatternWrittenAgainByALaterCommandIsNamed) {
    ScratchDir dir;
    write_k3n(dir / "data", small_k3n(1001, 10.0f));
    write_k3n(dir / "data", small_k3n(1002, 12.0f, 2.0f));
    write_text(dir / "run",
               "-ins k3n -dir data &\n"
               "   -num 1001 1002 -add\n"
               "-ins k3n -dir data -num 1001 -add -cod other\n"
               "-ins k3n -dir data -num 1002 -add\n"
               "-ins k3n -dir data -num 1001 -add\n");
    const HarvoRun run = run_harvo({"-fil", "run"}, dir.path());
    EXPECT_EQ(run.status, 0);
    const std::string warning =
        " => WARNING! k3n_0001.xys replaces the file of the same name written by the command of line 1: -ins k3n "
        "-dir data -num 1001 1002 -add\n";
    const std::string log = read_text(dir / "harvo.log");
    for (const std::string& text : {run.out, log}) {
        // Lines 4 and 5 write it again; the name of the other prefix is no one's.
        EXPECT_EQ(occurrences(text, " => Writing file: k3n_0001.xys\n" + warning), 2u) << text;
        EXPECT_EQ(occurrences(text, "WARNING!"), 2u) << text;
    }
    // The file holds what the last command wrote: numor 1001 alone.
    EXPECT_EQ(read_text(dir / "k3n_0001.xys"), read_text(dir / "other_0001.xys"));
}

// Two runs of one command whose headers hold one run number (numor 1001 saved
// again as file 001002) give two patterns of one name: the second replaces
// the first, and the console and the log name the command, as the warning
// between commands does. The file holds the second run.
TEST(RunFiles, PatternWrittenAgainByTheSameCommandIsNamed) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string instructions;  // the file "run"; empty: none
        std::string command;       // as the warning names it
    };
    const std::string line = "-ins k3n -dir data -num 1001 1002 -cod same";
    const std::string copy = numor_text(small_k3n(1001, 12.0f, 2.0f));
    const std::vector<Case> cases = {
        {"command line",
         {"-ins", "k3n", "-dir", "data", "-num", "1001", "1002", "-cod", "same"},
         "",
         "the command: " + line},
        {"instruction file",
         {"-fil", "run"},
         "-ins k3n -dir data -num 1001 -cod first\n" + line + "\n",
         "the command of line 2: " + line},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_k3n(dir / "data", small_k3n(1001, 10.0f));
        dir.write("data/" + numor_name(1002), copy);
        if (!c.instructions.empty()) write_text(dir / "run", c.instructions);
        const HarvoRun run = run_harvo(c.args, dir.path());
        EXPECT_EQ(run.status, 0);
        const std::string written =
            " => Writing file: same_001001.xys\n"
            " => Writing file: same_001001.xys\n"
            " => WARNING! same_001001.xys replaces the file of the same name written by " +
            c.command + "\n";
        const std::string log = read_text(dir / "harvo.log");
        for (const std::string& text : {run.out, log}) {
            EXPECT_TRUE(contains(text, written)) << text;
            EXPECT_EQ(occurrences(text, "WARNING!"), 1u) << text;
        }

        ScratchDir second;
        second.write("data/" + numor_name(1002), copy);
        ASSERT_EQ(run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1002", "-cod", "same"}, second.path()).status, 0);
        EXPECT_EQ(read_text(dir / "same_001001.xys"), read_text(second / "same_001001.xys"));
    }
}

}  // namespace
}  // namespace harvo::app_test
