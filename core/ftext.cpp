/*
 * Helpers for texts treated as blank-padded fields: len_trim finds where the trailing blanks
 * start, and trim and adjustr build on it, while the comparisons read a shorter text as if padded
 * with blanks. Positions taken or returned are 1-based, and only the space character counts as a
 * blank.
 */
#include "core/ftext.h"

#include <algorithm>

namespace harvo {

// Tabs and other white space are kept; only ' ' is counted off the end.
int len_trim(std::string_view s) {
    std::size_t n = s.size();
    while (n > 0 && s[n - 1] == ' ') --n;
    return static_cast<int>(n);
}

std::string trim(std::string_view s) { return std::string(s.substr(0, static_cast<std::size_t>(len_trim(s)))); }

std::string trim_left(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    return std::string(s.substr(i));
}

// Strips the leading blanks, then pads back to the original size, so "  ab" becomes "ab  ".
std::string adjustl(std::string_view s) {
    std::string t = trim_left(s);
    t.resize(s.size(), ' ');
    return t;
}

// The blanks counted off the end go in front of the kept text: "ab  " becomes "  ab".
std::string adjustr(std::string_view s) {
    int n = len_trim(s);
    return std::string(s.size() - static_cast<std::size_t>(n), ' ') +
           std::string(s.substr(0, static_cast<std::size_t>(n)));
}

std::string fixlen(std::string_view s, int n) {
    if (n < 0) n = 0;
    std::string t(s.substr(0, std::min(s.size(), static_cast<std::size_t>(n))));
    t.resize(static_cast<std::size_t>(n), ' ');
    return t;
}

int text_compare(std::string_view a, std::string_view b) {
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Past its end a text reads as ' ', and bytes compare unsigned, so "ab" equals "ab  ",
        // while "a" sorts before "a!" because '!' is above ' '.
        unsigned char ca = i < a.size() ? static_cast<unsigned char>(a[i]) : ' ';
        unsigned char cb = i < b.size() ? static_cast<unsigned char>(b[i]) : ' ';
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return 0;
}

bool text_equal(std::string_view a, std::string_view b) { return text_compare(a, b) == 0; }

int index(std::string_view s, std::string_view sub, bool back) {
    std::size_t p = back ? s.rfind(sub) : s.find(sub);
    // An empty sub is found by find at 0 and by rfind at size, giving 1 or size + 1.
    return p == std::string_view::npos ? 0 : static_cast<int>(p) + 1;
}

std::string substr(std::string_view s, int i, int j) {
    if (i < 1) i = 1;
    if (j < i) return {};
    std::string t;
    t.reserve(static_cast<std::size_t>(j - i + 1));
    // With s = "abc", i = 2 and j = 5 this gives "bc  ".
    for (int k = i; k <= j; ++k) t += k <= static_cast<int>(s.size()) ? s[static_cast<std::size_t>(k - 1)] : ' ';
    return t;
}

std::string to_upper(std::string_view s) {
    std::string t(s);
    for (char& c : t)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return t;
}

std::string to_lower(std::string_view s) {
    std::string t(s);
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
}

}  // namespace harvo
