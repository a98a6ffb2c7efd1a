// Text files read into arrays of lines.
#include <gtest/gtest.h>

#include <string>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/text_files.h"
#include "support/scratch_dir.h"

namespace harvo {
namespace {

// Each test starts with a cleared global error record, because the tests judge err_vorn and
// err_msg, and each gets its own scratch directory.
class TextFiles : public ::testing::Test {
  protected:
    void SetUp() override { clear_error(); }

    // Writes the bytes as they stand and returns the file's name.
    std::string write(const std::string& name, const std::string& bytes) { return dir_.write(name, bytes); }
    std::string missing() const { return dir_.path("absent.txt"); }

    testing::ScratchDir dir_;
};

// An empty file counts 0 lines with no error, yet reading_file records it as an error with flag
// set and leaves the line array unallocated.
TEST_F(TextFiles, EmptyFile) {
    const std::string f = write("empty.txt", "");
    EXPECT_EQ(number_lines(f), 0);
    EXPECT_EQ(err_vorn, ErrorRecord{});

    TextFile ft = reading_file(f);
    EXPECT_EQ(ft.fname, f);
    EXPECT_EQ(ft.nlines, 0);
    EXPECT_FALSE(ft.line.allocated());
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), "The file: " + f + " contains no lines !");

    clear_error();
    // The name's trailing blanks are trimmed before the file is looked up, and this reader reports
    // emptiness in its own words.
    FileList fl = file_to_filelist(f + "   ");
    EXPECT_EQ(fl.nlines, 0);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "The file " + f + " contains nothing");
}

// Names are trimmed (fname equals f). number_lines prefixes its message and stores it in the raw
// record blank-padded to 180 characters.
TEST_F(TextFiles, MissingOrUnreadableFile) {
    const std::string f = missing();
    EXPECT_EQ(number_lines(f + "  "), 0);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_vorn.msg, fixlen("Number_lines@STRINGS: The file: " + f + " does not exist ", 180));

    clear_error();
    TextFile ft = reading_file(f + "  ");
    EXPECT_EQ(ft.fname, f);
    EXPECT_EQ(ft.nlines, 0);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "The file: " + f + " does not exist");

    clear_error();
    // A missing file leaves the caller's array as it was.
    Array1<std::string> lines(2, "keep");
    reading_lines(f, 2, lines, 10);
    EXPECT_EQ(lines, (Array1<std::string>{"keep", "keep"}));
    EXPECT_EQ(err_msg(), "The file: " + f + " does not exist");

    clear_error();
    EXPECT_EQ(file_to_filelist(f).nlines, 0);
    EXPECT_EQ(err_msg(), "The file " + f + " contains nothing");

    // A directory exists but cannot be read as a text file.
    clear_error();
    // A directory passes the existence test but fails to open, which gives a different message.
    EXPECT_EQ(number_lines(dir_.path()), 0);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "Number_lines@STRINGS: The file: " + dir_.path() + " cannot be opened");
    clear_error();
    EXPECT_EQ(reading_file(dir_.path()).nlines, 0);
    EXPECT_EQ(err_msg(), "The file: " + dir_.path() + " cannot be opened");
}

// The file mixes "\n", "\r\n" and a final bare "\r" with no newline. Each of the 5 lines is
// stripped of trailing blanks and '\r', and the 300-character line is cut to its first 256.
TEST_F(TextFiles, ReadingFileCutsAndTrimsLines) {
    const std::string longline = std::string(250, 'a') + "bcdefghij" + std::string(41, 'z');  // 300 characters
    const std::string f = write("lines.txt", "first  \n" + longline + "\n    \n\r\nlast without end\r");
    EXPECT_EQ(number_lines(f), 5);

    set_error(3, "earlier");  // a success does not clear what was pending
    TextFile ft = reading_file(f);
    EXPECT_EQ(err_vorn.ierr, 3);
    ASSERT_EQ(ft.nlines, 5);
    ASSERT_EQ(ft.line.size(), 5);
    EXPECT_EQ(ft.line(1).str, "first");
    EXPECT_EQ(ft.line(2).str, longline.substr(0, 256));
    EXPECT_EQ(ft.line(3).str, "");
    EXPECT_EQ(ft.line(4).str, "");
    EXPECT_EQ(ft.line(5).str, "last without end");

    TextFile again = reading_file(f);
    EXPECT_EQ(again.fname, ft.fname);
    EXPECT_EQ(again.nlines, ft.nlines);
    EXPECT_EQ(again.line, ft.line);

    // FileList keeps every line at 256 characters, blank-padded, where TextFile stores it trimmed.
    FileList fl = file_to_filelist(f);
    ASSERT_EQ(fl.nlines, 5);
    EXPECT_EQ(fl.line(1), fixlen("first", 256));
    EXPECT_EQ(fl.line(2), longline.substr(0, 256));
    EXPECT_EQ(fl.line(5), fixlen("last without end", 256));
}

TEST_F(TextFiles, NumberLinesWithMarker) {
    const std::string f = write("marked.txt", "one\n two\n   ABCD 5\nabcd\nfive\n");
    EXPECT_EQ(number_lines(f, "abcd"), 2);
    EXPECT_EQ(number_lines(f, "abcd  "), 2);
    EXPECT_EQ(number_lines(f, "Two"), 1);
    EXPECT_EQ(number_lines(f, "xyz"), 5);
    EXPECT_EQ(number_lines(f, "   "), 0);  // the empty comparison matches the first line
    EXPECT_EQ(number_lines(f), 5);
    EXPECT_EQ(err_vorn, ErrorRecord{});
}

// Each line is padded or cut to the given width, so 80 blanks follow "RRRRRRRR" and the 100 x's
// become 80.
TEST_F(TextFiles, ReadingLinesIntoCallersWidth) {
    const std::string f = write("numor.txt", "RRRRRRRR\n  1234 5678\nshort\n" + std::string(100, 'x') + "\n");
    Array1<std::string> lines(4, std::string(80, ' '));
    reading_lines(f, 4, lines, 80);
    EXPECT_EQ(lines(1), fixlen("RRRRRRRR", 80));
    EXPECT_EQ(lines(2), fixlen("  1234 5678", 80));
    EXPECT_EQ(lines(4), std::string(80, 'x'));

    // Fewer lines than asked: blank elements after the last; never past the array.
    Array1<std::string> more(6, "old");
    // At width 6, "  1234 5678" is cut to "  1234" and "short" is padded to "short ".
    reading_lines(f, 6, more, 6);
    EXPECT_EQ(more, (Array1<std::string>{"RRRRRR", "  1234", "short ", "xxxxxx", "      ", "      "}));
    Array1<std::string> small(2, "old");
    // Four lines are asked for but the array holds two, so only two are filled, each cut to 3
    // characters.
    reading_lines(f, 4, small, 3);
    EXPECT_EQ(small, (Array1<std::string>{"RRR", "  1"}));

    // Nothing is read when n < 1, not even a missing file.
    Array1<std::string> none(1, "old");
    reading_lines(missing(), 0, none, 3);
    EXPECT_EQ(none(1), "old");
    EXPECT_EQ(err_vorn, ErrorRecord{});
}

}  // namespace
}  // namespace harvo
