// Reading numbers from text the way the system's files expect.
//
// Fixed-column fields (Fw.d, Iw): blanks inside the field are ignored, a field
// of blanks reads as 0, a value without a decimal point has d implied
// decimals, an exponent (E or D, or a sign after the digits) is honoured.
//
// Free format (list-directed): values separated by blanks or commas, r*value
// repeats, r* and empty fields between commas are null values (the target
// keeps its value), "/" ends the reading (remaining targets keep their
// values), a text after the last needed value is ignored. Status: 0 read,
// -1 the record ended before every target got a value (the values read are
// kept), 5010 a value that cannot be read into its target (reading stops).
#pragma once

#include <cstdint>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace harvo {

inline constexpr int kReadOk = 0;
inline constexpr int kReadEnd = -1;
inline constexpr int kReadBadValue = 5010;

// Fw.d read of one field; status receives 0 or kReadBadValue (then 0 is returned).
float read_fixed_real(std::string_view field, int d, int* status = nullptr);
// Iw read of one field; status receives 0 or kReadBadValue (then 0 is returned).
std::int32_t read_fixed_int(std::string_view field, int* status = nullptr);

// A target of a free-format read.
using ListTarget = std::variant<float*, double*, std::int32_t*, std::string*, bool*>;

// Reads the record into the targets in order; returns the status.
int list_read_targets(std::string_view record, const std::vector<ListTarget>& targets);

namespace detail {
inline void push_target(std::vector<ListTarget>& out, float& v) { out.emplace_back(&v); }
inline void push_target(std::vector<ListTarget>& out, double& v) { out.emplace_back(&v); }
inline void push_target(std::vector<ListTarget>& out, std::int32_t& v) { out.emplace_back(&v); }
inline void push_target(std::vector<ListTarget>& out, std::string& v) { out.emplace_back(&v); }
inline void push_target(std::vector<ListTarget>& out, bool& v) { out.emplace_back(&v); }
// Every element of a range (std::vector, Array1/2, std::span, ...) is a target.
template <class R>
requires(std::ranges::range<R> &&
         !std::is_same_v<std::remove_cvref_t<R>, std::string>) void push_target(std::vector<ListTarget>& out, R&& r) {
    for (auto& v : r) push_target(out, v);
}
}  // namespace detail

// list_read(line, a, b, c) as "read(line, *, iostat=status) a, b, c".
template <class... Args>
int list_read(std::string_view record, Args&&... targets) {
    std::vector<ListTarget> t;
    (detail::push_target(t, targets), ...);
    return list_read_targets(record, t);
}

}  // namespace harvo
