// Symmetry operators and setting transformations in algebraic notation.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/farray.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/symmetry_operators.h"

using namespace harvo;

namespace {

// kXyz names the variables read as columns 1 to 3; kIllegal is the prefix carried by every message
// about a text that could not be read.
const std::array<char, 3> kXyz{'x', 'y', 'z'};
const std::string kIllegal = " The provided symbol is illegal: ";

// Builds a matrix from three row vectors with the 1-based indices Mat3 uses; an empty brace gives
// a zero row in the cases below.
Mat3 rows(const Vec3& r1, const Vec3& r2, const Vec3& r3) {
    Mat3 m;
    for (long j = 1; j <= 3; ++j) {
        m(1, j) = r1(j);
        m(2, j) = r2(j);
        m(3, j) = r3(j);
    }
    return m;
}

// Compares cell by cell with float tolerance, so computed fractions such as 2/3 still match; the
// label names the case and the failing cell.
void expect_mat(const Mat3& got, const Mat3& want, const std::string& what) {
    for (long i = 1; i <= 3; ++i)
        for (long j = 1; j <= 3; ++j) EXPECT_FLOAT_EQ(got(i, j), want(i, j)) << what << " (" << i << "," << j << ")";
}

const Mat3 kIdentity = rows({{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}});

}  // namespace

// Each expression gives the coefficients of x, y and z. Constant terms such as 1/2 are dropped,
// and a fraction may stand on either side of the name, so "2x/3" and "2/3x" both give 2/3. The
// error is cleared before each case so that ierr 0 speaks for that case alone.
TEST(SymopVector, CoefficientsOfOneExpression) {
    struct Case {
        const char* text;
        Vec3 v;
    };
    const Case cases[] = {
        {"x-y", {{1, -1, 0}}},
        {"-x+1/2", {{-1, 0, 0}}},
        {"2x/3+z", {{2.0f / 3.0f, 0, 1}}},
        {"2/3x", {{2.0f / 3.0f, 0, 0}}},
        {"-x+y-z", {{-1, 1, -1}}},
        {"+x+y", {{1, 1, 0}}},
        {"x/2-y/2", {{0.5f, -0.5f, 0}}},
        {" -z/4 ", {{0, 0, -0.25f}}},
        {"0.5x+3y", {{0.5f, 3, 0}}},
        {"1/2", {{0, 0, 0}}},
        {"   ", {{0, 0, 0}}},
    };
    for (const auto& c : cases) {
        clear_error();
        const Vec3 v = get_vec_from_string(c.text, kXyz);
        for (long j = 1; j <= 3; ++j) EXPECT_FLOAT_EQ(v(j), c.v(j)) << c.text;
        EXPECT_EQ(err_vorn.ierr, 0) << c.text;
    }
    // Names are compared exactly: other letters make the coefficient illegal.
    clear_error();
    // The names come from the list passed in, so with a, b, c the text "a+b" gives (1,1,0).
    const Vec3 v = get_vec_from_string("a+b", {'a', 'b', 'c'});
    EXPECT_EQ(v, (Vec3{{1, 1, 0}}));
    EXPECT_EQ(get_vec_from_string("X", kXyz), Vec3{});
}

// A failure sets ierr to 1 and leaves flag false. The vector returned keeps what was read before
// the failure, so "x+x" gives x's 1 from the first term. The message quotes either the whole text
// or only the piece that failed, such as "2q" or "y".
TEST(SymopVector, IllegalTexts) {
    struct Case {
        const char* text;
        std::string msg;
        Vec3 v;  // what was read before the failure
    };
    const Case cases[] = {
        {"x+x", kIllegal + "x+x", {{1, 0, 0}}},
        {"y-z+y", kIllegal + "y-z+y", {{0, 1, -1}}},
        {"x+y+z+1", kIllegal + "x+y+z+1", {}},  // four terms
        {" -x+y-z", kIllegal + " -x+y-z", {}},  // three signs, none in column 1
        {"2qx", kIllegal + "2q", {}},           // a coefficient that is no number
        {"xy", kIllegal + "y", {}},
    };
    for (const auto& c : cases) {
        clear_error();
        const Vec3 v = get_vec_from_string(c.text, kXyz);
        EXPECT_EQ(v, c.v) << c.text;
        EXPECT_EQ(err_vorn.ierr, 1) << c.text;
        EXPECT_FALSE(err_vorn.flag) << c.text;
        EXPECT_EQ(err_msg(), c.msg) << c.text;
    }
    clear_error();
}

// The comma-separated expressions become rows 1 to 3; blanks inside them are ignored and constants
// drop out.
TEST(SymopMatrix, ReadsOperators) {
    clear_error();
    expect_mat(get_mat_from_symb("x,y,z", kXyz), kIdentity, "x,y,z");
    expect_mat(get_mat_from_symb("-y,x-y,z+1/2", kXyz), rows({{0, -1, 0}}, {{1, -1, 0}}, {{0, 0, 1}}), "-y,x-y,z+1/2");
    expect_mat(get_mat_from_symb(" - y , x - y , z ", kXyz), rows({{0, -1, 0}}, {{1, -1, 0}}, {{0, 0, 1}}), "blanks");
    // Missing expressions leave zero rows, without an error.
    expect_mat(get_mat_from_symb("x-z", kXyz), rows({}, {}, {{1, 0, -1}}), "no comma");
    // The text after the last comma always lands in row 3: "y,z" fills rows 1 and 3, and "x-z"
    // alone fills only row 3.
    expect_mat(get_mat_from_symb("y,z", kXyz), rows({{0, 1, 0}}, {}, {{0, 0, 1}}), "one comma");
    EXPECT_EQ(err_vorn.ierr, 0);
}

