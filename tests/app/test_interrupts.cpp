// A run stopped by a signal: one console line naming the command it stopped
// in, exit status 128 + the signal, no temporary file left, and no output cut
// short (an output being written keeps the earlier file of its name).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_fixtures.h"

namespace harvo::app_test {
namespace {

using namespace harvo::testing;
namespace fs = std::filesystem;

// The names in the directory, hidden ones (temporary files) included.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
    return found;
}

// The environment in which "gunzip" is the directory's bin/gunzip.
std::vector<std::string> path_with_bin(const ScratchDir& dir) {
    const char* path = std::getenv("PATH");
    return {"PATH=" + dir.path("bin") + ":" + (path ? path : "/usr/bin:/bin")};
}

std::string signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

// SIGPIPE's disposition in this process, and so in a program started
// meanwhile, set for its life and then restored.
class SigpipeDisposition {
  public:
    explicit SigpipeDisposition(void (*disposition)(int)) : earlier_(::signal(SIGPIPE, disposition)) {}
    ~SigpipeDisposition() { ::signal(SIGPIPE, earlier_); }
    SigpipeDisposition(const SigpipeDisposition&) = delete;
    SigpipeDisposition& operator=(const SigpipeDisposition&) = delete;

  private:
    void (*earlier_)(int);
};

// Held in its second command, whose information file is open, by the
// decompressor of numor 1003, which waits for the end of its standard input
// (shared with harvo: the pipe that stays open until the test is done). The
// signal removes the information file and the decompressed copy it was
// writing; the earlier information file stays as it was, and the pattern that
// the first command wrote over an earlier one is whole. Started through nohup,
// harvo leaves SIGHUP ignored, and a later SIGTERM ends it.
TEST(Interrupts, HeldCommandLeavesEarlierFilesAndNoTemporaryFile) {
    ScratchDir reference;
    write_k3n(reference / "data", small_k3n(1001, 10.0f));
    ASSERT_EQ(run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001"}, reference.path()).status, 0);
    const std::string pattern = read_text(reference / "k3n_001001.xys");

    struct Case {
        std::vector<int> signals;  // sent one after the other
        int ends = 0;              // the signal that ends the run
        bool nohup = false;
    };
    const bool nohup_found = fs::exists("/usr/bin/nohup");
    std::vector<Case> cases = {{{SIGINT}, SIGINT}, {{SIGTERM}, SIGTERM}, {{SIGHUP}, SIGHUP}};
    if (nohup_found) cases.push_back({{SIGHUP, SIGTERM}, SIGTERM, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(signal_name(c.ends) + (c.nohup ? " after SIGHUP under nohup" : ""));
        ScratchDir dir;
        write_k3n(dir / "data", small_k3n(1001, 10.0f));
        write_k3n(dir / "data", small_k3n(1002, 12.0f));
        dir.write("data/001003.Z", "compressed numor\n");
        dir.write("bin/gunzip", "#!/bin/sh\nexec cat\n");
        fs::permissions(dir / "bin" / "gunzip", fs::perms::owner_all);
        dir.write("run", "-ins k3n -dir data -num 1001 1002\n-ins k3n -dir data -num 1001 1003 -inf\n");
        dir.write("info_data_k3n.inf", "an earlier list of numors\n");
        dir.write("k3n_001001.xys", "an earlier pattern\n");
        std::vector<std::string> args = {"-fil", "run"};
        if (c.nohup) args.insert(args.begin(), HARVO_BINARY);
        RunningProgram p(c.nohup ? "/usr/bin/nohup" : HARVO_BINARY, args, dir.path(), path_with_bin(dir));
        // Numor 1002's information line: the next numor is the compressed one.
        ASSERT_TRUE(p.read_until([&] { return contains(p.out(), "\n    1002  test sample"); })) << p.out();
        for (const int sig : c.signals) p.signal(sig);
        const int status = p.wait();

        EXPECT_EQ(status, 128 + c.ends);
        EXPECT_TRUE(p.out().ends_with("\n => Interrupted by " + signal_name(c.ends) +
                                      " in the command of line 2: -ins k3n -dir data -num 1001 1003 -inf\n"))
            << p.out();
        EXPECT_EQ(occurrences(p.out(), "Interrupted"), 1u);
        EXPECT_EQ(names(dir.path()), (std::set<std::string>{"bin", "data", "harvo.log", "info_data_k3n.inf",
                                                            "k3n_001001.xys", "k3n_001002.xys", "run"}));
        EXPECT_EQ(read_text(dir / "info_data_k3n.inf"), "an earlier list of numors\n");
        EXPECT_EQ(read_text(dir / "k3n_001001.xys"), pattern);
        // The log holds its lines up to the command that was stopped.
        const std::string log = read_text(dir / "harvo.log");
        EXPECT_TRUE(log.ends_with(" => Information file: info_data_k3n.inf\n")) << log;
    }
}

// Interrupted while it waits for Enter at its end: its outputs are all there.
TEST(Interrupts, WaitForEnterAtTheEnd) {
    ScratchDir dir;
    write_k3n(dir / "data", small_k3n(1001, 10.0f));
    RunningProgram p(HARVO_BINARY, {"-ins", "k3n", "-dir", "data", "-num", "1001"}, dir.path());
    ASSERT_TRUE(p.read_until([&] { return contains(p.out(), " => Press <enter> to finish \n"); })) << p.out();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 128 + SIGINT);
    EXPECT_TRUE(
        p.out().ends_with(" => Press <enter> to finish \n"
                          " => Interrupted by SIGINT in the wait for Enter at the end of the run\n"))
        << p.out();
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"data", "harvo.log", "k3n_001001.xys"}));
}

