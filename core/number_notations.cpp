#include "core/number_notations.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/fortran_format.h"
#include "core/fortran_read.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/tolerance_sort.h"
#include "core/words.h"

namespace harvo {

namespace {

const std::string kIllegalSymbol = " The provided symbol is illegal: ";

// The first item of a piece read in free form as one real. False when the
// piece is empty or its first item is not a number; a null item (",5") reads
// nothing and is no number either. A null item leaves the target as it was,
// so a target that keeps both of two different starting values was never set.
bool read_free_real(std::string_view piece, float& v) {
    float a = 1.0f;
    float b = -1.0f;
    if (list_read(piece, a) != kReadOk || list_read(piece, b) != kReadOk) return false;
    if (a == 1.0f && b == -1.0f) return false;
    v = a;
    return true;
}

// Room for every occurrence of c in the text (at least one element).
Array1<int> positions_for(std::string_view text, char c) {
    return Array1<int>(std::max<long>(1, std::count(text.begin(), text.end(), c)));
}

// Fields and limits of the fraction writers.
struct FractionLayout {
    int pos_int_w;  // digits after "+" of a positive integer
    int int_w;      // columns of a zero or negative integer
    int max_term;   // largest numerator and denominator tried
    int term_w;     // columns of a numerator or denominator
    int pos_dec_w;  // positive decimal: "+" then Fw.d
    int pos_dec_d;
    int neg_dec_w;  // negative decimal: Fw.d
    int neg_dec_d;
};

constexpr FractionLayout kOneDigit{2, 3, 9, 1, 7, 3, 8, 4};
constexpr FractionLayout kTwoDigit{3, 4, 24, 2, 9, 4, 10, 4};

std::string string_fraction(float a, const FractionLayout& f) {
    std::string s;
    if (zbelong_r(a)) {
        const int n = nint(a);
        s = a > 0.0f ? "+" + fmt_i(n, f.pos_int_w) : fmt_i(n, f.int_w);
        return trim(pack_string(s));
    }
    // The smallest numerator wins, so the fraction comes out in lowest terms.
    const float mag = std::fabs(a);
    for (int i = 1; i <= f.max_term; ++i) {
        for (int d = 2; d <= f.max_term; ++d) {
            const float q = static_cast<float>(i) * (1.0f / static_cast<float>(d));
            if (negligible_r(q - mag)) {
                s = std::string(a > 0.0f ? "+" : "-") + fmt_i(i, f.term_w) + "/" + fmt_i(d, f.term_w);
                return trim(pack_string(s));
            }
        }
    }
    s = a > 0.0f ? "+" + fmt_f(a, f.pos_dec_w, f.pos_dec_d) : fmt_f(a, f.neg_dec_w, f.neg_dec_d);
    return trim(pack_string(s));
}

// A fraction text in a field of w characters, its first "+" blanked.
std::string fraction_field(const std::string& s, int w) {
    std::string field = fixlen(s, w);
    const auto plus = field.find('+');
    if (plus != std::string::npos) field[plus] = ' ';
    return field;
}

std::string fraction_triple(const Vec3& v, std::string (*write)(float), int w) {
    return "(" + fraction_field(write(v(1)), w) + "," + fraction_field(write(v(2)), w) + "," +
           fraction_field(write(v(3)), w) + ")";
}

// A short text right-aligned in w columns; asterisks when it does not fit.
std::string right_aligned(std::string_view s, int w) {
    if (static_cast<int>(s.size()) > w) return std::string(static_cast<std::size_t>(w), '*');
    return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + std::string(s);
}

// t > 10^k - 1, decided exactly for a finite t >= 0 (every k, however wide).
bool above_pow10_minus1(float t, int k) {
    if (k < 0) return true;    // 10^k - 1 < 0 <= t
    if (k > 38) return false;  // beyond every finite float
    unsigned __int128 p = 1;
    for (int i = 0; i < k; ++i) p *= 10;
    // t exceeds the whole number p - 1 exactly when t rounded up reaches p.
    return static_cast<unsigned __int128>(std::ceil(t)) >= p;
}

// A blank in front of a text that does not begin with "-".
std::string signed_blank(std::string s) {
    if (s.empty() || s[0] != '-') s.insert(s.begin(), ' ');
    return s;
}

// One number read by get_num from a piece that holds exactly one.
bool one_number(std::string_view piece, float& v) {
    Array1<float> reals(2);
    Array1<int> ints(2);
    int n = 0;
    get_num(piece, reals, ints, n);
    if (n != 1 || err_vorn.ierr != 0) return false;
    v = reals(1);
    return true;
}

}  // namespace

float read_fract(std::string_view text) {
    if (len_trim(text) == 0) return 0.0f;
    const std::string whole = trim(text);
    if (whole == "+") return 1.0f;
    if (whole == "-") return -1.0f;
    auto fail = [](std::string_view piece) {
        set_code_and_message(1, kIllegalSymbol + std::string(piece));
        return 0.0f;
    };
    const auto slash = text.find('/');
    if (slash != std::string_view::npos) {
        const std::string_view num_text = text.substr(0, slash);
        const std::string_view den_text = text.substr(slash + 1);
        float num = 0.0f;
        float den = 0.0f;
        if (!read_free_real(num_text, num)) return fail(num_text);
        if (!read_free_real(den_text, den)) return fail(den_text);
        return num / den;
    }
    float v = 0.0f;
    if (!read_free_real(text, v)) return fail(whole);
    return v;
}

Vec3 get_vec_from_fracstr(std::string_view text) {
    Vec3 v{};
    Array1<int> pos = positions_for(text, ',');
    int n = 0;
    get_separator_pos(text, ',', pos, n);
    if (n != 2) {
        set_error(1, "The string don't have a correct format to define a vector: " + trim(text));
        return v;
    }
    const auto p1 = static_cast<std::size_t>(pos(1));
    const auto p2 = static_cast<std::size_t>(pos(2));
    v(1) = read_fract(text.substr(0, p1 - 1));
    v(2) = read_fract(text.substr(p1, p2 - p1 - 1));
    v(3) = read_fract(text.substr(p2));
    return v;
}

std::string string_fraction_1dig(float a) { return string_fraction(a, kOneDigit); }

std::string string_fraction_2dig(float a) { return string_fraction(a, kTwoDigit); }

std::string frac_trans_1dig(const Vec3& v) {
    // Always 28 characters: the packed triple followed by blanks.
    return fixlen(pack_string(fraction_triple(v, string_fraction_1dig, 8)), 28);
}

std::string frac_trans_2dig(const Vec3& v) { return trim(pack_string(fraction_triple(v, string_fraction_2dig, 10))); }

std::string string_real(float value, int width) {
    if (width <= 0) return "";
    if (std::isnan(value)) return right_aligned("NaN", width);
    if (std::isinf(value)) return right_aligned("INF", width);
    float t = value + 0.001f;
    int digits;  // integer digits that fit: the limit is 10^digits - 1
    int m;       // columns left for the number without its sign
    if (t > 0.0f) {
        digits = width - 1;
        m = width;
    } else {
        digits = width - 2;
        m = width - 1;
        t = std::fabs(t);
    }
    if (above_pow10_minus1(t, digits)) return fmt_e(value, width, m - 6 < 0 ? 1 : m - 6);
    int k = 0;
    do {
        t = t * 0.1f;
        ++k;
    } while (t > 1.0f);
    return fmt_f(value, width, std::max(0, m - 2 - k));
}

namespace {

// The line without its comment (from "!", or else from "#"), left-adjusted.
std::string without_comment(std::string_view line) {
    std::string text(line);
    if (const auto bang = text.find('!'); bang != std::string::npos) {
        text.resize(bang);
    } else if (const auto hash = text.find('#'); hash != std::string::npos) {
        text.resize(hash);
    }
    return adjustl(text);
}

// A failure of get_numstd at a piece of the line; the message ends with the line.
void numstd_failure(std::string_view prefix, std::string_view piece, const std::string& whole) {
    set_code_and_message(1, std::string(prefix) + trim(piece) + "  Input string:" + whole);
}

// What reading one word gave: nothing, the value without its deviation (whose
// digits could not be read), or both.
enum class WordRead { kFailed, kValueOnly, kRead };

// One word: a number alone ("2.5", deviation left as it is) or a number with
// the digits of its deviation in parentheses ("1.2345(12)"), which count in
// units of the last decimal written before "(". Failures are recorded.
WordRead read_numstd_word(const std::string& word, const std::string& whole, float& val, float& sig) {
    const int p = index(word, "(");
    const int q = index(word, ")");
    if (p == 0 && q == 0) {
        if (one_number(word, val)) return WordRead::kRead;
        numstd_failure("Bad format in Get_NumStd procedure, directive -> ", word, whole);
        return WordRead::kFailed;
    }
    if (!(p > 0 && q > 0 && p < q)) {
        set_code_and_message(1, "Wrong format using Standard values");
        return WordRead::kFailed;
    }
    const std::string num_text = word.substr(0, static_cast<std::size_t>(p - 1));
    const std::string dig_text = word.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p - 1));
    const int dot = index(num_text, ".");
    if (!one_number(num_text, val)) {
        numstd_failure(
            dot > 0 ? "Bad format in Get_NumStd procedure, numm3 -> " : "Bad format in Get_NumStd procedure, numm1 -> ",
            num_text, whole);
        return WordRead::kFailed;
    }
    float d = 0.0f;
    if (!one_number(dig_text, d)) {
        numstd_failure(
            dot > 0 ? "Bad format in Get_NumStd procedure, numm4 -> " : "Bad format in Get_NumStd procedure, numm2 -> ",
            dig_text, whole);
        return WordRead::kValueOnly;
    }
    sig = dot > 0 ? d * std::pow(10.0f, static_cast<float>(-(p - 1 - dot))) : d;
    return WordRead::kRead;
}

}  // namespace

