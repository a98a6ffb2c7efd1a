// Tolerance tests, vector equality, index sorts and swaps in single precision.
//
// Failures are recorded in err_vorn as ierr = 1 and a message; the flag is
// left alone and no operation here clears the record, so a caller that wants
// to know whether a call failed clears the record first.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "core/farray.h"
#include "core/matrix_types.h"

namespace harvo {

// ---------------------------------------------------------------- tolerance

// The comparison tolerance of the equality, negligibility and whole-number
// tests and of the singularity test of the closed-form inverses. The tests
// below take it as a defaulted parameter: the program always uses kEpss.
inline constexpr float kEpss = 1.0E-5f;
// The first 1000 prime numbers, ascending (2 .. 7919).
extern const std::array<int, 1000> primes;

// |x| <= eps; for a complex value its modulus, without intermediate overflow.
bool negligible_r(float x, float eps = kEpss);
bool negligible_c(Complex z, float eps = kEpss);
// x lies within eps of a whole number in the 32-bit range.
bool zbelong_r(float x, float eps = kEpss);
bool zbelong_v(std::span<const float> v, float eps = kEpss);
bool zbelong_m(const Array2<float>& m, float eps = kEpss);

// ---------------------------------------------------- equality, sort, swap

// Element-wise equality within eps (exact for integers; each part of a
// complex value on its own) of the first n elements (all without n).
// Vectors of different sizes: failure, false.
bool equal_vector_i(std::span<const int> a, std::span<const int> b, std::optional<int> n = {});
bool equal_vector_r(std::span<const float> a, std::span<const float> b, std::optional<int> n = {}, float eps = kEpss);
bool equal_vector_c(std::span<const Complex> a, std::span<const Complex> b, std::optional<int> n = {},
                    float eps = kEpss);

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
void swap_c(Complex& a, Complex& b);
void swap_masked_i(int& a, int& b, bool mask);
void swap_masked_r(float& a, float& b, bool mask);
void swap_masked_c(Complex& a, Complex& b, bool mask);

namespace detail {

// sort_r with a work stack of nstack entries, so that tests can reach the
// overflow path without hundreds of millions of values.
Array1<int> sort_r_stack(std::span<const float> values, int n, int nstack);

}  // namespace detail

}  // namespace harvo
