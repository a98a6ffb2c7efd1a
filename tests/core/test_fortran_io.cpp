// The formatter and the readers against cases written and read by a real Fortran runtime,
// plus the layout behaviours (groups, record reuse, literals, X) the writers rely on.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/farray.h"
#include "core/fortran_format.h"
#include "core/fortran_read.h"
#include "core/ftext.h"

using namespace harvo;

namespace {

std::vector<std::vector<std::string>> load_tsv(const std::string& name) {
    std::ifstream in(std::string(HARVO_TEST_DATA) + "/fortran-io/" + name);
    EXPECT_TRUE(in) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols;
        std::stringstream ss(line);
        std::string c;
        while (std::getline(ss, c, '\t')) cols.push_back(c);
        rows.push_back(cols);
    }
    return rows;
}

std::string between_bars(const std::string& s) {
    EXPECT_GE(s.size(), 2u);
    return s.substr(1, s.size() - 2);
}

float from_bits(const std::string& hex) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)));
}

}  // namespace

TEST(FortranWrite, ReferenceCases) {
    auto rows = load_tsv("cases-write.tsv");
    ASSERT_GT(rows.size(), 1000u);
    int checked = 0;
    for (const auto& r : rows) {
        const std::string& desc = r[0];
        std::string expected = between_bars(r.back());
        std::string layout = "(" + desc + ")";
        std::string got;
        if (desc[0] == 'I')
            got = fline(layout, static_cast<std::int32_t>(std::stol(r[1])));
        else if (desc[0] == 'L')
            got = fline(layout, r[1] == ".true.");
        else
            got = fline(layout, from_bits(r[1]));
        EXPECT_EQ(got, expected) << desc << " of " << r[1] << (r.size() > 3 ? " (" + r[2] + ")" : "");
        ++checked;
    }
    EXPECT_EQ(checked, static_cast<int>(rows.size()));
}

TEST(FortranRead, FixedColumnReferenceCases) {
    for (const auto& r : load_tsv("cases-read.tsv")) {
        int w = 0, d = 0;
        ASSERT_EQ(std::sscanf(r[0].c_str(), "F%d.%d", &w, &d), 2);
        std::string field = between_bars(r[1]);
        ASSERT_EQ(static_cast<int>(field.size()), w);
        int status = -99;
        float v = read_fixed_real(field, d, &status);
        EXPECT_EQ(status, std::stoi(r[2])) << r[0] << " |" << field << "|";
        EXPECT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(from_bits(r[3])))
            << r[0] << " |" << field << "| gave " << v;
    }
}

TEST(FortranRead, FixedColumnErrorsAndIntegers) {
    int status = 0;
    EXPECT_EQ(read_fixed_real("  1.2x ", 2, &status), 0.0f);
    EXPECT_EQ(status, kReadBadValue);
    EXPECT_EQ(read_fixed_int(" - 4 2", &status), -42);
    EXPECT_EQ(status, kReadOk);
    EXPECT_EQ(read_fixed_int("      ", &status), 0);
    EXPECT_EQ(status, kReadOk);
    read_fixed_int("99999999999", &status);
    EXPECT_EQ(status, kReadBadValue);
}

TEST(FortranRead, ListDirectedReferenceCases) {
    for (const auto& r : load_tsv("cases-list-read.tsv")) {
        std::string rec = between_bars(r[1]);
        int expected_status = std::stoi(r[2]);
        if (r[0] == "real x3") {
            float a[3] = {-999.0f, -999.0f, -999.0f};
            int status = list_read(rec, a[0], a[1], a[2]);
            EXPECT_EQ(status != 0, expected_status != 0) << "|" << rec << "|";
            EXPECT_EQ(status < 0, expected_status < 0) << "|" << rec << "|";
            for (int k = 0; k < 3; ++k) {
                float e = std::stof(r[3 + k]);
                if (std::isinf(e))
                    EXPECT_TRUE(std::isinf(a[k])) << "|" << rec << "| item " << k;
                else
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(a[k]), std::bit_cast<std::uint32_t>(e))
                        << "|" << rec << "| item " << k << " gave " << a[k];
            }
        } else {
            std::int32_t k = -999;
            int status = list_read(rec, k);
            EXPECT_EQ(status != 0, expected_status != 0) << "|" << rec << "|";
            EXPECT_EQ(status < 0, expected_status < 0) << "|" << rec << "|";
            EXPECT_EQ(k, std::stoi(r[3])) << "|" << rec << "|";
        }
    }
}

