// Tolerance tests, vector equality, index sorts and swaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "core/tolerance_sort.h"
#include "maths_test_util.h"

namespace harvo {
namespace {

using testing::expect_failure;
using testing::expect_no_failure;
using V = std::vector<float>;

// Fixture that clears the shared error record before each test, so expect_failure and
// expect_no_failure judge only the calls that test makes.
class MathsState : public ::testing::Test {
  protected:
    void SetUp() override { clear_error(); }
};

// Sorts a copy and requires v[k] == k+1, so idx must hold each 1-based index from 1 to its size
// exactly once; for example {2,3,1} sorts to {1,2,3} and passes, and an empty index passes.
bool is_permutation_of_1_to_n(const Array1<int>& idx) {
    std::vector<int> v(idx.begin(), idx.end());
    std::sort(v.begin(), v.end());
    for (std::size_t k = 0; k < v.size(); ++k)
        if (v[k] != static_cast<int>(k) + 1) return false;
    return true;
}

// Reads values through the 1-based index and fails only on a strict drop between neighbours, so
// equal values pass in any order; an index of zero or one entries always passes.
template <class T>
bool sorts(const std::vector<T>& values, const Array1<int>& idx) {
    for (long k = 2; k <= idx.size(); ++k)
        if (values[idx(k) - 1] < values[idx(k - 1) - 1]) return false;
    return true;
}

TEST_F(MathsState, ToleranceAndWholeNumbers) {
    EXPECT_EQ(kEpss, 1.0E-5f);
    EXPECT_TRUE(negligible_r(-0.00001f));
    EXPECT_FALSE(negligible_r(2e-5f));
    EXPECT_TRUE(negligible_c(Complex(6e-6f, -7e-6f)));
    EXPECT_FALSE(negligible_c(Complex(8e-6f, 8e-6f)));
    EXPECT_TRUE(negligible_c(Complex(0.0f, 0.0f)));

    // 3 - 4e-6 lies within 1e-5 of the whole number 3.
    EXPECT_TRUE(zbelong_r(3.0f - 4e-6f));
    EXPECT_FALSE(zbelong_r(2.9f));
    EXPECT_FALSE(zbelong_r(-0.5f));  // rounds to -1
    EXPECT_TRUE(zbelong_r(-7.0f));
    EXPECT_FALSE(zbelong_r(4.0e9f));  // beyond the 32-bit range
    EXPECT_FALSE(zbelong_r(std::nanf("")));
    // An empty vector counts as all whole numbers, as does the empty matrix below.
    EXPECT_TRUE(zbelong_v(V{}));
    EXPECT_TRUE(zbelong_v(V{1, -2, 3}));
    EXPECT_FALSE(zbelong_v(V{1, 2.5f}));
    // A 2x2 matrix filled with 4.
    EXPECT_TRUE(zbelong_m(Array2<float>(2, 2, 4.0f)));
    EXPECT_FALSE(zbelong_m(testing::rows<float>({{1, 0.5f}})));
    EXPECT_TRUE(zbelong_m(Array2<float>()));

    expect_no_failure();
}

// A caller may pass another tolerance; every test honours it.
TEST_F(MathsState, ToleranceGivenByTheCaller) {
    // With tolerance 0.2, 2.9 is 0.1 from 3 and passes, while 2.7 is 0.3 away and fails.
    EXPECT_TRUE(zbelong_r(2.9f, 0.2f));
    EXPECT_FALSE(zbelong_r(2.7f, 0.2f));
    EXPECT_TRUE(zbelong_v(V{1.1f, -2.9f}, 0.2f));
    EXPECT_FALSE(zbelong_m(testing::rows<float>({{1.1f, 2.5f}}), 0.2f));
    EXPECT_TRUE(negligible_r(-0.15f, 0.2f));
    EXPECT_FALSE(negligible_c(Complex(0.15f, 0.15f), 0.2f));  // modulus 0.212
    // The third argument given as {} keeps its default; 1 and 1.1 differ by 0.1, within 0.2.
    EXPECT_TRUE(equal_vector_r(V{1, 2}, V{1.1f, 2}, {}, 0.2f));
    // The difference (0.1, 0.3) has a modulus of about 0.316, above 0.2.
    EXPECT_FALSE(
        equal_vector_c(std::vector<Complex>{Complex(1, 1)}, std::vector<Complex>{Complex(1.1f, 1.3f)}, {}, 0.2f));
    // With zero tolerance only an exact whole number passes.
    EXPECT_FALSE(zbelong_r(2.9f, 0.0f));
    EXPECT_TRUE(zbelong_r(3.0f, 0.0f));
    expect_no_failure();
}

TEST_F(MathsState, VectorEquality) {
    // 2.000005 differs from 2 by 5e-6, below kEpss; 2.001 differs by 1e-3.
    EXPECT_TRUE(equal_vector_r(V{1, 2, 3}, V{1, 2.000005f, 3}));
    EXPECT_FALSE(equal_vector_r(V{1, 2, 3}, V{1, 2.001f, 3}));
    // A count of 2 compares only the first two elements, so 3 against 9 is never looked at.
    EXPECT_TRUE(equal_vector_r(V{1, 2, 3}, V{1, 2, 9}, 2));
    expect_no_failure();

    // The sizes are compared even when a count is given, and a mismatch records an error that
    // names the function.
    EXPECT_FALSE(equal_vector_r(V{1, 2, 3}, V{1, 2, 3, 4}, 2));
    expect_failure("MATHS@EQUAL_VECTOR_R: The size of A and B vector are different!");
    EXPECT_FALSE(equal_vector_i(std::vector<int>{1}, std::vector<int>{}));
    expect_failure("MATHS@EQUAL_VECTOR_I: The size of A and B vector are different!");
    EXPECT_FALSE(equal_vector_c(std::vector<Complex>{1.0f}, std::vector<Complex>{1.0f, 2.0f}));
    expect_failure("MATHS@EQUAL_VECTOR_C: The size of A and B vector are different!");

    // Clears the record left by the size failures so that the final expect_no_failure covers only
    // the calls below.
    clear_error();
    EXPECT_TRUE(equal_vector_i(std::vector<int>{}, std::vector<int>{}));
    // A count of 0 compares nothing, so different vectors count as equal.
    EXPECT_TRUE(equal_vector_i(std::vector<int>{1, 2}, std::vector<int>{3, 4}, 0));
    EXPECT_FALSE(equal_vector_i(std::vector<int>{1, 2}, std::vector<int>{1, 4}));
    // The difference (5e-6, -5e-6) has a modulus of about 7.07e-6, below 1e-5.
    EXPECT_TRUE(
        equal_vector_c(std::vector<Complex>{Complex(1, 1)}, std::vector<Complex>{Complex(1.000005f, 0.999995f)}));
    EXPECT_FALSE(equal_vector_c(std::vector<Complex>{Complex(1, 1)}, std::vector<Complex>{Complex(1, 1.001f)}));
    expect_no_failure();
}

TEST_F(MathsState, SortSmallCases) {
    // The result lists 1-based positions in ascending order of value: the 1 is at position 2, the
    // 2 at position 3 and the 3 at position 1.
    EXPECT_EQ(sort_r(V{3, 1, 2}, 3), (Array1<int>{2, 3, 1}));
    EXPECT_EQ(sort_r(V{3, 1, 2}, 0).size(), 0);
    // n = 2 sorts only the first two values {3,1}, giving {2,1}.
    EXPECT_EQ(sort_r(V{3, 1, 2}, 2), (Array1<int>{2, 1}));
    EXPECT_EQ(sort_r(V{3, 1, 2}, 7), (Array1<int>{2, 3, 1}));  // n limited to the values
    // Ten equal values: only the permutation is checked, not its order.
    const Array1<int> same = sort_r(V(10, 4.0f), 10);
    EXPECT_TRUE(is_permutation_of_1_to_n(same));
    EXPECT_EQ(same.size(), 10);
    expect_no_failure();
}

// The order of equal values is the one the partition steps leave (worked out
// independently of this code); it must not drift to, say, a stable order.
TEST_F(MathsState, SortPartitionOrderOfRepeatedValues) {
    const V v{5, 3, 8, 3, 1, 9, 3, 7, 2, 8, 5, 0, 3, 6, 4, 8, 1, 9, 5, 3};
    const Array1<int> expected{12, 5, 17, 9, 7, 2, 4, 20, 13, 15, 19, 1, 11, 14, 8, 3, 16, 10, 18, 6};
    EXPECT_EQ(sort_r(v, 20), expected);
    const std::vector<int> vi(v.begin(), v.end());
    // The integer sort must give the same index order for the same values.
    EXPECT_EQ(sort_i(vi, 20), expected);
}

TEST_F(MathsState, SortLargeInputs) {
    // The fixed seed draws the same 5000 values from 0..50 on every run, with many repeats.
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> dist(0, 50);
    V v(5000);
    for (float& x : v) x = static_cast<float>(dist(gen));
    const Array1<int> idx = sort_r(v, 5000);
    EXPECT_TRUE(is_permutation_of_1_to_n(idx));
    EXPECT_TRUE(sorts(v, idx));
    V asc(3000);
    std::iota(asc.begin(), asc.end(), 0.0f);
    EXPECT_TRUE(sorts(asc, sort_r(asc, 3000)));
    V desc(asc.rbegin(), asc.rend());
    EXPECT_TRUE(sorts(desc, sort_r(desc, 3000)));
    expect_no_failure();

    // NaNs have no order, but they never push the scans out of the vector.
    V withnan = v;
    // Every seventh value becomes NaN; since any comparison with NaN is false, only the
    // permutation is checked.
    for (std::size_t k = 0; k < withnan.size(); k += 7) withnan[k] = std::nanf("");
    EXPECT_TRUE(is_permutation_of_1_to_n(sort_r(withnan, 5000)));
}

TEST_F(MathsState, SortStackOverflowLeavesThePartialIndex) {
    // The stack limit of 2 passed to detail::sort_r_stack is too small for these 40 values, so the
    // sort stops, records the error and returns the index as far as it got.
    const V v{5, 2, 6, 0, 1, 8, 1, 5, 9, 0, 8, 3, 0, 1, 6, 6, 1, 3, 1, 8,
              6, 0, 9, 1, 3, 9, 0, 9, 9, 6, 0, 3, 0, 8, 2, 4, 6, 2, 8, 1};
    const Array1<int> partial{24, 40, 38, 4, 5,  36, 7,  35, 33, 10, 32, 12, 13, 14, 31, 27, 17, 18, 19, 2,
                              25, 22, 1,  8, 11, 39, 16, 3,  37, 30, 15, 21, 6,  20, 34, 9,  29, 28, 26, 23};
    EXPECT_EQ(detail::sort_r_stack(v, 40, 2), partial);
    expect_failure("MATHS@SORT_R: NSTACK too small in SORT_R procedure");
}

TEST_F(MathsState, BubbleSort) {
    // bubblesort(v, 3) sorts only the first three elements and leaves the 2 last; the call without
    // a count sorts all of them.
    std::vector<int> v{5, 1, 4, 2};
    bubblesort(v, 3);
    EXPECT_EQ(v, (std::vector<int>{1, 4, 5, 2}));
    bubblesort(v);
    EXPECT_EQ(v, (std::vector<int>{1, 2, 4, 5}));
    std::vector<int> w{3, 2, 1};
    // A count of 1 changes nothing, and a count of 10, beyond the size, sorts all three.
    bubblesort(w, 1);
    EXPECT_EQ(w, (std::vector<int>{3, 2, 1}));
    bubblesort(w, 10);
    EXPECT_EQ(w, (std::vector<int>{1, 2, 3}));
}

TEST_F(MathsState, Swaps) {
    int a = 1, b = 2;
    // The flag decides whether the swap happens: false leaves a at 1.
    swap_masked_i(a, b, false);
    EXPECT_EQ(a, 1);
    swap_masked_i(a, b, true);
    EXPECT_EQ(a, 2);
    float x = 1.5f, y = -2.0f;
    swap_r(x, y);
    EXPECT_EQ(x, -2.0f);
    Complex p(1, 2), q(3, 4);
    swap_masked_c(p, q, true);
    EXPECT_EQ(p, Complex(3, 4));
}

TEST(Primes, Table) {
    // primes[999] is the thousandth prime, so the table holds at least 1000 entries.
    EXPECT_EQ(primes.front(), 2);
    EXPECT_EQ(primes[999], 7919);
    EXPECT_TRUE(std::is_sorted(primes.begin(), primes.end()));
}

}  // namespace
}  // namespace harvo
