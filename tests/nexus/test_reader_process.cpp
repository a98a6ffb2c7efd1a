// harvo against a reader process that lies: whatever it sends (lengths beyond
// any message or the bytes sent, values that are not what it says, memory
// files that can still change, an answer that never comes, another
// protocol), harvo says what happened, in the file's message, and takes no
// harm. The limits the tests reach are reached by a reader that works (CPU
// time) or sleeps on purpose, not by a busy machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nexus/read_messages.h"
#include "core/memory_ledger.h"
#include "nexus/reader_grants.h"
#include "nexus/reader_process.h"
#include "support/nexus_writer.h"
#include "support/scratch_dir.h"
#include "support/test_reader.h"

using namespace harvo;

namespace {

// The silence a sleeping reader is given.
constexpr std::chrono::seconds kSilence{15};

// A reader running the script, with limits of a second of work where the
// script reaches them; the limit of silence, which the wall clock measures,
// is a busy machine's start of a process many times over.
ReaderSettings scripted(const std::string& script) {
    setenv("HARVO_READER_SCRIPT", script.c_str(), 1);
    ReaderSettings s{HARVO_SCRIPTED_READER};
    if (script == "burn" || script == "mute" || script == "stall") s.busy = std::chrono::seconds(1);
    if (script == "sleep") s.silent = kSilence;
    return s;
}

std::string said(const Problem& p) { return p ? run_failure(*p, "RUN").message : ""; }

// Four files, a to d, and the log in which the scripted reader notes each
// reader started (HARVO_READER_LOG) while it lives.
struct StartLog {
    harvo::testing::ScratchDir dir;
    std::string log = dir.path("starts");
    std::vector<std::string> files;
    StartLog() {
        setenv("HARVO_READER_LOG", log.c_str(), 1);
        for (const char* name : {"a", "b", "c", "d"}) files.push_back(dir.write(name, "bytes"));
    }
    ~StartLog() { unsetenv("HARVO_READER_LOG"); }
    int starts() const {
        const std::string text = harvo::testing::read_text(log);
        int n = 0;
        for (std::size_t at = text.find("started"); at != std::string::npos; at = text.find("started", at + 1)) ++n;
        return n;
    }
};

// A request of a file of 1 MiB: what the reader is granted for it is what a
// file of that size can need.
RunRequest request_of_a_file() {
    static const harvo::testing::ScratchDir dir;
    static const std::string file = dir.write("run.nxs", std::string(std::size_t{1} << 20, 'x'));
    return RunRequest{file, false, {}};
}

}  // namespace

