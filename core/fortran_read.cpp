/*
 * Turns text into values in two ways: a fixed-column read of one field, and a free-format read of
 * a whole record into a list of typed targets. Both paths rely on the shared helpers parse_real,
 * parse_int and parse_special, which check the text and return false on bad input instead of
 * throwing. The fixed readers turn such a failure into kReadBadValue and a zero result.
 * list_read_targets walks the record token by token and expands repeat counts, then stores each
 * value through store, which chooses the parser from the target's variant alternative.
 */
#include "core/fortran_read.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

namespace harvo {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Parses a real written as [sign] digits [. digits] [exponent], exponent being
// E/D/Q [sign] digits or a bare sign followed by digits. implied: decimals
// assumed when there is no point. Blanks must already be removed. Returns
// false on a malformed text; the value is converted with correct rounding.
template <class T>
bool parse_real(const std::string& t, int implied, T& out) {
    std::size_t i = 0, n = t.size();
    std::string mant;
    bool neg = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    bool point = false;
    int ndig = 0;
    long frac = 0;
    while (i < n && (is_digit(t[i]) || (t[i] == '.' && !point))) {
        if (t[i] == '.') {
            point = true;
        } else {
            mant += t[i];
            ++ndig;
            if (point) ++frac;
        }
        ++i;
    }
    if (ndig == 0) return false;
    long exp = 0;
    if (i < n) {
        char c = upper(t[i]);
        // Only an exponent letter or a sign may follow the mantissa. A sign directly after the
        // digits, as in "1.5+3", starts the exponent itself, so i is not advanced past it.
        if (c == 'E' || c == 'D' || c == 'Q')
            ++i;
        else if (c != '+' && c != '-')
            return false;
        bool eneg = false;
        if (i < n && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
        // A letter or sign with no exponent digits after it, such as "1.5E", is rejected.
        if (i >= n) return false;
        while (i < n) {
            if (!is_digit(t[i])) return false;
            // Accumulation stops growing at 100000 so that a long run of exponent digits cannot
            // overflow long; any exponent that large already overflows or underflows the float or
            // double conversion.
            if (exp < 100000) exp = exp * 10 + (t[i] - '0');
            ++i;
        }
        if (eneg) exp = -exp;
    }
    if (!point) frac = implied;
    // The point is dropped and the exponent lowered by the count of decimals, so strtof or strtod
    // rounds only once. For example, "12.5E1" gives mant "125", frac 1 and exp 1, hence "125e0".
    // With no point and implied 2, "125" becomes "125e-2", which is 1.25.
    std::string s = (neg ? "-" : "") + mant + "e" + std::to_string(exp - frac);
    errno = 0;
    if constexpr (std::is_same_v<T, float>)
        out = std::strtof(s.c_str(), nullptr);
    else
        out = std::strtod(s.c_str(), nullptr);
    return true;
}

bool parse_int(const std::string& t, std::int32_t& out) {
    std::size_t i = 0, n = t.size();
    bool neg = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= n) return false;
    long long v = 0;
    for (; i < n; ++i) {
        if (!is_digit(t[i])) return false;
        v = v * 10 + (t[i] - '0');
        // The bound INT_MAX + 1 keeps v far from long long overflow and still lets "-2147483648"
        // reach the range check below.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (neg) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

// Infinity and NaN as the runtime accepts them in free format.
template <class T>
bool parse_special(const std::string& t, T& out) {
    std::string u;
    for (char c : t) u += upper(c);
    bool neg = false;
    if (!u.empty() && (u[0] == '+' || u[0] == '-')) {
        neg = u[0] == '-';
        u.erase(0, 1);
    }
    if (u == "INF" || u == "INFINITY") {
        out = neg ? -INFINITY : INFINITY;
        return true;
    }
    if (u == "NAN") {
        out = NAN;
        return true;
    }
    return false;
}

}  // namespace

float read_fixed_real(std::string_view field, int d, int* status) {
    std::string t;
    for (char c : field)
        if (c != ' ' && c != '\t') t += c;
    if (status) *status = kReadOk;
    // A field of nothing but blanks reads as zero with status kReadOk.
    if (t.empty()) return 0.0f;
    float v = 0.0f;
    // Text that is not a plain number is still accepted as INF, INFINITY or NAN before being
    // reported as bad.
    if (!parse_real(t, d, v) && !parse_special(t, v)) {
        if (status) *status = kReadBadValue;
        return 0.0f;
    }
    return v;
}

std::int32_t read_fixed_int(std::string_view field, int* status) {
    std::string t;
    for (char c : field)
        if (c != ' ' && c != '\t') t += c;
    if (status) *status = kReadOk;
    if (t.empty()) return 0;
    std::int32_t v = 0;
    if (!parse_int(t, v)) {
        if (status) *status = kReadBadValue;
        return 0;
    }
    return v;
}

namespace {

bool separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '/' || c == '\n' || c == '\r'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Stores one value into a target; false when the text is not a value of the target's kind.
bool store(const ListTarget& target, const std::string& text) {
    if (auto* f = std::get_if<float*>(&target)) {
        float v;
        if (!parse_real(text, 0, v) && !parse_special(text, v)) return false;
        **f = v;
        return true;
    }
    if (auto* d = std::get_if<double*>(&target)) {
        double v;
        if (!parse_real(text, 0, v) && !parse_special(text, v)) return false;
        **d = v;
        return true;
    }
    if (auto* i = std::get_if<std::int32_t*>(&target)) {
        std::int32_t v;
        if (!parse_int(text, v)) return false;
        **i = v;
        return true;
    }
    if (auto* s = std::get_if<std::string*>(&target)) {
        **s = text;
        return true;
    }
    // Reaching this point means the target holds bool*, the only alternative left.
    auto* b = std::get_if<bool*>(&target);
    // A logical may start with a period, so ".TRUE." and "T" both store true; only the first
    // letter after the optional period is checked.
    std::size_t k = !text.empty() && text[0] == '.' ? 1 : 0;
    if (k >= text.size()) return false;
    char c = upper(text[k]);
    if (c != 'T' && c != 'F') return false;
    **b = c == 'T';
    return true;
}

}  // namespace

int list_read_targets(std::string_view rec, const std::vector<ListTarget>& targets) {
    std::size_t pos = 0, n = rec.size();
    std::size_t t = 0;
    while (t < targets.size()) {
        while (pos < n && blank(rec[pos])) ++pos;
        // The record ran out before every target got a value; targets already stored keep their
        // values.
        if (pos >= n) return kReadEnd;
        // A slash ends the read with success and leaves the remaining targets untouched.
        if (rec[pos] == '/') return kReadOk;
        if (rec[pos] == ',') {  // null value
            ++pos;
            ++t;
            continue;
        }
        // One token: a quoted text or everything up to the next separator.
        std::string tok;
        bool quoted = false;
        // A quote opens quoted text only when the current target is a string. For any other target
        // the quote stays in an ordinary token. Inside quoted text a doubled quote stands for one,
        // so 'it''s' gives it's.
        if ((rec[pos] == '\'' || rec[pos] == '"') && std::holds_alternative<std::string*>(targets[t])) {
            char q = rec[pos++];
            quoted = true;
            while (pos < n) {
                if (rec[pos] == q) {
                    if (pos + 1 < n && rec[pos + 1] == q) {
                        tok += q;
                        pos += 2;
                        continue;
                    }
                    ++pos;
                    break;
                }
                tok += rec[pos++];
            }
        } else {
            while (pos < n && !separator(rec[pos])) tok += rec[pos++];
        }
        // Repeat count r*value or r* (r nulls).
        int repeat = 1;
        bool null_value = false;
        // For example, "3*1.5" gives repeat 3 and token "1.5", and "2*" gives two nulls. A star at
        // position 0 is not a repeat count, so "*5" stays whole as the token. Quoted text never
        // carries a repeat count.
        std::size_t star = quoted ? std::string::npos : tok.find('*');
        if (star != std::string::npos && star > 0) {
            std::int32_t r = 0;
            if (!parse_int(tok.substr(0, star), r) || r < 1) return kReadBadValue;
            repeat = r;
            tok.erase(0, star + 1);
            if (tok.empty()) {
                // "r*" followed directly by a quote or nothing: a null repeated r times
                null_value = true;
            }
        }
        // The separator after the value: blanks and at most one comma.
        while (pos < n && blank(rec[pos])) ++pos;
        // Eating at most one comma is what makes "1,,2" read as 1, null, 2: the second comma is
        // left to be seen as a null.
        if (pos < n && rec[pos] == ',') ++pos;
        // A repeat count larger than the number of targets left is cut short at the last target
        // rather than reported.
        for (int r = 0; r < repeat && t < targets.size(); ++r, ++t) {
            if (null_value) continue;
            if (!store(targets[t], tok)) return kReadBadValue;
        }
    }
    // Text after the value for the last target is never examined.
    return kReadOk;
}

}  // namespace harvo
