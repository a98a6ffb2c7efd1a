// The small matrix and vector types of the single-precision numerical services
// (tolerance tests and sorting, interpolation, LU decomposition and
// determinants, matrix inversion), and the pieces the determinants and the
// inverses share.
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

#include <complex>

#include "core/farray.h"

namespace harvo {

using Complex = std::complex<float>;

template <long N>
using MatR = FMat<float, N, N>;
template <long N>
using MatI = FMat<int, N, N>;
template <long N>
using MatC = FMat<Complex, N, N>;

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

}  // namespace detail

}  // namespace harvo