// Coefficients are written as fractions after the name, such as "x/2", "3x/2" or "11z/12", and a
// zero row writes nothing between its commas.
TEST(SymopMatrix, WritesOperators) {
    struct Case {
        Mat3 m;
        std::string text;
    };
    const Case cases[] = {
        {kIdentity, "x,y,z"},
        {rows({{0, -1, 0}}, {{1, -1, 0}}, {{0, 0, 1}}), "-y,x-y,z"},
        {rows({{1, 0, -1}}, {{1, 0, -1}}, {{0, 0, 1}}), "x-z,x-z,z  "},
        {rows({{0, 1, -1}}, {{-1, 0, 1}}, {{0.5f, 0.5f, 0}}), "y-z,-x+z,x/2+y/2"},
        {rows({{2, -3, 0}}, {{1.5f, 0, -11.0f / 12.0f}}, {{-0.5f, 0, 0}}), "2x-3y,3x/2-11z/12,-x/2 "},
        {rows({}, {{0, 0, -1}}, {}), ",-z,"},
        // A tiny negative element is written "0" and still joins its neighbours.
        {rows({{1, -0.000001f, 1}}, {{0, 1, 0}}, {{0, 0, 1}}), "x+z,y,z"},
        // Decimals keep their digits in front of the name.
        {rows({{0.123f, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}), "0.1230x,y,z"},
    };
    for (const auto& c : cases) EXPECT_EQ(set_symb_from_mat(c.m, kXyz), c.text);
    // Names in the output come from the list passed in, not from x, y and z.
    EXPECT_EQ(set_symb_from_mat(kIdentity, {'a', 'b', 'c'}), "a,b,c");
}

// Reading the written text back gives the matrix it came from, within float tolerance, for each
// operator listed.
TEST(SymopMatrix, WrittenOperatorsReadBack) {
    for (const char* op :
         {"x,y,z", "-x,-y,-z", "-y,x-y,z", "y-x,-x,z", "x/2+y/2,-x/2+y/2,z", "2x/3-z,y,-5y/6", "x-y,x-z,y-z"}) {
        clear_error();
        const Mat3 m = get_mat_from_symb(op, kXyz);
        const std::string text = set_symb_from_mat(m, kXyz);
        expect_mat(get_mat_from_symb(text, kXyz), m, op);
        EXPECT_EQ(err_vorn.ierr, 0) << op;
    }
}

// A matrix part and an origin are split at ';' and may come in either order. Parentheses and upper
// case in the text are ignored, and the origin 1/2,0,0 overwrites the 9s.
TEST(SettingTransformation, MatrixAndOrigin) {
    const Mat3 want = rows({{1, 1, 0}}, {{-1, 1, 0}}, {{0, 0, 1}});
    for (const char* text : {"(a+b,-a+b,c;1/2,0,0)", "A+B,-A+B,c;1/2,0,0", "  1/2,0,0;a+b,-a+b,c"}) {
        clear_error();
        Mat3 m;
        Vec3 o{{9, 9, 9}};
        get_transf(text, m, &o);
        expect_mat(m, want, text);
        EXPECT_EQ(o, (Vec3{{0.5f, 0, 0}})) << text;
        EXPECT_EQ(err_vorn.ierr, 0) << text;
    }
    clear_error();
    Mat3 m;
    // The fourth name is the separator; with no origin given, only the matrix is read.
    get_transf("p-q,p+q,r|0,0,1/4", m, nullptr, {'p', 'q', 'r', '|'});
    expect_mat(m, rows({{1, -1, 0}}, {{1, 1, 0}}, {{0, 0, 1}}), "own names");
    // Upper-case names never match the lower-cased text.
    Vec3 o;
    get_transf("a,b,c;0,0,0", m, &o, {'A', 'B', 'C', ';'});
    expect_mat(m, Mat3{}, "upper-case names");
}

// Failures set ierr to 1 with flag false. Messages nest: the origin message wraps the matrix
// message, which wraps kIllegal and the failing piece, followed by " :: " and the origin text. An
// origin with only two values fails on its own, and the quoted input is trimmed.
TEST(SettingTransformation, Failures) {
    struct Case {
        const char* text;
        std::string msg;
    };
    const Case cases[] = {
        {" a,b,c  ", " No appropriate separator (;) is present in the input string: a,b,c"},
        {"a,b,c;0,0", " Bad origin setting...: 0,0"},
        {"a,b,c;0,x,0", " Bad origing setting...: " + kIllegal + "x :: 0,x,0"},
        {"a+a,b,c;0,0,0", " Bad origing setting...:  Bad matrix setting...: " + kIllegal + "a+a :: 0,0,0"},
    };
    for (const auto& c : cases) {
        clear_error();
        Mat3 m;
        Vec3 o{{7, 7, 7}};
        get_transf(c.text, m, &o);
        EXPECT_EQ(err_vorn.ierr, 1) << c.text;
        EXPECT_FALSE(err_vorn.flag) << c.text;
        EXPECT_EQ(err_msg(), c.msg) << c.text;
    }
    // A missing separator leaves the origin as it was.
    clear_error();
    Mat3 m;
    Vec3 o{{7, 7, 7}};
    get_transf("a,b,c", m, &o);
    EXPECT_EQ(o, (Vec3{{7, 7, 7}}));
    // Without an origin only the matrix part is judged.
    clear_error();
    // The text "junk" is never looked at, so only the matrix message is recorded.
    get_transf("a+a,b,c;junk", m);
    EXPECT_EQ(err_msg(), " Bad matrix setting...: " + kIllegal + "a+a");
    clear_error();
}
