// Fractions, fixed-width reals, values with standard deviations and the
// column count of numeric layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/farray.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/number_notations.h"

using namespace harvo;

namespace {

// The leading blank is part of every "illegal symbol" message checked below.
const std::string kIllegal = " The provided symbol is illegal: ";

// msg holds the piece the error message should name, or nullptr where the read must leave the
// record default.
struct ReadCase {
    const char* text;
    float value;
    const char* msg;  // nullptr: no error
};

}  // namespace

// A failed read gives 0, code 1 and no flag; a lone sign gives plus or minus 1, and only the first
// item of the text is read.
TEST(ReadFract, NumbersFractionsAndIllegalPieces) {
    const ReadCase
        cases
            [] =
                {
                    {"1/2", 0.5f, nullptr},    {" -3/4 ", -0.75f, nullptr}, {"+", 1.0f, nullptr},
                    {"-  ", -1.0f, nullptr},   {"0.5", 0.5f, nullptr},      {"1.5E-1", 0.15f, nullptr},
                    {"2 junk", 2.0f, nullptr},                       // what follows the first item is ignored
                    {"1/", 0.0f, ""},                                // empty denominator
                    {"a/2", 0.0f, "a"},                              // the numerator fails, the denominator is not read
                    {"1/b", 0.0f, "b"},        {" x ", 0.0f, " x"},  // whole text, trailing blanks dropped
                    {",5", 0.0f, ",5"},                              // a null first item is no number
                    {"(1", 0.0f, "(1"},
                };
    for (const auto& c : cases) {
        clear_error();
        EXPECT_FLOAT_EQ(read_fract(c.text), c.value) << c.text;
        if (c.msg) {
            EXPECT_EQ(err_vorn.ierr, 1) << c.text;
            EXPECT_EQ(err_msg(), trim(kIllegal + c.msg)) << c.text;
            EXPECT_FALSE(err_vorn.flag) << c.text;
        } else {
            EXPECT_EQ(err_vorn, ErrorRecord{}) << c.text;
        }
    }
    clear_error();
    // Dividing by zero gives infinity and sets no error code.
    EXPECT_TRUE(std::isinf(read_fract("1/0")));
    EXPECT_EQ(err_vorn.ierr, 0);
}

// A blank text leaves the pending error as it is; a failed read replaces the code and message but
// keeps the flag that was already set.
TEST(ReadFract, KeepsAPendingErrorAndItsFlag) {
    set_error(3, "earlier");
    EXPECT_EQ(read_fract("   "), 0.0f);
    EXPECT_EQ(err_msg(), "earlier");
    EXPECT_EQ(read_fract("q"), 0.0f);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), kIllegal + "q");
    clear_error();
}

// Three comma-separated fractions are read into a Vec3 with indices 1 to 3.
TEST(FracString, ReadsThreeFractionsOrFailsWithTheFlag) {
    clear_error();
    Vec3 v = get_vec_from_fracstr("1/2,1/2,0");
    EXPECT_EQ(v, (Vec3{{0.5f, 0.5f, 0.0f}}));
    EXPECT_EQ(err_vorn.ierr, 0);

    // A failing piece gives 0; the others are read as usual.
    v = get_vec_from_fracstr(" 1/3 , y , -2 ");
    EXPECT_FLOAT_EQ(v(1), 1.0f / 3.0f);
    EXPECT_EQ(v(2), 0.0f);
    EXPECT_EQ(v(3), -2.0f);
    EXPECT_EQ(err_msg(), kIllegal + " y");
    EXPECT_FALSE(err_vorn.flag);

    clear_error();
    v = get_vec_from_fracstr("(1/2,0,0)");  // parentheses are not numbers
    EXPECT_EQ(v(1), 0.0f);
    EXPECT_EQ(err_vorn.ierr, 1);

    // Texts that do not give exactly three pieces give a zero vector, code 1 and the flag, unlike
    // a bad piece.
    for (const char* bad : {"1/2,1/2  ", "1,2,3,4", "", "1,\"2,3\""}) {
        clear_error();
        v = get_vec_from_fracstr(bad);
        EXPECT_EQ(v, Vec3{}) << bad;
        EXPECT_TRUE(err_vorn.flag) << bad;
        EXPECT_EQ(err_vorn.ierr, 1) << bad;
        EXPECT_EQ(err_msg(), trim("The string don't have a correct format to define a vector: " + std::string(bad)))
            << bad;
    }
    clear_error();
}

