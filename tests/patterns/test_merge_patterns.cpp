#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/error_record.h"
#include "patterns/merge_patterns.h"
#include "pattern_fixtures.h"

using namespace harvo;
using harvo::testing::make_pattern;

namespace {

// A pattern of two points at x0 and x1 with intensities y0, y1 and constant variance v.
DiffPatternE line(float x0, float x1, float y0, float y1, float v) { return make_pattern({x0, x1}, {y0, y1}, {v, v}); }

constexpr float kHuge = std::numeric_limits<float>::max();

}  // namespace

TEST(AddPatterns, RejectionRuleInSinglePrecision) {
    // At x = 0 the values are 14, 15, 15, 16: the mean of the middle two is 15
    // and nothing strays. At x = 0.5 the fourth pattern gives 18: 3 * (1/15) is
    // 0.20000002 in single precision, above 0.2, so it is rejected (a division
    // 3/15 would have kept it). 14 is kept: |-1| * (1/15) is well below 0.2.
    const std::vector<DiffPatternE> pats = {line(0, 1, 14, 14, 1), line(0, 1, 15, 15, 2), line(0, 1, 15, 15, 3),
                                            line(0, 1, 16, 20, 4)};
    DiffPatternE r;
    add_patterns(pats, 4, {true, true, true, true}, r, 0.5f);
    EXPECT_EQ(err_vorn.ierr, 0);
    ASSERT_EQ(r.npts, 3);
    EXPECT_EQ(r.y(1), 15.0f);
    EXPECT_EQ(r.sigma(1), std::sqrt(2.5f));  // root of the mean variance
    EXPECT_EQ(r.y(2), 44.0f / 3.0f);
    EXPECT_EQ(r.sigma(2), std::sqrt(2.0f));
    EXPECT_EQ(r.y(3), 44.0f / 3.0f);  // 20 at the last abscissa, rejected
    EXPECT_FALSE(r.sigma_is_variance);
    EXPECT_EQ(r.xmin, 0.0f);
    EXPECT_EQ(r.xmax, 1.0f);
    EXPECT_EQ(r.step, 0.5f);
    EXPECT_EQ(r.ymin, 44.0f / 3.0f);
    EXPECT_EQ(r.ymax, 15.0f);

    // Three values 10, 11 and 30: 30 strays from 11 and goes; 10 and 11 stay.
    const std::vector<DiffPatternE> three = {line(0, 1, 10, 10, 1), line(0, 1, 11, 11, 1), line(0, 1, 30, 30, 1)};
    add_patterns(three, 3, {true, true, true}, r, 1.0f);
    EXPECT_EQ(r.y(1), 10.5f);

    // A zero mean rejects every non-zero contribution: y 0 and sigma 1.
    const std::vector<DiffPatternE> zero = {line(0, 1, -5, -5, 1), line(0, 1, -1, -1, 1), line(0, 1, 1, 1, 1),
                                            line(0, 1, 5, 5, 1)};
    add_patterns(zero, 4, {true, true, true, true}, r, 1.0f);
    EXPECT_EQ(r.y(1), 0.0f);
    EXPECT_EQ(r.sigma(1), 1.0f);
}

TEST(AddPatterns, CoverageGapsAndStandardDeviations) {
    // Pattern 1 covers 0..1, pattern 2 covers 2..3 and holds standard deviations.
    auto b = line(2, 3, 7, 9, 2.0f);
    b.sigma_is_variance = false;
    const std::vector<DiffPatternE> pats = {line(0, 1, 4, 6, 9.0f), b};
    DiffPatternE r;
    add_patterns(pats, 2, {true, true}, r, 0.5f);
    ASSERT_EQ(r.npts, 7);
    const float y[] = {4, 5, 6, 0, 7, 8, 9};
    const float s[] = {3, 3, 3, 1, 2, 2, 2};
    for (int i = 1; i <= 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.x(i), 0.5f * static_cast<float>(i - 1));
        EXPECT_EQ(r.y(i), y[i - 1]);
        EXPECT_EQ(r.sigma(i), s[i - 1]);
    }
    // Two patterns never reject each other: 100 and 105 give 102.5.
    const std::vector<DiffPatternE> two = {line(0, 1, 100, 100, 1), line(0, 1, 105, 105, 1)};
    add_patterns(two, 2, {true, true}, r, 1.0f);
    EXPECT_EQ(r.y(1), 102.5f);
}

