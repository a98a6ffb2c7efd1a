// LU decompositions and determinants of real, integer and complex matrices, in
// single precision.
//
// Failures are recorded in err_vorn as ierr = 1 and a message; the flag is
// left alone and no operation here clears the record, so a caller that wants
// to know whether a call failed clears the record first.
#pragma once

#include <span>

#include "core/farray.h"
#include "core/matrix_types.h"

namespace harvo {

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
Complex determinant_c(const Array2<Complex>& a, int n);

// Closed forms (integer arithmetic wraps on 32-bit overflow).
float deter2_r(const MatR<2>& a);
float deter3_r(const MatR<3>& a);
float deter4_r(const MatR<4>& a);
int deter2_i(const MatI<2>& a);
int deter3_i(const MatI<3>& a);
int deter4_i(const MatI<4>& a);
Complex deter2_c(const MatC<2>& a);
Complex deter3_c(const MatC<3>& a);
Complex deter4_c(const MatC<4>& a);

// Any order. detern_r/detern_i go through lu_decomp (singular: failure, 0);
// detern_c uses Gauss-Jordan elimination with complete pivoting and stops
// with the running product once its modulus falls below 2^-23. n <= 0 gives
// 1; n beyond the matrix gives the member's failure and 0.
float detern_r(const Array2<float>& a, int n);
int detern_i(const Array2<int>& a, int n);
Complex detern_c(const Array2<Complex>& a, int n);
// Determinant of the real 2n x 2n form of a complex matrix (|det a|^2).
float pseudodeterm_c(const Array2<Complex>& a, int n);
// a . (b x c).
float determ_v_r(const Vec3& a, const Vec3& b, const Vec3& c);
int determ_v_i(const FVec<int, 3>& a, const FVec<int, 3>& b, const FVec<int, 3>& c);

namespace detail {

// Determinant from LU factors and parity: d * exp(sum of ln|f(i,i)|), d
// negated once for each negative diagonal element.
float lu_determinant(const Array2<float>& factors, float d);

// Gauss-Jordan elimination with complete pivoting of the square t in place,
// leaving in t the inverse of its row- and column-exchanged form. det is the
// running determinant; prow/pcol record each step's pivot row and column.
// Stops at the first step whose running determinant or pivot has a modulus
// below 2^-23 (or none that compares).
enum class GaussJordanStop { none, small_determinant, small_pivot };
GaussJordanStop gauss_jordan_c(Array2<Complex>& t, Complex& det, Array1<long>& prow, Array1<long>& pcol);

}  // namespace detail

}  // namespace harvo
