// Start-up, instruction files and stops of the real program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_fixtures.h"
#include "support/run_harvo.h"

namespace harvo {
namespace {

using testing::HarvoRun;
using testing::read_text;
using testing::run_harvo;
using testing::ScratchDir;
using testing::write_text;

// Each stop of the program ends its output with this prompt, so most tests compare whole outputs
// or their tails against it; the K7N run is the exception and must not print it.
const std::string kPrompt = "\n => Press <enter> to finish \n";
// The messages in the cases carry their own leading space where the program prints one after this
// prefix, so " Need..." gives two spaces after the colon.
const std::string kError = " => Message Error: ";

// The expected help is read from the test data tree at HARVO_TEST_DATA; changing the program's
// help means changing that file too, or every comparison that includes it fails.
std::string help_text() { return read_text(std::string(HARVO_TEST_DATA) + "/app/help_text.txt"); }

// Builds the exact head of harvo.log: the banner, then the argument line indented by three spaces.
// For example, log_banner("-fil run") ends with "   -fil run\n". Several tests compare whole logs
// against it, so any change to the banner text must be made here as well.
std::string log_banner(const std::string& args) {
    return "\n"
           " --------------------------------------------- \n"
           "            PROGRAM  Harvo_nxs              \n"
           "     Data retrival for ZEB diffractometers     \n"
           "     (Version 1.6, QZR-ZEB, February 2023)     \n"
           " --------------------------------------------- \n"
           "\n"
           " => Provided arguments in the command line: \n"
           "   " +
           args + "\n";
}

// The size check comes first because size() - tail.size() is unsigned and would wrap when the tail
// is longer than the string.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Startup, WithoutArgumentsPrintsTheHelpTextAndWritesNoLog) {
    ScratchDir dir;
    // With no arguments at all, the output is the "  " line, the help and the prompt, and no log
    // file is created.
    const HarvoRun run = run_harvo({}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "  \n" + help_text() + kPrompt);
    EXPECT_FALSE(std::filesystem::exists(dir / "harvo.log"));
}

// The stops before the log is opened leave an existing log untouched.
TEST(Startup, InstructionFileProblemsStopBeforeTheLog) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"-fil"}, " Need the name of the file for Instructions!!"},
        {{"-fil", "missing.txt"}, " File with instructions to run the program not found!"},
        {{"-fil", "."}, " Problems when try to open the file with instructions to run the program!"},
        // "-fil" in third place: the second argument names the file.
        {{"-ins", "absent", "-fil"}, " File with instructions to run the program not found!"},
        // "-fil" is found inside longer words too.
        {{"-ins", "k3n", "-num", "5", "-cod", "my-file"}, " File with instructions to run the program not found!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScratchDir dir;
        // An existing log is planted so the final comparison shows the stop came before the log
        // was opened or truncated.
        write_text(dir / "harvo.log", "old log\n");
        const HarvoRun run = run_harvo(c.args, dir.path());
        EXPECT_EQ(run.status, 0);
        // The whole output is compared, so nothing may be printed before these stops besides the "
        // " line.
        EXPECT_EQ(run.out, "  \n" + kError + c.message + "\n" + kPrompt);
        EXPECT_EQ(read_text(dir / "harvo.log"), "old log\n");
    }
}