TEST(ReaderLies, EachLieIsSaidOfTheFile) {
    const std::string cannot = "read_nexus: the file RUN cannot be read: ";
    const std::string malformed = cannot + "the reader process sent a malformed answer (";
    struct Case {
        const char* script;
        std::string message;
    };
    const Case cases[] = {
        {"burn", cannot + "the HDF5 library worked 1 s on it without progress."},
        {"sleep", cannot + "the reader process gave no sign of life for 15 s."},
        {"crash", cannot + "the HDF5 library stopped on it (segmentation fault)."},
        {"no-memory", cannot + "the reader process ran out of memory on it."},
        {"huge-length", malformed + "a message of no kind or length of the protocol)."},
        {"announced", cannot + "the reader process ended with exit status 0."},
        {"garbage", malformed + "an answer that does not decode)."},
        {"out-of-turn", malformed + "a message out of turn)."},
        {"inline-short", malformed + "values of another length than it says)."},
        {"dims", malformed + "counts of other extents than its record's)."},
        {"stray-file", malformed + "a memory file it does not announce)."},
        {"unsealable", malformed + "a memory file that cannot be sealed against change)."},
        {"writable", malformed + "a memory file that cannot be sealed against change)."},
        {"short-file", malformed + "a memory file shorter than it says)."},
        {"other-request", malformed + "an answer to another request)."},
        {"untaken", malformed + "an answer to a request it had not taken up)."},
        {"taken-ahead", malformed + "a request taken up out of turn)."},
        {"other-record", malformed + "the record of another file than the one asked)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ReaderProcess reader(scripted(c.script), harvo::testing::test_ledger());
        ASSERT_FALSE(reader.ready());
        const RunAnswer a = reader.ask(request_of_a_file()).answer;
        EXPECT_EQ(said(a.problem), c.message);
        EXPECT_FALSE(a.counts);
    }
}

// What a reader announces is checked against what the run's ledger grants
// before anything is allocated for it: values beyond the request's grant, a
// chunk table of more entries than its bytes hold, a message longer than the
// memory left. Here in a run of 200 MB, of which the reader was granted
// what a file of 1 MiB can need.
TEST(ReaderLies, SizesBeyondTheGrantAreRefusedBeforeAnythingIsMade) {
    const std::string cannot = "read_nexus: the file RUN cannot be read: ";
    const std::string malformed = cannot + "the reader process sent a malformed answer (";
    struct Case {
        const char* script;
        std::string message;
        bool memory;
    };
    const Case cases[] = {
        {"beyond-grant", malformed + "values beyond what it was granted).", false},
        {"table-lie", malformed + "an answer that does not decode).", false},
        {"huge-message", "read_nexus_zeb: not enough memory to read the counts of RUN.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ReaderSettings settings = scripted(c.script);
        settings.memory = MemoryBudget::of_bytes(std::uint64_t{200} << 20);
        MemoryLedger ledger(settings.memory);
        ReaderProcess reader(settings, ledger);
        ASSERT_FALSE(reader.ready());
        const RunAnswer a = reader.ask(request_of_a_file()).answer;
        ASSERT_TRUE(a.problem);
        EXPECT_EQ(run_failure(*a.problem, "RUN").message, c.message);
        EXPECT_EQ(a.problem->of_memory(), c.memory);
        EXPECT_FALSE(a.counts);
        EXPECT_EQ(ledger.held(MemoryLedger::Use::next_file), 0u);
    }
}

// Counts held back within the grant a file was asked with are asked for
// again, once, with the grant the reader says would do; an answer harvo has
// no room to take in is asked for again as a description, of a new reader.
// The scripted reader notes the grant of each request it is given.
TEST(ReaderLies, CountsHeldBackAreAskedForOnceMoreWithWhatWouldDo) {
    const RunRequest request = request_of_a_file();
    const std::uint64_t guess = ReaderGrants::first_estimate(request.file);
    constexpr std::uint64_t more = std::uint64_t{4} << 20;
    const auto asked = [](std::uint64_t values) { return "asked " + std::to_string(values) + "\n"; };
    struct Case {
        const char* script;
        std::string log;
        Handover::Way way;
        std::uint64_t need;
    };
    const Case cases[] = {
        {"need-more", "started\n" + asked(guess) + asked(more), Handover::Way::memory_file, 0},
        {"need-ever-more", "started\n" + asked(guess) + asked(guess + more), Handover::Way::held_back,
         guess + 2 * more},
        {"huge-then-described", "started\n" + asked(guess) + "started\n" + asked(0), Handover::Way::held_back, more},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const StartLog log;
        ReaderSettings settings = scripted(c.script);
        settings.memory = MemoryBudget::of_bytes(std::uint64_t{200} << 20);
        MemoryLedger ledger(settings.memory);
        ReaderProcess reader(settings, ledger);
        ASSERT_FALSE(reader.ready());
        const RunAnswer a = reader.ask(request).answer;
        EXPECT_FALSE(a.problem) << said(a.problem);
        EXPECT_EQ(a.handover.way, c.way);
        EXPECT_EQ(a.handover.need, c.need);
        ASSERT_TRUE(a.counts);
        EXPECT_EQ(a.counts->bytes.size(), c.way == Handover::Way::memory_file ? 80000u : 0u);
        EXPECT_EQ(harvo::testing::read_text(log.log), c.log);
    }
}

// A reader that crashes on one file costs one new reader, whenever harvo
// finds it gone: the files asked ahead after that one are asked again, once,
// of the next reader, and each gets its own answer.
TEST(ReaderLies, OneCrashCostsOneRestart) {
    harvo::testing::ScratchDir dir;
    const std::string log = dir.path("starts");
    setenv("HARVO_READER_LOG", log.c_str(), 1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(log);
        std::vector<std::string> files;
        for (const char* name : {"a", "crash", "c", "d", "e", "f"}) files.push_back(dir.write(name, "bytes"));
        ReaderProcess reader(scripted("crash-named"), harvo::testing::test_ledger());
        ASSERT_FALSE(reader.ready());
        // The reader may meet the crash before harvo asks for the files after
        // it, whatever the pace of the machine: harvo then finds it gone.
        for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(reader.ask_ahead(RunRequest{files[i], false, {}}));
        for (std::size_t i = 2; i < 5; ++i) (void)reader.ask_ahead(RunRequest{files[i], false, {}});
        EXPECT_EQ(reader.ask(RunRequest{files[0], false, {}}).answer.problem->name, files[0]);
        (void)reader.ask_ahead(RunRequest{files[5], false, {}});
        EXPECT_EQ(said(reader.ask(RunRequest{files[1], false, {}}).answer.problem),
                  "read_nexus: the file RUN cannot be read: the HDF5 library stopped on it (segmentation fault).");
        for (std::size_t i = 2; i < 6; ++i) {
            const Problem p = reader.ask(RunRequest{files[i], false, {}}).answer.problem;
            ASSERT_TRUE(p);
            EXPECT_EQ(p->name, files[i]);
        }
        EXPECT_EQ(harvo::testing::read_text(log), "started\nstarted\n");
    }
    unsetenv("HARVO_READER_LOG");
}

// A reader found gone as more is asked of it is read to its end (its answers
// are there); the file it was asked for after them, which it ended on before
// taking it up, costs nothing: a new reader reads it, and the next.
TEST(ReaderLies, AReaderFoundGoneIsReadToItsEndThenReplaced) {
    const StartLog started;
    const std::vector<std::string>& files = started.files;
    ReaderProcess reader(scripted("two-then-end"), harvo::testing::test_ledger());
    ASSERT_FALSE(reader.ready());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(reader.ask_ahead(RunRequest{files[i], false, {}}));
    // Until the reader has answered two and ended (it says so in its log).
    for (int i = 0; i < 6000 && harvo::testing::read_text(started.log).find("ended") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(reader.ask_ahead(RunRequest{files[3], false, {}}));
    for (std::size_t i = 0; i < 4; ++i) {
        const Problem p = reader.ask(RunRequest{files[i], false, {}}).answer.problem;
        ASSERT_TRUE(p) << i;
        EXPECT_EQ(p->name, files[i]);
    }
    EXPECT_EQ(started.starts(), 2);
}

// The files of a reader that ended without taking them up are sent again to
// a new one; one that ends as they are sent, having answered the first, is
// read to its end, and the files it never got go to the next: none costs
// anything. The last file here is longer than the link holds, so that its
// sending waits for a reader to take it in, and the reader that answers the
// first file before it ends first.
TEST(ReaderLies, AReaderThatEndsAsFilesAreSentAgainCostsNone) {
    const StartLog started;
    const std::vector<std::string> files = {started.files[0],
                                            started.files[1] + std::string(std::size_t{4} << 20, 'x')};
    ReaderProcess reader(scripted("none-then-one"), harvo::testing::test_ledger());
    ASSERT_FALSE(reader.ready());
    for (const std::string& file : files) EXPECT_TRUE(reader.ask_ahead(RunRequest{file, false, {}}));
    for (const std::string& file : files) {
        const Problem p = reader.ask(RunRequest{file, false, {}}).answer.problem;
        ASSERT_TRUE(p);
        EXPECT_TRUE(p->name == file) << said(p).substr(0, 200);
    }
    EXPECT_EQ(started.starts(), 3);
}

// An answer is taken only for the request it names: a reader that sends one
// twice costs the file awaited when the second comes, and only that file:
// the files asked after it are read by a new reader.
TEST(ReaderLies, AnAnswerSentTwiceCostsTheFileAwaitedOnly) {
    const StartLog started;
    const std::vector<std::string>& files = started.files;
    ReaderProcess reader(scripted("twice"), harvo::testing::test_ledger());
    ASSERT_FALSE(reader.ready());
    for (const std::string& file : files) EXPECT_TRUE(reader.ask_ahead(RunRequest{file, false, {}}));
    const std::string second =
        "read_nexus: the file RUN cannot be read: the reader process sent a malformed answer (a second answer to one "
        "request).";
    EXPECT_EQ(reader.ask(RunRequest{files[0], false, {}}).answer.problem->name, files[0]);
    EXPECT_EQ(said(reader.ask(RunRequest{files[1], false, {}}).answer.problem), second);
    EXPECT_EQ(harvo::testing::test_ledger().held(MemoryLedger::Use::next_file), 0u);
    // The new reader sends its first answer twice as well: the file after it pays for that.
    EXPECT_EQ(reader.ask(RunRequest{files[2], false, {}}).answer.problem->name, files[2]);
    EXPECT_EQ(said(reader.ask(RunRequest{files[3], false, {}}).answer.problem), second);
    EXPECT_EQ(started.starts(), 2);
}

// The reader holds nothing of its caller's but its standard streams and its
// end of the link: descriptors harvo was started with (a script's log, its
// pipes) stay out of the process where the library reads untrusted files.
TEST(ReaderLies, TheReaderHoldsNoDescriptorOfItsCaller) {
    const int log = open("/dev/null", O_WRONLY);  // not closed on exec
    ASSERT_GE(log, 0);
    const int other = dup2(log, 8);
    ASSERT_EQ(other, 8);
    ReaderProcess reader(scripted("descriptors"), harvo::testing::test_ledger());
    const RunAnswer a = reader.ask(request_of_a_file()).answer;
    close(log);
    close(other);
    ASSERT_TRUE(a.problem);
    EXPECT_EQ(a.problem->name, "0 1 2 3");
}

// A reader that waits without working, as on a stalled disk, is waited for:
// only the work it does without a sign of life is limited, not its pace.
TEST(ReaderLies, AReaderWaitingOnItsDiskIsWaitedFor) {
    ReaderProcess reader(scripted("stall"), harvo::testing::test_ledger());
    const RunAnswer a = reader.ask(request_of_a_file()).answer;
    EXPECT_FALSE(a.problem) << said(a.problem);
}

// A reader of another build, or one that never says who it is, cannot serve:
// that is said before anything is asked of it.
TEST(ReaderLies, AReaderThatCannotServeIsSaidAtStart) {
    ReaderProcess other(scripted("wrong-version"), harvo::testing::test_ledger());
    const Problem p = other.ready();
    ASSERT_TRUE(p);
    EXPECT_EQ(reader_unavailable(*p),
              "The reader process " + std::string(HARVO_SCRIPTED_READER) +
                  " is of another build (its protocol is version " + std::to_string(protocol::kVersion + 1) +
                  ", harvo's " + std::to_string(protocol::kVersion) + "): install harvo and harvo-reader together.");
    ReaderProcess mute(scripted("mute"), harvo::testing::test_ledger());
    EXPECT_EQ(said(mute.ready()),
              "read_nexus: the file RUN cannot be read: the HDF5 library worked 1 s on it without "
              "progress.");
}

// Values handed over in a memory file are sealed before harvo reads them: the
// reader can no longer cut the file short or change its bytes.
TEST(ReaderLies, ValuesHandedOverCannotBeCutShortAfterwards) {
    ReaderProcess reader(scripted("good"), harvo::testing::test_ledger());
    const RunAnswer a = reader.ask(request_of_a_file()).answer;
    ASSERT_FALSE(a.problem) << said(a.problem);
    ASSERT_TRUE(a.counts);
    ASSERT_EQ(a.counts->bytes.size(), 80000u);
    const RunAnswer cut = reader.ask(request_of_a_file()).answer;
    ASSERT_TRUE(cut.problem);
    EXPECT_EQ(cut.problem->name, "sealed");
    // Every byte is still there to be read.
    const auto* counts = reinterpret_cast<const std::int32_t*>(a.counts->bytes.view().data());
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < 20000; ++i) sum += counts[i];
    EXPECT_EQ(sum, std::int64_t{19999} * 20000 / 2);
}

namespace {

// The processes this one started that run `program` (their command's name).
std::vector<pid_t> children_running(const std::string& program) {
    std::vector<pid_t> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid; children >> pid;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == program) found.push_back(pid);
        }
    }
    return found;
}