void get_numstd(std::string_view line, Array1<float>& value, Array1<float>& stdv, int& ic) {
    value.fill(0.0f);
    stdv.fill(0.0f);
    ic = 0;
    clear_error();
    if (len_trim(line) == 0) {
        set_code_and_message(1, "Blank line into Get_NumStd procedure");
        return;
    }
    std::string text = without_comment(line);
    if (len_trim(text) == 0) return;

    const std::string whole = trim(line);
    const long room = std::min(value.size(), stdv.size());
    for (int k = 1;; ++k) {
        std::string word(text.size(), ' ');
        int rest = 0;
        int wlen = 0;
        cut_string(text, &rest, &word, &wlen);
        if (wlen < 1) return;
        word = trim(word);
        if (k > room) {
            numstd_failure("Too many numbers for the arrays in Get_NumStd procedure -> ", word, whole);
            return;
        }
        const WordRead got = read_numstd_word(word, whole, value(value.lbound() + k - 1), stdv(stdv.lbound() + k - 1));
        if (got != WordRead::kFailed) ic = k;
        if (got != WordRead::kRead || rest < 1) return;
    }
}

std::string string_numstd(float value, float stdv) {
    // The sign of a deviation carries no meaning; one too small to show in 40
    // characters, or not finite, counts as zero.
    float s = std::fabs(stdv);
    int i = 0;
    bool alone = !(s >= FLT_MIN) || std::isinf(s);
    if (!alone) {
        while (s < 2.0f) {
            s = s * 10.0f;
            ++i;
        }
        alone = i + 6 > 40;
    }
    if (alone) {
        const std::string t = std::fabs(value) <= 999999.0f ? fmt_f(value, 14, 5) : list_text(value);
        return signed_blank(trim(adjustl(t)));
    }
    const std::string digits = list_text(static_cast<std::int32_t>(nint(s)));
    const int w = std::max(static_cast<int>(list_text(value).size()), i + 6);
    std::string num = trim(adjustl(fmt_f(value, w, i)));
    if (!num.empty() && num.back() == '.') num.pop_back();
    // At most 40 characters: the digits that do not fit are cut, and the
    // value gives up its last character for the ")".
    std::string out = num + "(";
    const int room = 39 - static_cast<int>(out.size());
    if (static_cast<int>(digits.size()) > room) {
        out = num.substr(0, num.size() - 1) + "(" + digits.substr(0, static_cast<std::size_t>(std::max(0, room))) + ")";
    } else {
        out += digits + ")";
    }
    return signed_blank(trim(pack_string(out)));
}

