#include "core/fortran_format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

namespace harvo {

namespace {

void put_stars(std::string& out, int w) {
    if (w > 0) out.append(static_cast<std::size_t>(w), '*');
}

// s right-aligned in a field of w characters; stars when it is longer.
void put_right(std::string& out, std::string_view s, int w) {
    if (static_cast<int>(s.size()) > w) return put_stars(out, w);
    out.append(static_cast<std::size_t>(w) - s.size(), ' ');
    out += s;
}

// "Inf"/"Infinity"/"NaN" in a field of w characters, as the runtime writes them.
void put_non_finite(std::string& out, double v, int w) {
    if (std::isnan(v)) return w < 3 ? put_stars(out, w) : put_right(out, "NaN", w);
    const bool neg = std::signbit(v);
    const int room = neg ? w - 1 : w;
    if (room >= 8) return put_right(out, neg ? "-Infinity" : "Infinity", w);
    if (room >= 3) return put_right(out, neg ? "-Inf" : "Inf", w);
    put_stars(out, w);
}

// The digits of a number (body, without sign) and its sign in a field of w
// characters. The zero before the point is optional: it goes when the field
// has no room for it; a number that still does not fit gives stars.
void signed_field(std::string& out, std::string_view body, bool neg, int w) {
    int len = static_cast<int>(body.size()) + (neg ? 1 : 0);
    if (len > w && body.size() > 1 && body[0] == '0' && body[1] == '.') {
        body.remove_prefix(1);
        --len;
    }
    if (len > w) return put_stars(out, w);
    out.append(static_cast<std::size_t>(w - len), ' ');
    if (neg) out += '-';
    out += body;
}

// Room for a converted number: on the stack for every field the system
// writes, on the heap for absurdly long ones.
class Scratch {
  public:
    char* room(std::size_t n) {
        if (n <= sizeof small_) return small_;
        big_.resize(n);
        return big_.data();
    }

  private:
    char small_[64];
    std::string big_;
};

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kPow10[20] = {1ULL,
                                      10ULL,
                                      100ULL,
                                      1000ULL,
                                      10000ULL,
                                      100000ULL,
                                      1000000ULL,
                                      10000000ULL,
                                      100000000ULL,
                                      1000000000ULL,
                                      10000000000ULL,
                                      100000000000ULL,
                                      1000000000000ULL,
                                      10000000000000ULL,
                                      100000000000000ULL,
                                      1000000000000000ULL,
                                      10000000000000000ULL,
                                      100000000000000000ULL,
                                      1000000000000000000ULL,
                                      10000000000000000000ULL};

// a x 10^d rounded to the nearest integer (exact ties to even), when it is
// found exactly in 128-bit integers and fits 64 bits: a = m x 2^e2, so
// a x 10^d = (m x 10^d) x 2^e2 with m x 10^d below 2^117. a >= 0, d <= 19.
bool scaled_integer(double a, int d, std::uint64_t& q) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(a);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0 && m == 0) {
        q = 0;
        return true;
    }
    if (biased == 0x7ff) return false;
    int e2 = -1074;
    if (biased != 0) {
        m |= std::uint64_t{1} << 52;
        e2 = biased - 1075;
    }
    const u128 p = static_cast<u128>(m) * kPow10[d];
    if (e2 >= 0) {
        if (e2 >= 64 || (p >> (64 - e2)) != 0) return false;
        q = static_cast<std::uint64_t>(p << e2);
        return true;
    }
    const int s = -e2;
    if (s >= 128) return false;
    u128 n = p >> s;
    const u128 rest = p - (n << s);
    const u128 half = static_cast<u128>(1) << (s - 1);
    if (rest > half || (rest == half && (n & 1) != 0)) ++n;
    if ((n >> 64) != 0) return false;
    q = static_cast<std::uint64_t>(n);
    return true;
}