TEST(Startup, EmptyInstructionFileStopsWithAMessage) {
    ScratchDir dir;
    write_text(dir / "run", "");
    const HarvoRun run = run_harvo({"-fil", "run"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "  \n\n => PROGRAM  Harvo_nxs running ... \n\n" + kError +
                           " Problems reading the instructions to run the program!\n" + kPrompt);
    // The log is opened and its banner written before the instructions are read, so an empty file
    // leaves only the banner.
    EXPECT_EQ(read_text(dir / "harvo.log"), log_banner("-fil run"));
}

TEST(Startup, CommentAsFirstLineEndsNormally) {
    ScratchDir dir;
    // The comment line ends the instructions before the second line is read, so zero lines are
    // processed and no command runs.
    write_text(dir / "run", "  ! nothing to do\n-ins k3n -num 1\n");
    const HarvoRun run = run_harvo({"-fil", "run"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(" => Number of processed lines:  0\n => No more lines in run to process\n"),
              std::string::npos);
    // mask_cpu_times replaces the CPU-time figures with <cpu> so the end of the output can be
    // compared exactly.
    EXPECT_TRUE(ends_with(testing::mask_cpu_times(run.out),
                          "\n => Program Harvo finished normally, look at the file: harvo.log for details\n"
                          " => Total CPU-time: <cpu> seconds\n" +
                              kPrompt));
    EXPECT_EQ(testing::mask_cpu_times(read_text(dir / "harvo.log")),
              log_banner("-fil run") + "\n => Program Harvo finished normally\n => Total CPU-time: <cpu> seconds\n");
}

// The argument line is cut before its first ">"; an instruction file joins the
// lines ended by "&", counts every non-comment line, and a comment ends the
// instructions together with a command still waiting for its continuation.
TEST(Startup, ArgumentLineCutAndInstructionLines) {
    ScratchDir dir;
    app_test::write_k3n(dir / "data", app_test::small_k3n(1001, 10.0f));
    // Everything from ">" on is dropped, so "-cod never" is lost and the default prefix k3n names
    // the file.
    HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", ">", "out", "-cod", "never"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "k3n_001001.xys"));
    EXPECT_FALSE(std::filesystem::exists(dir / "never_001001.xys"));
    const std::string log = read_text(dir / "harvo.log");
    // The argument line echoed in the log is already cut at ">".
    EXPECT_EQ(log.substr(0, log.find(" => Final command line:")), log_banner("-ins k3n -dir data -num 1001"));
    EXPECT_NE(log.find(" => Final command line: \n   -ins k3n -dir data -num 1001\n"), std::string::npos);

    write_text(dir / "run",
               "-ins k3n -dir data &\n"
               "   -num 1001 & the rest is ignored\n"
               " -cod three\n"
               "-ins k3n -dir data -num 1001 -cod dropped &\n"
               "  # end of the instructions\n"
               "-ins k3n -dir data -num 1001 -cod never\n");
    run = run_harvo({"-fil", "run"}, dir.path());
    EXPECT_EQ(run.status, 0);
    const std::string echo = "-ins k3n -dir data -num 1001 -cod three";
    // The command is echoed padded with spaces to 2024 characters in all.
    EXPECT_NE(run.out.find("\n" + echo + std::string(2024 - echo.size(), ' ') + "\n"), std::string::npos);
    EXPECT_NE(run.out.find(" => Writing file: three_001001.xys\n"
                           " => Number of processed lines:  4\n"
                           " => No more lines in run to process\n"),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "dropped_001001.xys"));
    EXPECT_FALSE(std::filesystem::exists(dir / "never_001001.xys"));
}

// A VNX file whose instrument line names K7N (in any case) is the K7N run;
// its stops do not wait for Enter.
TEST(Startup, VnxFileOfK7nIsTheTubeDetectorRun) {
    ScratchDir dir;
    // NUMORS comes before any scan_path, so the K7N reader stops at once with its own message.
    write_text(dir / "run_k7n.vnx", "! K7N run\nINSTRM   K7N\nNUMORS 1 2\n");
    const HarvoRun run = run_harvo({"-fil", "run_k7n.vnx"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(" => Reading vnx file: run_k7n.vnx\n"
                           " => K7N_int stopped!: read_vnx: error, scan_path should be provided before reading numors\n"
                           " => Total CPU-time: "),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Press <enter>"), std::string::npos);
    // The K7N stop adds nothing to the log after the banner.
    EXPECT_EQ(read_text(dir / "harvo.log"), log_banner("-fil run_k7n.vnx"));
}

// A VNX file of another instrument, or whose instrument line is not the bare
// K7N code, is read and becomes one option line, which the parser judges like
// any other: here one names no instrument, the other no numors.
TEST(Startup, VnxFileOfAnotherInstrumentBecomesOneOptionLine) {
    struct Case {
        std::string vnx;
        std::string line;
        std::string message;
    };
    // Neither file names -nxs, -fmt, -add or -cod, yet both option lines carry "-nxs -fmt 1 -add
    // -cod gsc". The directory gains a trailing "/". "k7n!" is not the bare code, so it is kept as
    // the instrument name, and the missing numors become 0 0.
    const std::vector<Case> cases = {
        {"scan_path data\nnumors 2001 2003\n", "-ins   -num     2001    2003  -dir data/  -nxs  -fmt 1 -add  -cod gsc",
         "The instrument name is empty!"},
        {"instrm k7n! tubes\n", "-ins k7n!  -num        0       0  -dir  -nxs  -fmt 1 -add  -cod gsc",
         "Numors numbers are not valid!"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_text(dir / "run.vnx", c.vnx);
        const HarvoRun run = run_harvo({"-fil", "run.vnx"}, dir.path());
        EXPECT_EQ(run.status, 0);
        // A parser error is followed by the help text, and the output then ends with the input
        // line and the prompt.
        EXPECT_NE(run.out.find("\n" + c.line + "\n" + kError + c.message + "\n" + help_text()), std::string::npos)
            << run.out;
        EXPECT_TRUE(ends_with(run.out, " => The input cmdline was: " + c.line + "\n" + kPrompt));
        EXPECT_EQ(read_text(dir / "harvo.log"),
                  log_banner("-fil run.vnx") + " => Final command line: \n   " + c.line + "\n");
    }
}

// Such a file that cannot be read stops the run with the reader's message,
// before any command.
TEST(Startup, VnxFileOfAnotherInstrumentThatCannotBeRead) {
    struct Case {
        std::string vnx;
        std::string message;
    };
    // Numors given before scan_path, a monitor line with no value, and a file with no lines.
    const std::vector<Case> cases = {
        {"instrm K3N\nnumors 1 2\n", "read_vnx: error, scan_path should be provided before reading numors"},
        {"instrm K3N\nscan_path data\nmonitor\nnumors 1 2\n", "read_vnx: error reading the normalization monitor"},
        {"", "The file: run.vnx contains no lines !"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_text(dir / "run.vnx", c.vnx);
        const HarvoRun run = run_harvo({"-fil", "run.vnx"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(ends_with(run.out, "\n" + kError + c.message + "\n" + kPrompt)) << run.out;
        // No "-nxs" in the output shows that no option line was built, so the stop came before any
        // command.
        EXPECT_EQ(run.out.find("-nxs"), std::string::npos) << run.out;
        EXPECT_EQ(read_text(dir / "harvo.log"), log_banner("-fil run.vnx"));
    }
}

}  // namespace
}  // namespace harvo
