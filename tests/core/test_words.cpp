// Words and numbers of a line, letter case.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/words.h"

namespace harvo {
namespace {

float bits(std::uint32_t u) { return std::bit_cast<float>(u); }

TEST(LetterCase, OnlyAsciiLettersChange) {
    const std::string s = "aZ09.-_{}\xe9\xc9 k3n  ";
    EXPECT_EQ(u_case(s), "AZ09.-_{}\xe9\xc9 K3N  ");
    EXPECT_EQ(l_case(s), "az09.-_{}\xe9\xc9 k3n  ");
    EXPECT_EQ(pack_string("a b c  "), "abc  ");
    EXPECT_EQ(pack_string(" a\tb "), "a\tb ");  // only the blank is removed
    EXPECT_EQ(pack_string("   "), "");
}

TEST(CutString, TakesTheFirstWord) {
    std::string line = "   -ins  k3n x";
    std::string word(10, '?');
    int rest = -1, wlen = -1;
    cut_string(line, &rest, &word, &wlen);
    EXPECT_EQ(line, fixlen("k3n x", 14));
    EXPECT_EQ(rest, 5);
    EXPECT_EQ(word, fixlen("-ins", 10));
    EXPECT_EQ(wlen, 4);

    // A word longer than the caller's text is cut there; its length is the true one.
    std::string letter(1, ' ');
    cut_string(line, &rest, &letter, &wlen);
    EXPECT_EQ(letter, "k");
    EXPECT_EQ(wlen, 3);
    EXPECT_EQ(line, fixlen("x", 14));

    // A line without a blank: the whole line is the word.
    std::string full = "abc";
    cut_string(full, &rest, &word, &wlen);
    EXPECT_EQ(full, "   ");
    EXPECT_EQ(word, fixlen("abc", 10));
    EXPECT_EQ(wlen, 3);
    EXPECT_EQ(rest, 0);

    std::string blank(6, ' ');
    cut_string(blank, &rest, &word, &wlen);
    EXPECT_EQ(rest, 0);
    EXPECT_EQ(wlen, 0);
    EXPECT_EQ(word, std::string(10, ' '));

    // A TAB is not a separator here.
    std::string tabbed = "a\tb c";
    cut_string(tabbed, nullptr, &word, nullptr);
    EXPECT_EQ(trim(word), "a\tb");
}

TEST(SeparatorPositions, QuotesHideSeparators) {
    Array1<int> pos(2000);
    int n = -1;
    get_separator_pos("-dir \"a-b\" -num 5", '-', pos, n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(pos(1), 1);
    EXPECT_EQ(pos(2), 12);
    EXPECT_EQ(pos(3), 0);

    // An opening quote without its closing one ends the scan.
    get_separator_pos("-a \"-b -c", '-', pos, n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(pos(2), 0);

    // The closing quote is tested against the separator, the opening one is not.
    get_separator_pos("\"x\"y\"", '"', pos, n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(pos(1), 3);
}

TEST(SeparatorPositions, ArrayGrowsToTheTrueCount) {
    Array1<int> pos(3, 99);
    int n = 0;
    get_separator_pos("a,b,c,d,e,", ',', pos, n);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(pos, (Array1<int>{2, 4, 6, 8, 10}));
    get_separator_pos("a,b", ',', pos, n);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(pos, (Array1<int>{2, 0, 0, 0, 0}));
}

TEST(GetWords, QuotesTabsAndSeparators) {
    Array1<std::string> w(10, std::string(40, ' '));
    int ic = -1;
    clear_error();
    get_words("ab\t\"two words\" cd", w, ic);
    ASSERT_EQ(ic, 3);
    EXPECT_EQ(w(1), fixlen("ab", 40));
    EXPECT_EQ(w(2), fixlen("two words", 40));
    EXPECT_EQ(w(3), fixlen("cd", 40));
    EXPECT_EQ(err_vorn, ErrorRecord{});

    Array1<std::string> s(4, std::string(3, ' '));
    get_words("k3n,\"  long word\",x\"y", s, ic, ',');
    ASSERT_EQ(ic, 3);
    EXPECT_EQ(s(1), "k3n");
    EXPECT_EQ(s(2), "lon");
    EXPECT_EQ(s(3), "x\"y");

    // An empty quoted word ends the splitting.
    get_words("a \"  \" b", w, ic);
    EXPECT_EQ(ic, 1);
}

TEST(GetWords, Failures) {
    Array1<std::string> w(10, std::string(8, ' '));
    int ic = -1;
    set_error(5, "pending");
    get_words("\"never closed", w, ic);
    EXPECT_EQ(ic, 0);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_TRUE(err_vorn.flag);  // left as it was
    EXPECT_EQ(err_msg(), "Non balanced quotes!");

    clear_error();
    get_words("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", w, ic);
    EXPECT_EQ(ic, 10);
    EXPECT_EQ(err_vorn, ErrorRecord{});

    get_words("w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11", w, ic);
    EXPECT_EQ(ic, 10);
    EXPECT_EQ(w(10), fixlen("w10", 8));
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "Dimension of DIRE exceeded");
}

struct NumCase {
    const char* line;
    int count;
    std::vector<float> reals;
    std::vector<int> ints;
    const char* msg;
};

// Digits are added one by one in single precision, so the reals are checked
// bit for bit (3.14159265 does not give the nearest float to pi's digits).
TEST(GetNum, Cases) {
    const char* bad = "The variable cannot be computed as a number in GET_NUM";
    const char* limits = "Limits of digit variable exceeded in GET_NUM";
    const std::vector<NumCase> cases = {
        {"12 -3.5 1e2", 3, {12.0f, -3.5f, 100.0f}, {12, -3, 1}, ""},
        {"  -.5   5.  .5E1 ", 3, {-0.5f, 5.0f, 5.0f}, {0, 5, 0}, ""},
        {"1.2.3", 1, {bits(0x3f9d70a4)}, {1}, ""},
        {"- E", 2, {-0.0f, 0.0f}, {0, 0}, ""},  // a lone sign keeps its sign on zero
        {"3.14159265 0.001 -0.3E-2", 3, {bits(0x40490fd9), bits(0x3a83126f), bits(0xbb449ba6)}, {3, 0, 0}, ""},
        {"6.02E23 1E-40", 2, {bits(0x66fef4fa), 0.0f}, {6, 1}, ""},
        {"", 0, {}, {}, ""},
        {"     ", 0, {}, {}, ""},
        {"1E+3", 0, {}, {}, bad},
        {"2,5", 0, {}, {}, bad},
        {"7 8\t9", 1, {7.0f}, {7}, bad},
        {"4 1-2", 1, {4.0f}, {4}, limits},
        {"1E2.5", 0, {}, {}, limits},
        {"1E-2-", 0, {}, {}, limits},
        {"2E3E4", 0, {}, {}, limits},
        // Integer parts beyond 32 bits saturate; the reals keep their digits.
        {"2147483647 -2147483648 2147483648 -123456789012",
         4,
         {bits(0x4f000000), bits(0xcf000000), bits(0x4f000000), -bits(0x51e5f4c8)},
         {INT_MAX, INT_MIN, INT_MAX, INT_MIN},
         ""},
        // Zeros beyond the single-precision range add nothing rather than NaN.
        {"0000000000000000000000000000000000000000001 0E99 -0E99", 3, {1.0f, 0.0f, -0.0f}, {1, 0, 0}, ""},
    };
    for (const NumCase& c : cases) {
        SCOPED_TRACE(c.line);
        Array1<float> vet(8, 9.0f);
        Array1<int> ivet(8, 9);
        int iv = -1;
        set_error(4, "pending");
        get_num(c.line, vet, ivet, iv);
        ASSERT_EQ(iv, c.count);
        for (int k = 1; k <= 8; ++k) {
            const float want = k <= c.count ? c.reals[static_cast<std::size_t>(k - 1)] : 0.0f;
            EXPECT_EQ(std::bit_cast<std::uint32_t>(vet(k)), std::bit_cast<std::uint32_t>(want)) << "real " << k;
            EXPECT_EQ(ivet(k), k <= c.count ? c.ints[static_cast<std::size_t>(k - 1)] : 0) << "integer " << k;
        }
        EXPECT_FALSE(err_vorn.flag);
        EXPECT_EQ(err_vorn.ierr, *c.msg ? 1 : 0);
        EXPECT_EQ(err_msg(), c.msg);
    }
}

TEST(GetNum, ArraysGrowToTheTrueCount) {
    Array1<float> vet(2, 9.0f);
    Array1<int> ivet(1, 9);
    int iv = 0;
    get_num("1 2 3 4", vet, ivet, iv);
    EXPECT_EQ(iv, 4);
    EXPECT_EQ(vet, (Array1<float>{1.0f, 2.0f, 3.0f, 4.0f}));
    EXPECT_EQ(ivet, (Array1<int>{1, 2, 3, 4}));

    // A caller expecting two columns sees the line holds more.
    get_num("5 6", vet, ivet, iv);
    EXPECT_EQ(iv, 2);
    EXPECT_EQ(vet, (Array1<float>{5.0f, 6.0f, 0.0f, 0.0f}));

    Array1<float> none_r;
    Array1<int> none_i;
    get_num("-8.25", none_r, none_i, iv);
    EXPECT_EQ(iv, 1);
    EXPECT_EQ(none_r, (Array1<float>{-8.25f}));
    EXPECT_EQ(none_i, (Array1<int>{-8}));
}

}  // namespace
}  // namespace harvo
