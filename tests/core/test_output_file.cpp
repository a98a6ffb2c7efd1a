// Outputs written line by line and files replaced whole: what stands on disk
// after a failed write.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/interrupts.h"
#include "core/output_file.h"
#include "support/run_harvo.h"

namespace harvo {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScratchDir;
using testing::write_text;

// The names in the directory.
std::vector<std::string> entries(const ScratchDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    return names;
}

TEST(OutputFile, EachLineReachesTheFileWhenItEnds) {
    ScratchDir dir;
    const std::string name = dir.path("run.log");
    write_text(name, "an earlier log\n");
    OutputFile f;
    ASSERT_TRUE(f.open(name));
    EXPECT_EQ(read_text(name), "");
    f << "first\n"
      << "sec";
    EXPECT_EQ(read_text(name), "first\n");
    f << "ond\nthird " << 3 << '\n';
    EXPECT_EQ(read_text(name), "first\nsecond\nthird 3\n");
    f << "no end of line";
    EXPECT_TRUE(f.close());
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(read_text(name), "first\nsecond\nthird 3\nno end of line");
}

// The first failed write is reported once; the later ones go nowhere. A
// device is left in place.
TEST(OutputFile, FailedWriteIsReportedOnce) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to provoke a failed write";
    std::vector<std::string> reports;
    OutputFile f;
    ASSERT_TRUE(f.open("/dev/full", [&reports](const std::string& m) { reports.push_back(m); }));
    f << "a line\n";
    f << "another line\n";
    f.flush();
    EXPECT_FALSE(f.ok());
    EXPECT_FALSE(f.is_open());
    EXPECT_FALSE(f.close());
    EXPECT_EQ(reports, std::vector<std::string>{"Problems writing the file: /dev/full (No space left on device)"});
    EXPECT_EQ(f.error(), reports.front());
    EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST(OutputFile, FileThatCannotBeCreated) {
    ScratchDir dir;
    fs::create_directory(dir / "taken");
    int reports = 0;
    OutputFile f;
    EXPECT_FALSE(f.open(dir.path("taken"), [&reports](const std::string&) { ++reports; }));
    EXPECT_EQ(f.error(), "Problems opening the file: " + dir.path("taken") + " (Is a directory)");
    f << "dropped\n";
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(reports, 0);
}

// A file cut short by a failed write is removed; exits with 0 when it is.
[[noreturn]] void write_past_limit(const std::string& name) {
    testing::limit_file_size(100);
    std::string report;
    OutputFile f;
    if (!f.open(name, [&report](const std::string& m) { report = m; })) std::exit(2);
    for (int i = 0; i < 10; ++i) f << "a line of twenty-five ch\n";
    const bool removed = !fs::exists(name);
    std::exit(!f.ok() && removed && report == "Problems writing the file: " + name + " (File too large)" ? 0 : 1);
}

TEST(OutputFile, PartialFileIsRemoved) {
    ScratchDir dir;
    EXPECT_EXIT(write_past_limit(dir.path("list.txt")), ::testing::ExitedWithCode(0), "");
}

// A replaced file keeps its permissions; a link keeps pointing to it; a new
// file is made like any other; no temporary file stays behind.
TEST(ReplaceFile, ReplacesWhole) {
    ScratchDir dir;
    const std::string name = dir.path("inst.geom");
    write_text(name, "old\n");
    fs::permissions(name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(replace_file(name, "new text\n"));
    EXPECT_EQ(read_text(name), "new text\n");
    EXPECT_EQ(fs::status(name).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    fs::create_symlink("inst.geom", dir / "link.geom");
    ASSERT_TRUE(replace_file(dir.path("link.geom"), "through the link\n"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.geom"));
    EXPECT_EQ(read_text(name), "through the link\n");

    const mode_t mask = umask(022);
    ASSERT_TRUE(replace_file(dir.path("fresh.geom"), ""));
    umask(mask);
    EXPECT_EQ(fs::status(dir / "fresh.geom").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(read_text(dir / "fresh.geom"), "");

    std::vector<std::string> names = entries(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"fresh.geom", "inst.geom", "link.geom"}));
}

// A text that cannot be written leaves the earlier file as it was and no
// temporary file; exits with 0 when so.
[[noreturn]] void replace_past_limit(const ScratchDir& dir) {
    testing::limit_file_size(100);
    OutputProblem problem;
    const bool replaced = replace_file(dir.path("inst.geom"), std::string(500, 'x'), &problem);
    const bool as_before = read_text(dir / "inst.geom") == "old\n" && entries(dir).size() == 1;
    std::exit(!replaced && as_before &&
                      problem.message == "Problems writing the file: " + dir.path("inst.geom") + " (File too large)" &&
                      problem.reason == "File too large"
                  ? 0
                  : 1);
}

TEST(ReplaceFile, FailedWriteKeepsTheEarlierFile) {
    ScratchDir dir;
    write_text(dir / "inst.geom", "old\n");
    EXPECT_EXIT(replace_past_limit(dir), ::testing::ExitedWithCode(0), "");

    // A directory in the way, and a device, which is written in place.
    fs::create_directory(dir / "taken");
    OutputProblem problem;
    EXPECT_FALSE(replace_file(dir.path("taken"), "text\n", &problem));
    EXPECT_EQ(problem.message, "Problems opening the file: " + dir.path("taken") + " (Is a directory)");
    EXPECT_EQ(problem.reason, "Is a directory");
    EXPECT_EQ(entries(dir).size(), 2u);
    if (fs::exists("/dev/full")) {
        EXPECT_FALSE(replace_file("/dev/full", "text\n", &problem));
        EXPECT_EQ(problem.message, "Problems writing the file: /dev/full (No space left on device)");
        EXPECT_EQ(problem.reason, "No space left on device");
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
}

// The text takes the name only when committed; until then, and when it is
// dropped, the earlier file stays and the text is in a temporary file beside
// it. A file the user may not write is not replaced.
TEST(ReplacementFile, TakesTheNameOnlyWhenCommitted) {
    ScratchDir dir;
    const std::string name = dir.path("list.txt");
    write_text(name, "earlier\n");
    {
        ReplacementFile f;
        ASSERT_TRUE(f.open(name));
        f << std::string(100000, 'x') << '\n' << std::flush;
        EXPECT_EQ(read_text(name), "earlier\n");
        EXPECT_EQ(entries(dir).size(), 2u);
        ASSERT_TRUE(f.commit());
        EXPECT_TRUE(f.ok());
    }
    EXPECT_EQ(read_text(name), std::string(100000, 'x') + '\n');
    EXPECT_EQ(entries(dir), std::vector<std::string>{"list.txt"});

    for (const bool discard : {true, false}) {
        ReplacementFile f;
        ASSERT_TRUE(f.open(name));
        f << "dropped\n";
        if (discard) f.discard();  // else the end of f drops it
    }
    EXPECT_EQ(read_text(name), std::string(100000, 'x') + '\n');
    EXPECT_EQ(entries(dir), std::vector<std::string>{"list.txt"});

    if (geteuid() != 0) {
        fs::permissions(name, fs::perms::owner_read);
        ReplacementFile f;
        EXPECT_FALSE(f.open(name));
        EXPECT_EQ(f.error(), "Problems opening the file: " + name + " (Permission denied)");
        EXPECT_EQ(entries(dir), std::vector<std::string>{"list.txt"});
    }
}

// A text whose name is taken by a directory while it is written cannot take
// it at the commit: the rename's reason is told, the text is dropped, and the
// handler hears of it once.
TEST(ReplacementFile, FailedRenameNamesItsReason) {
    ScratchDir dir;
    const std::string name = dir.path("list.txt");
    std::vector<std::string> reports;
    ReplacementFile f;
    ASSERT_TRUE(f.open(name, [&reports](const std::string& m) { reports.push_back(m); }));
    EXPECT_EQ(f.reason(), "");
    f << "text\n";
    fs::create_directory(name);
    EXPECT_FALSE(f.commit());
    EXPECT_EQ(f.reason(), "Is a directory");
    EXPECT_EQ(reports, std::vector<std::string>{"Problems writing the file: " + name + " (Is a directory)"});
    EXPECT_EQ(f.error(), reports.front());
    EXPECT_EQ(entries(dir), std::vector<std::string>{"list.txt"});
    EXPECT_TRUE(fs::is_directory(name));
}

// Interrupted while a replacement and a temporary file of a program's output
// are being written: both temporary files go, the earlier file stays, and the
// process ends with 128 + the signal.
[[noreturn]] void interrupted_while_writing(const ScratchDir& dir, int sig) {
    handle_interrupts();
    set_interrupted_task("a test");
    std::string copy = dir.path("copy.XXXXXX");
    if (create_temporary_file(copy) < 0) std::exit(1);
    ReplacementFile f;
    if (!f.open(dir.path("list.txt"))) std::exit(1);
    f << std::string(100000, 'x') << std::flush;
    raise(sig);
    std::exit(1);
}

TEST(ReplacementFile, InterruptLeavesTheEarlierFile) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        ScratchDir dir;
        write_text(dir / "list.txt", "earlier\n");
        EXPECT_EXIT(interrupted_while_writing(dir, sig), ::testing::ExitedWithCode(128 + sig), "");
        EXPECT_EQ(read_text(dir / "list.txt"), "earlier\n");
        EXPECT_EQ(entries(dir), std::vector<std::string>{"list.txt"});
    }
}

}  // namespace
}  // namespace harvo
