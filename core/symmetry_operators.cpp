#include "core/symmetry_operators.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/words.h"
#include "core/number_notations.h"

namespace harvo {

namespace {

const std::string kIllegalSymbol = " The provided symbol is illegal: ";

std::string packed(std::string_view s) { return trim(pack_string(s)); }

// Positions (1-based, ascending) of the signs of an expression outside quotes.
std::vector<int> sign_positions(std::string_view text) {
    std::vector<int> signs;
    for (char sign : {'+', '-'}) {
        Array1<int> pos(std::max<long>(1, std::count(text.begin(), text.end(), sign)));
        int n = 0;
        get_separator_pos(text, sign, pos, n);
        for (int k = 1; k <= n; ++k) signs.push_back(pos(k));
    }
    std::sort(signs.begin(), signs.end());
    return signs;
}

// One element of a row as written by the fraction writer ("1", "-2", "1/2",
// "-11/12", "0.1230") with the name of its column put into it.
std::string named_element(const std::string& e, char name) {
    const auto slash = e.find('/');
    if (slash == std::string::npos) {
        if (e == "1") return std::string(1, name);
        if (e == "-1") return std::string("-") + name;
        return e + name;
    }
    const std::string num = e.substr(0, slash);
    const std::string den = e.substr(slash + 1);
    if (num == "1") return name + ("/" + den);
    if (num == "-1") return std::string("-") + name + "/" + den;
    return num + name + "/" + den;
}

// One row of a matrix as an expression: "x-y", "x/2+y/2"; zeros give "".
std::string row_text(float a1, float a2, float a3, const std::array<char, 3>& names) {
    std::string t = frac_trans_2dig(Vec3{{a1, a2, a3}});
    t = t.substr(1, t.size() - 2);  // without the parentheses
    std::array<std::string, 3> e;
    std::size_t start = 0;
    for (int j = 0; j < 3; ++j) {
        const auto comma = j < 2 ? t.find(',', start) : std::string::npos;
        e[static_cast<std::size_t>(j)] =
            t.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma + 1;
    }
    std::string row;
    for (std::size_t j = 0; j < 3; ++j) {
        if (e[j] == "0") continue;
        row += named_element(e[j], names[j]);
        // The "+" joining a non-negative next element goes by its written
        // text, so that a tiny negative element written "0" still joins.
        if (j < 2 && (e[j + 1].empty() || e[j + 1][0] != '-')) row += '+';
    }
    row = packed(row);
    if (!row.empty() && row.back() == '+') row.pop_back();
    return row;
}

}  // namespace

Vec3 get_vec_from_string(std::string_view text, const std::array<char, 3>& names) {
    Vec3 v{};
    const int n = len_trim(text);
    if (n == 0) return v;
    const std::string whole = trim(text);

    // Terms start at column 1 (unless a sign stands there) and at every sign;
    // a "+" is dropped, a "-" stays with its term. At most three terms.
    const std::vector<int> signs = sign_positions(text);
    std::vector<int> starts;
    if (signs.empty() || signs.front() != 1) starts.push_back(1);
    starts.insert(starts.end(), signs.begin(), signs.end());
    if (starts.size() > 3) {
        set_code_and_message(1, kIllegalSymbol + whole);
        return v;
    }
    std::vector<std::string> terms;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        int from = starts[k];
        const int to = k + 1 < starts.size() ? starts[k + 1] - 1 : n;
        if (text[static_cast<std::size_t>(from - 1)] == '+') ++from;
        terms.push_back(packed(substr(text, from, to)));
    }