TEST(FractionText, OneAndTwoDigitForms) {
    struct Case {
        float a;
        const char* one;
        const char* two;
    };
    const Case cases[] = {
        {0.000001f, "+0", "+0"},
        {-0.000001f, "0", "0"},
        {0.0f, "0", "0"},
        {3.0f, "+3", "+3"},
        {-7.0f, "-7", "-7"},
        {0.5f, "+1/2", "+1/2"},
        {-0.5f, "-1/2", "-1/2"},
        {2.0f / 3.0f, "+2/3", "+2/3"},
        {1.5f, "+3/2", "+3/2"},
        {0.500004f, "+1/2", "+1/2"},
        {0.1f, "+0.100", "+1/10"},
        {-0.1f, "-0.1000", "-1/10"},
        {5.5f, "+5.500", "+11/2"},
        {1.0f / 24.0f, "+0.042", "+1/24"},
        {-13.0f / 12.0f, "-1.0833", "-13/12"},
        {0.04f, "+0.040", "+0.0400"},
        {12.5f, "+12.500", "+12.5000"},
        {99.0f, "+99", "+99"},
        {100.0f, "+**", "+100"},
        {-99.0f, "-99", "-99"},
        {-100.0f, "***", "-100"},
        {1000.0f, "+**", "+***"},
        {-1000.0f, "***", "****"},
        {1000.25f, "+*******", "+1000.2500"},
        {-100.3f, "********", "-100.3000"},
        {-12345.3f, "********", "**********"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_fraction_1dig(c.a), c.one) << c.a;
        EXPECT_EQ(string_fraction_2dig(c.a), c.two) << c.a;
    }
}

// The one-digit form is padded to 28 characters: "(1/2,0,-1/3)" is 12 characters plus 16 blanks;
// the two-digit form is not padded.
TEST(FractionText, Triples) {
    const Vec3 v{{0.5f, 0.0f, -1.0f / 3.0f}};
    EXPECT_EQ(frac_trans_1dig(v), "(1/2,0,-1/3)" + std::string(16, ' '));
    EXPECT_EQ(frac_trans_2dig(v), "(1/2,0,-1/3)");
    EXPECT_EQ(frac_trans_2dig(Vec3{{1.0f / 12.0f, 2.0f, -13.0f / 12.0f}}), "(1/12,2,-13/12)");
    // Widest fields: all 28 characters used.
    EXPECT_EQ(frac_trans_1dig(Vec3{{-12.34567f, -12.34567f, -12.34567f}}), "(-12.3457,-12.3457,-12.3457)");
}

// The fixed form is used while the integer digits and the point fit in the width, e.g. 9999999 in
// 8 columns, while 1.0e7 needs the exponent form; a sign costs one mantissa digit.
TEST(StringReal, FixedWidthForms) {
    struct Case {
        float value;
        int width;
        const char* text;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {3.14159f, 10, " 3.1415901"},
        {123.456f, 10, " 123.45600"},
        {-2.5f, 10, " -2.500000"},
        {2.0e7f, 8, "0.20E+08"},
        {-2.0e7f, 8, "-0.2E+08"},
        {9999999.0f, 8, "9999999."},  // exactly the limit 10^7 - 1
        {1.0e7f, 8, "0.10E+08"},
        {99999997952.0f, 12, "99999997952."},  // below the exact limit 10^11 - 1
        {100000006144.0f, 12, "0.100000E+12"},
        {-1.23456e10f, 11, "-0.1235E+11"},
        {0.5f, 8, " 0.50000"},
        {std::nanf(""), 6, "   NaN"},
        {inf, 5, "  INF"},
        {-inf, 3, "INF"},
        {inf, 2, "**"},
        {123456.0f, 5, "*****"},  // no exponent form fits below 7 columns
    };
    for (const auto& c : cases) EXPECT_EQ(string_real(c.value, c.width), c.text) << c.value << " " << c.width;
    // A width of 0 gives an empty text.
    EXPECT_EQ(string_real(1.0f, 0), "");
}