TEST(FortranRead, ListDirectedIntoArraysAndTexts) {
    Array1<float> v(4, -1.0f);
    EXPECT_EQ(list_read("1 2, 3", v), kReadEnd);
    EXPECT_EQ(v, (Array1<float>{1.0f, 2.0f, 3.0f, -1.0f}));
    std::string name;
    std::int32_t n = 0;
    EXPECT_EQ(list_read("  omega 12  ", name, n), kReadOk);
    EXPECT_EQ(name, "omega");
    EXPECT_EQ(n, 12);
    EXPECT_EQ(list_read("'two words', 3", name, n), kReadOk);
    EXPECT_EQ(name, "two words");
    EXPECT_EQ(n, 3);
    bool flag = false;
    EXPECT_EQ(list_read(".true.", flag), kReadOk);
    EXPECT_TRUE(flag);
    double x = 0;
    EXPECT_EQ(list_read("2*", x, n), kReadOk);  // nulls leave both unchanged
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(n, 3);
}

TEST(FortranFormat, LayoutsAndRecords) {
    struct Case {
        std::string got, expected;
    };
    std::vector<float> ten{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Case cases[] = {
        // literal texts, nX, groups, repeat counts
        {fformat("(A,I8)", "!N POINTS ", 42), "!N POINTS       42\n"},
        {fformat("(3(1X,F14.6),2X,A)", 1.0f, 0.05f, 2.0f, "title"),
         "       1.000000       0.050000       2.000000  title\n"},
        {fformat("(2(A,I6))", "a:", 3, " b:", 4), "a:     3 b:     4\n"},
        {fformat("('x=',F5.1,' y=',F5.1)", 1.5f, -2.0f), "x=  1.5 y= -2.0\n"},
        // "/" ends a record; "(A,/)" leaves an empty record after the text
        {fformat("(/,A)", "hello"), "\nhello\n"},
        {fformat("(A,/)", "rule"), "rule\n\n"},
        {fformat("(/,A,/)", "mid"), "\nmid\n\n"},
        // values outnumbering fields: a new record from the whole layout ...
        {fformat("(10I8)", std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
         "       1       2       3       4       5       6       7       8       9      10\n"
         "      11      12\n"},
        // ... or from the last parenthesised group, with its repeat count
        {fformat("(A,2(1X,I2))", "v", std::vector<int>{1, 2, 3, 4, 5}), "v  1  2\n  3  4\n  5\n"},
        {fformat("(8F6.1)", ten), "   1.0   2.0   3.0   4.0   5.0   6.0   7.0   8.0\n   9.0  10.0\n"},
        // output stops at the first data descriptor without a value; trailing X is dropped
        {fformat("(A,I3,A,I3)", "n=", 5), "n=  5\n"},
        {fformat("(A,5X)", "ab"), "ab\n"},
        {fformat("(A,2X,A)", "ab", ""), "ab  \n"},
        // A with and without width, L, I.m, E and G
        {fformat("(A3,'|',A6,'|',A)", "abcdef", "xy", "  z "), "abc|    xy|  z \n"},
        {fformat("(L1,L3)", true, false), "T  F\n"},
        {fformat("(I6.6,I4)", 12341, -7), "012341  -7\n"},
        {fformat("(E12.4,G12.4)", 123.456f, 0.05f), "  0.1235E+03  0.5000E-01\n"},
        // a layout with no value at all still writes its record
        {fformat("(A)"), "\n"},
        {fformat("()"), "\n"},
        {fformat("(F8.3,F6.1)", 123456.0f, -0.04f), "********  -0.0\n"},
        {fformat("(F10.3)", 1.25), "     1.250\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

namespace {

// printf's exact conversion of a double, as an independent reference.
std::string c_text(const char* conv, double v, int prec) {
    std::vector<char> buf(1400);
    const int n = std::snprintf(buf.data(), buf.size(), conv, prec, v);
    EXPECT_TRUE(n > 0 && n < static_cast<int>(buf.size()));
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// What Fw.d writes for v in a field wide enough for every digit.
std::string expected_f(double v, int d) {
    std::string s = c_text("%.*f", v, d);
    if (d == 0) s += '.';
    return " " + s;
}

// What Ew.d writes for a non-zero v in a field wide enough for every digit:
// printf's D.DDDe+XX becomes 0.DDDDE+YY with YY = XX + 1 (or +YYY beyond 99).
std::string expected_e(double v, int d) {
    const std::string s = c_text("%.*e", v, d - 1);
    const bool neg = s[0] == '-';
    const std::size_t ep = s.find('e');
    std::string digits;
    for (std::size_t i = neg ? 1 : 0; i < ep; ++i)
        if (s[i] != '.') digits += s[i];
    const int e = std::stoi(s.substr(ep + 1)) + 1;
    const int ae = std::abs(e);
    std::string ex = std::to_string(ae);
    if (ae <= 99)
        ex = std::string("E") + (e < 0 ? "-" : "+") + (ae < 10 ? "0" : "") + ex;
    else
        ex = (e < 0 ? "-" : "+") + ex;
    return std::string(neg ? " -" : " ") + "0." + digits + ex;
}

}  // namespace

// F and E digits are the exact decimal value rounded to nearest, exact binary
// ties to even: checked against the C library on the ties, on the edges of a
// 64-bit integer, on tiny, subnormal and huge values, on many decimals, and on
// a sweep of random single and double precision values.
TEST(FortranFormat, DigitsAreTheExactValueRounded) {
    struct Case {
        double v;
        int d;
    };
    const Case cases[] = {
        {0.125, 2},
        {0.375, 2},
        {2.5, 0},
        {0.5, 0},
        {1.5, 0},
        {-0.125, 2},
        {-0.0, 3},
        {1.0e19, 0},
        {1.8446744073709552e19, 0},
        {1.0e19, 1},
        {9.5e18, 1},
        {0.15, 19},
        {0.15, 20},
        {1.0e-30, 5},
        {4.9e-324, 3},
        {2.2e-308, 19},
        {1.7976931348623157e308, 2},
        {1.0 / 3.0, 40},
        {1.0, 600},
        {123.456, 0},
        {0.0, 0},
        {999999.5, 0},
        {0.05, 1},
    };
    for (const Case& c : cases) {
        const std::string want = expected_f(c.v, c.d);
        EXPECT_EQ(fmt_f(c.v, static_cast<int>(want.size()), c.d), want) << c.v << " F.." << c.d;
    }
    const Case e_cases[] = {{0.125, 2},    {0.375, 2},    {9.5, 1},        {1.0e-300, 5},
                            {4.9e-324, 3}, {1.0e300, 12}, {1.0 / 3.0, 150}};
    for (const Case& c : e_cases) {
        const std::string want = expected_e(c.v, c.d);
        EXPECT_EQ(fmt_e(c.v, static_cast<int>(want.size()), c.d), want) << c.v << " E.." << c.d;
    }

    std::mt19937_64 rng(20240611);
    for (int k = 0; k < 20000; ++k) {
        const std::uint64_t bits = rng();
        // Half single precision values (what the system writes), half doubles of moderate size.
        double v = k % 2 == 0 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)))
                              : std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 160) - 130);
        if (!std::isfinite(v) || std::fabs(v) > 1.0e30) v = std::ldexp(v, -100);
        if (!std::isfinite(v)) continue;
        const int d = static_cast<int>((bits >> 40) % 23);
        const std::string f = expected_f(v, d);
        ASSERT_EQ(fmt_f(v, static_cast<int>(f.size()), d), f) << std::hexfloat << v << " F.." << d;
        if (v == 0.0) continue;
        const int sig = 1 + d % 17;
        const std::string e = expected_e(v, sig);
        ASSERT_EQ(fmt_e(v, static_cast<int>(e.size()), sig), e) << std::hexfloat << v << " E.." << sig;
    }
}

TEST(FortranFormat, MalformedLayoutsAndMismatchedValuesThrow) {
    EXPECT_THROW(FortranFormat("A,I3"), std::invalid_argument);
    EXPECT_THROW(FortranFormat("(F8)"), std::invalid_argument);
    EXPECT_THROW(FortranFormat("(I5"), std::invalid_argument);
    EXPECT_THROW(FortranFormat("(Q5)"), std::invalid_argument);
    EXPECT_THROW(fformat("(I5)", 1.0f), std::invalid_argument);
    EXPECT_THROW(fformat("('only text')", 1), std::invalid_argument);
}

TEST(FortranFormat, FreeFormatTexts) {
    struct Case {
        std::string got, expected;
    } cases[] = {
        {list_text(1.5f), "1.50000000"},        {list_text(-1.5f), "-1.50000000"},
        {list_text(0.1f), "0.100000001"},       {list_text(2.0e6f), "2000000.00"},
        {list_text(123456.789f), "123456.789"}, {list_text(1.0e10f), "1.00000000E+10"},
        {list_text(1.0e-5f), "9.99999975E-06"}, {list_text(0.0f), "0.00000000"},
        {list_text(1.0e8f), "100000000."},      {list_text(1.5), "1.5000000000000000"},
        {list_text(std::int32_t{-42}), "-42"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(TextHelpers, BlankPaddedTextsAndNint) {
    EXPECT_EQ(trim("ab  "), "ab");
    EXPECT_EQ(adjustl("  ab "), "ab   ");
    EXPECT_EQ(adjustr("ab  "), "  ab");
    EXPECT_EQ(fixlen("abcdef", 3), "abc");
    EXPECT_EQ(fixlen("ab", 4), "ab  ");
    EXPECT_TRUE(text_equal("ab", "ab   "));
    EXPECT_FALSE(text_equal("ab", " ab"));
    EXPECT_LT(text_compare("ab", "ab!"), 0);  // blank sorts before '!'
    EXPECT_EQ(index("a.b.c", "."), 2);
    EXPECT_EQ(index("a.b.c", ".", true), 4);
    EXPECT_EQ(index("abc", "x"), 0);
    EXPECT_EQ(substr("abc", 2, 5), "bc  ");
    EXPECT_EQ(to_upper("aBz1é"), "ABZ1é");
    EXPECT_EQ(nint(2.5f), 3);
    EXPECT_EQ(nint(-2.5f), -3);
    EXPECT_EQ(nint(0.49999997f), 0);
    EXPECT_EQ(nint(1.0e20f), 2147483647);
    EXPECT_EQ(nint(-1.0e20f), -2147483647 - 1);
    EXPECT_EQ(nint(std::nanf("")), 0);
    EXPECT_FALSE(nint_in_range(3.0e9));
    EXPECT_TRUE(nint_in_range(-2.0e9));
}

// Rounding on the exact value (no x + 0.5 that rounds the sum first), and the
// clamping at the very ends of the range.
TEST(TextHelpers, NintOnTheEdges) {
    struct Case {
        double x;
        int n;
        bool in_range;
    } cases[] = {
        {0.49999999999999994, 0, true},
        {-0.49999999999999994, 0, true},
        {0.5, 1, true},
        {-0.5, -1, true},
        {4503599627370497.0, 2147483647, false},
        {2147483646.4999998, 2147483646, true},
        {2147483646.5, 2147483647, true},
        {2147483647.4999998, 2147483647, true},
        {2147483647.5, 2147483647, false},
        {-2147483647.4999998, -2147483647, true},
        {-2147483647.5, -2147483647 - 1, true},
        {-2147483648.4999995, -2147483647 - 1, true},
        {-2147483648.5, -2147483647 - 1, false},
        {-0.0, 0, true},
        {HUGE_VAL, 2147483647, false},
        {-HUGE_VAL, -2147483647 - 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nint(c.x), c.n) << c.x;
        EXPECT_EQ(nint_in_range(c.x), c.in_range) << c.x;
    }
    EXPECT_EQ(nint(8388609.0f), 8388609);  // past 2^23 every float is whole
    EXPECT_EQ(nint(-1.5f), -2);
}

TEST(Arrays, OneBasedColumnMajorWithAllocatedState) {
    Array1<int> a;
    EXPECT_FALSE(a.allocated());
    a.allocate(0);
    EXPECT_TRUE(a.allocated());
    EXPECT_EQ(a.size(), 0);
    Array2<float> m(2, 3);
    m(2, 1) = 5.0f;
    m(1, 2) = 7.0f;
    EXPECT_EQ(m.data()[1], 5.0f);  // first index fastest
    EXPECT_EQ(m.data()[2], 7.0f);
    EXPECT_EQ(m.column(2)[0], 7.0f);
    EXPECT_THROW(m(3, 1), std::out_of_range);
    EXPECT_THROW(a(1), std::out_of_range);
    Array3<int> c(2, 2, 2);
    c(1, 2, 2) = 9;
    EXPECT_EQ(c.data()[6], 9);
    Mat3 u;
    u(3, 1) = 1.0f;
    EXPECT_EQ(u.data()[2], 1.0f);
}

// Extents, the allocated state, equality and the bounds of every dimension,
// for both ranks.
TEST(Arrays, RankTwoAndThreeExtentsStateAndBounds) {
    Array2<int> m(2, 3, 4);
    EXPECT_EQ(m.size(), 6);
    EXPECT_EQ(m.extent(1), 2);
    EXPECT_EQ(m.extent(2), 3);
    EXPECT_EQ(m.extent(0), 3);  // any other dimension: the last
    EXPECT_EQ(m, Array2<int>(2, 3, 4));
    EXPECT_NE(m, Array2<int>(3, 2, 4));  // same elements, other shape
    EXPECT_THROW(m.column(0), std::out_of_range);
    EXPECT_THROW(m.column(4), std::out_of_range);
    EXPECT_THROW(m(1, 4), std::out_of_range);
    m.deallocate();
    EXPECT_FALSE(m.allocated());
    EXPECT_EQ(m.extent(1), 0);
    EXPECT_EQ(m, Array2<int>());
    EXPECT_NE(m, Array2<int>(0, 0));  // allocated with no element

    Array3<int> c(2, -1, 3);  // a negative extent counts as 0
    EXPECT_TRUE(c.allocated());
    EXPECT_EQ(c.size(), 0);
    EXPECT_EQ(c.extent(2), 0);
    EXPECT_EQ(c.extent(9), 3);
    c.allocate_for_overwrite(2, 3, 4);
    EXPECT_EQ(c.size(), 24);
    EXPECT_EQ(c.extent(2), 3);
    c.fill(1);
    c(2, 3, 4) = 5;
    EXPECT_EQ(c.data()[23], 5);
    struct Index {
        long i, j, k;
    };
    for (const Index& x : {Index{3, 1, 1}, Index{1, 4, 1}, Index{1, 1, 5}, Index{0, 1, 1}, Index{1, 1, 0}})
        EXPECT_THROW(c(x.i, x.j, x.k), std::out_of_range) << x.i << ' ' << x.j << ' ' << x.k;
    c.deallocate();
    EXPECT_EQ(c, Array3<int>());
}

// Rank one: its own lower bound, which takes part in equality and returns to
// 1 when the array is deallocated; the values of a list in order.
TEST(Arrays, RankOneBoundsStateAndEquality) {
    Array1<int> a{4, 5, 6};
    EXPECT_TRUE(a.allocated());
    EXPECT_EQ(a.size(), 3);
    EXPECT_EQ(a(3), 6);
    EXPECT_EQ(a, Array1<int>({4, 5, 6}));

    a.allocate_bounds(-1, 2, 7);
    EXPECT_EQ(a.lbound(), -1);
    EXPECT_EQ(a.ubound(), 2);
    EXPECT_EQ(a.size(), 4);
    a(-1) = 3;
    EXPECT_EQ(a.data()[0], 3);
    EXPECT_THROW(a(-2), std::out_of_range);
    EXPECT_THROW(a(3), std::out_of_range);
    Array1<int> b(4, 7);
    b(1) = 3;
    EXPECT_NE(a, b);  // same elements, other bounds
    b.allocate_bounds(-1, 2, 7);
    b(-1) = 3;
    EXPECT_EQ(a, b);

    a.allocate_bounds(5, 3);  // an upper bound below the lower one: no element
    EXPECT_TRUE(a.allocated());
    EXPECT_EQ(a.size(), 0);
    EXPECT_EQ(a.ubound(), 4);
    a.deallocate();
    EXPECT_FALSE(a.allocated());
    EXPECT_EQ(a.lbound(), 1);
    EXPECT_EQ(a.ubound(), 0);
    EXPECT_EQ(a, Array1<int>());
    EXPECT_NE(a, Array1<int>(0));  // allocated with no element
}
