#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/error_record.h"
#include "patterns/pattern_writers.h"
#include "pattern_fixtures.h"

using namespace harvo;
using harvo::testing::golden;
using harvo::testing::make_pattern;
using harvo::testing::read_text;

namespace {

std::vector<bool> excluded_list(std::size_t n, std::initializer_list<int> points) {
    std::vector<bool> list(n, false);
    for (int k : points) list[static_cast<std::size_t>(k - 1)] = true;
    return list;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

// Seven points 10.0..13.0 in steps of 0.5, variances, one intensity too wide for its field.
DiffPatternE extended_pattern() {
    auto p = make_pattern({10.0f, 10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.0f},
                          {100.0f, 225.0f, 400.0f, 1.0e9f, 625.0f, 900.0f, 50.0f},
                          {100.0f, 225.0f, 4.0f, 16.0f, 625.0f, 900.0f, 2.25f});
    p.title = fixlen("Test pattern", 180);
    p.radiation = fixlen("Neutrons", 20);
    p.scat_var = fixlen("2theta", 20);
    p.tsample = 10.5f;
    p.tsetting = 10.0f;
    p.constant_step = true;
    p.info = fixlen("Some info", 512);
    p.monitor = 100000.0f;
    return p;
}

DiffPattern base_pattern() {
    auto p = make_pattern<DiffPattern>({5.0f, 5.25f, 5.5f}, {1.5f, 2.5f, 3.5f}, {4.0f, 0.5f, 1.0f});
    p.title = fixlen("Base pattern", 180);
    p.radiation = fixlen("X-rays", 20);
    p.scat_var = fixlen("2theta", 20);
    p.sigma_is_variance = false;  // standard deviations, written as they are
    p.wavelengths(1) = 1.5406f;
    p.wavelengths(2) = 1.5444f;
    p.wavelengths(3) = 0.5f;
    return p;
}

// 25 points from 20.0 in steps of 0.25; intensities 10 i with a few to round,
// one too wide for I8 and three that the smoothing replaces.
DiffPatternE free_pattern() {
    std::vector<float> x, y, s;
    for (int i = 1; i <= 25; ++i) {
        x.push_back(20.0f + 0.25f * static_cast<float>(i - 1));
        y.push_back(10.0f * static_cast<float>(i));
        s.push_back(1.0f);
    }
    y[2] = 999.0f;
    y[4] = 2.5f;
    y[5] = -2.5f;
    y[6] = 123456789.0f;
    y[10] = 999.0f;
    y[11] = 999.0f;
    auto p = make_pattern(x, y, s);
    p.title = fixlen("Free test", 180);
    return p;
}

// Eleven points 0.5..5.5, intensities 100 i + 0.25 (point 4 to be smoothed,
// point 7 too wide for F14.2), variances i*i.
DiffPatternE instrm5_pattern() {
    std::vector<float> x, y, s;
    for (int i = 1; i <= 11; ++i) {
        x.push_back(0.5f * static_cast<float>(i));
        y.push_back(100.0f * static_cast<float>(i) + 0.25f);
        s.push_back(static_cast<float>(i * i));
    }
    y[3] = 7777.0f;
    y[6] = 2.0e11f;
    auto p = make_pattern(x, y, s);
    p.title = fixlen("Instr5 test", 180);
    p.radiation = fixlen("Neutrons", 20);
    p.scat_var = fixlen("2theta", 20);
    p.wavelengths(1) = 2.52f;
    p.tsample = 1.5f;
    p.tsetting = 2.0f;
    p.norm_monitor = 1.0e6f;
    p.monitor = 123456.0f;
    p.ymax = 1000.0f;  // the writer judges the counts by this component
    return p;
}

// The writers' failures: code 1 and the message; the flag is never set.
void expect_failure(const std::string& msg) {
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(err_msg(), msg);
}

class PatternWriters : public harvo::testing::InScratchDir {};

}  // namespace

TEST_F(PatternWriters, XYSigmaExtendedWindowAndExcludedPoints) {
    const auto p = extended_pattern();
    const auto excl = excluded_list(10, {3, 9});  // 9 lies beyond the pattern: listed, not counted
    EXPECT_EQ(write_pattern_xysig("ext.xys  ", p, &excl, 10.5f, 12.4f).overflowed, 1);  // 1.0e9 in F14.5
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(read_text("ext.xys"), golden("xys_extended.xys"));
}

TEST_F(PatternWriters, XYSigmaBaseHeaderByScatteringVariable) {
    auto p = base_pattern();
    write_pattern_xysig("base.xys", p);
    EXPECT_EQ(read_text("base.xys"), golden("xys_base.xys"));

    p.scat_var = fixlen("TOF", 20);
    write_pattern_xysig("base.xys", p);
    EXPECT_EQ(lines_of(read_text("base.xys"))[5], "FILE: base.xys   TOF Dtt1, Dtt2:   1.54060  1.54440");
    p.scat_var = fixlen("Q", 20);
    write_pattern_xysig("base.xys", p);
    EXPECT_EQ(lines_of(read_text("base.xys"))[5], "FILE: base.xys");

    // The column label takes the first ten characters of the 20-character
    // variable, also when the producer stored it without its padding.
    p.scat_var = "2theta";
    write_pattern_xysig("base.xys", p);
    EXPECT_EQ(read_text("base.xys"), golden("xys_base.xys"));
}

TEST_F(PatternWriters, FreeFormatRoundsAndSmoothsExcludedPoints) {
    auto p = free_pattern();
    const auto excl = excluded_list(30, {1, 3, 11, 12, 25});                  // 1 and 25 are the window's ends
    EXPECT_EQ(write_pattern_freeformat("free.dat", p, &excl).overflowed, 1);  // 123456789 in I8
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(read_text("free.dat"), golden("free_format.dat"));
    // The smoothed values stay in the caller's pattern; the ends keep theirs.
    EXPECT_EQ(p.y(3), 30.0f);
    EXPECT_EQ(p.y(11), 115.0f);
    EXPECT_EQ(p.y(12), 115.0f);
    EXPECT_EQ(p.y(1), 10.0f);
    EXPECT_EQ(p.y(25), 250.0f);
}

TEST_F(PatternWriters, Instrm5WithStandardDeviations) {
    auto p = instrm5_pattern();
    const auto excl = excluded_list(20, {4, 10});
    EXPECT_EQ(write_pattern_instrm5("i5.dat", p, &excl, 0.9f, 5.2f, true).overflowed, 1);  // 2.0e11 in F14.2
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(read_text("i5.dat"), golden("instrm5_sigma.dat"));
}

// Header values too large for their fields count as well; a pattern whose
// values all fit counts none.
TEST_F(PatternWriters, HeaderValuesTooLargeForTheirFieldsAreCounted) {
    auto p = extended_pattern();
    p.y(4) = 1.0f;
    EXPECT_EQ(write_pattern_xysig("h.xys", p).overflowed, 0);
    p.monitor = 1.0e12f;  // F12.2
    p.tsample = 1.0e7f;   // F10.3
    EXPECT_EQ(write_pattern_xysig("h.xys", p).overflowed, 2);
    const auto lines = lines_of(read_text("h.xys"));
    EXPECT_EQ(lines.at(3), "TEMP**********    10.000");
    EXPECT_EQ(lines.at(6), "! NORM. MONITOR & N-POINTS ************       7");

    auto q = instrm5_pattern();
    q.y(7) = 1.0f;
    q.monitor = 1.0e17f;  // F18.1
    EXPECT_EQ(write_pattern_instrm5("h.dat", q).overflowed, 1);
    EXPECT_EQ(lines_of(read_text("h.dat")).at(3),
              "    11      1.500     2.000    0         1000000.0******************");
}

// Values that are not finite numbers are counted apart from those too large
// for their field. XYSigma and INSTR=5 write them as NaN and Infinity; the
// free format writes a NaN intensity as 0 and an infinite one as the
// asterisks of its integer field, counted as not finite all the same.
static void expect_written(const WrittenValues& w, int overflowed, int non_finite, bool temperatures) {
    EXPECT_EQ(w.overflowed, overflowed);
    EXPECT_EQ(w.non_finite, non_finite);
    EXPECT_EQ(w.temperatures.has_value(), temperatures);
}

TEST_F(PatternWriters, ValuesThatAreNotFiniteAreCounted) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    auto xys = extended_pattern();  // y of point 4 (1.0e9) too wide for F14.5
    xys.y(2) = kNaN;
    xys.sigma(6) = kInf;  // a variance: its root is Infinity as well
    xys.tsetting = -kInf;
    const WrittenValues a = write_pattern_xysig("n.xys", xys);
    expect_written(a, 1, 3, true);
    const auto lines = lines_of(read_text("n.xys"));
    EXPECT_EQ(lines.at(3), "TEMP    10.500 -Infinity");
    EXPECT_EQ(lines.at(10), "      10.50000           NaN      15.00000");
    EXPECT_EQ(lines.at(14), "      12.50000     900.00000      Infinity");

