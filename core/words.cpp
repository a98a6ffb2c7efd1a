#include "core/words.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"

namespace harvo {

namespace {

// Stores values(1..n) into arr, growing arr (keeping its contents, new
// elements 0) when it holds fewer than n elements: a count the caller
// compares with what it expects must never be cut short by the array size.
template <class T>
void store_grown(Array1<T>& arr, const std::vector<T>& values) {
    long need = static_cast<long>(values.size());
    if (arr.size() < need) {
        Array1<T> grown;
        grown.allocate_bounds(arr.lbound(), arr.lbound() + need - 1, T{});
        std::copy(arr.begin(), arr.end(), grown.begin());
        arr = std::move(grown);
    }
    for (long k = 0; k < need; ++k) arr(arr.lbound() + k) = values[static_cast<std::size_t>(k)];
}

// 10 raised to an integer power in single precision: the positive power by
// repeated squaring, a negative one as the reciprocal of the positive power.
float pow10_f(int p) {
    unsigned n = p < 0 ? 0u - static_cast<unsigned>(p) : static_cast<unsigned>(p);
    float x = 10.0f;
    float y = (n % 2) ? x : 1.0f;
    while (n >>= 1) {
        x = x * x;
        if (n % 2) y = y * x;
    }
    return p < 0 ? 1.0f / y : y;
}

}  // namespace

std::string u_case(std::string_view text) { return to_upper(text); }

std::string l_case(std::string_view text) { return to_lower(text); }

std::string pack_string(std::string_view text) {
    int n = len_trim(text);
    std::string packed;
    for (int i = 0; i < n; ++i)
        if (text[static_cast<std::size_t>(i)] != ' ') packed += text[static_cast<std::size_t>(i)];
    return fixlen(packed, n);
}

void cut_string(std::string& line, int* rest_len, std::string* word, int* word_len) {
    if (rest_len) *rest_len = 0;
    if (word_len) *word_len = 0;
    if (word) *word = std::string(word->size(), ' ');
    line = adjustl(line);
    if (len_trim(line) == 0) return;
    std::size_t p = line.find(' ');
    std::string found;
    if (p == std::string::npos) {
        found = line;
        line = std::string(line.size(), ' ');
    } else {
        found = line.substr(0, p);
        line = fixlen(std::string_view(line).substr(p), static_cast<int>(line.size()));
    }
    line = adjustl(line);
    if (rest_len) *rest_len = len_trim(line);
    if (word) *word = fixlen(found, static_cast<int>(word->size()));
    if (word_len) *word_len = static_cast<int>(found.size());
}

void get_separator_pos(std::string_view line, char sep, Array1<int>& pos, int& ncount) {
    ncount = 0;
    pos.fill(0);
    std::vector<int> found;
    const int n = len_trim(line);
    for (int i = 1; i <= n; ++i) {
        if (line[static_cast<std::size_t>(i - 1)] == '"') {
            // Jump to the closing quote; separators inside the quotes do not count.
            std::size_t q = line.substr(0, static_cast<std::size_t>(n)).find('"', static_cast<std::size_t>(i));
            if (q == std::string_view::npos) break;
            i = static_cast<int>(q) + 1;
        }
        if (line[static_cast<std::size_t>(i - 1)] == sep) found.push_back(i);
    }
    ncount = static_cast<int>(found.size());
    store_grown(pos, found);
}

void get_words(std::string_view line, Array1<std::string>& dire, int& ic, std::optional<char> sep) {
    ic = 0;
    std::string work(line);
    const int n = len_trim(work);
    for (int i = 0; i < n; ++i) {
        char& c = work[static_cast<std::size_t>(i)];
        if (c == '\t' || (sep && c == *sep)) c = ' ';
    }
    const int width = static_cast<int>(work.size());
    for (;;) {
        work = adjustl(work);
        std::string word(work.size(), ' ');
        int wlen = 0;
        if (!work.empty() && work[0] == '"') {
            std::size_t q = work.find('"', 1);
            if (q == std::string::npos) {
                set_code_and_message(1, "Non balanced quotes!");
                return;
            }
            word = work.substr(1, q - 1);
            wlen = len_trim(word);
            work = fixlen(std::string_view(work).substr(q + 1), width);
        } else {
            cut_string(work, nullptr, &word, &wlen);
        }
        if (wlen == 0) return;
        if (ic >= dire.size()) {
            set_code_and_message(1, "Dimension of DIRE exceeded");
            return;
        }
        ++ic;
        std::string& slot = dire(dire.lbound() + ic - 1);
        slot = fixlen(trim_left(word), static_cast<int>(slot.size()));
    }
}

namespace {

// Reads the numbers of the line one word at a time until the line ends or a
// word is not a number (the error record then says why); the numbers read
// completely are appended to reals and ints.
void read_numbers(std::string_view line, std::vector<float>& reals, std::vector<int>& ints) {
    std::string work = u_case(line);
    for (;;) {
        std::string word(work.size(), ' ');
        int wlen = 0, rest = 0;
        cut_string(work, &rest, &word, &wlen);
        if (wlen < 1) return;
        word.resize(static_cast<std::size_t>(wlen));
        if (word.find_first_not_of("E0123456789.-") != std::string::npos) {
            set_code_and_message(1, "The variable cannot be computed as a number in GET_NUM ");
            return;
        }
        const bool negative = word[0] == '-';
        const int pp = index(word, ".");
        const int pe = index(word, "E");
        const int mlen = pe > 0 ? pe - 1 : wlen;
        const int s = negative ? 2 : 1;
        int p = (pp > 0 ? pp : mlen + 1) - s - 1;
        float v = 0.0f;
        // The integer part is held in 64 bits and saturates, then is clamped
        // to the 32-bit range once its sign is known.
        std::int64_t ival = 0;
        constexpr std::int64_t kSaturate = std::int64_t{1} << 40;
        for (int k = s; k <= mlen; ++k) {
            const char c = word[static_cast<std::size_t>(k - 1)];
            if (c == '.') continue;
            if (c == '-') {
                set_code_and_message(1, "Limits of digit variable exceeded in GET_NUM");
                return;
            }
            const int d = c - '0';
            // A zero digit adds nothing; skipping it keeps a power beyond the
            // single-precision range from turning the value into NaN.
            if (d != 0) v = v + static_cast<float>(d) * pow10_f(p);
            if (p >= 0) ival = std::min(ival * 10 + d, kSaturate);
            --p;
        }
        int nexp = 0;
        bool neg_exp = false;
        if (pe > 0) {
            int k = pe + 1;
            if (k <= wlen && word[static_cast<std::size_t>(k - 1)] == '-') {
                neg_exp = true;
                ++k;
            }
            for (; k <= wlen; ++k) {
                const char c = word[static_cast<std::size_t>(k - 1)];
                if (c < '0' || c > '9') {
                    set_code_and_message(1, "Limits of digit variable exceeded in GET_NUM");
                    return;
                }
                // Beyond 99999 every power is outside the single-precision range anyway.
                nexp = std::min(nexp * 10 + (c - '0'), 99999);
            }
        }
        if (negative) {
            v = -v;
            ival = -ival;
        }
        if (pe > 0 && v != 0.0f) v = v * pow10_f(neg_exp ? -nexp : nexp);
        reals.push_back(v);
        ints.push_back(static_cast<int>(std::clamp<std::int64_t>(ival, INT_MIN, INT_MAX)));
        if (rest < 1) return;
    }
}

}  // namespace

void get_num(std::string_view line, Array1<float>& vet, Array1<int>& ivet, int& iv) {
    iv = 0;
    vet.fill(0.0f);
    ivet.fill(0);
    clear_error();
    std::vector<float> reals;
    std::vector<int> ints;
    read_numbers(line, reals, ints);
    iv = static_cast<int>(reals.size());
    store_grown(vet, reals);
    store_grown(ivet, ints);
}

}  // namespace harvo
