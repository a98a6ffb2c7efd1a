// Single-precision numerical services: LU decomposition and determinants,
// matrix inversion, table search, linear and cubic-spline interpolation,
// sorting, swaps and tolerance tests.
//
// Every operation computes in float, rounding each step in the order the
// formula is written. Matrices are 1-based and column-major (Array2/FMat);
// the order n of a matrix is its number of rows. Input vectors are spans
// (an Array1, std::vector or a column of an Array2 converts to one) and are
// read from index 1 as position 0 of the span; vector results are Array1.
//
// Failures are recorded in err_vorn as ierr = 1 and a message; the flag is
// left alone and no operation here clears the record, so a caller that wants
// to know whether a call failed clears the record first.
#pragma once

#include <array>
#include <complex>
#include <optional>
#include <span>

#include "core/farray.h"

namespace harvo {

using cplx = std::complex<float>;

template <long N>
using MatR = FMat<float, N, N>;
template <long N>
using MatI = FMat<int, N, N>;
template <long N>
using MatC = FMat<cplx, N, N>;

// ---------------------------------------------------------------- tolerance

// The comparison tolerance of the equality, negligibility and whole-number
// tests and of the singularity test of the closed-form inverses.
extern float epss;
// The first 1000 prime numbers, ascending (2 .. 7919).
extern const std::array<int, 1000> primes;

float get_eps_math();
// epss = value, or 1.0E-5 without one.
void set_eps_math(std::optional<float> value = std::nullopt);
bool negligible_r(float x);
bool negligible_c(cplx z);
// x lies within epss of a whole number in the 32-bit range.
bool zbelong_r(float x);
bool zbelong_v(std::span<const float> v);
bool zbelong_m(const Array2<float>& m);

// ---------------------------------------------------- equality, sort, swap

// Element-wise equality within epss (exact for integers) of the first n
// elements (all without n). Vectors of different sizes: failure, false.
bool equal_vector_i(std::span<const int> a, std::span<const int> b, std::optional<int> n = {});
bool equal_vector_r(std::span<const float> a, std::span<const float> b, std::optional<int> n = {});
bool equal_vector_c(std::span<const cplx> a, std::span<const cplx> b, std::optional<int> n = {});

// The permutation index(1..n) that puts values(1..n) in ascending order;
// values are not moved. Equal values come out in the order the partition
// leaves them. n is limited to the number of values; n <= 0 gives an empty
// vector. On overflow of the 50-entry work stack: failure, index partly sorted.
Array1<int> sort_r(std::span<const float> values, int n);
Array1<int> sort_i(std::span<const int> values, int n);
// In-place ascending bubble sort of the first n elements (all without n;
// n is limited to the vector's size).
void bubblesort(std::span<int> values, std::optional<int> n = {});

void swap_i(int& a, int& b);
void swap_r(float& a, float& b);
void swap_c(cplx& a, cplx& b);
void swap_masked_i(int& a, int& b, bool mask);
void swap_masked_r(float& a, float& b, bool mask);
void swap_masked_c(cplx& a, cplx& b, bool mask);

// -------------------------------------------------- search and interpolation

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
Array1<float> spline_d2y(std::span<const float> x, std::span<const float> y, int n, float slope1,
                         float slopen);
// Value at x of the spline through (xa, ya) with second derivatives y2a;
// outside the table the end cubic continues. n < 2 or beyond a table: 0.
float spline_interpol(float x, std::span<const float> xa, std::span<const float> ya,
                      std::span<const float> y2a, int n);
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

// ------------------------------------------------ LU decomposition, determinants

// LU factors of a (n x n) in place with implicit row scaling and partial
// pivoting; d the parity of the row exchanges; indx the pivot record.
// singular: a row maximum at most 2^-23 (a untouched) or a pivot at most
// 2^-23 replaced by +2^-23. A matrix with fewer columns than rows is
// reported singular and left untouched.
void lu_decomp(Array2<float>& a, float& d, bool& singular);
void lu_decomp(Array2<float>& a, float& d, bool& singular, Array1<int>& indx);
// Solves A x = b in place with the factors and pivot record of lu_decomp.
// Factors, record and b of disagreeing sizes, or a record entry outside
// 1..n: b is left unchanged.
void lu_backsub(const Array2<float>& a, const Array1<int>& indx, std::span<float> b);
// LU factors through a permutation vector p (rows not moved): U(k,j) =
// a(p(k),j), j >= k; L(i,k) = a(p(i),k), i > k. No singularity test.
void lu_descomposition(Array2<float>& a, Array1<int>& p);

// Determinant of the leading n x n block. n <= 1, or n beyond the matrix:
// failure "Dimension <=1", result 0.
float determinant_r(const Array2<float>& a, int n);
int determinant_i(const Array2<int>& a, int n);
cplx determinant_c(const Array2<cplx>& a, int n);

// Closed forms (integer arithmetic wraps on 32-bit overflow).
float deter2_r(const MatR<2>& a);
float deter3_r(const MatR<3>& a);
float deter4_r(const MatR<4>& a);
int deter2_i(const MatI<2>& a);
int deter3_i(const MatI<3>& a);
int deter4_i(const MatI<4>& a);
cplx deter2_c(const MatC<2>& a);
cplx deter3_c(const MatC<3>& a);
cplx deter4_c(const MatC<4>& a);

// Any order. detern_r/detern_i go through lu_decomp (singular: failure, 0);
// detern_c uses Gauss-Jordan elimination with complete pivoting and stops
// with the running product once its modulus falls below 2^-23. n <= 0 gives
// 1; n beyond the matrix gives the member's failure and 0.
float detern_r(const Array2<float>& a, int n);
int detern_i(const Array2<int>& a, int n);
cplx detern_c(const Array2<cplx>& a, int n);
// Determinant of the real 2n x 2n form of a complex matrix (|det a|^2).
float pseudodeterm_c(const Array2<cplx>& a, int n);
// a . (b x c).
float determ_v_r(const Vec3& a, const Vec3& b, const Vec3& c);
int determ_v_i(const FVec<int, 3>& a, const FVec<int, 3>& b, const FVec<int, 3>& c);

// ------------------------------------------------------------------ inverses

// Inverse of a square matrix of order >= 2: closed forms for the orders 2-4,
// LU (real, integer) or Gauss-Jordan (complex) beyond. The result is n x n,
// n the number of rows; zero after a shape failure.
Array2<float> inverse_matrix_r(const Array2<float>& a);
Array2<float> inverse_matrix_i(const Array2<int>& a);
Array2<cplx> inverse_matrix_c(const Array2<cplx>& a);
// The 3x3 real case (orientation matrices): as matinv3_r.
Mat3 inverse_matrix_r(const Mat3& a);

// Closed-form inverses b of a. A determinant of modulus <= epss is recorded
// as a failure and the inverse is computed all the same (Inf/NaN for an
// exactly singular matrix). Return false when the failure was recorded.
bool matinv2_r(MatR<2>& b, const MatR<2>& a);
bool matinv3_r(MatR<3>& b, const MatR<3>& a);
bool matinv4_r(MatR<4>& b, const MatR<4>& a);
bool matinv2_c(MatC<2>& b, const MatC<2>& a);
bool matinv3_c(MatC<3>& b, const MatC<3>& a);
bool matinv4_c(MatC<4>& b, const MatC<4>& a);

// Inverse through lu_decomp/lu_backsub; perm receives the pivot record in
// every case. Singular, or a determinant of modulus <= 2^-126: failure, b =
// the LU factors as lu_decomp left them.
void invert_matrix_r(const Array2<float>& a, Array2<float>& b);
void invert_matrix_r(const Array2<float>& a, Array2<float>& b, Array1<int>& perm);
// Inverse of the leading n x n block by Gauss-Jordan elimination with
// complete pivoting; b zero after a failure.
void matinvn_c(Array2<cplx>& b, const Array2<cplx>& a, int n);

// ------------------------------------ shared by the maths files themselves

namespace detail {

// The leading N x N block of a (which holds at least that many rows and columns).
template <class T, long N>
FMat<T, N, N> leading_block(const Array2<T>& a) {
    FMat<T, N, N> m;
    for (long j = 1; j <= N; ++j)
        for (long i = 1; i <= N; ++i) m(i, j) = a(i, j);
    return m;
}

// The 3x3 matrix left when row r and column c of a 4x4 matrix are removed.
template <class T>
FMat<T, 3, 3> minor4(const FMat<T, 4, 4>& a, long r, long c) {
    FMat<T, 3, 3> m;
    for (long i = 1, mi = 1; i <= 4; ++i) {
        if (i == r) continue;
        for (long j = 1, mj = 1; j <= 4; ++j) {
            if (j == c) continue;
            m(mi, mj++) = a(i, j);
        }
        ++mi;
    }
    return m;
}

// Determinant from LU factors and parity: d * exp(sum of ln|f(i,i)|), d
// negated once for each negative diagonal element.
float lu_determinant(const Array2<float>& factors, float d);

// Gauss-Jordan elimination with complete pivoting of the square t in place,
// leaving in t the inverse of its row- and column-exchanged form. det is the
// running determinant; prow/pcol record each step's pivot row and column.
// Stops at the first step whose running determinant or pivot has a modulus
// below 2^-23 (or none that compares).
enum class GaussJordanStop { none, small_determinant, small_pivot };
GaussJordanStop gauss_jordan_c(Array2<cplx>& t, cplx& det, Array1<long>& prow, Array1<long>& pcol);

// sort_r with a work stack of nstack entries, so that tests can reach the
// overflow path without hundreds of millions of values.
Array1<int> sort_r_stack(std::span<const float> values, int n, int nstack);

}  // namespace detail

}  // namespace harvo