    auto free = free_pattern();  // point 7 (123456789) too wide for I8
    free.y(2) = kNaN;
    free.y(9) = -kInf;
    free.y(20) = kInf;
    expect_written(write_pattern_freeformat("n.dat", free), 1, 3, false);
    const auto counts = lines_of(read_text("n.dat"));
    EXPECT_EQ(counts.at(1), "      10       0     999      40       3      -3********      80********     100");
    EXPECT_EQ(counts.at(2), "     999     999     130     140     150     160     170     180     190********");

    auto i5 = instrm5_pattern();  // point 7 (2.0e11) too wide for F14.2
    i5.y(1) = kNaN;
    i5.sigma(2) = kNaN;
    expect_written(write_pattern_instrm5("n5.dat", i5, nullptr, std::nullopt, std::nullopt, true), 1, 2, false);

    EXPECT_EQ(written_value_warnings("n.xys", a),
              (std::vector<std::string>{
                  " => WARNING! 1 value too large for the field written as asterisks in the file: n.xys",
                  " => WARNING! 3 values that are not finite numbers (NaN or infinite) in the file: n.xys",
                  " => WARNING! The header of n.xys gives a temperature that is not a finite number (sample "
                  "10.5000000, setting -Infinity)"}));
    EXPECT_TRUE(written_value_warnings("n.dat", WrittenValues{}).empty());
}