// The deviation in parentheses counts in units of the value's last decimal: 1.2345(12) gives
// 0.0012 and 123(4) gives 4. A successful read clears the pending error, and n counts the numbers
// read.
TEST(NumStd, ReadsValuesAndDeviations) {
    Array1<float> v(5), s(5);
    int n = -1;
    set_error(1, "pending");
    get_numstd("1.2345(12) 2.5 123(4)", v, s, n);
    EXPECT_EQ(err_vorn, ErrorRecord{});
    ASSERT_EQ(n, 3);
    EXPECT_FLOAT_EQ(v(1), 1.2345f);
    EXPECT_FLOAT_EQ(s(1), 0.0012f);
    EXPECT_FLOAT_EQ(v(2), 2.5f);
    EXPECT_EQ(s(2), 0.0f);
    EXPECT_FLOAT_EQ(v(3), 123.0f);
    EXPECT_FLOAT_EQ(s(3), 4.0f);
    EXPECT_EQ(v(4), 0.0f);

    // Text after ")" is skipped, and 12.5(3) gives a deviation of 0.3.
    get_numstd("  12.5(3)x -1e2 ", v, s, n);  // text after ")" is ignored
    ASSERT_EQ(n, 2);
    EXPECT_FLOAT_EQ(s(1), 0.3f);
    EXPECT_FLOAT_EQ(v(2), -100.0f);

    // A "!" or a "#" ends the numbers, and what follows it is ignored.
    for (const char* line : {"1.0(5) ! comment 2.0", "1.0(5) # 4.5", "1.0(5) ! 4.5 # 6"}) {
        get_numstd(line, v, s, n);
        EXPECT_EQ(n, 1) << line;
        EXPECT_FLOAT_EQ(s(1), 0.5f) << line;
        EXPECT_EQ(err_vorn.ierr, 0) << line;
    }
    get_numstd("! only a comment", v, s, n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err_vorn, ErrorRecord{});
}

// n counts the numbers read before the failing piece; each failure sets code 1 without the flag.
TEST(NumStd, Failures) {
    struct Case {
        const char* line;
        int count;
        std::string msg;
    };
    // The expected message names the piece, a stage tag and the whole line with its trailing
    // blanks dropped, as the case "0.25(x)  " shows.
    const auto in = [](const char* piece, const char* prefix, const char* line) {
        return std::string("Bad format in Get_NumStd procedure, ") + prefix + " -> " + piece + "  Input string:" + line;
    };
    const Case cases[] = {
        {"    ", 0, "Blank line into Get_NumStd procedure"},
        {"1.2(3", 0, "Wrong format using Standard values"},
        {"1.2)3(", 0, "Wrong format using Standard values"},
        {"4 1.2 (3)", 2, in("", "numm1", "4 1.2 (3)")},
        {"7 1+2", 1, in("1+2", "directive", "7 1+2")},
        {"12(a)", 1, in("a", "numm2", "12(a)")},
        {"1.x(2)", 0, in("1.x", "numm3", "1.x(2)")},
        {"0.25(x)  ", 1, in("x", "numm4", "0.25(x)")},
        {"1.0(5) # 4.5 ! 6", 1, in("#", "directive", "1.0(5) # 4.5 ! 6")},  // "!" decides, not "#"
    };
    Array1<float> v(4), s(4);
    for (const auto& c : cases) {
        int n = -1;
        get_numstd(c.line, v, s, n);
        EXPECT_EQ(n, c.count) << c.line;
        EXPECT_EQ(err_vorn.ierr, 1) << c.line;
        EXPECT_FALSE(err_vorn.flag) << c.line;
        EXPECT_EQ(err_msg(), c.msg) << c.line;
    }
    // The value of a number whose deviation failed stays, with deviation 0.
    int n = 0;
    get_numstd("0.25(x)", v, s, n);
    EXPECT_FLOAT_EQ(v(1), 0.25f);
    EXPECT_EQ(s(1), 0.0f);
}