int numcol_from_numfmt(std::string_view layout) {
    const std::string t = trim(pack_string(u_case(adjustl(layout))));
    if (t.size() < 2) return 0;
    const std::string inner = t.substr(1, t.size() - 2);
    static constexpr std::string_view kCounted = "FIGEX";
    long long total = 0;
    std::size_t start = 0;
    for (;;) {
        const auto comma = inner.find(',', start);
        const std::string item =
            inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start).substr(0, 10);
        std::string f = item.substr(0, item.find('.'));
        long long cols = 0;
        if (f.empty()) {
            if (item.empty() || item[0] != '.') return 0;
        } else if (kCounted.find(f[0]) != std::string_view::npos) {
            std::int32_t w = 0;
            if (list_read(std::string_view(f).substr(1), w) != kReadOk) w = 0;
            cols = w;
        } else {
            const auto at = f.find_first_of(kCounted, 1);
            if (at == std::string::npos) return 0;
            if (f[at] == 'X') {
                std::int32_t n = 0;
                if (list_read(std::string_view(f).substr(0, at), n) != kReadOk) n = 0;
                cols = n;
            } else {
                f[at] = ' ';
                std::int32_t r = 0;
                std::int32_t w = 0;
                if (list_read(f, r, w) == kReadOk) cols = static_cast<long long>(r) * w;
            }
        }
        total += cols;
        // A count beyond the 32-bit range is no count at all.
        if (total > INT32_MAX || total < INT32_MIN) return 0;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return static_cast<int>(total);
}

}  // namespace harvo