// |v| in fixed point with d decimals, correctly rounded on the exact binary
// value (ties to even), as printf's "%.*f" writes it: at least one digit
// before the point, no point when d is 0 unless `point` asks for one at the end.
std::string_view fixed_digits(double a, int d, Scratch& scratch, bool point = false) {
    if (d < 0) d = 6;  // a negative precision means the default one
    std::uint64_t q = 0;
    if (d <= 19 && scaled_integer(a, d, q)) {
        // q holds the digits: at most 20, the last d of them after the point.
        char digits[20];
        const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, q).ptr - digits);
        char* const b = scratch.room(48);
        char* p = b;
        if (n <= d) {
            *p++ = '0';
            *p++ = '.';
            p = std::fill_n(p, d - n, '0');
            p = std::copy_n(digits, n, p);
        } else {
            p = std::copy_n(digits, n - d, p);
            if (d > 0) {
                *p++ = '.';
                p = std::copy_n(digits + (n - d), d, p);
            }
        }
        if (point) *p++ = '.';
        return {b, static_cast<std::size_t>(p - b)};
    }
    // Any other value: the library's exact conversion. A double has at most
    // 309 digits before the point.
    const std::size_t cap = 320 + static_cast<std::size_t>(d);
    char* const b = scratch.room(cap);
    char* end = std::to_chars(b, b + cap - 1, a, std::chars_format::fixed, d).ptr;
    if (point) *end++ = '.';
    return {b, static_cast<std::size_t>(end - b)};
}

// d significant digits of |v| (d >= 1), and the decimal exponent e such that
// |v| = 0.d1d2...dd x 10^e. Zero gives d zeros and e = 0.
std::string_view sig_digits(double a, int d, Scratch& scratch, int& e) {
    const std::size_t cap = static_cast<std::size_t>(d) + 16;
    char* const b = scratch.room(cap);
    if (a == 0.0) {
        e = 0;
        std::fill(b, b + d, '0');
        return {b, static_cast<std::size_t>(d)};
    }
    // "D.DDDe+XX" ("De+XX" for one digit): the point goes by moving the first
    // digit next to the others.
    const auto r = std::to_chars(b, b + cap, a, std::chars_format::scientific, d - 1);
    const char* x = b + (d > 1 ? d + 1 : 1);  // the 'e'
    int ex = 0;
    for (const char* c = x + 2; c < r.ptr; ++c) ex = ex * 10 + (*c - '0');
    e = (x[1] == '-' ? -ex : ex) + 1;
    if (d == 1) return {b, 1};
    b[1] = b[0];
    return {b + 1, static_cast<std::size_t>(d)};
}

void put_i(std::string& out, long long v, int w, int m) {
    if (w <= 0) return;
    if (m == 0 && v == 0) {
        out.append(static_cast<std::size_t>(w), ' ');
        return;
    }
    if (m < 1) m = 1;
    const unsigned long long mag =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char digits[24];
    const int n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, mag).ptr - digits);
    const int zeros = n < m ? m - n : 0;
    const long long len = (v < 0 ? 1LL : 0LL) + zeros + n;
    if (len > w) return put_stars(out, w);
    out.append(static_cast<std::size_t>(w - len), ' ');
    if (v < 0) out += '-';
    out.append(static_cast<std::size_t>(zeros), '0');
    out.append(digits, static_cast<std::size_t>(n));
}

void put_f(std::string& out, double v, int w, int d) {
    if (w <= 0) return;
    if (!std::isfinite(v)) return put_non_finite(out, v, w);
    Scratch scratch;
    signed_field(out, fixed_digits(std::fabs(v), d, scratch, d == 0), std::signbit(v), w);
}

void put_e(std::string& out, double v, int w, int d) {
    if (w <= 0) return;
    if (!std::isfinite(v)) return put_non_finite(out, v, w);
    Scratch scratch;
    int e = 0;
    // Ew.0: no significant digit after the point; keep the exponent of one digit.
    std::string_view digits = sig_digits(std::fabs(v), d < 1 ? 1 : d, scratch, e);
    if (d < 1) digits = {};
    const int ae = e < 0 ? -e : e;
    if (ae > 999) return put_stars(out, w);
    Scratch body_room;
    char* const body = body_room.room(digits.size() + 8);
    char* p = body;
    *p++ = '0';
    *p++ = '.';
    p = std::copy(digits.begin(), digits.end(), p);
    if (ae <= 99) *p++ = 'E';
    *p++ = e < 0 ? '-' : '+';
    if (ae > 99) *p++ = static_cast<char>('0' + ae / 100);
    *p++ = static_cast<char>('0' + ae / 10 % 10);
    *p++ = static_cast<char>('0' + ae % 10);
    signed_field(out, {body, static_cast<std::size_t>(p - body)}, std::signbit(v), w);
}