// v holds 2 entries, so the third number fails with "Too many numbers" and n stays 2; empty arrays
// take no number at all.
TEST(NumStd, NeverWritesBeyondTheArrays) {
    Array1<float> v(2), s(3);
    int n = 0;
    get_numstd("1 2(1) 3 4", v, s, n);
    EXPECT_EQ(n, 2);
    EXPECT_FLOAT_EQ(v(2), 2.0f);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), "Too many numbers for the arrays in Get_NumStd procedure -> 3  Input string:1 2(1) 3 4");
    Array1<float> none, none_s;
    get_numstd("1", none, none_s, n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err_vorn.ierr, 1);
}

// With no deviation the value gets five decimals. A deviation whose first digit is 1 keeps two
// digits (0.0012 gives (12), 1.0 gives 10.0(10)); others keep one (0.03 gives (3), 2.5 rounds to
// (3)).
TEST(NumStd, Writes) {
    struct Case {
        float value;
        float sd;
        std::string text;
    };
    const Case cases[] = {
        {1.5f, 0.0f, " 1.50000"},
        {-2.25f, 0.0f, "-2.25000"},
        {999999.0f, 0.0f, " 999999.00000"},
        {2.0e6f, 0.0f, " 2000000.00"},
        {-1.0e10f, 0.0f, "-1.00000000E+10"},
        {1.5f, 1.0e-39f, " 1.50000"},  // subnormal: counts as zero
        {1.23456f, 0.0012f, " 1.2346(12)"},
        {-0.5f, 0.03f, "-0.50(3)"},
        {123.456f, 2.5f, " 123(3)"},
        {10.0f, 1.0f, " 10.0(10)"},
        {1.0f, 0.0199f, " 1.000(20)"},
        {1.0f, 0.003f, " 1.000(3)"},
        {1.23456f, -0.0012f, " 1.2346(12)"},  // the sign of a deviation is ignored
        {1.5f, std::nanf(""), " 1.50000"},
        {1.5f, std::numeric_limits<float>::infinity(), " 1.50000"},
        {1.5f, 1.0e-35f, " 1.50000"},  // would need more than 40 characters
        // 40-character limit: the value gives up its last character and the
        // deviation its second digit.
        {12.5f, 1.2e-33f, " 12.5" + std::string(32, '0') + "(1)"},
        {1.0e12f, 0.5f, " 999999995904.0(5)"},
    };
    for (const auto& c : cases) EXPECT_EQ(string_numstd(c.value, c.sd), c.text) << c.value << " " << c.sd;
}

// Columns are summed as repeat count times width: (3F10.4,2X,I5) is 30 + 2 + 5 = 37. An item
// without a width, an A item or an empty item gives 0 for the whole layout.
TEST(NumFormat, CountsColumns) {
    struct Case {
        const char* layout;
        int cols;
    };
    const Case cases[] = {
        {"(3F10.4,2X,I5)", 37},
        {"(f8.3)", 8},
        {"(2E12.4)", 24},
        {" ( 2 i 5 , 1 x ) ", 11},
        {"(I5,4X,G12.5)", 21},
        {"(F10.4,.5)", 10},   // an item of decimals alone counts nothing
        {"(X,F)", 0},         // no width
        {"(A10,I5)", 0},      // A is not counted
        {"(3F10.4,,I5)", 0},  // an empty item
        {"(1PE12.4)", 0},     // "1P" is no repeat count
        {"", 0},
        {"(", 0},
        {"(99999F9999,99999F9999,99999F9999)", 0},  // beyond 32 bits
    };
    for (const auto& c : cases) EXPECT_EQ(numcol_from_numfmt(c.layout), c.cols) << c.layout;
}
