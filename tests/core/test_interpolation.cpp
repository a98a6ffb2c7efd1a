// Table search, interpolation, splines and smoothing.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/interpolation.h"
#include "maths_test_util.h"

namespace harvo {
namespace {

using V = std::vector<float>;

// Results count from 1: for x inside the table, j places x between entries j and j+1. In the
// descending table, 4.0 lies above the first entry and gives 3, and 0.5 lies below the last and
// gives 1.
TEST(Locate, RealTableCases) {
    const V up{1, 2, 3};
    const V down{3, 2, 1};
    struct Case {
        const V* table;
        float x;
        int expected;
    };
    const Case cases[] = {{&up, 0.5f, 1}, {&up, 1.0f, 1},   {&up, 2.0f, 1},   {&up, 2.5f, 2},  {&up, 3.0f, 3},
                          {&up, 7.0f, 3}, {&down, 2.5f, 1}, {&down, 4.0f, 3}, {&down, 0.5f, 1}};
    for (const Case& c : cases) EXPECT_EQ(locate_r(*c.table, c.x), c.expected) << c.x;

    const V t{0, 10, 20, 30, 40, 50, 60};
    // j = 3 gives x = 25, which lies between t(3) = 20 and t(4) = 30, so the expected index is 3.
    for (int j = 1; j < 7; ++j) EXPECT_EQ(locate_r(t, 10.0f * static_cast<float>(j) - 5.0f), j);
    EXPECT_EQ(locate_r(t, 30.0f), 3);  // an interior entry c gives c - 1
    // n limits the table; n beyond it changes nothing.
    EXPECT_EQ(locate_r(t, 45.0f, 3), 3);
    // With n = 99 all seven entries are searched: 45 lies between t(5) = 40 and t(6) = 50, giving
    // 5.
    EXPECT_EQ(locate_r(t, 45.0f, 99), 5);
    // No place in an empty table or for a NaN.
    EXPECT_EQ(locate_r(V{}, 1.0f), 0);
    EXPECT_EQ(locate_r(t, 1.0f, 0), 0);
    EXPECT_EQ(locate_r(t, std::nanf("")), 0);
}

// The expected result is the zero-based position of an equal entry, and 0 when none of the first n
// entries matches, so a match at the first entry and a miss give the same 0.
TEST(Locate, IntegerTableCases) {
    const std::vector<int> t{1, 2, 3};
    EXPECT_EQ(locate_i(t, 1), 0);
    EXPECT_EQ(locate_i(t, 2), 1);
    EXPECT_EQ(locate_i(t, 3), 2);
    EXPECT_EQ(locate_i(t, 0), 0);
    EXPECT_EQ(locate_i(t, 4), 0);
    EXPECT_EQ(locate_i(std::vector<int>{}, 4), 0);
    EXPECT_EQ(locate_i(t, 3, 2), 0);
}

TEST(LinearInterpol, EndsAndBeyond) {
    const V xx{1, 2, 4};
    const V yy{10, 20, 0};
    // Past the table the end interval's line continues. From (2,20) to (4,0) the slope is -10,
    // giving -10 at x = 5 and 20 - 10 = 10 at x = 3. The first interval's slope is 10, giving 10 -
    // 10 = 0 at x = 0.
    EXPECT_EQ(linear_interpol(1.0f, xx, yy), 10.0f);
    EXPECT_EQ(linear_interpol(4.0f, xx, yy), 0.0f);
    EXPECT_EQ(linear_interpol(5.0f, xx, yy), -10.0f);  // last interval's line continues
    EXPECT_EQ(linear_interpol(0.0f, xx, yy), 0.0f);    // first interval's line continues
    EXPECT_EQ(linear_interpol(3.0f, xx, yy), 10.0f);
    EXPECT_EQ(linear_interpol(1.5f, xx, yy), 15.0f);
    // Tables it cannot use: no read outside them.
    EXPECT_EQ(linear_interpol(1.0f, V{1}, V{5}), 0.0f);
    EXPECT_EQ(linear_interpol(1.0f, xx, V{1, 2}), 0.0f);
    EXPECT_TRUE(std::isnan(linear_interpol(std::nanf(""), xx, yy)));
}

TEST(Spline, SecondDerivativesWithEndIntervalSlopes) {
    // Worked by hand: (0,0), (1,1), (2,0) with end slopes 1 and -1.
    const V x{0, 1, 2};
    const V y{0, 1, 0};
    // The end-interval slopes, (1-0)/1 = 1 and (0-1)/1 = -1, act as the end conditions here, which
    // is why spline_d2y with those slopes must give the same result.
    const Array1<float> y2 = second_derivative(x, y, 3);
    EXPECT_FLOAT_EQ(y2(1), 2.0f);
    EXPECT_FLOAT_EQ(y2(2), -4.0f);
    EXPECT_FLOAT_EQ(y2(3), 2.0f);
    // At the midpoint of the first interval: 0.5·0 + 0.5·1 + ((0.125 - 0.5)·2 + (0.125 -
    // 0.5)·(-4))/6 = 0.5 + 0.125.
    EXPECT_FLOAT_EQ(spline_interpol(0.5f, x, y, y2, 3), 0.625f);
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(spline_interpol(x[k - 1], x, y, y2.span(), 3), y[k - 1]);
    // Given slopes equal to the end-interval slopes give the same spline.
    EXPECT_EQ(spline_d2y(x, y, 3, 1.0f, -1.0f), y2);
}

TEST(Spline, StraightLinesStayStraight) {
    const V x{0, 1, 2.5f, 3, 5};
    V y;
    for (float v : x) y.push_back(2.0f * v + 1.0f);
    // With zero curvature the spline reproduces 2t + 1 even at t = 6, past the last knot, and
    // first_derivative gives slope 2 at every knot.
    const Array1<float> y2 = second_derivative(x, y, 5);
    for (float d : y2) EXPECT_NEAR(d, 0.0f, 1e-5f);
    for (float t : {0.25f, 1.7f, 2.9f, 4.5f, 6.0f})
        EXPECT_NEAR(spline_interpol(t, x, y, y2.span(), 5), 2 * t + 1, 1e-5f);
    const Array1<float> d1 = first_derivative(x, y, 5);
    for (float d : d1) EXPECT_NEAR(d, 2.0f, 1e-5f);

    // Two points: the chord.
    const V x2{1, 3};
    const V y2v{1, 5};
    const Array1<float> z = second_derivative(x2, y2v, 2);
    EXPECT_EQ(z, (Array1<float>{0.0f, 0.0f}));
    EXPECT_EQ(spline_interpol(2.0f, x2, y2v, z.span(), 2), 3.0f);
}

TEST(Spline, NaturalEndsForInfiniteSlopes) {
    const float inf = std::numeric_limits<float>::infinity();
    // With both ends at 0, the middle value solves (2/3)·y2(2) = (0 - 1) - (1 - 0) = -2, so y2(2)
    // = -3.
    const Array1<float> y2 = spline_d2y(V{0, 1, 2}, V{0, 1, 0}, 3, inf, inf);
    EXPECT_EQ(y2, (Array1<float>{0.0f, -3.0f, 0.0f}));
}

TEST(Spline, TablesTooShortComputeNothing) {
    // Too few points, n larger than the tables, or x and y of different lengths all give n zeros.
    // spline_interpol gives 0 for n = 0 or for a y2 shorter than n.
    EXPECT_EQ(second_derivative(V{1}, V{1}, 1), (Array1<float>{0.0f}));
    EXPECT_EQ(second_derivative(V{1, 2}, V{1, 2}, 3), (Array1<float>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(spline_d2y(V{1, 2}, V{1}, 2, 0.0f, 0.0f), (Array1<float>{0.0f, 0.0f}));
    EXPECT_EQ(first_derivative(V{1, 2}, V{1, 2}, 4).size(), 4);
    EXPECT_EQ(spline_interpol(1.0f, V{1, 2}, V{1, 2}, V{0, 0}, 0), 0.0f);
    EXPECT_EQ(spline_interpol(1.0f, V{1, 2}, V{1, 2}, V{0}, 2), 0.0f);
}

TEST(Smoothing, WeightsAndUntouchedCases) {
    const Array1<float> c = smoothing_vec(V(9, 3.0f), 9, 1);
    for (float v : c) EXPECT_NEAR(v, 3.0f, 1e-6f);

    // A spike at position 4 shows each row's weight for its neighbour there.
    const V spike{0, 0, 0, 1, 0, 0, 0, 0};
    // Position 4 itself, and position 8 four places away, get 0. On either side the numerators 10,
    // 5 and 1 fall with distance 1, 2 and 3.
    const Array1<float> s = smoothing_vec(spike, 8, 3);
    const float expected[] = {1.0f / 16, 5.0f / 26, 10.0f / 31, 0, 10.0f / 32, 5.0f / 31, 1.0f / 26, 0};
    for (long i = 1; i <= 8; ++i) EXPECT_FLOAT_EQ(s(i), expected[i - 1]) << i;

    EXPECT_EQ(smoothing_vec(spike, 8, 0), (Array1<float>{0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(smoothing_vec(V{1, 2, 3}, 3, 1), (Array1<float>{1, 2, 3}));
    // With n larger than the input, the result has length n and is zero past the input's end.
    EXPECT_EQ(smoothing_vec(V{1, 2, 3}, 7, 1), (Array1<float>{1, 2, 3, 0, 0, 0, 0}));
}

TEST(OuterProduct, Shape) {
    // m(i, j) = a(i)·b(j), one row per element of the first vector: m(3,2) = 3·100 and m(2,1) =
    // 2·10.
    const Array2<float> m = outerprod(V{1, 2, 3}, V{10, 100});
    ASSERT_EQ(m.extent(1), 3);
    ASSERT_EQ(m.extent(2), 2);
    EXPECT_EQ(m(3, 2), 300.0f);
    EXPECT_EQ(m(2, 1), 20.0f);
}

}  // namespace
}  // namespace harvo
