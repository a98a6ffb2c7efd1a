// Formatted records: the one edit-descriptor formatter of the system.
//
// Every text record the system writes is described by a layout such as
// "(A,F8.3,2I7)" and a list of values. A layout is parsed once into
// descriptors and then applied to the values:
//
//   Iw  Iw.m        integer, right-aligned (at least m digits, zero-filled)
//   Fw.d            fixed point; Ew.d exponent form 0.ddddE+xx; Gw.d general
//   Aw  A           text in w characters (longer: first w; shorter: right-aligned), or as is
//   Lw              T or F, right-aligned
//   nX              n blanks (dropped at the end of a record, as the runtime does)
//   /               end of the record
//   'text' "text"   literal text
//   r(...) rD       repeat counts for groups and descriptors
//
// A number too wide for its field fills it with asterisks. When values are
// left over at the end of the layout, a new record begins with the last
// top-level parenthesised group (with its repeat count) or with the whole
// layout when it has none. Output stops at the first data descriptor for
// which no value is left. Each record ends with '\n'.
//
// Exact binary ties (0.125 to two decimals) round half to even on the exact
// binary value; every other value rounds to nearest on its exact value.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace harvo {

// One value passed to a formatted write. Texts are views: the caller's values
// live until the write returns.
using FValue = std::variant<std::int32_t, float, double, bool, std::string_view>;

// Single-field conversions (the building blocks of the formatter).
std::string fmt_i(long long v, int w, int m = -1);  // Iw / Iw.m
std::string fmt_f(double v, int w, int d);          // Fw.d
std::string fmt_e(double v, int w, int d);          // Ew.d (exponent of two digits)
std::string fmt_g(double v, int w, int d);          // Gw.d
std::string fmt_l(bool v, int w);                   // Lw
std::string fmt_a(std::string_view s, int w);       // Aw

// The runtime's free-format (list-directed) text of a value, without the
// leading separator blank and without trailing blanks: "1.50000000",
// "2000000.00", "1.00000000E+10" for single precision, 17 significant digits
// for double precision, the decimal digits for an integer.
std::string list_text(float v);
std::string list_text(double v);
std::string list_text(std::int32_t v);

class FortranFormat {
  public:
    // One parsed item of a layout.
    struct Node {
        enum Kind { I, F, E, G, A, L, X, Slash, Literal, Group } kind = Literal;
        int repeat = 1;
        int w = -1;                  // width; -1 when absent (A)
        int d = -1;                  // decimals (F, E, G) or minimum digits (I); -1 when absent
        std::string text;            // literal text
        std::vector<Node> children;  // group items
    };

    // Parses a layout; throws std::invalid_argument on a malformed one.
    explicit FortranFormat(std::string_view layout);
    // Applies the layout to the values; returns the records, each ended by '\n'.
    std::string apply(const std::vector<FValue>& values) const;
    // The same records appended to out (out unchanged when it throws).
    void apply_to(std::string& out, std::span<const FValue> values) const;

  private:
    std::vector<Node> nodes_;
    std::size_t reversion_ = 0;     // index of the top-level node where a reused record starts
    bool has_data_ = false;         // the layout has a data descriptor
    bool reused_has_data_ = false;  // ... and so has its reused part
    std::size_t width_ = 0;         // characters of one pass over the layout, about
};

namespace detail {
inline FValue make_value(const char* s) { return std::string_view(s); }
inline FValue make_value(std::string_view s) { return s; }
inline FValue make_value(const std::string& s) { return std::string_view(s); }
inline FValue make_value(bool b) { return b; }
inline FValue make_value(float v) { return v; }
inline FValue make_value(double v) { return v; }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) FValue make_value(T v) {
    return static_cast<std::int32_t>(v);
}

// Any range of values (std::vector, Array1/2/3, std::span, ...) contributes
// its elements in order; a text is one value.
template <class R>
concept value_range = std::ranges::input_range<R> && !std::is_convertible_v<const R&, std::string_view>;

template <class T>
void push_value(std::vector<FValue>& out, const T& v) {
    if constexpr (value_range<T>) {
        for (const auto& e : v) push_value(out, e);
    } else {
        out.push_back(make_value(v));
    }
}
}  // namespace detail

template <class... Args>
std::vector<FValue> fvalues(const Args&... args) {
    std::vector<FValue> out;
    (detail::push_value(out, args), ...);
    return out;
}

namespace detail {
// The values of one write: on the stack unless a range gives them.
template <class... Args>
auto values_of(const Args&... args) {
    if constexpr ((value_range<Args> || ...))
        return fvalues(args...);
    else
        return std::array<FValue, sizeof...(Args)>{make_value(args)...};
}
}  // namespace detail

// The parsed layout, kept by the calling thread after its first use.
const FortranFormat& cached_format(std::string_view layout);

namespace detail {
// The records of the layout (parsed once per thread) written to the stream.
void write_records(std::ostream& os, std::string_view layout, std::span<const FValue> values);
}  // namespace detail

// All records, each ended by '\n'.
template <class... Args>
std::string fformat(std::string_view layout, const Args&... args) {
    const FortranFormat& format = cached_format(layout);
    const auto values = detail::values_of(args...);
    std::string out;
    format.apply_to(out, values);
    return out;
}

// The records without the final '\n' (a single record: just its text), as an
// internal write into a text would give before blank-padding.
template <class... Args>
std::string fline(std::string_view layout, const Args&... args) {
    std::string s = fformat(layout, args...);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Writes the records to a stream.
template <class... Args>
void fwrite(std::ostream& os, std::string_view layout, const Args&... args) {
    detail::write_records(os, layout, detail::values_of(args...));
}

}  // namespace harvo