TEST(AddPatterns, GridAndInactivePatterns) {
    // Step 0.05 over 10..20: 201 points ending at 20.
    const std::vector<DiffPatternE> pats = {line(10, 20, 1, 1, 1), line(5, 30, 1000, 1000, 1), line(10, 15, 1, 3, 1)};
    DiffPatternE r;
    add_patterns(pats, 3, {true, false, true}, r, 0.05f);
    EXPECT_EQ(err_vorn.ierr, 0);
    ASSERT_EQ(r.npts, 201);
    EXPECT_EQ(r.x(201), 20.0f);
    EXPECT_EQ(r.xmin, 10.0f);
    EXPECT_EQ(r.xmax, 20.0f);
    EXPECT_EQ(r.y(1), 1.0f);  // the inactive 1000 takes no part
    EXPECT_EQ(r.y(201), 1.0f);

    // Without a step: as many points as the largest pattern, over the whole range.
    const std::vector<DiffPatternE> grid = {make_pattern({0, 1, 2, 3, 4}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}),
                                            line(2, 8, 1, 1, 1)};
    add_patterns(grid, 2, {true, true}, r);
    ASSERT_EQ(r.npts, 5);
    EXPECT_EQ(r.step, 2.0f);
    EXPECT_EQ(r.x(5), 8.0f);

    // Only the first n patterns count, and flags missing from the list are inactive.
    add_patterns(grid, 1, {true, true}, r);
    EXPECT_EQ(r.xmax, 4.0f);
    add_patterns(grid, 2, {true}, r);
    EXPECT_EQ(r.xmax, 4.0f);
}

TEST(AddPatterns, LastAbscissaAndUnorderedTables) {
    // xmax beyond the last abscissa: the last value holds there.
    auto p = make_pattern({0, 1, 2}, {10, 20, 30}, {1, 1, 1});
    p.xmax = 3.0f;
    DiffPatternE r;
    add_patterns(std::vector<DiffPatternE>{p}, 1, {true}, r, 0.5f);
    ASSERT_EQ(r.npts, 7);
    EXPECT_EQ(r.y(6), 30.0f);
    EXPECT_EQ(r.y(7), 30.0f);

    // Abscissae in scan order, not sorted (tube patterns): a value, no crash.
    auto u = make_pattern({1, 2, 3, 1.5f, 2.5f, 3.5f}, {1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1});
    add_patterns(std::vector<DiffPatternE>{u}, 1, {true}, r, 0.25f);
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(r.npts, 11);
    EXPECT_EQ(r.y(11), 6.0f);
}

TEST(AddPatterns, Failures) {
    const std::vector<DiffPatternE> pats = {line(0, 1, 1, 1, 1), line(0, 1, 2, 2, 1)};
    DiffPatternE r;
    auto dirty = [&r] {
        allocate_pattern(r, 4);
        r.title = fixlen("old", 180);
        r.sigma_is_variance = false;
    };
    auto expect_reset_with = [&r](const char* msg) {
        EXPECT_EQ(err_vorn.ierr, 1);
        EXPECT_FALSE(err_vorn.flag);
        EXPECT_EQ(err_msg(), msg);
        EXPECT_EQ(r.npts, 0);
        EXPECT_FALSE(r.x.allocated());
        EXPECT_TRUE(r.sigma_is_variance);
        EXPECT_EQ(trim(r.title), "");
    };

    // Nothing to merge.
    dirty();
    add_patterns(pats, 0, {true, true}, r);
    expect_reset_with("Add_Patterns@DIFFPAT: No active pattern to merge!");
    dirty();
    add_patterns(pats, 2, {false, false}, r);
    expect_reset_with("Add_Patterns@DIFFPAT: No active pattern to merge!");

    // Without a step: one point only, or every abscissa the same.
    const std::vector<DiffPatternE> single = {make_pattern({1}, {1}, {1})};
    dirty();
    add_patterns(single, 1, {true}, r);
    expect_reset_with("Add_Patterns@DIFFPAT: Number of Points in the new Pattern was zero!");
    const std::vector<DiffPatternE> flat = {line(1, 1, 1, 1, 1)};
    dirty();
    add_patterns(flat, 1, {true}, r);
    expect_reset_with("Add_Patterns@DIFFPAT: Step size in the new Pattern was close to zero!");

    // A step that gives no points: the allocation's error, the range kept.
    for (float step : {0.0f, -0.5f}) {
        SCOPED_TRACE(step);
        add_patterns(pats, 2, {true, true}, r, step);
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_msg(), "Allocate_Pattern@DIFFPATT: Failed the attempt to allocate a DiffPat_Type!");
        EXPECT_EQ(r.npts, 0);
        EXPECT_EQ(r.xmax, 1.0f);
        EXPECT_EQ(r.step, step);
        EXPECT_EQ(r.ymin, kHuge);
        EXPECT_EQ(r.ymax, -kHuge);
        EXPECT_FALSE(r.sigma_is_variance);
    }
}
