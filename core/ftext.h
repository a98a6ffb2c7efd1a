// Fixed-width, blank-padded texts and the small numeric helpers every component shares.
//
// Texts are held in std::string. Where a text has a fixed width in the
// system's records it is kept at that width (blank-padded) only when the width
// shows in output; elsewhere it is kept trimmed. Positions count from 1.
#pragma once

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
// behaviour.
int nint(float x);
int nint(double x);
// True when x is finite and nint(x) would not be clamped.
bool nint_in_range(double x);

}  // namespace harvo