// The state letter of a process ('Z' once it has ended and waits to be reaped).
char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t after_name = text.rfind(')');
    return after_name == std::string::npos || after_name + 2 >= text.size() ? '?' : text[after_name + 2];
}

// A run file of 4 counts in one frame.
std::string small_run(const harvo::testing::ScratchDir& dir, int number) {
    fixtures::FacilityRun r = fixtures::typical_run("K3N", number);
    r.nz = 1;
    r.nx = 4;
    r.nframes = 1;
    r.counts = {1, 2, 3, number};
    r.scan_2theta({20.0f}, {1000.0f}, {60.0f}, true);
    const std::string file = dir.path(std::to_string(number) + ".nxs");
    EXPECT_TRUE(fixtures::write_facility_run(file, r));
    return file;
}

}  // namespace

// The reader ended from outside while it waits for its next request (held
// there: stopped, then killed) costs no file: the files asked of it, which it
// never took up, are read by a new reader.
TEST(ReaderLies, TheReaderKilledWhileItWaitsCostsNoFile) {
    harvo::testing::ScratchDir dir;
    std::vector<std::string> files;
    for (int number = 1; number <= 3; ++number) files.push_back(small_run(dir, number));
    // The reader that earlier tests of this program share may be running.
    const std::vector<pid_t> others = children_running("harvo-reader");
    ReaderProcess reader(ReaderSettings{HARVO_READER}, harvo::testing::test_ledger());
    ASSERT_FALSE(reader.ask(RunRequest{files[0], false, {}}).answer.problem);
    std::vector<pid_t> readers = children_running("harvo-reader");
    std::erase_if(readers, [&](pid_t pid) { return std::find(others.begin(), others.end(), pid) != others.end(); });
    ASSERT_EQ(readers.size(), 1u);
    ASSERT_EQ(kill(readers[0], SIGSTOP), 0);
    EXPECT_TRUE(reader.ask_ahead(RunRequest{files[1], false, {}}));
    EXPECT_TRUE(reader.ask_ahead(RunRequest{files[2], false, {}}));
    ASSERT_EQ(kill(readers[0], SIGKILL), 0);
    while (state_of(readers[0]) != 'Z') std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (std::size_t i = 1; i < 3; ++i) {
        const RunAnswer a = reader.ask(RunRequest{files[i], false, {}}).answer;
        EXPECT_FALSE(a.problem) << said(a.problem);
        EXPECT_EQ(a.record.numor, static_cast<int>(i + 1));
        ASSERT_TRUE(a.counts);
        EXPECT_EQ(a.counts->bytes.size(), 16u);
    }
}
