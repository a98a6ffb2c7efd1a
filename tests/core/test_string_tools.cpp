// Paths, substrings, lists of texts, date and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/string_tools.h"

namespace harvo {
namespace {

// The path helpers split at the last "/" and the last "."; the cases below show that blanks after
// a bare name are trimmed, and that a text with no "/" or no "." gives a single blank rather than
// an empty string.
TEST(Paths, TakenApart) {
    EXPECT_EQ(get_dirname("data/run/file.nxs"), "data/run/");
    EXPECT_EQ(get_filename("data/run/file.nxs"), "file.nxs");
    EXPECT_EQ(get_extension("data/run/file.nxs"), "nxs");
    EXPECT_EQ(get_extension("data/run/file.nxs", true), ".nxs");
    EXPECT_EQ(get_extension("data/run/file.nxs", false), "nxs");

    EXPECT_EQ(get_dirname("file.nxs  "), " ");
    EXPECT_EQ(get_filename("file.nxs  "), "file.nxs");
    EXPECT_EQ(get_filename("/data/012345.nxs  "), "012345.nxs  ");  // trailing blanks kept after a "/"
    EXPECT_EQ(get_filename("/data/"), "");
    EXPECT_EQ(get_extension("data/012345"), " ");
    EXPECT_EQ(get_extension("run.d/012345"), "d/012345");  // the last "." may lie in a directory
}

// string_count counts occurrences that do not overlap, so "aaa" holds "aa" once; trailing blanks
// of the pattern are dropped, so "aa  " is found twice in "aaaa", and an all-blank pattern counts
// nothing.
TEST(Substrings, CountAndPositions) {
    EXPECT_EQ(string_count("abab", "ab"), 2);
    EXPECT_EQ(string_count("aaa", "aa"), 1);
    EXPECT_EQ(string_count("aaaa", "aa  "), 2);
    EXPECT_EQ(string_count("abc", "   "), 0);

    // pos starts as five 7s. Unlike string_count, overlapping matches are listed by their 1-based
    // start, so "aa" in "aaa" gives 1 and 2. Elements past n are zeroed, and the last case expects
    // the five-element array to have grown to seven.
    Array1<int> pos(5, 7);
    int n = -1;
    get_substring_positions("aaa", "aa", pos, n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(pos, (Array1<int>{1, 2, 0, 0, 0}));
    get_substring_positions("ab a  ", "  ", pos, n);  // blank: every position up to the trimmed length
    EXPECT_EQ(n, 4);
    EXPECT_EQ(pos, (Array1<int>{1, 2, 3, 4, 0}));
    get_substring_positions("aaaaaaa", "a", pos, n);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(pos, (Array1<int>{1, 2, 3, 4, 5, 6, 7}));
}

// The result is the text up to the last marker, blank-padded to the text's trimmed length:
// "name.bak.bak" (12) gives "name.bak" plus 4 blanks. Without a match, the trimmed text comes
// back.
TEST(Substrings, StripAtTheLastMarker) {
    EXPECT_EQ(strip_string("name.bak.bak  ", ".bak"), "name.bak    ");
    EXPECT_EQ(strip_string("name.dat  ", ".bak "), "name.dat");
    EXPECT_EQ(strip_string(".bak", ".bak"), "    ");
}

// Each result keeps the input's length, either cut or padded: "x+x   " (6) becomes "xx+xx " (6),
// and "abcabc" with "bc" removed becomes "aa" plus 4 blanks.
TEST(Substrings, Replace) {
    struct Case {
        std::string text, sub, repl, want;
    };
    const std::vector<Case> cases = {
        {"x+x   ", "x", "y", "y+y   "},
        {"x+x   ", "x", "xx", "xx+xx "},
        {"x+x", "x", "xx", "xx+"},              // cut to the text's length
        {"a x b x  ", "x", "xx", "a xx b xx"},  // blanks before an occurrence are kept
        {"a x", "x", "x ", "a x"},
        {"abcabc", "bc", "", "aa    "},
        {"no match", "zz", "zzz", "no match"},
        {"a b  c  ", " ", "", "abc     "},  // stops once the padding brings the blank back
        {"a b  c  ", "  ", " ", "a b c   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " | " + c.sub + " | " + c.repl);
        std::string text = c.text;
        // The warning starts as twenty '?' so that the check below shows it is blanked even when
        // nothing is cut.
        std::string warning(20, '?');
        substring_replace(text, c.sub, c.repl, warning);
        EXPECT_EQ(text, c.want);
        EXPECT_EQ(warning, std::string(20, ' '));
    }

    // Pieces longer than 1024 characters between two occurrences are cut, with a warning.
    std::string text = "x" + std::string(1500, 'a') + "x" + std::string(10, ' ');
    // The text is 1 + 1500 + 1 + 10 = 1512 characters. The run of 1500 a's is cut to 1024, which
    // gives "xx" + 1024 a's + "xx" = 1028 characters, padded back to 1512.
    std::string warning(80, ' ');
    substring_replace(text, "x", "xx", warning);
    EXPECT_EQ(text, fixlen("xx" + std::string(1024, 'a') + "xx", static_cast<int>(text.size())));
    // The warning is fitted to the caller's 80-character buffer.
    EXPECT_EQ(warning, fixlen(" => Warning! ... string too long to be fetch into the splitted_string", 80));
}

TEST(TextLists, EqualAsSets) {
    const Array1<std::string> ab{"a", "b"}, ba{"b", "a"}, aa{"a", "a"}, ab2{"a ", "b "};
    EXPECT_TRUE(equal_sets_text(ab, 2, ba, 2));
    EXPECT_TRUE(equal_sets_text(aa, 2, ab, 2));
    EXPECT_FALSE(equal_sets_text(ab, 2, aa, 2));
    EXPECT_FALSE(equal_sets_text(ab, 2, ba, 1));
    EXPECT_FALSE(equal_sets_text(ab, 2, ab2, 2));  // elements of different lengths
    EXPECT_TRUE(equal_sets_text(ab, 0, ba, 0));
    EXPECT_TRUE(equal_sets_text(Array1<std::string>{}, -1, ab, -1));
    EXPECT_TRUE(equal_sets_text(ab, 1, ab, 1));
    EXPECT_FALSE(equal_sets_text(ab, 3, ba, 3));  // counts beyond the lists
}

// Sorting is ascending and in place, and duplicates are kept next to each other.
TEST(TextLists, SortStrings) {
    Array1<std::string> fruit{"pear ", "apple", "fig  ", "apple", "fig  "};
    sort_strings(fruit);
    EXPECT_EQ(fruit, (Array1<std::string>{"apple", "apple", "fig  ", "fig  ", "pear "}));

    Array1<std::string> one{"z"};
    sort_strings(one);
    EXPECT_EQ(one(1), "z");

    // Lists in order, in reverse order and with many repeats.
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<std::string> v;
        for (int i = 0; i < 3000; ++i) {
            // Kind 0 is ascending, kind 1 runs from 3000 down to 1, and kind 2 takes only the 13
            // values of a number mod 13, so it repeats heavily.
            const int key = kind == 0 ? i : kind == 1 ? 3000 - i : (i * 7919) % 13;
            // Keys are padded to 6 characters, so the order is textual: "10    " sorts before "2
            // ", just as std::sort orders them below.
            v.push_back(fixlen(std::to_string(key), 6));
        }
        Array1<std::string> list(static_cast<long>(v.size()));
        std::copy(v.begin(), v.end(), list.begin());
        sort_strings(list);
        std::sort(v.begin(), v.end());
        EXPECT_TRUE(std::equal(v.begin(), v.end(), list.begin())) << "kind " << kind;
    }
}

// 36 = "Date: " (6) + dd/mm/yyyy (10) + "  Time: " (8) + hh:mm:ss.mmm (12).
TEST(DateTime, Layout) {
    const std::string s = get_datetime();
    EXPECT_EQ(s.size(), 36u);
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(Date: \d\d/\d\d/\d{4}  Time: \d\d:\d\d:\d\d\.\d{3})"))) << s;
}

}  // namespace
}  // namespace harvo
