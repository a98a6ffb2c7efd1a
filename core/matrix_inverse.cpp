/*
 * Inverts real, integer and complex square matrices in single precision. The public entry points
 * check the shape with square_shape, then send orders 2 to 4 to closed_inverse, which divides the
 * adjugate by a closed-form determinant from lu_determinants. Larger real matrices go through
 * invert_impl, which runs lu_decomp and then one lu_backsub per unit column. Larger complex ones
 * go through gauss_jordan_c, and the row and column exchanges are undone afterwards. Integer input
 * is converted to float and takes the real path, and every failure is recorded through
 * set_code_and_message with code 1.
 */
#include "core/matrix_inverse.h"

#include <algorithm>
#include <cmath>

#include "core/error_record.h"
#include "core/matrix_types.h"
#include "core/tolerance_sort.h"
#include "core/lu_determinants.h"

namespace harvo {

namespace {

// invert_impl treats an LU determinant whose modulus is at or below this value as singular, even
// when lu_decomp itself found no small pivot.
constexpr float kSmallestNormal = 1.1754944e-38f;  // 2^-126

constexpr const char* kInvertMsg = "Invert_Matrix@VORN_Maths: Singular Matrix using LU_Decomp procedure";
constexpr const char* kSingularMsg = "MatInv@VORN_Maths: Singular matrix!";
constexpr const char* kPivotMsg = "MatInv@VORN_Maths: Pivot to small to work fine!";

bool finite(float x) { return std::isfinite(x); }
bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

template <class R>
bool all_finite(const R& m) {
    return std::all_of(m.begin(), m.end(), [](auto x) { return finite(x); });
}

// These overloads let closed_inverse pick the right division for its element type; for example d =
// 3+4i gives m2 = 25 and a result of 0.12-0.16i.
float reciprocal(float d) { return 1.0f / d; }
// Conjugate over the squared modulus.
Complex reciprocal(Complex d) {
    const float m2 = d.real() * d.real() + d.imag() * d.imag();
    return Complex(d.real() / m2, -d.imag() / m2);
}

// These overloads let the templates below reach the closed-form determinant of lu_determinants by
// element type and order alone.
float det_closed(const MatR<2>& a) { return deter2_r(a); }
float det_closed(const MatR<3>& a) { return deter3_r(a); }
float det_closed(const MatR<4>& a) { return deter4_r(a); }
Complex det_closed(const MatC<2>& a) { return deter2_c(a); }
Complex det_closed(const MatC<3>& a) { return deter3_c(a); }
Complex det_closed(const MatC<4>& a) { return deter4_c(a); }

// Transposed cofactors (the adjugate) of the closed-form orders.
template <class T>
FMat<T, 2, 2> adjugate(const FMat<T, 2, 2>& a) {
    // For a(1,1)=1, a(1,2)=2, a(2,1)=3, a(2,2)=4 this yields c = [4 -2; -3 1]; with det = -2 the
    // inverse is [-2 1; 1.5 -0.5].
    FMat<T, 2, 2> c;
    c(1, 1) = a(2, 2);
    c(1, 2) = -a(1, 2);
    c(2, 1) = -a(2, 1);
    c(2, 2) = a(1, 1);
    return c;
}

template <class T>
FMat<T, 3, 3> adjugate(const FMat<T, 3, 3>& a) {
    FMat<T, 3, 3> c;
    c(1, 1) = a(2, 2) * a(3, 3) - a(2, 3) * a(3, 2);
    c(2, 1) = a(2, 3) * a(3, 1) - a(2, 1) * a(3, 3);
    c(3, 1) = a(2, 1) * a(3, 2) - a(2, 2) * a(3, 1);
    c(1, 2) = a(1, 3) * a(3, 2) - a(1, 2) * a(3, 3);
    c(2, 2) = a(1, 1) * a(3, 3) - a(1, 3) * a(3, 1);
    c(3, 2) = a(1, 2) * a(3, 1) - a(1, 1) * a(3, 2);
    c(1, 3) = a(1, 2) * a(2, 3) - a(1, 3) * a(2, 2);
    c(2, 3) = a(1, 3) * a(2, 1) - a(1, 1) * a(2, 3);
    c(3, 3) = a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1);
    return c;
}

template <class T>
FMat<T, 4, 4> adjugate(const FMat<T, 4, 4>& a) {
    FMat<T, 4, 4> c;
    for (long i = 1; i <= 4; ++i) {
        for (long j = 1; j <= 4; ++j) {
            // The minor drops row j and column i, so c(i,j) is the cofactor of a(j,i); this
            // transposition is what turns the cofactor matrix into the adjugate.
            const T minor = det_closed(detail::minor4(a, j, i));
            c(i, j) = (i + j) % 2 == 0 ? minor : -minor;
        }
    }
    return c;
}

// b = adj(a) / det(a). A determinant of modulus at most kEpss (or none that
// compares, or an infinite one) is recorded as a failure; the inverse is
// computed all the same. An inverse holding Inf or NaN is always reported.
template <class T, long N>
bool closed_inverse(FMat<T, N, N>& b, const FMat<T, N, N>& a, const char* msg) {
    const T det = det_closed(a);
    // The test is written as greater-than, so a NaN determinant fails it as well.
    bool ok = std::abs(det) > kEpss && finite(det);
    const T rdet = reciprocal(det);
    const FMat<T, N, N> adj = adjugate(a);
    for (long j = 1; j <= N; ++j)
        for (long i = 1; i <= N; ++i) b(i, j) = adj(i, j) * rdet;
    // Dividing by a determinant that passed the test can still overflow the products, so the
    // entries themselves are checked too.
    ok = ok && all_finite(b);
    if (!ok) set_code_and_message(1, msg);
    return ok;
}

// result = the closed-form inverse of the N x N matrix a.
template <long N, class T, class Closed>
void via_closed(const Array2<T>& a, Array2<T>& result, Closed closed) {
    FMat<T, N, N> b;
    // The boolean result of closed is dropped here; a failure has already been recorded inside it.
    closed(b, detail::leading_block<T, N>(a));
    for (long j = 1; j <= N; ++j)
        for (long i = 1; i <= N; ++i) result(i, j) = b(i, j);
}

// The shape test of the dispatchers: true when a is square of order >= 2.
// The result is n x n zeros in every case.
template <class T>
bool square_shape(const Array2<T>& a, Array2<T>& result, const char* dim_msg, const char* square_msg) {
    // The result is sized before any test, so a failing shape still returns zeros: a 3x2 input
    // gives 3x3 zeros with the square message, and a 1x5 input gives 1x1 zeros with the dimension
    // message.
    const long n = a.extent(1);
    result.allocate(n, n, T{});
    if (n < 2 || a.extent(2) < 2) {
        set_code_and_message(1, dim_msg);
        return false;
    }
    if (a.extent(2) != n) {
        set_code_and_message(1, square_msg);
        return false;
    }
    return true;
}

// result arrives as n x n zeros; the closed forms overwrite every element, and invert_matrix_r
// replaces it.
Array2<float> inverse_real(const Array2<float>& a, Array2<float> result) {
    switch (a.extent(1)) {
        case 2:
            via_closed<2>(a, result, matinv2_r);
            break;
        case 3:
            via_closed<3>(a, result, matinv3_r);
            break;
        case 4:
            via_closed<4>(a, result, matinv4_r);
            break;
        default:
            invert_matrix_r(a, result);
            break;
    }
    return result;
}

void invert_impl(const Array2<float>& a, Array2<float>& b, Array1<int>* perm) {
    const long n = a.extent(1);
    // lu_decomp factors in place, so it works on a copy and a stays unchanged.
    Array2<float> ab = a;
    float d = 1.0f;
    bool singular = false;
    Array1<int> indx;
    lu_decomp(ab, d, singular, indx);
    // The pivot record is passed on before the singularity tests, so the caller gets it on failure
    // as well.
    if (perm) *perm = indx;
    if (!singular) {
        // A determinant that does not compare (NaN) is no more usable than a tiny one.
        singular = !(std::abs(detail::lu_determinant(ab, d)) > kSmallestNormal);
    }
    if (!singular) {
        // Column i starts as the unit vector e_i and is solved in place for A x = e_i, which makes
        // it column i of the inverse.
        b.allocate(n, n, 0.0f);
        for (long i = 1; i <= n; ++i) {
            b(i, i) = 1.0f;
            lu_backsub(ab, indx, b.column(i));
        }
        if (all_finite(b)) return;
    }
    set_code_and_message(1, kInvertMsg);
    // On failure b holds whatever lu_decomp left in the copy: the factors, or the untouched copy
    // of a when a row maximum was too small.
    b = std::move(ab);
}

}  // namespace

