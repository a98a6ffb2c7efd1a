/*
 * Computes determinants of real, integer and complex matrices. Sizes 2 to 4 use closed forms on
 * the leading block, integers in wrapping arithmetic through WrapInt. Larger real and integer
 * sizes go through LU factorisation with scaled partial pivoting. Complex ones use full-pivot
 * Gauss-Jordan elimination, and pseudodeterm_c embeds a complex matrix in a real one twice its
 * size. A bad dimension or a singular matrix records code 1 and a message through
 * set_code_and_message and returns zero.
 */
#include "core/lu_determinants.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/matrix_types.h"
#include "core/tolerance_sort.h"

namespace harvo {

namespace {

// 2^-23: a row maximum or pivot at most this large counts as zero.
constexpr float kPivotFloor = 1.1920929e-7f;

// Integer closed forms wrap on 32-bit overflow instead of invoking undefined
// behaviour.
struct WrapInt {
    // Products, sums and differences on uint32_t wrap modulo 2^32, and the conversion back to int
    // keeps the low 32 bits.
    std::uint32_t v;
    explicit WrapInt(int x) : v(static_cast<std::uint32_t>(x)) {}
    friend WrapInt operator*(WrapInt a, WrapInt b) { return from(a.v * b.v); }
    friend WrapInt operator+(WrapInt a, WrapInt b) { return from(a.v + b.v); }
    friend WrapInt operator-(WrapInt a, WrapInt b) { return from(a.v - b.v); }
    explicit operator int() const { return static_cast<int>(v); }
    // Sets the raw bits directly; the int constructor would need a signed value.
    static WrapInt from(std::uint32_t u) {
        WrapInt w(0);
        w.v = u;
        return w;
    }
};

template <class T>
struct Arith {
    using type = T;
};
template <>
struct Arith<int> {
    using type = WrapInt;
};

template <class T, long N>
auto elem(const FMat<T, N, N>& a, long i, long j) {
    return typename Arith<T>::type(a(i, j));
}

template <class T>
T deter2(const FMat<T, 2, 2>& m) {
    auto a = [&](long i, long j) { return elem(m, i, j); };
    // For {{1, 2}, {3, 4}} this gives 1*4 - 3*2 = -2.
    return static_cast<T>(a(1, 1) * a(2, 2) - a(2, 1) * a(1, 2));
}

// Rule of Sarrus: the three products along the diagonals, less the three
// along the anti-diagonals, summed in this order.
template <class T>
T deter3(const FMat<T, 3, 3>& m) {
    auto a = [&](long i, long j) { return elem(m, i, j); };
    // The terms are summed strictly left to right; for float inputs a different order can round to
    // a different result.
    return static_cast<T>(a(1, 1) * a(2, 2) * a(3, 3) + a(1, 2) * a(2, 3) * a(3, 1) + a(1, 3) * a(2, 1) * a(3, 2) -
                          a(1, 3) * a(2, 2) * a(3, 1) - a(1, 1) * a(2, 3) * a(3, 2) - a(1, 2) * a(2, 1) * a(3, 3));
}

// Laplace expansion along the first row.
template <class T>
T deter4(const FMat<T, 4, 4>& m) {
    using A = typename Arith<T>::type;
    auto a = [&](long j) { return elem(m, 1, j); };
    auto d = [&](long j) { return A(deter3(detail::minor4(m, 1, j))); };
    // Cofactor signs alternate +, -, +, - along the row, and each minor is computed by deter3 and
    // then brought back into the wrapping type.
    return static_cast<T>(a(1) * d(1) - a(2) * d(2) + a(3) * d(3) - a(4) * d(4));
}

template <class T>
bool holds_block(const Array2<T>& a, int n) {
    // Needs at least n rows and n columns, so larger arrays pass and only their leading block is
    // used.
    return a.extent(1) >= n && a.extent(2) >= n;
}

template <class T>
Array2<T> copy_block(const Array2<T>& a, int n) {
    Array2<T> b(n, n);
    for (long j = 1; j <= n; ++j)
        for (long i = 1; i <= n; ++i) b(i, j) = a(i, j);
    return b;
}

// Determinant of b through lu_decomp; on a singular matrix the message and 0.0.
float detern_lu(Array2<float> b, const char* singular_msg) {
    float d = 1.0f;
    bool singular = false;
    lu_decomp(b, d, singular);
    if (singular) {
        set_code_and_message(1, singular_msg);
        return 0.0f;
    }
    return detail::lu_determinant(b, d);
}

template <class T, class Closed2, class Closed3, class Closed4, class General>
T determinant_dispatch(const Array2<T>& a, int n, const char* msg, Closed2 c2, Closed3 c3, Closed4 c4, General g) {
    // Size 1 is rejected with the error, not returned as the single element. The zero result is
    // value-initialised T.
    if (n <= 1 || !holds_block(a, n)) {
        set_code_and_message(1, msg);
        return T{};
    }
    switch (n) {
        case 2:
            return c2(detail::leading_block<T, 2>(a));
        case 3:
            return c3(detail::leading_block<T, 3>(a));
        case 4:
            return c4(detail::leading_block<T, 4>(a));
        default:
            return g(a, n);
    }
}

}  // namespace

// ------------------------------------------------------------ LU operations

namespace {

void lu_decomp_impl(Array2<float>& a, float& d, bool& singular, Array1<int>* indx) {
    // The number of rows sets n. Extra columns take part in the row scaling and the row swaps,
    // while the elimination covers columns 1..n.
    const long n = a.extent(1);
    singular = false;
    d = 1.0f;
    // indx starts as the identity, so it is filled even when the function returns early as
    // singular.
    if (indx) {
        indx->allocate(n);
        for (long i = 1; i <= n; ++i) (*indx)(i) = static_cast<int>(i);
    }
    const long ncol = a.extent(2);
    if (ncol < n) {
        singular = true;
        return;
    }
    Array1<float> vv(n, 0.0f);
    // Each row's largest magnitude becomes its scale, so pivots are chosen relative to the size of
    // their own row.
    for (long i = 1; i <= n; ++i) {
        float big = 0.0f;
        for (long j = 1; j <= ncol; ++j) {
            if (std::abs(a(i, j)) > big) big = std::abs(a(i, j));
        }
        vv(i) = big;
    }
    for (long i = 1; i <= n; ++i) {
        // A row that is all zero, or nearly so, ends the factorisation with a left untouched.
        if (vv(i) <= kPivotFloor) {
            singular = true;
            return;
        }
    }
    for (long i = 1; i <= n; ++i) vv(i) = 1.0f / vv(i);
    for (long j = 1; j <= n; ++j) {
        long imax = j;
        float best = vv(j) * std::abs(a(j, j));
        for (long i = j + 1; i <= n; ++i) {
            const float cand = vv(i) * std::abs(a(i, j));
            if (cand > best) {
                best = cand;
                imax = i;
            }
        }
        if (imax != j) {
            for (long k = 1; k <= ncol; ++k) swap_r(a(imax, k), a(j, k));
            d = -d;
            // Row j's scale goes with its row to imax. vv(j) is not read again, so it needs no
            // update.
            vv(imax) = vv(j);
        }
        if (indx) (*indx)(j) = static_cast<int>(imax);
        // A tiny pivot is replaced by the floor so the division below stays finite. The matrix is
        // marked singular but the factorisation still runs to the end.
        if (std::abs(a(j, j)) <= kPivotFloor) {
            a(j, j) = kPivotFloor;
            singular = true;
        }
        // The multipliers overwrite the entries below the pivot, giving the unit-lower factor.
        for (long i = j + 1; i <= n; ++i) a(i, j) = a(i, j) / a(j, j);
        // Trailing block less the outer product of the multipliers and the pivot row.
        for (long k = j + 1; k <= n; ++k)
            for (long i = j + 1; i <= n; ++i) a(i, k) = a(i, k) - a(i, j) * a(j, k);
    }
}

}  // namespace

void lu_decomp(Array2<float>& a, float& d, bool& singular) { lu_decomp_impl(a, d, singular, nullptr); }

void lu_decomp(Array2<float>& a, float& d, bool& singular, Array1<int>& indx) { lu_decomp_impl(a, d, singular, &indx); }

// Any size or index mismatch returns at once with b unchanged. indx must be the one that lu_decomp
// filled for the same factors.
void lu_backsub(const Array2<float>& a, const Array1<int>& indx, std::span<float> b) {
    const long n = a.extent(1);
    if (a.extent(2) < n || indx.size() < n || static_cast<long>(b.size()) < n) return;
    for (long i = 1; i <= n; ++i) {
        if (indx(i) < 1 || indx(i) > n) return;
    }
    auto x = [&](long i) -> float& { return b[static_cast<std::size_t>(i - 1)]; };
    long ii = 0;
    for (long i = 1; i <= n; ++i) {
        const long ll = indx(i);
        float s = x(ll);
        x(ll) = x(i);
        // ii marks the first nonzero entry after unscrambling. Sums start there because the terms
        // before it are zero.
        if (ii != 0) {
            float sum = 0.0f;
            for (long k = ii; k <= i - 1; ++k) sum = sum + a(i, k) * x(k);
            s = s - sum;
        } else if (s != 0.0f) {
            ii = i;
        }
        x(i) = s;
    }
    for (long i = n; i >= 1; --i) {
        float sum = 0.0f;
        for (long k = i + 1; k <= n; ++k) sum = sum + a(i, k) * x(k);
        // Back substitution against the upper factor, dividing by its diagonal.
        x(i) = (x(i) - sum) / a(i, i);
    }
}

// Rows are never moved: row k of the factorisation lives in row p(k) of a, and every access goes
// through p. For n < 2 the function leaves a as it is and p as the identity.
void lu_descomposition(Array2<float>& a, Array1<int>& p) {
    const long n = a.extent(1);
    p.allocate(n);
    for (long i = 1; i <= n; ++i) p(i) = static_cast<int>(i);
    if (n < 2 || a.extent(2) < n) return;
    for (long k = 1; k <= n - 1; ++k) {
        long kp = k;
        float big = std::abs(a(p(k), k));
        for (long i = k + 1; i <= n; ++i) {
            if (std::abs(a(p(i), k)) > big) {
                big = std::abs(a(p(i), k));
                kp = i;
            }
        }
        if (kp != k) swap_i(p(k), p(kp));
        for (long i = k + 1; i <= n; ++i) a(p(i), k) = a(p(i), k) / a(p(k), k);
        for (long j = k + 1; j <= n; ++j)
            for (long i = k + 1; i <= n; ++i) a(p(i), j) = a(p(i), j) - a(p(i), k) * a(p(k), j);
    }
}

// ------------------------------------------------------------ determinants

float detail::lu_determinant(const Array2<float>& factors, float d) {
    const long n = factors.extent(1);
    float s = 0.0f;
    for (long i = 1; i <= n; ++i) {
        // The magnitude is the exponent of the summed logarithms, and each negative diagonal entry
        // flips d. For a diagonal of 2 and -3 the result is -6·d. A zero on the diagonal makes the
        // log -inf, so the result is 0.
        s = s + std::log(std::abs(factors(i, i)));
        if (factors(i, i) < 0.0f) d = -d;
    }
    return d * std::exp(s);
}

detail::GaussJordanStop detail::gauss_jordan_c(Array2<Complex>& t, Complex& det, Array1<long>& prow,
                                               Array1<long>& pcol) {
    const long n = t.extent(1);
    det = Complex(1.0f, 0.0f);
    prow.allocate(n, 0);
    pcol.allocate(n, 0);
    Array1<Complex> w(n, Complex(0.0f, 0.0f));
    for (long k = 1; k <= n; ++k) {
        long r = k;
        long c = k;
        Complex pivot = t(k, k);
        float big = std::abs(pivot);
        // Full pivoting searches the whole remaining block for the largest magnitude. The row swap
        // and the column swap each flip the sign of det.
        for (long i = k; i <= n; ++i) {
            for (long j = k; j <= n; ++j) {
                const float m = std::abs(t(i, j));
                if (m > big) {
                    big = m;
                    pivot = t(i, j);
                    r = i;
                    c = j;
                }
            }
        }
        prow(k) = r;
        pcol(k) = c;
        if (r != k) det = -det;
        if (c != k) det = -det;
        det = det * pivot;
        // The negated test also stops on a NaN determinant. This check comes before the pivot
        // check, so small_pivot is reached only when |det| stays at or above the floor while
        // |pivot| falls below it.
        if (!(std::abs(det) >= kPivotFloor)) return GaussJordanStop::small_determinant;
        if (r != k)
            for (long j = 1; j <= n; ++j) swap_c(t(k, j), t(r, j));
        if (c != k)
            for (long i = 1; i <= n; ++i) swap_c(t(i, k), t(i, c));
        // Column k is saved in w and cleared, and t(k, k) is set to 1. Dividing row k by the pivot
        // then leaves 1/pivot there. w(k) = 0 keeps row k unchanged in the update below.
        for (long i = 1; i <= n; ++i) {
            w(i) = t(i, k);
            t(i, k) = Complex(0.0f, 0.0f);
        }
        w(k) = Complex(0.0f, 0.0f);
        t(k, k) = Complex(1.0f, 0.0f);
        if (!(std::abs(pivot) >= kPivotFloor)) return GaussJordanStop::small_pivot;
        for (long j = 1; j <= n; ++j) t(k, j) = t(k, j) / pivot;
        for (long i = 1; i <= n; ++i)
            for (long j = 1; j <= n; ++j) t(i, j) = t(i, j) - w(i) * t(k, j);
    }
    return GaussJordanStop::none;
}

// The thin wrappers give each template instantiation a plain function that determinant_dispatch
// can take.
float deter2_r(const MatR<2>& a) { return deter2(a); }
float deter3_r(const MatR<3>& a) { return deter3(a); }
float deter4_r(const MatR<4>& a) { return deter4(a); }
int deter2_i(const MatI<2>& a) { return deter2(a); }
int deter3_i(const MatI<3>& a) { return deter3(a); }
int deter4_i(const MatI<4>& a) { return deter4(a); }
Complex deter2_c(const MatC<2>& a) { return deter2(a); }
Complex deter3_c(const MatC<3>& a) { return deter3(a); }
Complex deter4_c(const MatC<4>& a) { return deter4(a); }

float determinant_r(const Array2<float>& a, int n) {
    return determinant_dispatch(a, n, "MATHS@DETERMINANT_R: Dimension <=1 for Determinant procedure!", deter2_r,
                                deter3_r, deter4_r, detern_r);
}

int determinant_i(const Array2<int>& a, int n) {
    return determinant_dispatch(a, n, "MATHS@DETERMINANT_I: Dimension <=1 for Determinant procedure!", deter2_i,
                                deter3_i, deter4_i, detern_i);
}

Complex determinant_c(const Array2<Complex>& a, int n) {
    return determinant_dispatch(a, n, "MATHS@DETERMINANT_C: Dimension <=1 for Determinant procedure!", deter2_c,
                                deter3_c, deter4_c, detern_c);
}

float detern_r(const Array2<float>& a, int n) {
    constexpr const char* msg = "MATHS@DETERN_R:The array is singular!";
    // An empty block has determinant 1, returned without an error.
    if (n <= 0) return 1.0f;
    if (!holds_block(a, n)) {
        set_code_and_message(1, msg);
        return 0.0f;
    }
    return detern_lu(copy_block(a, n), msg);
}

int detern_i(const Array2<int>& a, int n) {
    constexpr const char* msg = "MATHS@DETERN_I:The array is singular!";
    if (n <= 0) return 1;
    if (!holds_block(a, n)) {
        set_code_and_message(1, msg);
        return 0;
    }
    Array2<float> b(n, n);
    for (long j = 1; j <= n; ++j)
        for (long i = 1; i <= n; ++i) b(i, j) = static_cast<float>(a(i, j));
    // Computes in float and rounds with nint, so a result beyond the int range is clamped rather
    // than wrapped.
    return nint(detern_lu(std::move(b), msg));
}

Complex detern_c(const Array2<Complex>& a, int n) {
    constexpr const char* small = "MATHS@DETERN_C: Pivot too small for this complex array!";
    if (n <= 0) return Complex(1.0f, 0.0f);
    if (!holds_block(a, n)) {
        set_code_and_message(1, small);
        return Complex(0.0f, 0.0f);
    }
    Array2<Complex> b = copy_block(a, n);
    Complex det;
    Array1<long> prow, pcol;
    // A running determinant that falls below the floor ends the product silently.
    if (detail::gauss_jordan_c(b, det, prow, pcol) == detail::GaussJordanStop::small_pivot)
        set_code_and_message(1, small);
    return det;
}

float pseudodeterm_c(const Array2<Complex>& a, int n) {
    constexpr const char* msg = "MATHS@PSEUDODETERM: The array is singular!";
    // With m = 0 the block check passes and the empty LU yields 1.
    const long m = std::max(n, 0);
    if (!holds_block(a, static_cast<int>(m))) {
        set_code_and_message(1, msg);
        return 0.0f;
    }
    // Builds the real matrix {{Re, -Im}, {Im, Re}}, whose determinant is |det A|². For a = 3 + 4i
    // it is {{3, -4}, {4, 3}}, with determinant 25 = |5|².
    Array2<float> ac(2 * m, 2 * m);
    for (long j = 1; j <= m; ++j) {
        for (long i = 1; i <= m; ++i) {
            ac(i, j) = a(i, j).real();
            ac(m + i, j) = a(i, j).imag();
            ac(i, m + j) = -a(i, j).imag();
            ac(m + i, m + j) = a(i, j).real();
        }
    }
    return detern_lu(std::move(ac), msg);
}

float determ_v_r(const Vec3& a, const Vec3& b, const Vec3& c) {
    // The scalar triple product a·(b×c), expanded along a.
    return a(1) * (b(2) * c(3) - b(3) * c(2)) + a(2) * (b(3) * c(1) - b(1) * c(3)) + a(3) * (b(1) * c(2) - b(2) * c(1));
}

int determ_v_i(const FVec<int, 3>& va, const FVec<int, 3>& vb, const FVec<int, 3>& vc) {
    // The same expansion as determ_v_r, in WrapInt so that overflow wraps instead of being
    // undefined.
    auto a = [&](long i) { return WrapInt(va(i)); };
    auto b = [&](long i) { return WrapInt(vb(i)); };
    auto c = [&](long i) { return WrapInt(vc(i)); };
    return static_cast<int>(a(1) * (b(2) * c(3) - b(3) * c(2)) + a(2) * (b(3) * c(1) - b(1) * c(3)) +
                            a(3) * (b(1) * c(2) - b(2) * c(1)));
}

}  // namespace harvo
