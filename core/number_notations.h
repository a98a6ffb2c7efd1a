// Crystallographic number notations: fractions ("1/2", "-2/3"), fraction
// triples "(1/2,0,-1/3)", reals in a fixed width, values with a standard
// deviation in parentheses ("1.2345(12)") and the column count of a numeric
// layout such as "(3F10.4,2X,I5)".
//
// None of these operations clears err_vorn on entry except get_numstd; the
// readers report a failure through ierr and msg and leave flag as it was,
// except get_vec_from_fracstr, which sets it.
#pragma once

#include <string>
#include <string_view>

#include "core/farray.h"

namespace harvo {

// The number or fraction written in the text ("1/2", " -3/4 ", "0.5"; "+" is 1,
// "-" is -1, a blank text 0). A piece that is not a number gives 0 and
// " The provided symbol is illegal: " followed by the piece.
float read_fract(std::string_view text);

// Three comma-separated fractions ("1/2,1/2,0"). Any number of commas but two
// leaves the zero vector and sets the error (flag included).
Vec3 get_vec_from_fracstr(std::string_view text);

// The value as "+3", "0", "-7", "+1/2", "-2/3" or, when no fraction with
// numerator and denominator up to 9 matches, as "+0.100" / "-0.1000".
std::string string_fraction_1dig(float a);
// The same with numerators and denominators up to 24 and one more digit.
std::string string_fraction_2dig(float a);

// "(1/2,0,-1/3)" blank-padded to exactly 28 characters.
std::string frac_trans_1dig(const Vec3& v);
// "(1/12,0,-1/3)" without trailing blanks.
std::string frac_trans_2dig(const Vec3& v);

// The value right-aligned in exactly width characters, with as many decimals
// as the width leaves after the integer part, or in exponent form when the
// integer part does not fit ("0.20E+08" in width 8). NaN and infinities give
// "NaN" and "INF". A form that does not fit the width gives asterisks.
std::string string_real(float value, int width);

// Reads the numbers of a line written as "1.2345(12) 2.5 123(4)" into
// value(k) and stdv(k) (0 when no parenthesised part) and their count into ic.
// Text after "!" (or else "#") is a comment. Clears err_vorn on entry; a
// failure stops the reading, keeps what was stored and sets ierr and msg.
// At most as many numbers as the smaller array holds are stored; more make a
// failure.
void get_numstd(std::string_view line, Array1<float>& value, Array1<float>& stdv, int& ic);

// The value with its standard deviation: " 1.2346(12)", "-0.50(3)",
// " 123(3)"; a zero (or non-finite) deviation gives the value alone
// (" 1.50000").
std::string string_numstd(float value, float stdv);

// The number of columns a numeric layout occupies: "(3F10.4,2X,I5)" gives 37.
// A layout that cannot be counted gives 0.
int numcol_from_numfmt(std::string_view layout);

}  // namespace harvo