TEST_F(PatternWriters, Instrm5TooHighCountsKeepsHeaderAndReports) {
    auto p = instrm5_pattern();
    p.ymax = 2.0e9f;
    write_pattern_instrm5("high.dat", p);
    expect_failure("Write_Pattern_INSTRM5@DIFFPATT: Too high counts ... format error in the file: high.dat");
    const auto lines = lines_of(read_text("high.dat"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "!  Warning! Maximum number of counts above the allowed format     2000000000.0");
}

TEST_F(PatternWriters, Instrm5RefusesBaseRecord) {
    auto p = base_pattern();
    write_pattern_instrm5("b.dat", p);
    expect_failure("Write_Pattern_INSTRM5@DIFFPATT: Pattern class is not compatible!");
    EXPECT_FALSE(std::filesystem::exists("b.dat"));
}

TEST_F(PatternWriters, WritePatternChoosesWriterByCode) {
    struct Case {
        const char* code;
        const char* first_line;  // empty: no file expected
    };
    const Case cases[] = {
        {"abc", ""},          {"", ""},
        {" xys", "XYDATA"},   {"Free-format", "      20.000000       0.250000      26.000000  Free test"},
        {"ins", "Free test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::filesystem::remove("out.dat");
        auto p = free_pattern();
        write_pattern("out.dat", p, c.code);
        if (*c.first_line == '\0') {
            expect_failure("Write_Pattern@DIFFPATT: Type of format not available at this moment!");
            EXPECT_FALSE(std::filesystem::exists("out.dat"));
            continue;
        }
        EXPECT_EQ(err_vorn.ierr, 0);
        EXPECT_EQ(lines_of(read_text("out.dat")).at(0), c.first_line);
    }
    // INSTR=5 through the code: variance flag 0 and no block of standard deviations.
    const auto lines = lines_of(read_text("out.dat"));
    ASSERT_EQ(lines.size(), 9u);  // 5 header lines, 25 intensities eight per line
    EXPECT_EQ(lines[3], "    25    298.000     0.000    0               0.0               0.0");
}

TEST_F(PatternWriters, RefusesPatternsOfFewerThanTwoPoints) {
    auto one = make_pattern({1.0f}, {5.0f}, {1.0f});
    DiffPatternE none;
    for (DiffPatternE* p : {&one, &none}) {
        write_pattern_xysig("a.xys", *p);
        expect_failure("Write_Pattern_XYSig@DIFFPATT: At least two points are needed to write the file: a.xys");
        write_pattern_freeformat("a.dat", *p);
        expect_failure("Write_Pattern_FreeFormat@DIFFPATT: At least two points are needed to write the file: a.dat");
        write_pattern_instrm5("a.dat", *p);
        expect_failure("Write_Pattern_INSTRM5@DIFFPATT: At least two points are needed to write the file: a.dat");
        EXPECT_FALSE(std::filesystem::exists("a.xys") || std::filesystem::exists("a.dat"));
    }
    // Arrays shorter than the point count are refused too, never read past.
    auto p = free_pattern();
    p.npts = 30;
    write_pattern_freeformat("a.dat", p);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_FALSE(std::filesystem::exists("a.dat"));
}

TEST_F(PatternWriters, FileProblemsAreReported) {
    auto p = free_pattern();
    write_pattern_xysig("no_such_dir/x.xys", p);
    expect_failure(
        "Write_Pattern_XYSig@DIFFPATT: Problems opening the file: no_such_dir/x.xys (No such file or directory)");

    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to provoke a failed write";
    write_pattern_instrm5("/dev/full", p);
    expect_failure("Write_Pattern_INSTRM5@DIFFPATT: Problems writing the file: /dev/full (No space left on device)");
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));  // only regular files are removed
}

