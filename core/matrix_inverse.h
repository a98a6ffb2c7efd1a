// Inverses of real, integer and complex square matrices, in single precision.
//
// Failures are recorded in err_vorn as ierr = 1 and a message; the flag is
// left alone and no operation here clears the record, so a caller that wants
// to know whether a call failed clears the record first.
#pragma once

#include "core/farray.h"
#include "core/matrix_types.h"

namespace harvo {

// Inverse of a square matrix of order >= 2: closed forms for the orders 2-4,
// LU (real, integer) or Gauss-Jordan (complex) beyond. The result is n x n,
// n the number of rows; zero after a shape failure.
Array2<float> inverse_matrix_r(const Array2<float>& a);
Array2<float> inverse_matrix_i(const Array2<int>& a);
Array2<Complex> inverse_matrix_c(const Array2<Complex>& a);
// The 3x3 real case (orientation matrices): as matinv3_r.
Mat3 inverse_matrix_r(const Mat3& a);

// Closed-form inverses b of a. A determinant of modulus <= kEpss is recorded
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
void matinvn_c(Array2<Complex>& b, const Array2<Complex>& a, int n);

}  // namespace harvo
