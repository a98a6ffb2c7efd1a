// The ASCII numor block reader: block tables and the decoding of each block kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/numor_blocks.h"
#include "numor_test_files.h"
#include "support/scratch_dir.h"
#include "support/numor_writer.h"

namespace harvo {
namespace {

using numor_test::lines_of;

// A marker line is ten identical characters.
std::string marker(char c) { return std::string(10, c) + "\n"; }
template <class... T>
std::string counts(T... v) {
    // Integers in fields of 8 characters, ten to a line, as in the counts line of a block.
    return fformat("(10I8)", v...);
}

// A numor text as lines, with its block tables.
struct Scanned {
    // The numor's lines, indexed from 1.
    Array1<std::string> lines;
    // One count per block kind, seven kinds in all.
    FVec<int, 7> counts;
    // where(kind, k, 1) and where(kind, k, 2) hold the first and last line of the k-th block of
    // that kind.
    Array3<int> where;
};
Scanned scan_blocks(const std::string& text) {
    Scanned s;
    s.lines = lines_of(text);
    const int n = static_cast<int>(s.lines.size());
    // The counts must come first, because the table is sized from them.
    s.counts = number_keytypes_on_file(s.lines, n);
    s.where = set_keytypes_on_file(s.lines, n, s.counts);
    return s;
}
// Shorthand for tests that only need the lines.
Array1<std::string> scan(const std::string& text) { return scan_blocks(text).lines; }

TEST(NumorBlocks, BlockTable) {
    // Markers R, A, A, S, F, I on lines 1, 5, 8, 11, 13, 20 of a 30-line numor.
    std::vector<std::string> v(30, "x");
    // Only the first ten columns decide a marker, so the text that follows does not matter.
    v[0] = "RRRRRRRRRR and more";
    v[4] = "AAAAAAAAAA";
    v[7] = "AAAAAAAAAA";
    v[10] = "SSSSSSSSSS";
    v[12] = "FFFFFFFFFF";
    v[19] = "IIIIIIIIII";
    v[2] = "rrrrrrrrrr";   // lower case: an ordinary line
    v[14] = " FFFFFFFFF";  // a blank in the first ten columns: ordinary
    std::string text;
    for (const auto& l : v) text += l + "\n";
    Scanned s = scan_blocks(text);
    EXPECT_EQ(s.counts, (FVec<int, 7>{{1, 2, 1, 1, 1, 0, 0}}));
    // The second extent is the largest count of any kind, here the two A blocks.
    ASSERT_EQ(s.where.extent(2), 2);
    auto block = [&s](int kind, int k) { return std::pair(s.where(kind, k, 1), s.where(kind, k, 2)); };
    EXPECT_EQ(block(kKeyR, 1), std::pair(1, 4));
    EXPECT_EQ(block(kKeyA, 1), std::pair(5, 7));
    EXPECT_EQ(block(kKeyA, 2), std::pair(8, 10));
    EXPECT_EQ(block(kKeyS, 1), std::pair(11, 12));
    EXPECT_EQ(block(kKeyF, 1), std::pair(13, 19));
    EXPECT_EQ(block(kKeyI, 1), std::pair(20, 30));
    // A slot with no block holds (0, 0).
    EXPECT_EQ(block(kKeyR, 2), std::pair(0, 0));

    // Lines before the first marker belong to no block; adjacent markers make a one-line block.
    s = scan_blocks("header\nIIIIIIIIII\nJJJJJJJJJJ\nIIIIIIIIII\n1\n");
    EXPECT_EQ(block(kKeyI, 1), std::pair(2, 2));
    EXPECT_EQ(block(kKeyJ, 1), std::pair(3, 3));
    EXPECT_EQ(block(kKeyI, 2), std::pair(4, 5));

    s = scan_blocks("no markers\nat all\n");
    EXPECT_EQ(s.counts, (FVec<int, 7>{}));
    // With no markers, every count is zero and the table is never allocated.
    EXPECT_FALSE(s.where.allocated());
}

// F, I and J blocks: the block starts at line 1 and runs to the next marker.
struct ValueCase {
    // Label used in SCOPED_TRACE.
    const char* what;
    // Decides which of the three readers is called.
    int kind;
    std::string text;
    // Value count the reader must report.
    int nval;
    std::vector<float> values;  // expected values (all of them)
    std::string error;          // expected message, "" for none
};

// Five values to a line, each in an E16.8 field.
std::string f_lines(std::vector<float> v) { return fformat("(5E16.8)", v); }

TEST(NumorBlocks, ValueBlocks) {
    // Seven values give one full line of five and a second line of two.
    const std::vector<float> seven{1.5f, -2.25f, 3.0f, 4.0e-3f, 5.0e6f, 6.0f, 7.0f};
    std::vector<float> ten(10), twentyfive(25);
    for (int i = 0; i < 25; ++i) twentyfive[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    for (int i = 0; i < 10; ++i) ten[static_cast<std::size_t>(i)] = static_cast<float>(i) * 0.5f;
    std::vector<int> ints25;
    for (int i = 1; i <= 25; ++i) ints25.push_back(i * 100 - 7);
    std::vector<float> ints25f(ints25.begin(), ints25.end());
    std::vector<float> short25(25, 0.0f);
    for (int i = 0; i < 15; ++i) short25[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    // Messages keep their leading blank in msg; err_msg returns them trimmed.
    const std::string bad_f = " A bad Block F-Type has been found";

    // Each text is a marker, a counts line (values, then text lines), any text lines, and then the
    // values.
    const ValueCase cases[] = {
        {"seven values on two lines", kKeyF, marker('F') + counts(7, 0) + f_lines(seven), 7, seven, ""},
        {"ten values on two full lines", kKeyF, marker('F') + counts(10, 0) + f_lines(ten), 10, ten, ""},
        {"value lines missing",
         kKeyF,
         marker('F') + counts(3, 0) + marker('I'),
         3,
         {0, 0, 0},
         bad_f + ": 3 values announced, 0 found"},
        {"implied decimals and plain decimals",
         kKeyF,
         marker('F') + counts(3, 0) + "      1234567890             1.5 -0.12345678E+03\n",
         3,
         {12.345679f, 1.5f, -123.45678f},
         ""},
        {"text lines before the values",
         kKeyF,
         marker('F') + counts(2, 2) + "first\nsecond\n" + f_lines({1, 2}),
         2,
         {1, 2},
         ""},
        {"surplus blank lines after the values", kKeyF, marker('F') + counts(7, 0) + f_lines(seven) + "\n\n", 7, seven,
         ""},
        {"negative count of values", kKeyF, marker('F') + counts(-4, 0) + f_lines({1}), -4, {}, ""},
        {"unreadable field",
         kKeyF,
         marker('F') + counts(2, 0) + "      12abc             1.0\n",
         2,
         {0, 0},
         bad_f + ": unreadable number in line 3"},
        {"unreadable count", kKeyF, marker('F') + "     two       0\n", 0, {}, bad_f + ": unreadable number in line 2"},
        {"more values than the numor holds",
         kKeyF,
         marker('F') + counts(99999999, 0) + f_lines({1}),
         0,
         {},
         bad_f + ": more values announced than the numor holds in line 2"},
        {"negative count of text lines",
         kKeyF,
         marker('F') + counts(1, -3) + f_lines({1}),
         0,
         {},
         bad_f + ": negative count of text lines in line 2"},
        {"text lines past the end of the numor",
         kKeyF,
         marker('F') + counts(0, 5) + "one\n",
         0,
         {},
         " Impossible to read a line for this block!"},
        {"counts line missing", kKeyF, marker('F'), 0, {}, " Impossible to read a line for this block!"},
        {"F read on an I marker", kKeyF, marker('I') + counts(1, 0) + "       1\n", 0, {}, bad_f},
        {"25 integers, ten a line", kKeyI, marker('I') + counts(25, 0) + fformat("(10I8)", ints25), 25, ints25f, ""},
        {"25 integers, eight a line", kKeyJ, marker('J') + counts(25, 0) + fformat("(8I10)", ints25), 25, ints25f, ""},
        {"no values", kKeyI, marker('I') + counts(0, 0), 0, {}, ""},
        // Two lines of a 25-value block: the block's last line gives the remainder (5
        // values), and the ten values of the missing line make the block unreadable.
        {"short block", kKeyI,
         marker('I') + counts(25, 0) + fformat("(10I8)", std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) +
             fformat("(10I8)", std::vector<int>{11, 12, 13, 14, 15, 99, 99, 99, 99, 99}),
         25, short25, " A bad Block I-Type has been found: 25 values announced, 15 found"},
        {"unreadable integer",
         kKeyJ,
         marker('J') + counts(2, 0) + "         1       1.5\n",
         2,
         {1, 0},
         " A bad Block J-Type has been found: unreadable number in line 3"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.what);
        Array1<std::string> lines = scan(c.text);
        int last = static_cast<int>(lines.size());
        for (int ln = 2; ln <= lines.size() && last == lines.size(); ++ln)
            for (int kind = 1; kind <= 7; ++kind)
                if (is_keytype_marker(lines(ln), kind)) last = ln - 1;
        // A stale error is planted so that each reader must either clear it or replace it.
        set_error(1, "left over");
        RealBlock reals;
        IntBlock ints;
        if (c.kind == kKeyF)
            reals = read_f_keytype(lines, 1, last);
        else if (c.kind == kKeyI)
            ints = read_i_keytype(lines, 1, last);
        else
            ints = read_j_keytype(lines, 1, last);
        EXPECT_EQ(err_vorn.flag, !c.error.empty());
        EXPECT_EQ(err_msg(), c.error.empty() ? "" : trim(c.error));
        if (!c.error.empty()) {
            // Every failure in these cases sets error code 1.
            EXPECT_EQ(err_vorn.ierr, 1);
            EXPECT_EQ(err_vorn.msg, fixlen(c.error, 180));  // leading blank kept
        }
        // The count is reported even when the values were refused; a negative count comes back as
        // -4.
        const int nval = c.kind == kKeyF ? reals.count : ints.count;
        EXPECT_EQ(nval, c.nval);
        std::vector<float> got;
        if (c.kind == kKeyF)
            got.assign(reals.values.begin(), reals.values.end());
        else
            for (int v : ints.values) got.push_back(static_cast<float>(v));
        EXPECT_EQ(got, c.values);
        // Values are allocated only for a count of at least one.
        EXPECT_EQ(c.kind == kKeyF ? reals.values.allocated() : ints.values.allocated(), c.nval >= 1);
    }
    // The last line of a numor cut off without its line end is held as far as
    // it goes: a field it does not reach is a missing value, not a blank one.
    const std::string three_lines = marker('I') + counts(25, 0) + fformat("(10I8)", ints25);
    for (const auto& [cut, found] : std::vector<std::pair<std::size_t, int>>{{39, 24}, {36, 24}, {0, 20}}) {
        SCOPED_TRACE(cut);
        Array1<std::string> lines = scan(three_lines);
        // Trimming also strips trailing blanks, which models a last line without its line end.
        lines(5) = trim(lines(5).substr(0, cut));
        (void)read_i_keytype(lines, 1, 5);
        EXPECT_EQ(err_msg(),
                  " A bad Block I-Type has been found: 25 values announced, " + std::to_string(found) + " found");
    }
    {
        Array1<std::string> lines = scan(three_lines);
        lines(5) = trim(lines(5));  // the whole line, only its line end missing
        // Only the line end is missing, so all 25 values are read without error.
        const IntBlock ints = read_i_keytype(lines, 1, 5);
        EXPECT_FALSE(err_vorn.flag) << err_msg();
        // ints(25) is indexed from 1 and matches ints25[24].
        EXPECT_EQ(ints(25), ints25[24]);
    }

    // The text lines of a value block come with its values.
    Array1<std::string> lines = scan(marker('F') + counts(2, 2) + "first\nsecond\n" + f_lines({1, 2}));
    const RealBlock reals = read_f_keytype(lines, 1, 5);
    ASSERT_EQ(reals.text.count, 2);
    // Text lines are stored padded to 80 columns.
    EXPECT_EQ(reals.text.lines(2), fixlen("second", 80));
}

TEST(NumorBlocks, ABlocks) {
    // The first character line of an A block, 80 columns wide.
    const std::string line1 = fixlen("K3M harvo     01-Jan-24 12:00:00", 80);
    // The buffer starts filled with '?' and nchars at -1, so every write to them shows.
    std::string text(80, '?');
    int nchars = -1;

    Array1<std::string> lines = scan(numor_text({a_block(line1)}));
    BlockText block = read_a_keytype(lines, 1, 3, nchars, text);
    EXPECT_EQ(nchars, 80);
    EXPECT_EQ(text, line1);
    // The block announces no text lines.
    EXPECT_EQ(block.count, 0);

    // Five character lines of 80 columns each followed by a line feed, in a 1024-character text.
    std::string chars;
    // Five character lines of 80 columns each.
    for (char c : std::string("abcde")) chars += fixlen(std::string(3, c), 80);
    lines = scan(numor_text({a_block(chars, {"text line"})}));
    std::string big(1024, '?');
    // nchars is 400, the 5 x 80 characters, even though the buffer also gets a line feed after
    // each line.
    block = read_a_keytype(lines, 1, static_cast<int>(lines.size()), nchars, big);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(nchars, 400);
    std::string expected;
    for (char c : std::string("abcde")) expected += fixlen(std::string(3, c), 80) + "\n";
    // The rest of the 1024-character buffer is filled with blanks.
    EXPECT_EQ(big, fixlen(expected, 1024));
    ASSERT_EQ(block.count, 1);
    EXPECT_EQ(block.lines(1), fixlen("text line", 80));

    // In 80 characters the second line follows the first one's last non-blank character.
    lines = scan(numor_text({a_block(fixlen("first", 80) + "second")}));
    (void)read_a_keytype(lines, 1, 4, nchars, text);
    // "second" starts right after "first", and the result is cut to 80.
    EXPECT_EQ(text, fixlen("first" + fixlen("second", 74), 80));

    // Character lines past the end of the numor.
    lines = scan(marker('A') + counts(200, 0) + "only one line\n");
    (void)read_a_keytype(lines, 1, 3, nchars, text);
    // 200 characters are announced but only one line follows, so the read fails and the text is
    // left blank.
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.msg, fixlen(" Impossible to read a line for this block!", 180));
    EXPECT_EQ(text, std::string(80, ' '));
}

TEST(NumorBlocks, RSVBlocks) {
    // Both outputs start at -1 so that their writes can be seen.
    int numor = -1, third = -1;
    // Three text lines announced, two in the block.
    Array1<std::string> lines = scan(marker('R') + counts(4711, 3, 9) + "one\ntwo\n" + marker('A'));
    set_error(1, "left over");
    BlockText text = read_r_keytype(lines, 1, 4, numor, third);
    EXPECT_TRUE(err_vorn.flag);
    // This message carries two leading blanks, where the others carry one.
    EXPECT_EQ(err_vorn.msg, fixlen("  Impossible to read a line for this block!", 180));
    EXPECT_EQ(numor, 4711);
    EXPECT_EQ(third, 9);
    // The announced count is kept, and the missing third line is left blank.
    ASSERT_EQ(text.count, 3);
    EXPECT_EQ(text.lines(2), fixlen("two", 80));
    EXPECT_EQ(text.lines(3), std::string(80, ' '));

    // A text count no numor of this size could hold: refused without a huge buffer.
    lines = scan(marker('R') + counts(1, 50000000, 0));
    // 50 million text lines: the reader refuses the count instead of allocating the lines.
    text = read_r_keytype(lines, 1, 2, numor, third);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(text.count, 0);
    EXPECT_FALSE(text.lines.allocated());

    // A good block clears an earlier error.
    lines = scan(numor_text({r_block(12, {"run"})}));
    set_error(1, "left over");
    (void)read_r_keytype(lines, 1, 3, numor, third);
    // After a good block the error record equals a default one.
    EXPECT_EQ(err_vorn, ErrorRecord{});
    EXPECT_EQ(numor, 12);

    // R read on an A marker.
    lines = scan(numor_text({a_block("x")}));
    (void)read_r_keytype(lines, 1, 3, numor, third);
    EXPECT_EQ(err_vorn.msg, fixlen(" A bad Block R-Type has been found", 180));
    // On a bad block the numor is set to 0.
    EXPECT_EQ(numor, 0);

    int s1, s2, s3, s4, s6;
    lines = scan(numor_text({s_block({1, 2, 3, 4, 6}, {"scan"})}));
    // An S block yields five integers, which come back in the order given.
    text = read_s_keytype(lines, 1, 3, s1, s2, s3, s4, s6);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ((std::vector<int>{s1, s2, s3, s4, s6}), (std::vector<int>{1, 2, 3, 4, 6}));
    EXPECT_EQ(text.count, 1);

    lines = scan(numor_text({v_block({"a", "b", "c"})}));
    // A V block is text lines only.
    text = read_v_keytype(lines, 1, 4);
    ASSERT_EQ(text.count, 3);
    EXPECT_EQ(text.lines(3), fixlen("c", 80));

    // A block that lies outside the numor (a block the numor lacks: first = 0).
    text = read_v_keytype(lines, 0, 0);
    // Block bounds of (0, 0) give an empty block and the V error.
    EXPECT_EQ(text.count, 0);
    EXPECT_EQ(err_vorn.msg, fixlen(" A bad Block V-Type has been found", 180));
}

TEST(NumorBlocks, HeaderAndFrameSize) {
    testing::ScratchDir dir;
    int h = -1, f = -1;
    // For a missing file the outputs still get defined values: 0 header lines and a frame size of
    // 1.
    define_numor_header_frame_size(dir.path("absent"), h, f);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_vorn.msg, fixlen(" The file " + dir.path("absent") + " does not exist.", 180));
    EXPECT_EQ(h, 0);
    EXPECT_EQ(f, 1);

    // Five header lines, then two frames, each an S marker followed by 12 lines.
    std::string text = "h1\nh2\nh3\nh4\nh5\n";
    for (int frame = 0; frame < 2; ++frame) {
        text += marker('S');
        for (int i = 0; i < 12; ++i) text += "line\n";
    }
    define_numor_header_frame_size(dir.write("frames", text), h, f);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(h, 5);
    // The header is the 5 lines before the first S marker, and a frame is the marker plus its 12
    // lines.
    EXPECT_EQ(f, 13);

    const std::string no_header = dir.write("noheader", marker('S') + "x\n");
    define_numor_header_frame_size(no_header, h, f);
    EXPECT_TRUE(err_vorn.flag);
    // A numor that opens with an S marker sets the flag but leaves the error code at 0.
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(err_msg(), " " + no_header + " has no header.");

    const std::string no_frame = dir.write("noframe", "a\nb\nc\n");
    define_numor_header_frame_size(no_frame, h, f);
    // Without an S marker every line counts as header, and the file is reported as having no
    // frame.
    EXPECT_EQ(h, 3);
    EXPECT_EQ(err_msg(), " " + no_frame + " has no frame.");
}

}  // namespace
}  // namespace harvo
