// The global error record, the directory test, console messages and stops.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/error_record.h"
#include "core/messages.h"
#include "support/scratch_dir.h"

namespace harvo {
namespace {

// Captures std::cout for the lifetime of the object.
class CoutCapture {
  public:
    // Members are built in the order they are declared, so buf_ exists before old_'s initializer
    // swaps std::cout onto buf_'s buffer; old_ keeps the previous buffer.
    CoutCapture() : old_(std::cout.rdbuf(buf_.rdbuf())) {}
    // Putting the old buffer back stops std::cout from writing into buf_ after the capture is
    // destroyed.
    ~CoutCapture() { std::cout.rdbuf(old_); }
    std::string text() const { return buf_.str(); }

  private:
    std::ostringstream buf_;
    std::streambuf* old_;
};

TEST(ErrorRecord, SetAndClear) {
    set_error(7, "  bad thing  ");
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 7);
    // set_error drops the blanks around the text and pads it to 180 characters: "bad thing" is 9
    // characters, plus 171 blanks, makes 180.
    EXPECT_EQ(err_vorn.msg, "bad thing" + std::string(171, ' '));
    // With code 0 the record ends equal to a default ErrorRecord, so the earlier error of code 7
    // is gone as well.
    set_error(0, "ignored");
    EXPECT_EQ(err_vorn, ErrorRecord{});

    // A 200-character text is cut to the same 180 characters.
    set_error(1, std::string(200, 'm'));
    EXPECT_EQ(err_vorn.msg, std::string(180, 'm'));

    // The setter used by operations that leave the flag alone.
    clear_error();
    // The code and the padded text are stored while the flag stays false; err_msg() gives the text
    // without its padding.
    set_code_and_message(1, "Non balanced quotes!");
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "Non balanced quotes!");
    EXPECT_EQ(err_vorn.msg.size(), 180u);

    clear_error();
    EXPECT_EQ(err_vorn, ErrorRecord{});

    // A text stored with code 0 leaves flag and code clear: clearing still blanks it.
    set_code_and_message(0, "text without a code");
    clear_error();
    EXPECT_EQ(err_vorn, ErrorRecord{});
    EXPECT_EQ(err_msg(), "");

    // The flagged setter that keeps the message as written, code 0 included.
    set_error_verbatim(0, " has no header.");
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(err_msg(), " has no header.");
    clear_error();
    EXPECT_EQ(err_vorn, ErrorRecord{});
}

TEST(ErrorRecord, KeeperPutsTheRecordBack) {
    set_error(3, "before");
    {
        // Whatever is done inside the scope, the keeper puts back the record it found: a cleared
        // error is restored, and a new error over a clear record is dropped.
        const ErrorRecordKeeper keep;
        set_error(1, "inside");
        clear_error();
    }
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 3);
    EXPECT_EQ(err_msg(), "before");
    clear_error();
    {
        const ErrorRecordKeeper keep;
        set_error(1, "inside");
    }
    EXPECT_EQ(err_vorn, ErrorRecord{});
}

TEST(ErrorRecord, WholeMessages) {
    // This record neither pads nor cuts its text: the 302 characters come back with their outer
    // blanks, and clear() returns it to this state, not to a default record.
    ErrorRecord r = ErrorRecord::whole_messages();
    EXPECT_EQ(r.msg, "");
    const std::string long_text = " " + std::string(300, 'p') + " ";
    r.raise(1, long_text);
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.msg, long_text);
    r.clear();
    EXPECT_EQ(r, ErrorRecord::whole_messages());
}

TEST(DirectoryExists, NamesAndFiles) {
    testing::ScratchDir dir;
    const std::string d = dir.path();
    dir.write("plain.txt", "x\n");

    // Blank names are no directory, blanks around a real path are ignored, and a plain file is not
    // a directory.
    EXPECT_FALSE(directory_exists(""));
    EXPECT_FALSE(directory_exists("     "));
    EXPECT_TRUE(directory_exists(d));
    EXPECT_TRUE(directory_exists(d + "/"));
    EXPECT_TRUE(directory_exists("   " + d + "   "));
    EXPECT_FALSE(directory_exists(d + "/plain.txt"));
    EXPECT_FALSE(directory_exists(d + "/absent"));
}

TEST(Messages, ErrorMessageLines) {
    std::ostringstream unit;
    // Trailing blanks of the message are dropped before it is written after " => Message Error: ".
    error_message("cannot read   ", &unit);
    EXPECT_EQ(unit.str(), " => Message Error: cannot read\n");

    unit.str("");
    // A routine name, trimmed, comes first on an " => Error in: " line; a blank message still
    // writes its line.
    error_message("  ", &unit, "Read_Numor   ", false);
    EXPECT_EQ(unit.str(), " => Error in: Read_Numor\n => Message Error: \n");

    // With no unit given, the line goes to std::cout.
    CoutCapture cap;
    error_message("on the console");
    EXPECT_EQ(cap.text(), " => Message Error: on the console\n");
}

TEST(Messages, InfoMessageKeepsTrailingBlanks) {
    std::ostringstream unit;
    // Unlike error_message, trailing blanks are kept.
    info_message("abc       ", &unit);
    EXPECT_EQ(unit.str(), " => abc       \n");
    CoutCapture cap;
    info_message("Not yet implemented");
    EXPECT_EQ(cap.text(), " => Not yet implemented\n");
}

// The child process writes to a file because what it writes in memory is lost when it exits; the
// "\n" on std::cin answers the wait that follows the fatal line.
TEST(MessagesDeathTest, FatalErrorWaitsForEnterAndExitsWithZero) {
    testing::ScratchDir dir;  // for what the child process writes
    const std::string out = dir.path("fatal.txt");
    EXPECT_EXIT(
        {
            std::istringstream answer("\n");
            std::cin.rdbuf(answer.rdbuf());
            std::ofstream unit(out);
            error_message("lost", &unit, std::nullopt, true);
        },
        ::testing::ExitedWithCode(0), "");
    // The unit received the fatal line even though the process ended without unwinding.
    EXPECT_EQ(testing::read_text(out), " => Message Error: lost\n => Fatal error: the program stops here.\n");
}

TEST(MessagesDeathTest, StopPromptsOnConsoleAndEndsAtEndOfInput) {
    testing::ScratchDir dir;  // for what the child process writes
    const std::string out = dir.path("stop.txt");
    // With standard input already at its end, the wait ends instead of blocking, and the process
    // still exits with 0.
    EXPECT_EXIT(
        {
            std::istringstream empty;  // standard input already at its end
            std::cin.rdbuf(empty.rdbuf());
            std::ofstream console(out);
            std::cout.rdbuf(console.rdbuf());
            std::cout << "before";
            wait_enter_and_exit();
        },
        ::testing::ExitedWithCode(0), "");
    // The prompt starts on a line of its own after what std::cout already held.
    EXPECT_EQ(testing::read_text(out), "before\n => Press <enter> to finish \n");

    EXPECT_EXIT(exit_process(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace harvo
