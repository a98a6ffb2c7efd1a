// Small builders shared by the maths tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "core/farray.h"
#include "core/error_record.h"
#include "core/matrix_types.h"

namespace harvo::testing {

// A matrix written as its list of rows.
template <class T>
Array2<T> rows(std::initializer_list<std::initializer_list<T>> r) {
    // Builds the array from a list of rows, indexed from 1, so each row's k-th value lands in
    // column k.
    const long n1 = static_cast<long>(r.size());
    // The column count comes from the first row, and an empty list gives a 0 by 0 array.
    const long n2 = n1 == 0 ? 0 : static_cast<long>(r.begin()->size());
    Array2<T> a(n1, n2);
    long i = 1;
    for (const auto& row : r) {
        long j = 1;
        for (const T& v : row) a(i, j++) = v;
        ++i;
    }
    return a;
}

template <class T>
Array2<T> scaled_identity(long n, T s) {
    // Starts from all T{} and sets only the diagonal: for example, n 2 and s 3 give rows {3,0} and
    // {0,3}.
    Array2<T> a(n, n, T{});
    for (long i = 1; i <= n; ++i) a(i, i) = s;
    return a;
}

template <class T, long N>
FMat<T, N, N> fixed(const Array2<T>& a) {
    return detail::leading_block<T, N>(a);
}

// The failure recorded by the last call: ierr 1, the message, flag untouched.
inline void expect_failure(const std::string& msg, bool flag_before = false) {
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), msg);
    EXPECT_EQ(err_vorn.flag, flag_before);
}

// Success means ierr 0 and an empty message; flag is not checked here.
inline void expect_no_failure() {
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(err_msg(), "");
}

template <class T>
void expect_near_matrix(const Array2<T>& a, const Array2<T>& b, float tol) {
    // ASSERT returns from the helper on a shape mismatch, before any element is indexed.
    ASSERT_EQ(a.extent(1), b.extent(1));
    ASSERT_EQ(a.extent(2), b.extent(2));
    for (long j = 1; j <= a.extent(2); ++j)
        for (long i = 1; i <= a.extent(1); ++i)
            EXPECT_LE(std::abs(a(i, j) - b(i, j)), tol) << "element (" << i << "," << j << ")";
}

template <class T>
Array2<T> matmul(const Array2<T>& a, const Array2<T>& b) {
    // The result is a.extent(1) by b.extent(2), starting from zeros; a.extent(2) must equal
    // b.extent(1), for example 2x3 times 3x1 gives 2x1.
    Array2<T> c(a.extent(1), b.extent(2), T{});
    for (long j = 1; j <= b.extent(2); ++j)
        for (long k = 1; k <= a.extent(2); ++k)
            for (long i = 1; i <= a.extent(1); ++i) c(i, j) += a(i, k) * b(k, j);
    return c;
}

}  // namespace harvo::testing