// The data lines of a pattern file of small_k3n: 20 points of three fields.
int data_lines(const std::string& xys) {
    int n = 0;
    for (std::size_t at = 0, end; (end = xys.find('\n', at)) != std::string::npos; at = end + 1)
        if (end - at == 42 && xys[at] != '!') ++n;
    return n;
}

// A command that writes 400 pattern files, a line each on the console, and
// the list of them (k3n.buf) over an earlier one.
constexpr int kLongNumors = 400;
const std::string kLongCommand = "-ins k3n -dir data -num 1001 " + std::to_string(1000 + kLongNumors);
// The log's line for the list, once it has taken its name.
const std::string kListCreated = " => The buffer file: k3n.buf  has been created\n";

void write_long_command_data(const ScratchDir& dir) {
    for (int n = 1001; n < 1001 + kLongNumors; ++n) write_k3n(dir / "data", small_k3n(n, 10.0f));
    dir.write("k3n.buf", "an earlier list\n");
}

// The pattern files in the directory, each checked whole; a temporary file
// left there fails the test.
int whole_patterns(const ScratchDir& dir) {
    int patterns = 0;
    for (const std::string& name : names(dir.path())) {
        if (name.front() == '.') ADD_FAILURE() << "temporary file left: " << name;
        if (fs::path(name).extension() != ".xys") continue;
        ++patterns;
        EXPECT_EQ(data_lines(read_text(dir / name)), 20) << name;
    }
    return patterns;
}

// Stopped between two of its many pattern files: those written are whole,
// the list of them that it was writing is left out and the earlier list
// stays, and the log does not name it as created. Its console is a pipe of
// one page that the test stops reading at the third file: harvo, held there
// when it has written two pages more (the one read with that line and the
// pipe's, less than the lines of the files left), cannot reach the command's
// end first, however the machine paces the two.
TEST(Interrupts, LongCommandStoppedBetweenItsFiles) {
    ScratchDir dir;
    write_long_command_data(dir);
    RunningProgram p(HARVO_BINARY, {kLongCommand}, dir.path(), {}, 4096);
    ASSERT_TRUE(p.read_until([&] { return contains(p.out(), " => Writing file: k3n_001003.xys\n"); })) << p.out();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 128 + SIGTERM);
    EXPECT_TRUE(p.out().ends_with(" => Interrupted by SIGTERM in the command: " + kLongCommand + "\n")) << p.out();

    EXPECT_EQ(read_text(dir / "k3n.buf"), "an earlier list\n");
    EXPECT_FALSE(contains(read_text(dir / "harvo.log"), kListCreated));
    const int patterns = whole_patterns(dir);
    EXPECT_GE(patterns, 3);
    EXPECT_LT(patterns, kLongNumors);
}

// Its console a pipe of one page whose reader goes after 3000 bytes (harvo
// ... | head -c 3000) while the long command writes its pattern files: harvo,
// no more than a page or two ahead of the reader, is in the middle of them,
// and the SIGPIPE of its next console line ends it as an interrupt does, the
// patterns written before whole and the list of them it was writing left out
// (and not named in the log as created). Started with SIGPIPE ignored, it goes
// on without a console to the command's end.
TEST(Interrupts, ConsoleClosedByItsReader) {
    struct Case {
        void (*sigpipe)(int);
        int status;
    };
    for (const Case c : {Case{SIG_DFL, 128 + SIGPIPE}, Case{SIG_IGN, 0}}) {
        SCOPED_TRACE(c.sigpipe == SIG_IGN ? "SIGPIPE ignored" : "SIGPIPE as it comes");
        ScratchDir dir;
        write_long_command_data(dir);
        std::optional<RunningProgram> p;
        {
            const SigpipeDisposition disposition(c.sigpipe);
            p.emplace(HARVO_BINARY, std::vector<std::string>{kLongCommand}, dir.path(), std::vector<std::string>{},
                      4096);
        }
        ASSERT_TRUE(p->read_until([&] { return p->out().size() >= 3000; })) << p->out();
        p->close_output();
        EXPECT_EQ(p->wait(), c.status);

        // Every pattern named on the console before the reader went is there.
        const int patterns = whole_patterns(dir);
        EXPECT_GE(patterns, static_cast<int>(occurrences(p->out(), " => Writing file: ")));
        EXPECT_EQ(occurrences(read_text(dir / "harvo.log"), kListCreated), c.status == 0 ? 1u : 0u);
        if (c.status == 0) {
            EXPECT_EQ(patterns, kLongNumors);
            EXPECT_EQ(occurrences(read_text(dir / "k3n.buf"), ".xys\n"), static_cast<std::size_t>(kLongNumors));
        } else {
            EXPECT_LT(patterns, kLongNumors);
            EXPECT_EQ(read_text(dir / "k3n.buf"), "an earlier list\n");
        }
    }
}

}  // namespace
}  // namespace harvo::app_test
