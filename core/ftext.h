// Fixed-width, blank-padded texts and the small numeric helpers every component shares.
//
// Texts are held in std::string. Where a text has a fixed width in the
// system's records it is kept at that width (blank-padded) only when the width
// shows in output; elsewhere it is kept trimmed. Positions count from 1.
#pragma once

#include <climits>
#include <string>
#include <string_view>

namespace harvo {

// Length without trailing blanks.
int len_trim(std::string_view s);
// The text without its trailing blanks.
std::string trim(std::string_view s);
// The text without its leading blanks (trailing ones kept).
std::string trim_left(std::string_view s);
// Leading blanks moved to the end: same length, text left-adjusted.
std::string adjustl(std::string_view s);
// Trailing blanks moved to the front: same length, text right-adjusted.
std::string adjustr(std::string_view s);
// The text cut or blank-padded to exactly n characters (n < 0 counts as 0).
std::string fixlen(std::string_view s, int n);
// Comparison as for blank-padded texts: trailing blanks do not count.
bool text_equal(std::string_view a, std::string_view b);
// Ordering as for blank-padded texts (the shorter is padded with blanks): <0, 0, >0.
int text_compare(std::string_view a, std::string_view b);
// 1-based position of the first (or, with back, last) occurrence of sub in s; 0 when none.
// An empty sub is found at 1 (or, with back, at length + 1), as the intrinsic does.
int index(std::string_view s, std::string_view sub, bool back = false);
// Characters i..j (1-based, inclusive) of s; positions past the end read as blanks,
// an empty range gives "".
std::string substr(std::string_view s, int i, int j);
// Letter case of A-Z / a-z only; every other byte unchanged.
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

// Nearest integer, halves away from zero. Values beyond the 32-bit range are
// clamped to it and NaN gives 0, so that a bad value never becomes undefined
// behaviour. Inline: it sits in the innermost loops of the integrations.
inline int nint(double x) {
    // Beyond these the rounded value reaches the ends of the range.
    if (x >= 2147483646.5) return INT_MAX;
    if (x <= -2147483647.5) return INT_MIN;
    if (x != x) return 0;  // NaN
    // Truncation and the part it drops are both exact in this range.
    // The adjustment is written without branches: its sign is data, not a pattern.
    const int t = static_cast<int>(x);
    const double rest = x - static_cast<double>(t);
    return t + static_cast<int>(rest >= 0.5) - static_cast<int>(rest <= -0.5);
}
// A float widens exactly, so its nearest integer is that of its double.
inline int nint(float x) { return nint(static_cast<double>(x)); }
// True when x is finite and nint(x) would not be clamped.
inline bool nint_in_range(double x) { return x > -2147483648.5 && x < 2147483647.5; }

}  // namespace harvo
