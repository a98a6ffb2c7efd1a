/*
 * Tolerance tests, element-wise vector equality, index sorts, a bubble sort and swaps. sort_r and
 * sort_i share one quicksort by index (index_sort), which splits stretches with partition and
 * finishes short ones with insertion_sort. Failures go to the error record through
 * set_code_and_message, and the calls return at once. The three vector comparisons share
 * equal_vectors, differing only in their message and element test.
 */
#include "core/tolerance_sort.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/matrix_types.h"

namespace harvo {

namespace {

// Trial division by the primes found so far, evaluated at compile time; a candidate is prime when
// no earlier prime up to its square root divides it.
constexpr std::array<int, 1000> first_primes() {
    std::array<int, 1000> p{};
    int count = 0;
    for (int c = 2; count < 1000; ++c) {
        bool prime = true;
        for (int k = 0; k < count && p[k] * p[k] <= c; ++k) {
            if (c % p[k] == 0) {
                prime = false;
                break;
            }
        }
        if (prime) p[count++] = c;
    }
    return p;
}

// Straight insertion of the stretch index(l..r) by value.
template <class T>
void insertion_sort(Array1<int>& index, std::span<const T> values, int l, int r) {
    auto v = [&](int pos) { return values[static_cast<std::size_t>(index(pos) - 1)]; };
    for (int j = l + 1; j <= r; ++j) {
        const int t = index(j);
        const T a = values[static_cast<std::size_t>(t - 1)];
        int i = j - 1;
        for (; i >= l; --i) {
            // Stops at a value not above a, so equal values keep their order within the stretch; a
            // NaN on either side also stops the scan.
            if (!(v(i) > a)) break;
            index(i + 1) = index(i);
        }
        index(i + 1) = t;
    }
}

// Partitions the stretch index(l..r), l + 2 <= r, around the median a of the
// values at l, its middle and r: afterwards a's entry is at j, the entries of
// l..j-1 do not exceed a and those of i..r (i > j) are not below it. Returns
// i and j.
template <class T>
std::pair<int, int> partition(Array1<int>& index, std::span<const T> values, int l, int r) {
    auto v = [&](int pos) { return values[static_cast<std::size_t>(index(pos) - 1)]; };
    auto exchange = [&](int p, int q) { std::swap(index(p), index(q)); };
    // Moves the middle entry to l+1, then orders l+1, l and r so that v(l+1) <= v(l) <= v(r); the
    // median is left at l as the pivot.
    exchange((l + r) / 2, l + 1);
    if (v(l + 1) > v(r)) exchange(l + 1, r);
    if (v(l) > v(r)) exchange(l, r);
    if (v(l + 1) > v(l)) exchange(l + 1, l);
    const int t = index(l);
    const T a = values[static_cast<std::size_t>(t - 1)];
    // The median of three leaves values(index(l+1)) <= a <= values(index(r)),
    // and every exchange keeps such a stopper on each side, so both scans
    // stay inside l+1..r (a NaN stops them as well).
    int i = l + 1;
    int j = r;
    for (;;) {
        do ++i;
        while (v(i) < a);
        do --j;
        while (v(j) > a);
        if (j < i) break;
        exchange(i, j);
    }
    // The pivot, held in t, goes to its final place j, and the entry that stopped the downward
    // scan takes its old place at l.
    index(l) = index(j);
    index(j) = t;
    return {i, j};
}

// Quicksort by index with median-of-three partitioning and straight insertion
// for stretches of at most seven entries; the larger part of each partition
// waits on a stack of nstack entries (two per stretch) while the smaller one
// is sorted.
template <class T>
Array1<int> index_sort(std::span<const T> values, int n, int nstack, const char* overflow_msg) {
    constexpr int kInsertion = 7;
    // A count beyond the values is cut to their number, so index never refers past the span.
    n = static_cast<int>(std::min<long>(n, static_cast<long>(values.size())));
    Array1<int> index(std::max(n, 0));
    if (n <= 0) return index;
    for (int j = 1; j <= n; ++j) index(j) = j;
    Array1<int> stack(nstack, 0);
    int s = 0;
    int l = 1;
    int r = n;
    for (;;) {
        // Stretches of at most kInsertion entries (r - l < 7) are sorted directly.
        if (r - l < kInsertion) {
            insertion_sort(index, values, l, r);
            // An empty stack means every stretch is done.
            if (s == 0) return index;
            r = stack(s);
            l = stack(s - 1);
            s -= 2;
            continue;
        }
        const auto [i, j] = partition(index, values, l, r);
        // Checked before pushing: on overflow the index is returned with the pending stretches
        // still unsorted.
        if (s + 2 > nstack) {
            set_code_and_message(1, overflow_msg);
            return index;
        }
        s += 2;
        // The larger part is pushed and the smaller sorted next, which bounds the stack depth.
        // Example: l=1, r=100, j=40, i=41: the right part 41..100 (60 entries) is not smaller than
        // 1..39 (39 entries), so it is pushed and r becomes 39.
        if (r - i + 1 >= j - l) {
            stack(s) = r;
            stack(s - 1) = i;
            r = j - 1;
        } else {
            stack(s) = j - 1;
            stack(s - 1) = l;
            l = i;
        }
    }
}

constexpr int kSortStack = 50;
constexpr const char* kSortRMsg = "MATHS@SORT_R: NSTACK too small in SORT_R procedure";

template <class T, class Eq>
bool equal_vectors(std::span<const T> a, std::span<const T> b, std::optional<int> n, const char* size_msg, Eq eq) {
    // Sizes are checked before n, so differing sizes fail even when n would compare only a common
    // prefix.
    if (a.size() != b.size()) {
        set_code_and_message(1, size_msg);
        return false;
    }
    long m = static_cast<long>(a.size());
    // n can only shorten the comparison; n <= 0 compares nothing and gives true.
    if (n && *n < m) m = *n;
    for (long i = 0; i < m; ++i) {
        if (!eq(a[static_cast<std::size_t>(i)], b[static_cast<std::size_t>(i)])) return false;
    }
    return true;
}

}  // namespace

const std::array<int, 1000> primes = first_primes();

bool negligible_r(float x, float eps) { return std::abs(x) <= eps; }

// hypot gives the modulus without squaring the parts directly.
bool negligible_c(Complex z, float eps) { return std::hypot(z.real(), z.imag()) <= eps; }

bool zbelong_r(float x, float eps) {
    // A value that nint_in_range rejects is never rounded and gives false.
    if (!nint_in_range(x)) return false;
    const int n = nint(x);
    return std::abs(static_cast<float>(n) - x) <= eps;
}

bool zbelong_v(std::span<const float> v, float eps) {
    return std::all_of(v.begin(), v.end(), [eps](float x) { return zbelong_r(x, eps); });
}

bool zbelong_m(const Array2<float>& m, float eps) {
    return std::all_of(m.begin(), m.end(), [eps](float x) { return zbelong_r(x, eps); });
}

bool equal_vector_i(std::span<const int> a, std::span<const int> b, std::optional<int> n) {
    return equal_vectors(a, b, n, "MATHS@EQUAL_VECTOR_I: The size of A and B vector are different!",
                         [](int x, int y) { return x == y; });
}

bool equal_vector_r(std::span<const float> a, std::span<const float> b, std::optional<int> n, float eps) {
    return equal_vectors(a, b, n, "MATHS@EQUAL_VECTOR_R: The size of A and B vector are different!",
                         [eps](float x, float y) { return std::abs(x - y) <= eps; });
}

bool equal_vector_c(std::span<const Complex> a, std::span<const Complex> b, std::optional<int> n, float eps) {
    return equal_vectors(a, b, n, "MATHS@EQUAL_VECTOR_C: The size of A and B vector are different!",
                         [eps](Complex x, Complex y) {
                             return std::abs(x.real() - y.real()) <= eps && std::abs(x.imag() - y.imag()) <= eps;
                         });
}

Array1<int> sort_r(std::span<const float> values, int n) { return index_sort(values, n, kSortStack, kSortRMsg); }

Array1<int> detail::sort_r_stack(std::span<const float> values, int n, int nstack) {
    return index_sort(values, n, nstack, kSortRMsg);
}

Array1<int> sort_i(std::span<const int> values, int n) {
    return index_sort(values, n, kSortStack, "MATHS@SORT_I: NSTACK too small in SORT_I procedure");
}

// Each pass moves the largest of the first k elements to position k; a pass without a swap ends
// the sort early. Fewer than two elements, or n < 2, leave the values untouched.
void bubblesort(std::span<int> values, std::optional<int> n) {
    long k = static_cast<long>(values.size());
    if (n && *n < k) k = *n;
    for (; k >= 2; --k) {
        bool swapped = false;
        for (long i = 1; i < k; ++i) {
            int& lo = values[static_cast<std::size_t>(i - 1)];
            int& hi = values[static_cast<std::size_t>(i)];
            if (hi < lo) {
                std::swap(lo, hi);
                swapped = true;
            }
        }
        if (!swapped) break;
    }
}

void swap_i(int& a, int& b) { std::swap(a, b); }
void swap_r(float& a, float& b) { std::swap(a, b); }
void swap_c(Complex& a, Complex& b) { std::swap(a, b); }
// With mask false both values stay as they are.
void swap_masked_i(int& a, int& b, bool mask) {
    if (mask) std::swap(a, b);
}
void swap_masked_r(float& a, float& b, bool mask) {
    if (mask) std::swap(a, b);
}
void swap_masked_c(Complex& a, Complex& b, bool mask) {
    if (mask) std::swap(a, b);
}

}  // namespace harvo
