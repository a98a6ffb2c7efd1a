// Stored numbers converted into the values harvo holds: counts as 32-bit
// integers (refusing values that are no counts) or reals as 32-bit floats,
// from any number type of the storage in either byte order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nexus/read_problem.h"
#include "nexus/stored_values.h"

namespace harvo {

// What one thread found: the first problem among the parts it took (in the
// parts' order, as it takes them in that order) and the values that are no
// counts, with the first of them in the dataset's order.
struct Found {
    std::size_t part = std::numeric_limits<std::size_t>::max();
    Problem problem;
    std::uint64_t bad = 0;
    std::uint64_t first = std::numeric_limits<std::uint64_t>::max();  // counted along the fastest extent
    std::array<std::byte, 8> value{};                                 // the first value that is no count, as stored

    void note(std::uint64_t at, const std::byte* v, std::size_t size);
};

// Converts n stored values into dst; at: the dataset position of the first.
// Counts: integers in the 32-bit range as they are, reals cut towards zero;
// anything else is no count, noted in `found`, and 0. Reals: as C converts them.
template <class T>
using Convert = void (*)(const std::byte* src, T* dst, std::size_t n, std::uint64_t at, Found& found);

// The conversion of values of type t (one of std::int32_t or float).
template <class T>
Convert<T> converter(const NumberType& t);
// Whether values of type t are stored as this machine holds a T: their
// conversion is a copy.
template <class T>
bool stored_as_held(const NumberType& t);

// A stored value in words: the number, NaN or (-)Infinity.
std::string value_text(const NumberType& t, const std::array<std::byte, 8>& raw);

// Position `at` (counted along the fastest extent) as its coordinates.
std::vector<std::uint64_t> position_of(std::uint64_t at, const std::vector<std::uint64_t>& dims);

}  // namespace harvo
