/*
 * Path, substring, list and date helpers built on the 1-based, blank-padded text model of
 * core/ftext.h: positions found by index and get_substring_positions count from 1, and results are
 * cut or padded with fixlen. substring_replace picks between two strategies depending on whether
 * the replacement contains the substring, and uses get_substring_positions for the one-pass case.
 * sort_strings sorts a copy of the list with a Hoare-partition quicksort ordered by text_compare
 * and moves the result back.
 */
#include "core/string_tools.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/fortran_format.h"
#include "core/ftext.h"

namespace harvo {

std::string get_dirname(std::string_view path) {
    // i is the 1-based position of the last slash, 0 when there is none. The directory keeps its
    // trailing slash ("a/b/c.txt" gives "a/b/"), and a path without a slash gives a single blank.
    int i = index(path, "/", true);
    return i > 0 ? std::string(path.substr(0, static_cast<std::size_t>(i))) : std::string(" ");
}

std::string get_filename(std::string_view path) {
    int i = index(path, "/", true);
    // Starting at the 1-based slash position skips the slash itself, so "a/b/c.txt" gives "c.txt".
    return i > 0 ? std::string(path.substr(static_cast<std::size_t>(i))) : trim(path);
}

std::string get_extension(std::string_view path, std::optional<bool> dotted) {
    int i = index(path, ".", true);
    if (i == 0) return " ";
    bool with_dot = dotted && *dotted;
    // "c.txt" gives "txt", or ".txt" when dotted is true (one character earlier); a name without a
    // dot gives a single blank.
    return std::string(path.substr(static_cast<std::size_t>(with_dot ? i - 1 : i)));
}

int string_count(std::string_view text, std::string_view substr) {
    std::string sub = trim(substr);
    if (sub.empty()) return 0;
    int n = 0;
    // Counts non-overlapping occurrences of the trimmed substring, so "aaaa" with "aa" gives 2.
    for (std::size_t p = text.find(sub); p != std::string_view::npos; p = text.find(sub, p + sub.size())) ++n;
    return n;
}

void get_substring_positions(std::string_view text, std::string_view substr, Array1<int>& pos, int& nsub) {
    nsub = 0;
    pos.fill(0);
    std::string sub = trim(substr);
    std::vector<int> found;
    const int n = len_trim(text);
    for (int j = 1; j <= n; ++j)
        if (text.substr(static_cast<std::size_t>(j - 1)).starts_with(sub)) found.push_back(j);
    nsub = static_cast<int>(found.size());
    // Grown like the separator positions: the caller's array never limits the count.
    if (pos.size() < nsub) {
        Array1<int> grown;
        grown.allocate_bounds(pos.lbound(), pos.lbound() + nsub - 1, 0);
        pos = std::move(grown);
    }
    for (int k = 0; k < nsub; ++k) pos(pos.lbound() + k) = found[static_cast<std::size_t>(k)];
}

std::string strip_string(std::string_view text, std::string_view marker) {
    const int n = len_trim(text);
    std::string_view body = text.substr(0, static_cast<std::size_t>(n));
    int i = index(body, trim(marker), true);
    if (i == 0) return std::string(body);
    // Cuts at the last occurrence of the trimmed marker and pads back to the trimmed width: "abc !
    // note" with "!" gives "abc" followed by blanks to 10 characters.
    return fixlen(body.substr(0, static_cast<std::size_t>(i - 1)), n);
}

void substring_replace(std::string& text, std::string_view substr, std::string_view repl, std::string& warning) {
    constexpr std::size_t kPieceMax = 1024;
    warning = std::string(warning.size(), ' ');
    const int width = static_cast<int>(text.size());
    const std::size_t lsub = substr.size();

    if (repl.find(substr) == std::string_view::npos) {
        // A replacement may recreate the substring out of the blank padding
        // (a blank substring removed by an empty replacement): the same texts
        // would then come back for ever. Stop as soon as one repeats.
        std::string saved = text;
        std::size_t steps = 0, limit = 1;
        for (std::size_t i = text.find(substr); i != std::string::npos; i = text.find(substr)) {
            text = fixlen(text.substr(0, i) + std::string(repl) + trim(std::string_view(text).substr(i + lsub)), width);
            if (text == saved) break;
            // The snapshot is refreshed after 1, 2, 4, ... steps, so any cycle of texts is caught
            // once the window reaches its length.
            if (++steps == limit) {
                saved = text;
                limit *= 2;
                steps = 0;
            }
        }
        return;
    }

    // A replacement that contains the substring would match again forever, so all positions are
    // taken once and the text is rebuilt in a single pass.
    Array1<int> p;
    int m = 0;
    get_substring_positions(text, substr, p, m);
    if (m == 0) return;
    auto piece = [&](std::size_t from, std::size_t to) {  // 0-based [from, to)
        if (from >= to || from >= text.size()) return std::string();
        std::string s = text.substr(from, std::min(to, text.size()) - from);
        if (s.size() > kPieceMax) {
            warning = fixlen(" => Warning! ... string too long to be fetch into the splitted_string",
                             static_cast<int>(warning.size()));
            s.resize(kPieceMax);
        }
        return s;
    };
    std::vector<std::string> pieces;
    pieces.push_back(piece(0, static_cast<std::size_t>(p(1) - 1)));
    for (int k = 1; k < m; ++k) {
        if (p(k + 1) - p(k) > static_cast<int>(kPieceMax))
            warning = fixlen(" => Warning! ... string too long to be fetch into the splitted_string",
                             static_cast<int>(warning.size()));
        pieces.push_back(piece(static_cast<std::size_t>(p(k) - 1) + lsub, static_cast<std::size_t>(p(k + 1) - 1)));
    }
    pieces.push_back(piece(static_cast<std::size_t>(p(m) - 1) + lsub, text.size()));
    // Pieces and replacements are joined as they stand, so that blanks
    // before an occurrence and at the end of the replacement are kept.
    std::string joined;
    for (int k = 0; k < m; ++k) joined += pieces[static_cast<std::size_t>(k)] + std::string(repl);
    joined += pieces.back();
    // Cut back to the width the text had on entry: "a-b-c" with "-" replaced by "--" joins to
    // "a--b--c", which is stored as "a--b-".
    text = fixlen(joined, width);
}

bool equal_sets_text(const Array1<std::string>& text1, int n1, const Array1<std::string>& text2, int n2) {
    if (n1 != n2) return false;
    if (n1 <= 0) return true;
    if (n1 > text1.size() || n2 > text2.size()) return false;
    auto elem = [](const Array1<std::string>& t, int k) -> const std::string& { return t(t.lbound() + k - 1); };
    const std::size_t w = elem(text1, 1).size();
    for (int k = 1; k <= n1; ++k)
        if (elem(text1, k).size() != w || elem(text2, k).size() != w) return false;
    for (int k = 1; k <= n1; ++k) {
        bool member = false;
        // The check only asks whether each element of text1 occurs in text2.
        for (int j = 1; j <= n2 && !member; ++j) member = elem(text1, k) == elem(text2, j);
        if (!member) return false;
    }
    return true;
}

namespace {

// Partition of elements lo..hi (0-based, inclusive) around a copy of element
// lo; returns the split point q: lo..q-1 holds no element above q..hi.
std::size_t sort_pr_partition(std::vector<std::string>& a, std::size_t lo, std::size_t hi) {
    const std::string x = a[lo];
    std::size_t i = lo - 1, j = hi + 1;  // wrap-around of lo - 1 is undone by the first step
    for (;;) {
        do --j;
        while (text_compare(a[j], x) > 0);
        do ++i;
        while (text_compare(a[i], x) < 0);
        if (i < j) {
            std::swap(a[i], a[j]);
        } else {
            return i == j ? i + 1 : i;
        }
    }
}

void sort_range(std::vector<std::string>& a, std::size_t lo, std::size_t hi) {
    // Recurse into the smaller part and loop over the larger one: the depth
    // stays logarithmic even for a list already in order.
    while (lo < hi) {
        std::size_t q = sort_pr_partition(a, lo, hi);
        // q - lo is the size of lo..q-1 and hi - q + 1 the size of q..hi; the left part is
        // recursed into only when it holds at least two elements.
        if (q - lo < hi - q + 1) {
            if (q > lo + 1) sort_range(a, lo, q - 1);
            lo = q;
        } else {
            sort_range(a, q, hi);
            hi = q - 1;
        }
    }
}

}  // namespace

void sort_strings(Array1<std::string>& list) {
    if (list.size() < 2) return;
    // Sorting a vector copy lets the index arithmetic run 0-based, whatever lbound the list has.
    std::vector<std::string> a(list.begin(), list.end());
    sort_range(a, 0, a.size() - 1);
    std::move(a.begin(), a.end(), list.begin());
}

std::string get_datetime() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t t = system_clock::to_time_t(now);
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_mon counts from 0 and tm_year from 1900. The fields fill exactly 36 characters: "Date:
    // dd/mm/yyyy  Time: hh:mm:ss.mmm".
    return fixlen(fline("('Date: ',i2.2,'/',i2.2,'/',i4.4,'  Time: ',i2.2,':',i2.2,':',i2.2,'.',i3.3)", tm.tm_mday,
                        tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)),
                  36);
}

}  // namespace harvo