bool matinv2_r(MatR<2>& b, const MatR<2>& a) {
    return closed_inverse(b, a, "MATINV2_R@MATHS: Determinant is zero, singular matrix!");
}
bool matinv3_r(MatR<3>& b, const MatR<3>& a) {
    return closed_inverse(b, a, "MATINV3_R@MATHS: Determinant is zero, singular matrix!");
}
bool matinv4_r(MatR<4>& b, const MatR<4>& a) {
    return closed_inverse(b, a, "MATINV4_R@MATHS: Determinant is zero, singular matrix!");
}
bool matinv2_c(MatC<2>& b, const MatC<2>& a) {
    return closed_inverse(b, a, "MATINV2_C@MATHS: Determinant is zero, singular matrix!");
}
bool matinv3_c(MatC<3>& b, const MatC<3>& a) {
    return closed_inverse(b, a, "MATINV3_C@MATHS: Determinant is zero, singular matrix!");
}
bool matinv4_c(MatC<4>& b, const MatC<4>& a) {
    return closed_inverse(b, a, "MATINV4_C@MATHS: Determinant is zero, singular matrix!");
}

void invert_matrix_r(const Array2<float>& a, Array2<float>& b) { invert_impl(a, b, nullptr); }

void invert_matrix_r(const Array2<float>& a, Array2<float>& b, Array1<int>& perm) { invert_impl(a, b, &perm); }