void put_g(std::string& out, double v, int w, int d) {
    if (w <= 0) return;
    if (!std::isfinite(v)) return put_non_finite(out, v, w);
    const int n = 4;  // blanks that stand for the exponent in fixed-point form
    if (d < 1) return put_e(out, v, w, d);
    int k = 0;
    if (v != 0.0) {
        Scratch scratch;
        sig_digits(std::fabs(v), d, scratch, k);
        if (k < 0 || k > d) return put_e(out, v, w, d);
    } else {
        k = 1;
    }
    put_f(out, v, w - n, d - k);
    out.append(n, ' ');
}

void put_l(std::string& out, bool v, int w) {
    if (w <= 0) return;
    out.append(static_cast<std::size_t>(w - 1), ' ');
    out += v ? 'T' : 'F';
}

void put_a(std::string& out, std::string_view s, int w) {
    if (w < 0) {
        out += s;
    } else if (static_cast<int>(s.size()) >= w) {
        out += s.substr(0, static_cast<std::size_t>(w));
    } else {
        out.append(static_cast<std::size_t>(w) - s.size(), ' ');
        out += s;
    }
}

template <class... Args, class... Params>
std::string field(void (*put)(std::string&, Params...), Args... args) {
    std::string out;
    put(out, args...);
    return out;
}

}  // namespace

std::string fmt_i(long long v, int w, int m) { return field(put_i, v, w, m); }
std::string fmt_f(double v, int w, int d) { return field(put_f, v, w, d); }
std::string fmt_e(double v, int w, int d) { return field(put_e, v, w, d); }
std::string fmt_g(double v, int w, int d) { return field(put_g, v, w, d); }
std::string fmt_l(bool v, int w) { return field(put_l, v, w); }
std::string fmt_a(std::string_view s, int w) { return field(put_a, s, w); }

namespace {
std::string list_real(double v, int sig) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity");
    const double a = std::fabs(v);
    std::string s = std::signbit(v) ? "-" : "";
    Scratch digit_room, fixed_room;
    int k = 0;
    const std::string_view digits = sig_digits(a, sig, digit_room, k);
    if (a == 0.0) {
        s += fixed_digits(0.0, sig - 1, fixed_room);
    } else if (k >= 0 && k <= sig) {
        s += fixed_digits(a, sig - k, fixed_room, sig - k == 0);
    } else {
        const int e = k - 1;
        s += digits.substr(0, 1);
        s += '.';
        s += digits.substr(1);
        s += e < 0 ? "E-" : "E+";
        const std::string ex = std::to_string(e < 0 ? -e : e);
        if (ex.size() < 2) s += '0';
        s += ex;
    }
    return s;
}
}  // namespace

std::string list_text(float v) { return list_real(static_cast<double>(v), 9); }
std::string list_text(double v) { return list_real(v, 17); }
std::string list_text(std::int32_t v) { return std::to_string(v); }

// ---------------------------------------------------------------------------
// Layout parsing and application.

namespace {

using Node = FortranFormat::Node;

[[noreturn]] void bad_layout(std::string_view layout, const char* why) {
    throw std::invalid_argument("bad layout \"" + std::string(layout) + "\": " + why);
}

class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::vector<Node> parse_all() {
        skip_blanks();
        if (pos_ >= s_.size() || s_[pos_] != '(') bad_layout(s_, "must start with '('");
        ++pos_;
        std::vector<Node> nodes = parse_list();
        skip_blanks();
        if (pos_ != s_.size()) bad_layout(s_, "text after the closing ')'");
        return nodes;
    }