    std::array<bool, 3> decided{};
    for (std::string& term : terms) {
        std::size_t comp = 3;
        for (std::size_t j = 0; j < 3; ++j) {
            if (term.find(names[j]) != std::string::npos) {
                comp = j;
                break;
            }
        }
        if (comp == 3) continue;  // a constant term
        if (decided[comp]) {
            set_code_and_message(1, kIllegalSymbol + whole);
            return v;
        }
        decided[comp] = true;
        // The name stands for the coefficient 1 where nothing else would be
        // left in its place ("x", "x/2", "-x/2"); elsewhere it is removed.
        const std::size_t at = term.find(names[comp]);
        const bool alone = term.size() == 1;
        const bool over = (at == 0 || term[at - 1] == '-') && at + 1 < term.size() && term[at + 1] == '/';
        if (alone || over) {
            term.replace(at, 1, "1");
        } else {
            term.erase(at, 1);
        }
        v(static_cast<long>(comp) + 1) = read_fract(packed(term));
    }
    return v;
}

Mat3 get_mat_from_symb(std::string_view text, const std::array<char, 3>& names) {
    Mat3 m{};
    std::array<std::string_view, 3> piece{};
    const auto first = text.find(',');
    const auto last = text.rfind(',');
    if (first == std::string_view::npos) {
        piece[2] = text;
    } else {
        piece[0] = text.substr(0, first);
        if (last != first) piece[1] = text.substr(first + 1, last - first - 1);
        piece[2] = text.substr(last + 1);
    }
    for (long k = 1; k <= 3; ++k) {
        const Vec3 row = get_vec_from_string(packed(piece[static_cast<std::size_t>(k - 1)]), names);
        for (long j = 1; j <= 3; ++j) m(k, j) = row(j);
    }
    return m;
}

std::string set_symb_from_mat(const Mat3& mat, const std::array<char, 3>& names) {
    std::string s;
    for (long k = 1; k <= 3; ++k) {
        if (k > 1) s += ',';
        s += row_text(mat(k, 1), mat(k, 2), mat(k, 3), names);
    }
    // A zero middle element leaves "+-" ("x+-z"): the "+" goes, and the text
    // keeps its length, ending in one blank for each.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+' && i + 1 < s.size() && s[i + 1] == '-') continue;
        out += s[i];
    }
    return fixlen(out, static_cast<int>(s.size()));
}

void get_transf(std::string_view text, Mat3& mat, Vec3* origin, const std::array<char, 4>& chars) {
    mat = Mat3{};
    std::string t(text);
    for (char bracket : {'(', ')'}) {
        if (const auto p = t.find(bracket); p != std::string::npos) t[p] = ' ';
    }
    t = adjustl(l_case(t));

    const char sep = chars[3];
    const auto at = t.find(sep);
    if (at == std::string::npos) {
        set_code_and_message(
            1, " No appropriate separator (" + std::string(1, sep) + ") is present in the input string:" + trim(text));
        return;
    }
    const std::string before = t.substr(0, at);
    const std::string after = t.substr(at + 1);
    const bool matrix_first = before.find(chars[0]) != std::string::npos;
    const std::string& matrix_part = matrix_first ? before : after;
    const std::string& origin_part = matrix_first ? after : before;

    mat = get_mat_from_symb(matrix_part, {chars[0], chars[1], chars[2]});
    if (err_vorn.ierr != 0) set_code_and_message(err_vorn.ierr, " Bad matrix setting...: " + err_msg());
    if (!origin) return;

    *origin = Vec3{};
    Array1<int> pos(std::max<long>(1, std::count(origin_part.begin(), origin_part.end(), ',')));
    int n = 0;
    get_separator_pos(origin_part, ',', pos, n);
    if (n != 2) {
        set_code_and_message(1, " Bad origin setting...: " + trim(origin_part));
        return;
    }
    const std::string_view o(origin_part);
    const auto p1 = static_cast<std::size_t>(pos(1));
    const auto p2 = static_cast<std::size_t>(pos(2));
    (*origin)(1) = read_fract(o.substr(0, p1 - 1));
    (*origin)(2) = read_fract(o.substr(p1, p2 - p1 - 1));
    (*origin)(3) = read_fract(o.substr(p2));
    if (err_vorn.ierr != 0) {
        set_code_and_message(err_vorn.ierr, " Bad origing setting...: " + err_msg() + " :: " + trim(origin_part));
    }
}

}  // namespace harvo