void matinvn_c(Array2<Complex>& b, const Array2<Complex>& a, int n) {
    // A negative n is treated as order 0, so b becomes 0 x 0.
    const long m = std::max(n, 0);
    b.allocate(m, m, Complex(0.0f, 0.0f));
    // When a is smaller than the requested block, the call fails and b stays m x m zeros.
    if (a.extent(1) < m || a.extent(2) < m) {
        set_code_and_message(1, kSingularMsg);
        return;
    }
    // gauss_jordan_c works in place, so only the leading m x m block is copied into it.
    Array2<Complex> t(m, m);
    for (long j = 1; j <= m; ++j)
        for (long i = 1; i <= m; ++i) t(i, j) = a(i, j);
    Complex det;
    Array1<long> prow, pcol;
    // On either kind of stop b stays zero, because t is dropped without being copied.
    switch (detail::gauss_jordan_c(t, det, prow, pcol)) {
        case detail::GaussJordanStop::small_determinant:
            set_code_and_message(1, kSingularMsg);
            return;
        case detail::GaussJordanStop::small_pivot:
            set_code_and_message(1, kPivotMsg);
            return;
        case detail::GaussJordanStop::none:
            break;
    }
    // Undo the exchanges: column exchanges permute the rows of the inverse,
    // row exchanges its columns.
    for (long k = m; k >= 1; --k)
        for (long j = 1; j <= m; ++j) swap_c(t(k, j), t(pcol(k), j));
    // The exchanges are undone from the last step back to the first, the reverse of the order in
    // which gauss_jordan_c made them.
    for (long k = m; k >= 1; --k)
        for (long i = 1; i <= m; ++i) swap_c(t(i, k), t(i, prow(k)));
    if (!all_finite(t)) {
        set_code_and_message(1, kSingularMsg);
        return;
    }
    b = std::move(t);
}

Array2<float> inverse_matrix_r(const Array2<float>& a) {
    Array2<float> result;
    if (!square_shape(a, result, "Inverse_Matrix@VORN_Maths: The dimension of the real arrary have to be > 1!",
                      "Inverse_Matrix@VORN_Maths: The real arrary have to be square NxN!"))
        return result;
    return inverse_real(a, std::move(result));
}

// Only the 3x3 closed form is used here; its boolean result is dropped, so failure shows only in
// the error record.
Mat3 inverse_matrix_r(const Mat3& a) {
    Mat3 b;
    matinv3_r(b, a);
    return b;
}

// After a shape failure the zeros are float, sized from the integer zeros that square_shape
// allocated.
Array2<float> inverse_matrix_i(const Array2<int>& a) {
    Array2<int> shape;
    if (!square_shape(a, shape, "Inverse_Matrix@VORN_Maths: The dimension of the integer arrary have to be > 1!",
                      "Inverse_Matrix@VORN_Maths: The integer arrary have to be square NxN!"))
        return Array2<float>(shape.extent(1), shape.extent(2), 0.0f);
    // Integers beyond 2^24 in magnitude lose precision when converted to float.
    const long n = a.extent(1);
    Array2<float> ar(n, n);
    for (long j = 1; j <= n; ++j)
        for (long i = 1; i <= n; ++i) ar(i, j) = static_cast<float>(a(i, j));
    return inverse_real(ar, Array2<float>(n, n, 0.0f));
}

Array2<Complex> inverse_matrix_c(const Array2<Complex>& a) {
    Array2<Complex> result;
    if (!square_shape(a, result, "Inverse_Matrix@VORN_Maths: The dimension of the complex arrary have to be > 1!",
                      "Inverse_Matrix@VORN_Maths: The complex arrary have to be square NxN!"))
        return result;
    // Orders above 4 fall through to matinvn_c over the full matrix, which writes its result or
    // its zeros into result.
    switch (a.extent(1)) {
        case 2:
            via_closed<2>(a, result, matinv2_c);
            break;
        case 3:
            via_closed<3>(a, result, matinv3_c);
            break;
        case 4:
            via_closed<4>(a, result, matinv4_c);
            break;
        default:
            matinvn_c(result, a, static_cast<int>(a.extent(1)));
            break;
    }
    return result;
}

}  // namespace harvo