  private:
    void skip_blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    }
    bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
    int number() {
        int n = 0;
        while (digit()) {
            n = n * 10 + (s_[pos_] - '0');
            if (n > 1000000) bad_layout(s_, "number too large");
            ++pos_;
        }
        return n;
    }

    // Items up to and including the matching ')'.
    std::vector<Node> parse_list() {
        std::vector<Node> out;
        for (;;) {
            skip_blanks();
            if (pos_ >= s_.size()) bad_layout(s_, "missing ')'");
            char c = s_[pos_];
            if (c == ')') {
                ++pos_;
                return out;
            }
            if (c == ',') {
                ++pos_;
                continue;
            }
            parse_item(out);
        }
    }

    // One item: an optional repeat count, then a group, a slash, a quoted
    // literal, a blank skip (X, whose count is its width) or an edit descriptor.
    void parse_item(std::vector<Node>& out) {
        int rep = 1;
        bool has_rep = false;
        if (digit()) {
            rep = number();
            has_rep = true;
            skip_blanks();
        }
        if (pos_ >= s_.size()) bad_layout(s_, "unexpected end");
        const char c = s_[pos_];
        Node n;
        n.repeat = rep;
        if (c == '(') {
            ++pos_;
            n.kind = Node::Group;
            n.children = parse_list();
        } else if (c == '/') {
            ++pos_;
            n.kind = Node::Slash;
        } else if (c == '\'' || c == '"') {
            if (has_rep) bad_layout(s_, "repeat count on a literal");
            n.kind = Node::Literal;
            n.text = parse_literal(c);
        } else if (c == 'X' || c == 'x') {
            ++pos_;
            n.kind = Node::X;
            n.w = has_rep ? rep : 1;
            n.repeat = 1;
        } else {
            parse_descriptor(n);
        }
        out.push_back(std::move(n));
    }

    // The text between two quotes; a doubled quote stands for one.
    std::string parse_literal(char quote) {
        std::string text;
        ++pos_;
        for (;;) {
            if (pos_ >= s_.size()) bad_layout(s_, "unterminated literal");
            if (s_[pos_] == quote) {
                if (pos_ + 1 < s_.size() && s_[pos_ + 1] == quote) {
                    text += quote;
                    pos_ += 2;
                    continue;
                }
                ++pos_;
                return text;
            }
            text += s_[pos_++];
        }
    }

    // An edit descriptor: its letter, its width (every one but A needs it)
    // and its decimals (F, E and G need them; for I the minimum digits).
    void parse_descriptor(Node& n) {
        n.kind = descriptor_kind(s_[pos_]);
        ++pos_;
        skip_blanks();
        if (digit()) n.w = number();
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            skip_blanks();
            if (!digit()) bad_layout(s_, "missing digits after '.'");
            n.d = number();
        }
        if (n.kind != Node::A && n.w < 0) bad_layout(s_, "missing width");
        if ((n.kind == Node::F || n.kind == Node::E || n.kind == Node::G) && n.d < 0)
            bad_layout(s_, "missing decimals");
    }

    // The kind of a data descriptor's letter, in either case.
    Node::Kind descriptor_kind(char c) const {
        constexpr std::string_view kLetters = "IFEGAL";  // in the order of Node::Kind
        static_assert(Node::I == 0 && Node::L == 5);
        const std::size_t k = kLetters.find(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
        if (k == std::string_view::npos) bad_layout(s_, "unknown descriptor");
        return static_cast<Node::Kind>(k);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

bool has_data(std::span<const Node> nodes) {
    for (const Node& n : nodes) {
        if (n.kind == Node::Group) {
            if (has_data(n.children)) return true;
        } else if (n.kind <= Node::L) {
            return true;
        }
    }
    return false;
}

// Characters one pass over the items writes, at least: enough to size the
// output of a record once.
std::size_t record_width(std::span<const Node> nodes) {
    std::size_t n = 0;
    for (const Node& node : nodes) {
        const std::size_t r = static_cast<std::size_t>(node.repeat);
        if (node.kind == Node::Group)
            n += r * record_width(node.children);
        else if (node.kind == Node::Literal)
            n += node.text.size();
        else if (node.kind != Node::Slash && node.w > 0)
            n += r * static_cast<std::size_t>(node.w);
        if (n > 4096) return 4096;
    }
    return n;
}

// Writes the records straight into the output text.
class Writer {
  public:
    Writer(std::span<const FValue> values, std::string& out) : values_(values), out_(out) {}

    // Returns false when output stopped at a data descriptor without a value.
    bool run(std::span<const Node> nodes) {
        for (const Node& n : nodes)
            if (!item(n)) return false;
        return true;
    }
    bool values_left() const { return next_ < values_.size(); }
    void end_record() {
        out_ += '\n';
        pending_ = 0;
    }

  private:
    bool item(const Node& n) {
        switch (n.kind) {
            case Node::Group:
                for (int r = 0; r < n.repeat; ++r)
                    if (!run(n.children)) return false;
                return true;
            case Node::Slash:
                for (int r = 0; r < n.repeat; ++r) end_record();
                return true;
            case Node::X:
                pending_ += n.w;
                return true;
            case Node::Literal:
                blanks();
                out_ += n.text;
                return true;
            default:
                for (int r = 0; r < n.repeat; ++r) {
                    if (next_ >= values_.size()) return false;
                    blanks();
                    convert(n, values_[next_++]);
                }
                return true;
        }
    }

    // Blanks of nX are written only when something follows them in the record.
    void blanks() {
        out_.append(static_cast<std::size_t>(pending_), ' ');
        pending_ = 0;
    }

    void convert(const Node& n, const FValue& v) {
        if (n.kind == Node::A) {
            if (const auto* s = std::get_if<std::string_view>(&v)) return put_a(out_, *s, n.w);
            throw std::invalid_argument("A edit descriptor given a non-text value");
        }
        if (n.kind == Node::L) {
            if (const auto* b = std::get_if<bool>(&v)) return put_l(out_, *b, n.w);
            throw std::invalid_argument("L edit descriptor given a non-logical value");
        }
        if (n.kind == Node::I) {
            if (const auto* i = std::get_if<std::int32_t>(&v)) return put_i(out_, *i, n.w, n.d);
            throw std::invalid_argument("I edit descriptor given a non-integer value");
        }
        double x;
        if (const auto* f = std::get_if<float>(&v))
            x = static_cast<double>(*f);
        else if (const auto* dd = std::get_if<double>(&v))
            x = *dd;
        else
            throw std::invalid_argument("F/E/G edit descriptor given a non-real value");
        switch (n.kind) {
            case Node::F:
                return put_f(out_, x, n.w, n.d);
            case Node::E:
                return put_e(out_, x, n.w, n.d);
            default:
                return put_g(out_, x, n.w, n.d);
        }
    }

    std::span<const FValue> values_;
    std::size_t next_ = 0;
    std::string& out_;
    int pending_ = 0;
};

}  // namespace

FortranFormat::FortranFormat(std::string_view layout) {
    nodes_ = Parser(layout).parse_all();
    int last_group = -1;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].kind == Node::Group) last_group = static_cast<int>(i);
    reversion_ = last_group < 0 ? 0 : static_cast<std::size_t>(last_group);
    has_data_ = has_data(nodes_);
    reused_has_data_ = has_data(std::span<const Node>(nodes_).subspan(reversion_));
    width_ = record_width(nodes_);
}

