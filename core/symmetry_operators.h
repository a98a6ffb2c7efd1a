// The algebraic notation of symmetry operators and setting transformations:
// three comma-separated linear expressions in three variable names
// ("x,y,z", "-y,x-y,z", "a+b,-a+b,c;1/2,0,0"). Row k of a matrix holds the
// coefficients of the k-th expression, column j those of the j-th name.
//
// None of these operations clears err_vorn on entry; failures set ierr and
// msg and leave flag as it was.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/farray.h"

namespace harvo {

// The coefficient of each name in one expression ("2x/3+z" gives (2/3, 0, 1));
// constant terms are ignored. Names are compared exactly (case matters).
Vec3 get_vec_from_string(std::string_view text, const std::array<char, 3>& names);

// The matrix of an operator ("-y,x-y,z+1/2"); missing expressions give zero rows.
Mat3 get_mat_from_symb(std::string_view text, const std::array<char, 3>& names);

// The operator text of a matrix ("-y,x-y,z"). Each "+-" folded to "-" leaves
// one trailing blank.
std::string set_symb_from_mat(const Mat3& mat, const std::array<char, 3>& names);

// A setting transformation "a+b,-a+b,c;1/2,0,0" (matrix and origin parts in
// either order, optionally in parentheses, any letter case) into its matrix
// and, when origin is given, its origin shift. chars holds the three names
// and the separator.
void get_transf(std::string_view text, Mat3& mat, Vec3* origin = nullptr,
                const std::array<char, 4>& chars = {'a', 'b', 'c', ';'});

}  // namespace harvo
