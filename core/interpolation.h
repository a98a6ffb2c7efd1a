// Table search, linear and cubic-spline interpolation, smoothing and the outer
// product, in single precision.
//
// Failures are recorded in err_vorn as ierr = 1 and a message; the flag is
// left alone and no operation here clears the record, so a caller that wants
// to know whether a call failed clears the record first.
#pragma once

#include <optional>
#include <span>

#include "core/farray.h"

namespace harvo {

// Position of x in table(1..m), m = size or n when smaller: 1 when
// x <= table(1), m when x >= table(m), else j with table(j) < x <= table(j+1)
// (mirrored for a descending table). m < 1 gives 0.
int locate_r(std::span<const float> table, float x, std::optional<int> n = {});
// As locate_r, but 0 when m < 1 or x lies outside table(1)..table(m); equal
// to table(1) in an ascending table also gives 0.
int locate_i(std::span<const int> table, int x, std::optional<int> n = {});
// (i, j) = a(i) * b(j).
Array2<float> outerprod(std::span<const float> a, std::span<const float> b);

// Second derivatives of the cubic spline through (x(i), y(i)), i = 1..n,
// whose end slopes are those of the end intervals. n < 2, or n beyond either
// table: n zeros.
Array1<float> second_derivative(std::span<const float> x, std::span<const float> y, int n);
// As second_derivative with end slopes slope1 and slopen; +Inf makes an end
// natural (second derivative 0).
Array1<float> spline_d2y(std::span<const float> x, std::span<const float> y, int n, float slope1, float slopen);
// Value at x of the spline through (xa, ya) with second derivatives y2a;
// outside the table the end cubic continues. n < 2 or beyond a table: 0.
float spline_interpol(float x, std::span<const float> xa, std::span<const float> ya, std::span<const float> y2a, int n);
// First derivatives from the spline of second_derivative (central difference
// over one interval). Same limits as second_derivative.
Array1<float> first_derivative(std::span<const float> x, std::span<const float> y, int n);
// Value at x of the line through neighbouring table points; the end
// intervals continue beyond the table; x = xx(n) gives yy(n). Fewer than 2
// abscissae, or fewer values than abscissae: 0.
float linear_interpol(float x, std::span<const float> xx, std::span<const float> yy);
// One pass of a fixed 3-neighbour smoothing filter (every pass starts from
// y again). passes < 1, n < 6 or n beyond y: y(1..n) unchanged (0 past y).
Array1<float> smoothing_vec(std::span<const float> y, int n, int passes);

}  // namespace harvo
