// The outputs of a run as they stand on disk: lines that reach their files
// when they are written, and files that could not be written reported and
// never left cut short.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_fixtures.h"
#include "support/refusing_folder.h"

namespace harvo::app_test {
namespace {

using namespace harvo::testing;
namespace fs = std::filesystem;

// An instruction file of n commands, each asking for a numor that does not exist.
std::string missing_numor_commands(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "-ins k3n -num " + std::to_string(100000 + i) + "\n";
    return text;
}

// The text up to the end of the line where `part` ends; empty when it does not hold it.
std::string up_to_line_with(const std::string& text, const std::string& part) {
    const std::size_t at = text.find(part);
    return at == std::string::npos ? std::string() : text.substr(0, text.find('\n', at + part.size() - 1) + 1);
}

// Two commands: the first reads numor 1001 and writes its pattern, the
// second needs numor 1002, which is only there compressed.
void two_commands(const ScratchDir& dir) {
    write_k3n(dir / "data", small_k3n(1001, 10.0f));
    write_k3n(dir / "data", small_k3n(1002, 12.0f));
    const HarvoRun gz = run_program("/bin/gzip", {"-c", (dir / "data" / "001002").string()}, dir.path());
    ASSERT_EQ(gz.status, 0);
    write_text(dir / "data" / "001002.Z", gz.out);
    fs::remove(dir / "data" / "001002");
    write_text(dir / "run", "-ins k3n -dir data -num 1001\n-ins k3n -dir data -num 1002\n");
}

// A run held midway (its decompressor waits) and then killed has put on the
// console and in harvo.log every line written up to there, byte for byte as
// a whole run writes them.
TEST(Outputs, KilledRunLeavesTheLinesWrittenSoFar) {
    ScratchDir whole;
    two_commands(whole);
    const HarvoRun full = run_harvo({"-fil", "run"}, whole.path());
    ASSERT_TRUE(contains(full.out, " => Writing file: k3n_001002.xys"));
    const std::string second_echo = "-ins k3n -dir data -num 1002 ";
    const std::string second_logged = " => Final command line: \n   -ins k3n -dir data -num 1002\n";
    const std::string console_so_far = up_to_line_with(mask_cpu_times(full.out), second_echo);
    const std::string log_so_far = up_to_line_with(mask_cpu_times(read_text(whole / "harvo.log")), second_logged);
    ASSERT_TRUE(contains(console_so_far, " => Writing file: k3n_001001.xys\n")) << console_so_far;
    ASSERT_TRUE(contains(log_so_far, " => Writing file: k3n_001001.xys\n")) << log_so_far;

    // The decompressor of this run waits for the end of its standard input,
    // which it shares with harvo: the pipe that the test closes once harvo is killed.
    ScratchDir dir;
    two_commands(dir);
    dir.write("bin/gunzip", "#!/bin/sh\nexec cat\n");
    fs::permissions(dir / "bin" / "gunzip", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    RunningProgram p(HARVO_BINARY, {"-fil", "run"}, dir.path(),
                     {"PATH=" + dir.path("bin") + ":" + (path ? path : "/usr/bin:/bin")});
    const auto log = [&dir] { return read_text(dir / "harvo.log"); };
    const bool held = p.read_until([&] { return contains(p.out(), second_echo) && contains(log(), second_logged); });
    p.kill();

    EXPECT_TRUE(held);
    EXPECT_EQ(mask_cpu_times(p.out()), console_so_far);
    EXPECT_EQ(mask_cpu_times(log()), log_so_far);
}

// An output that cannot be created, or whose writing fails, is reported on the
// console (and in the log, when it is another file), is never announced as
// written, and is not left cut short; the rest of the run goes on.
TEST(Outputs, FailedOutputsAreReportedAndRemoved) {
    const bool dev_full = fs::exists("/dev/full");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::function<void(const ScratchDir&)> prepare;
        long long file_size;       // -1: no limit
        std::string message;       // after " => Message Error: ", once on the console
        bool in_log;               // the message in harvo.log as well
        std::string absent;        // a file that must not exist afterwards
        std::string unannounced;   // a text neither on the console nor in the log
        std::string also_written;  // a file that the run still writes
    };
    const std::vector<std::string> info_args = {"-ins", "k3n", "-dir", "data", "-num", "1001", "1010", "-inf"};
    const std::vector<std::string> pattern_args = {"-ins", "k3n", "-dir", "data", "-num", "1001", "1006"};
    const std::string info_announced = "The information about read Numors are in file";
    const std::string buffer_announced = "k3n.buf  has been created";
    const auto directory = [](const std::string& name) {
        return [name](const ScratchDir& d) { fs::create_directory(d / name); };
    };
    const auto full_device = [](const std::string& name) {
        return [name](const ScratchDir& d) { fs::create_symlink("/dev/full", d / name); };
    };
    std::vector<Case> cases = {
        {"information file cannot be created", info_args, directory("info_data_k3n.inf"), -1,
         "Problems opening the file: info_data_k3n.inf (Is a directory)", true, "", info_announced, ""},
        {"information file cut short",
         info_args,
         {},
         1000,
         "Problems writing the file: info_data_k3n.inf (File too large)",
         true,
         "info_data_k3n.inf",
         info_announced,
         ""},
        {"buffer file cannot be created", pattern_args, directory("k3n.buf"), -1,
         "Problems opening the file: k3n.buf (Is a directory)", true, "", buffer_announced, "k3n_001006.xys"},
        {"log cut short",
         {"-fil", "run"},
         [](const ScratchDir& d) { write_text(d / "run", missing_numor_commands(40)); },
         2000,
         "Problems writing the file: harvo.log (File too large)",
         false,
         "harvo.log",
         "",
         ""},
    };
    if (dev_full) {
        cases.push_back({"information file on a full disk", info_args, full_device("info_data_k3n.inf"), -1,
                         "Problems writing the file: info_data_k3n.inf (No space left on device)", true, "",
                         info_announced, ""});
        cases.push_back({"buffer file on a full disk", pattern_args, full_device("k3n.buf"), -1,
                         "Problems writing the file: k3n.buf (No space left on device)", true, "", buffer_announced,
                         "k3n_001006.xys"});
        cases.push_back({"log on a full disk", pattern_args, full_device("harvo.log"), -1,
                         "Problems writing the file: harvo.log (No space left on device)", false, "", "",
                         "k3n_001006.xys"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (int n = 1001; n <= 1010; ++n) write_k3n(dir / "data", small_k3n(n, 10.0f));
        if (c.prepare) c.prepare(dir);
        const HarvoRun run = run_harvo(c.args, dir.path(), RunLimits{.file_size = c.file_size});
        // (Reading /dev/full would never end.)
        const std::string log = fs::is_regular_file(dir / "harvo.log") ? read_text(dir / "harvo.log") : "";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(occurrences(run.out, kError + c.message + "\n"), 1u) << run.out;
        EXPECT_EQ(contains(log, kError + c.message + "\n"), c.in_log) << log;
        if (!c.absent.empty()) {
            EXPECT_FALSE(fs::exists(dir / c.absent));
        }
        if (!c.unannounced.empty()) {
            EXPECT_FALSE(contains(run.out, c.unannounced)) << run.out;
            EXPECT_FALSE(contains(log, c.unannounced)) << log;
        }
        if (!c.also_written.empty()) {
            EXPECT_TRUE(fs::exists(dir / c.also_written));
            EXPECT_TRUE(contains(run.out, " => Writing file: " + c.also_written + "\n")) << run.out;
        }
        // The lines of the information file are still shown on the console.
        if (c.args == info_args) {
            EXPECT_TRUE(contains(run.out, "    1010  test sample")) << run.out;
        }
        EXPECT_TRUE(contains(run.out, " => Press <enter> to finish ")) << run.out;
    }
}

// An output that the file system refuses (no space left, mounted read-only,
// a folder the user may not write) is reported with the system's reason after
// the message, once, and leaves neither a temporary file nor a part of itself.
// The outputs not under test are written outside the refusing folder.
TEST(Outputs, RefusedOutputsNameTheSystemsReason) {
    struct Case {
        std::string name;
        Refusal refusal;
        std::vector<std::string> args;
        std::vector<std::string> kept;  // outputs written outside the refusing folder
        std::string message;            // after " => Message Error: ", once on the console
    };
    const std::vector<std::string> one_run = {"-ins", "k3n", "-dir", "../data", "-num", "1001"};
    const std::vector<std::string> six_runs = {"-ins", "k3n", "-dir", "../data", "-num", "1001", "1006"};
    const std::vector<std::string> info = {"-ins", "k3n", "-dir", "../data", "-num", "1001", "1002", "-inf"};
    std::vector<std::string> six_patterns = {"harvo.log"};
    for (int n = 1001; n <= 1006; ++n) six_patterns.push_back("k3n_00" + std::to_string(n) + ".xys");
    const std::string pattern = "Write_Pattern_XYSig@DIFFPATT: Problems ";
    const std::string log = " Problems creating the log file harvo.log in the current directory! ";
    const std::vector<Case> cases = {
        {"pattern file on a full disk",
         Refusal::full,
         one_run,
         {"harvo.log"},
         pattern + "writing the file: k3n_001001.xys (No space left on device)"},
        {"pattern file on a read-only file system",
         Refusal::read_only,
         one_run,
         {"harvo.log"},
         pattern + "opening the file: k3n_001001.xys (Read-only file system)"},
        {"pattern file in a folder the user may not write",
         Refusal::not_permitted,
         one_run,
         {"harvo.log"},
         pattern + "opening the file: k3n_001001.xys (Permission denied)"},
        {"log on a full disk",
         Refusal::full,
         one_run,
         {"k3n_001001.xys"},
         "Problems writing the file: harvo.log (No space left on device)"},
        {"log on a read-only file system", Refusal::read_only, one_run, {}, log + "(Read-only file system)"},
        {"log in a folder the user may not write", Refusal::not_permitted, one_run, {}, log + "(Permission denied)"},
        {"buffer file on a read-only file system", Refusal::read_only, six_runs, six_patterns,
         "Problems opening the file: k3n.buf (Read-only file system)"},
        {"information file on a full disk",
         Refusal::full,
         info,
         {"harvo.log"},
         "Problems writing the file: info_data_k3n.inf (No space left on device)"},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (int n = 1001; n <= 1006; ++n) write_k3n(dir / "data", small_k3n(n, 10.0f));
        std::string why_not;
        const std::optional<RefusingFolder> out = RefusingFolder::make(dir, c.refusal, c.kept, HARVO_BINARY, why_not);
        if (!out) {
            skipped += (skipped.empty() ? "" : "; ") + c.name + ": " + why_not;
            continue;
        }
        const HarvoRun run = run_harvo(c.args, out->folder(), out->limits());
        EXPECT_EQ(run.status, 0);
        // The one error of the run: the outputs kept were written.
        EXPECT_EQ(occurrences(run.out, kError), 1u) << run.out;
        EXPECT_EQ(occurrences(run.out, kError + c.message + "\n"), 1u) << run.out;
        EXPECT_EQ(out->left(), std::vector<std::string>{});
        EXPECT_TRUE(contains(run.out, " => Press <enter> to finish ")) << run.out;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace harvo::app_test