void FortranFormat::apply_to(std::string& out, std::span<const FValue> values) const {
    const std::size_t start = out.size();
    try {
        out.reserve(start + width_ + 1);
        Writer w(values, out);
        bool complete = w.run(nodes_);
        if (complete && w.values_left()) {
            if (!has_data_) throw std::invalid_argument("layout without data descriptors given values");
            if (!reused_has_data_) throw std::invalid_argument("reused part of the layout has no data descriptors");
            const std::span<const Node> reused = std::span<const Node>(nodes_).subspan(reversion_);
            while (complete && w.values_left()) {
                w.end_record();
                complete = w.run(reused);
            }
        }
        w.end_record();
    } catch (...) {
        out.resize(start);
        throw;
    }
}

std::string FortranFormat::apply(const std::vector<FValue>& values) const {
    std::string out;
    apply_to(out, values);
    return out;
}

namespace {

// What the formatter keeps between writes, one per thread: memory, not
// state, since every write gives the same text with or without it. The
// system writes a few dozen distinct layouts, many thousands of times each,
// mostly the same one many times in a row: each is parsed once, and the last
// one found is tried first. The records of a write go into one text reused
// for every write, which they rarely outgrow.
struct FormatterStore {
    using Formats = std::map<std::string, std::unique_ptr<FortranFormat>, std::less<>>;
    Formats formats;
    const Formats::value_type* last = nullptr;
    std::string text;

    const FortranFormat& parsed(std::string_view layout) {
        if (last != nullptr && last->first == layout) [[likely]]
            return *last->second;
        return look_up(layout);
    }

    [[gnu::noinline]] const FortranFormat& look_up(std::string_view layout) {
        auto it = formats.find(layout);
        if (it == formats.end())
            it = formats.emplace(std::string(layout), std::make_unique<FortranFormat>(layout)).first;
        last = &*it;
        return *it->second;
    }
};

FormatterStore& formatter_store() {
    thread_local FormatterStore store;
    return store;
}

}  // namespace

const FortranFormat& cached_format(std::string_view layout) { return formatter_store().parsed(layout); }

namespace detail {
void write_records(std::ostream& os, std::string_view layout, std::span<const FValue> values) {
    FormatterStore& store = formatter_store();
    const FortranFormat& format = store.parsed(layout);
    store.text.clear();
    format.apply_to(store.text, values);
    os << std::string_view(store.text);
}
}  // namespace detail

}  // namespace harvo