TEST_F(PatternWriters, WindowEdges) {
    // Limits that no point meets leave that end of the pattern in the window.
    auto p = free_pattern();  // x 20.0 .. 26.0
    write_pattern_freeformat("w.dat", p, nullptr, 30.0f, 10.0f);
    EXPECT_EQ(lines_of(read_text("w.dat")).at(0), "      20.000000       0.250000      26.000000  Free test");

    // Lower limit above the upper one: an empty window.
    write_pattern_xysig("w.xys", p, nullptr, 22.0f, 21.0f);
    auto lines = lines_of(read_text("w.xys"));
    EXPECT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[6], "! NORM. MONITOR & N-POINTS         0.00       0");
    write_pattern_freeformat("w.dat", p, nullptr, 22.0f, 21.0f);
    EXPECT_EQ(read_text("w.dat"), "      22.000000       0.250000      21.000000  Free test\n");
    write_pattern_instrm5("w.dat", p, nullptr, 22.0f, 21.0f);
    lines = lines_of(read_text("w.dat"));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3].substr(0, 6), "    -3");
    EXPECT_EQ(lines[4], "    22.00000     0.25000    21.00000");
    EXPECT_EQ(lines[5], "");

    // A window of the last point alone: the step is taken to the previous point.
    p.constant_step = true;
    write_pattern_freeformat("w.dat", p, nullptr, 26.0f);
    EXPECT_EQ(read_text("w.dat"), "      26.000000       0.250000      26.000000  Free test\n     250\n");
    write_pattern_xysig("w.xys", p, nullptr, 26.0f);
    EXPECT_EQ(lines_of(read_text("w.xys")).at(4).substr(0, 34), "INTER   1.0000  1.0000  2 0.25000 ");
    write_pattern_instrm5("w.dat", p, nullptr, 26.0f);
    EXPECT_EQ(lines_of(read_text("w.dat")).at(4), "    26.00000     0.25000    26.00000");
}

TEST_F(PatternWriters, SmoothingWithNeighboursOnOneSideOrNone) {
    auto make = [] { return make_pattern({1, 2, 3, 4, 5, 6}, {10, 99, 30, 40, 99, 60}, {1, 1, 1, 1, 1, 1}); };
    auto p = make();
    auto excl = excluded_list(6, {1, 2, 5, 6});
    write_pattern_freeformat("s.dat", p, &excl);
    EXPECT_EQ(p.y(2), 30.0f);  // nothing kept below: the point above
    EXPECT_EQ(p.y(5), 40.0f);  // nothing kept above up to the window's end: the point below

    p = make();
    excl = excluded_list(6, {1, 2, 3, 4, 5, 6});
    write_pattern_instrm5("s.dat", p, &excl);
    EXPECT_EQ(p.y(2), 99.0f);  // no kept point at all: unchanged
    EXPECT_EQ(p.y(5), 99.0f);

    // A list shorter than the pattern: the points past its end are kept.
    p = make();
    excl = excluded_list(2, {2});
    write_pattern_freeformat("s.dat", p, &excl);
    EXPECT_EQ(p.y(2), 20.0f);
    EXPECT_EQ(p.y(5), 99.0f);
    write_pattern_xysig("s.xys", p, &excl);
    EXPECT_EQ(lines_of(read_text("s.xys"))[6], "! NORM. MONITOR & N-POINTS         0.00       5");
}

TEST_F(PatternWriters, ExcludedListTextIsCutAt256Characters) {
    // Each number goes after the text's last non-blank: a three-digit number
    // after the cut still shows its first digit in the last column.
    auto p = free_pattern();
    std::vector<bool> excl(100, false);
    std::string expected = "! Excluded points (absent in the file):";
    for (int k = 1; k <= 43; ++k) {
        excl[static_cast<std::size_t>(k - 1)] = true;
        char field[8];
        std::snprintf(field, sizeof field, "%6d", k);
        if (k <= 42) expected += field;
    }
    excl[99] = true;
    expected += "   1";
    write_pattern_xysig("e.xys", p, &excl);
    EXPECT_EQ(lines_of(read_text("e.xys"))[8], expected);
}
