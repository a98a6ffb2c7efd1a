/*
 * Searches tables and interpolates in single precision, reading every table 1-based through Ref1.
 * bisect serves both locate functions. The spline set-ups fill a tridiagonal system: they set its
 * first row, spline_interior sweeps forward over rows 2..n-1, they set row n, and spline_back
 * substitutes back. The resulting second derivatives feed spline_value, which spline_interpol and
 * first_derivative both call. A count n larger than a table, or too small, gives zeros rather than
 * touching memory past the spans.
 */
#include "core/interpolation.h"

#include <algorithm>
#include <limits>

namespace harvo {

namespace {

// 1-based read access to a span.
template <class T>
struct Ref1 {
    std::span<const T> s;
    // No bounds check: callers keep i within 1..size.
    T operator()(long i) const { return s[static_cast<std::size_t>(i - 1)]; }
};

// The last j of table(1..m) with table(j) < x for an ascending table
// (mirrored for a descending one).
template <class T>
int bisect(Ref1<T> t, T x, long m) {
    // jl = 0 and ju = m + 1 stand outside the table, so the loop can end at either side. Ascent is
    // read from the two end values only. For {1, 2, 3, 4} and x = 2.5: jm = 2 moves jl to 2, jm =
    // 3 moves ju to 3, and the result is 2.
    long jl = 0;
    long ju = m + 1;
    const bool ascending = t(1) < t(m);
    while (ju - jl > 1) {
        const long jm = (ju + jl) / 2;
        if ((x > t(jm)) == ascending)
            jl = jm;
        else
            ju = jm;
    }
    return static_cast<int>(jl);
}

bool covers(std::span<const float> t, int n) { return static_cast<long>(t.size()) >= n; }

// The spline value of spline_interpol, tables already checked.
float spline_value(float x, Ref1<float> xa, Ref1<float> ya, Ref1<float> y2a, int n) {
    int klo = 1;
    int khi = n;
    while (khi - klo > 1) {
        const int k = (khi + klo) / 2;
        if (xa(k) > x)
            khi = k;
        else
            klo = k;
    }
    const float h = xa(khi) - xa(klo);
    // a and b are the linear weights of the two ends and sum to 1; the second term adds the cubic
    // correction from the two second derivatives.
    const float a = (xa(khi) - x) / h;
    const float b = (x - xa(klo)) / h;
    const float sixth = 1.0f / 6.0f;
    return a * ya(klo) + b * ya(khi) + ((a * a * a - a) * y2a(klo) + (b * b * b - b) * y2a(khi)) * (h * h * sixth);
}

// Interior rows of the tridiagonal system shared by both spline set-ups.
void spline_interior(Ref1<float> x, Ref1<float> y, int n, Array1<float>& y2, Array1<float>& u) {
    // Forward sweep: y2(i) receives the reduced coefficient and u(i) the reduced right-hand side.
    // Both read row i - 1, so the caller must set y2(1) and u(1) first.
    for (int i = 2; i <= n - 1; ++i) {
        const float sig = (x(i) - x(i - 1)) / (x(i + 1) - x(i - 1));
        const float p = sig * y2(i - 1) + 2.0f;
        y2(i) = (sig - 1.0f) / p;
        u(i) = (6.0f * ((y(i + 1) - y(i)) / (x(i + 1) - x(i)) - (y(i) - y(i - 1)) / (x(i) - x(i - 1))) /
                    (x(i + 1) - x(i - 1)) -
                sig * u(i - 1)) /
               p;
    }
}

void spline_back(int n, Array1<float>& y2, const Array1<float>& u) {
    // Needs y2(n) already solved; each earlier value is built from the one after it.
    for (int k = n - 1; k >= 1; --k) y2(k) = y2(k) * y2(k + 1) + u(k);
}

}  // namespace

int locate_r(std::span<const float> table, float x, std::optional<int> n) {
    long m = static_cast<long>(table.size());
    // n only shortens the table; a negative n makes m < 1 and so gives 0.
    if (n && *n < m) m = *n;
    if (m < 1) return 0;
    const Ref1<float> t{table};
    // The ends are settled before bisect, so the result lies in 1..m.
    if (x <= t(1)) return 1;
    if (x >= t(m)) return static_cast<int>(m);
    return bisect(t, x, m);
}

int locate_i(std::span<const int> table, int x, std::optional<int> n) {
    long m = static_cast<long>(table.size());
    if (n && *n < m) m = *n;
    if (m < 1) return 0;
    const Ref1<int> t{table};
    // Out-of-range values give 0 instead of being pinned to an end.
    if (x < t(1) || x > t(m)) return 0;
    return bisect(t, x, m);
}

Array2<float> outerprod(std::span<const float> a, std::span<const float> b) {
    const long na = static_cast<long>(a.size());
    const long nb = static_cast<long>(b.size());
    Array2<float> m(na, nb);
    // Filled column by column, j outer, which matches the column-first layout of the 1-based
    // arrays.
    for (long j = 1; j <= nb; ++j)
        for (long i = 1; i <= na; ++i)
            m(i, j) = a[static_cast<std::size_t>(i - 1)] * b[static_cast<std::size_t>(j - 1)];
    return m;
}

Array1<float> second_derivative(std::span<const float> x, std::span<const float> y, int n) {
    Array1<float> y2(std::max(n, 0), 0.0f);
    if (n < 2 || !covers(x, n) || !covers(y, n)) return y2;
    Array1<float> u(n, 0.0f);
    // With u(1) = 0 the first row matches spline_d2y's clamped start for a slope1 equal to the
    // first interval's slope, because its u(1) term then vanishes.
    y2(1) = -0.5f;
    u(1) = 0.0f;
    spline_interior(Ref1<float>{x}, Ref1<float>{y}, n, y2, u);
    // The same holds at the last end: qn = 0.5 and un = 0, the clamped end for a slopen equal to
    // the last interval's slope.
    y2(n) = (0.0f - 0.5f * u(n - 1)) / (0.5f * y2(n - 1) + 1.0f);
    spline_back(n, y2, u);
    return y2;
}

Array1<float> spline_d2y(std::span<const float> xs, std::span<const float> ys, int n, float slope1, float slopen) {
    Array1<float> y2(std::max(n, 0), 0.0f);
    if (n < 2 || !covers(xs, n) || !covers(ys, n)) return y2;
    const Ref1<float> x{xs};
    const Ref1<float> y{ys};
    constexpr float kHuge = std::numeric_limits<float>::max();
    Array1<float> u(n, 0.0f);
    // Only +Inf exceeds the largest float. A NaN slope fails the test and takes the clamped
    // branch.
    if (slope1 > kHuge) {
        y2(1) = 0.0f;
        u(1) = 0.0f;
    } else {
        y2(1) = -0.5f;
        u(1) = (3.0f / (x(2) - x(1))) * ((y(2) - y(1)) / (x(2) - x(1)) - slope1);
    }
    spline_interior(x, y, n, y2, u);
    float qn = 0.0f;
    float un = 0.0f;
    // The negated test likewise sends a NaN slopen to the clamped branch; only +Inf leaves qn = un
    // = 0, the natural end.
    if (!(slopen > kHuge)) {
        qn = 0.5f;
        un = (3.0f / (x(n) - x(n - 1))) * (slopen - (y(n) - y(n - 1)) / (x(n) - x(n - 1)));
    }
    y2(n) = (un - qn * u(n - 1)) / (qn * y2(n - 1) + 1.0f);
    spline_back(n, y2, u);
    return y2;
}

float spline_interpol(float x, std::span<const float> xa, std::span<const float> ya, std::span<const float> y2a,
                      int n) {
    if (n < 2 || !covers(xa, n) || !covers(ya, n) || !covers(y2a, n)) return 0.0f;
    return spline_value(x, Ref1<float>{xa}, Ref1<float>{ya}, Ref1<float>{y2a}, n);
}

Array1<float> first_derivative(std::span<const float> xs, std::span<const float> ys, int n) {
    Array1<float> d(std::max(n, 0), 0.0f);
    if (n < 2 || !covers(xs, n) || !covers(ys, n)) return d;
    const Array1<float> y2 = second_derivative(xs, ys, n);
    const Ref1<float> x{xs};
    for (int i = 1; i <= n; ++i) {
        // The step is the interval that follows x(i), and for the last point the one before it.
        // For x = {0, 1, 3}, i = 1 evaluates the spline at 0.5 and -0.5, which lies outside the
        // table on the end cubic.
        const float h = i < n ? x(i + 1) - x(i) : x(n) - x(n - 1);
        const float half = h / 2.0f;
        const float up = spline_value(x(i) + half, x, Ref1<float>{ys}, Ref1<float>{y2.span()}, n);
        const float down = spline_value(x(i) - half, x, Ref1<float>{ys}, Ref1<float>{y2.span()}, n);
        d(i) = (up - down) / h;
    }
    return d;
}

float linear_interpol(float x, std::span<const float> xx, std::span<const float> yy) {
    const int n = static_cast<int>(xx.size());
    if (n < 2 || yy.size() < xx.size()) return 0.0f;
    int j = locate_r(xx, x, n);
    // A point at or beyond the last abscissa uses the last interval; a NaN x
    // (no place in the table) the first.
    j = std::clamp(j, 1, n - 1);
    const Ref1<float> xt{xx};
    const Ref1<float> yt{yy};
    return (x - xt(j)) * (yt(j + 1) - yt(j)) / (xt(j + 1) - xt(j)) + yt(j);
}

Array1<float> smoothing_vec(std::span<const float> ys, int n, int passes) {
    Array1<float> s(std::max(n, 0), 0.0f);
    // Copies the values that exist up to n; positions past ys stay 0.
    const long have = std::min<long>(std::max(n, 0), static_cast<long>(ys.size()));
    for (long i = 1; i <= have; ++i) s(i) = ys[static_cast<std::size_t>(i - 1)];
    if (passes < 1 || n < 6 || !covers(ys, n)) return s;
    const Ref1<float> y{ys};
    // Every pass starts from y again, so one pass gives the result of any number.
    s(1) = (10.0f * y(2) + 5.0f * y(3) + y(4)) * (1.0f / 16.0f);
    s(2) = (10.0f * y(1) + 10.0f * y(3) + 5.0f * y(4) + y(5)) * (1.0f / 26.0f);
    s(3) = (5.0f * y(1) + 10.0f * y(2) + 10.0f * y(4) + 5.0f * y(5) + y(6)) * (1.0f / 31.0f);
    for (int i = 4; i <= n - 3; ++i) {
        s(i) = (y(i - 3) + 5.0f * y(i - 2) + 10.0f * y(i - 1) + 10.0f * y(i + 1) + 5.0f * y(i + 2) + y(i + 3)) *
               (1.0f / 32.0f);
    }
    s(n - 2) = (5.0f * y(n) + 10.0f * y(n - 1) + 10.0f * y(n - 3) + 5.0f * y(n - 4) + y(n - 5)) * (1.0f / 31.0f);
    s(n - 1) = (10.0f * y(n) + 10.0f * y(n - 2) + 5.0f * y(n - 3) + y(n - 4)) * (1.0f / 26.0f);
    s(n) = (10.0f * y(n - 1) + 5.0f * y(n - 2) + y(n - 3)) * (1.0f / 16.0f);
    return s;
}

}  // namespace harvo
