#include "core/fortran_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

namespace harvo {

namespace {

std::string stars(int w) { return std::string(static_cast<std::size_t>(w > 0 ? w : 0), '*'); }

std::string right(const std::string& s, int w) {
    if (static_cast<int>(s.size()) > w) return stars(w);
    return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

// "Inf"/"Infinity"/"NaN" in a field of w characters, as the runtime writes them.
std::string non_finite(double v, int w) {
    if (std::isnan(v)) return w < 3 ? stars(w) : right("NaN", w);
    bool neg = std::signbit(v);
    int room = neg ? w - 1 : w;
    if (room >= 8) return right(std::string(neg ? "-" : "") + "Infinity", w);
    if (room >= 3) return right(std::string(neg ? "-" : "") + "Inf", w);
    return stars(w);
}

// The digits of a number (body, without sign) and its sign in a field of w
// characters. The zero before the point is optional: it goes when the field
// has no room for it; a number that still does not fit gives stars.
std::string signed_field(std::string body, bool neg, int w) {
    int len = static_cast<int>(body.size()) + (neg ? 1 : 0);
    if (len > w && body.size() > 1 && body[0] == '0' && body[1] == '.') {
        body.erase(0, 1);
        --len;
    }
    if (len > w) return stars(w);
    return right((neg ? "-" : "") + body, w);
}

// Digits of |v| in fixed point with d decimals, correctly rounded on the exact
// binary value (ties to even).
std::string fixed_digits(double a, int d) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.*f", d, a);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) return std::string(600, '9');  // cannot fit any field
    return buf;
}

// d significant digits of |v| (d >= 1) and the decimal exponent e such that
// |v| = 0.d1d2...dd x 10^e. Zero gives d zeros and e = 0.
void sig_digits(double a, int d, std::string& digits, int& e) {
    if (a == 0.0) {
        digits.assign(static_cast<std::size_t>(d), '0');
        e = 0;
        return;
    }
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.*e", d - 1, a);
    std::string s(buf);
    std::size_t epos = s.find('e');
    digits.clear();
    for (std::size_t i = 0; i < epos; ++i)
        if (s[i] != '.') digits += s[i];
    e = std::atoi(s.c_str() + epos + 1) + 1;
}

}  // namespace

std::string fmt_i(long long v, int w, int m) {
    if (w <= 0) return {};
    if (m == 0 && v == 0) return std::string(static_cast<std::size_t>(w), ' ');
    if (m < 1) m = 1;
    unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    const std::string digits = std::to_string(mag);
    const std::size_t zeros = static_cast<int>(digits.size()) < m ? static_cast<std::size_t>(m) - digits.size() : 0;
    return right(std::string(v < 0 ? "-" : "") + std::string(zeros, '0') + digits, w);
}

std::string fmt_f(double v, int w, int d) {
    if (w <= 0) return {};
    if (!std::isfinite(v)) return non_finite(v, w);
    bool neg = std::signbit(v);
    std::string s = fixed_digits(std::fabs(v), d);
    if (d == 0) s += '.';
    return signed_field(std::move(s), neg, w);
}

std::string fmt_e(double v, int w, int d) {
    if (w <= 0) return {};
    if (!std::isfinite(v)) return non_finite(v, w);
    bool neg = std::signbit(v);
    std::string digits;
    int e = 0;
    if (d < 1) {
        // Ew.0: no significant digit after the point; keep the exponent of one digit.
        sig_digits(std::fabs(v), 1, digits, e);
        digits.clear();
    } else {
        sig_digits(std::fabs(v), d, digits, e);
    }
    std::string ex;
    int ae = e < 0 ? -e : e;
    char buf[16];
    if (ae <= 99)
        std::snprintf(buf, sizeof buf, "E%c%02d", e < 0 ? '-' : '+', ae);
    else if (ae <= 999)
        std::snprintf(buf, sizeof buf, "%c%03d", e < 0 ? '-' : '+', ae);
    else
        return stars(w);
    ex = buf;
    return signed_field("0." + digits + ex, neg, w);
}

std::string fmt_g(double v, int w, int d) {
    if (w <= 0) return {};
    if (!std::isfinite(v)) return non_finite(v, w);
    const int n = 4;  // blanks that stand for the exponent in fixed-point form
    if (d < 1) return fmt_e(v, w, d);
    if (v == 0.0) return fmt_f(v, w - n, d - 1) + std::string(n, ' ');
    std::string digits;
    int k = 0;
    sig_digits(std::fabs(v), d, digits, k);
    if (k >= 0 && k <= d) return fmt_f(v, w - n, d - k) + std::string(n, ' ');
    return fmt_e(v, w, d);
}

std::string fmt_l(bool v, int w) {
    if (w <= 0) return {};
    return std::string(static_cast<std::size_t>(w - 1), ' ') + (v ? "T" : "F");
}

std::string fmt_a(std::string_view s, int w) {
    if (w < 0) return std::string(s);
    if (static_cast<int>(s.size()) >= w) return std::string(s.substr(0, static_cast<std::size_t>(w)));
    return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + std::string(s);
}

namespace {
std::string list_real(double v, int sig) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity");
    bool neg = std::signbit(v);
    double a = std::fabs(v);
    std::string digits;
    int k = 0;
    sig_digits(a, sig, digits, k);
    std::string s;
    if (a == 0.0) {
        s = fixed_digits(0.0, sig - 1);
    } else if (k >= 0 && k <= sig) {
        s = fixed_digits(a, sig - k);
        if (sig - k == 0) s += '.';
    } else {
        int e = k - 1;
        char buf[16];
        std::snprintf(buf, sizeof buf, "E%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
        s = digits.substr(0, 1) + "." + digits.substr(1) + buf;
    }
    return (neg ? "-" : "") + s;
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

    void parse_item(std::vector<Node>& out) {
        int rep = 1;
        bool has_rep = false;
        if (digit()) {
            rep = number();
            has_rep = true;
            skip_blanks();
        }
        if (pos_ >= s_.size()) bad_layout(s_, "unexpected end");
        char c = s_[pos_];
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
            ++pos_;
            n.kind = Node::Literal;
            for (;;) {
                if (pos_ >= s_.size()) bad_layout(s_, "unterminated literal");
                if (s_[pos_] == c) {
                    if (pos_ + 1 < s_.size() && s_[pos_ + 1] == c) {
                        n.text += c;
                        pos_ += 2;
                        continue;
                    }
                    ++pos_;
                    break;
                }
                n.text += s_[pos_++];
            }
        } else {
            char u = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
            ++pos_;
            switch (u) {
                case 'I': n.kind = Node::I; break;
                case 'F': n.kind = Node::F; break;
                case 'E': n.kind = Node::E; break;
                case 'G': n.kind = Node::G; break;
                case 'A': n.kind = Node::A; break;
                case 'L': n.kind = Node::L; break;
                case 'X':
                    n.kind = Node::X;
                    n.w = has_rep ? rep : 1;
                    n.repeat = 1;
                    out.push_back(n);
                    return;
                default: bad_layout(s_, "unknown descriptor");
            }
            skip_blanks();
            if (digit()) n.w = number();
            skip_blanks();
            if (pos_ < s_.size() && s_[pos_] == '.') {
                ++pos_;
                skip_blanks();
                if (!digit()) bad_layout(s_, "missing digits after '.'");
                n.d = number();
            }
            bool needs_w = n.kind != Node::A;
            if (needs_w && n.w < 0) bad_layout(s_, "missing width");
            if ((n.kind == Node::F || n.kind == Node::E || n.kind == Node::G) && n.d < 0)
                bad_layout(s_, "missing decimals");
        }
        out.push_back(std::move(n));
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

bool has_data(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
        if (n.kind == Node::Group) {
            if (has_data(n.children)) return true;
        } else if (n.kind <= Node::L) {
            return true;
        }
    }
    return false;
}

class Writer {
public:
    explicit Writer(const std::vector<FValue>& values) : values_(values) {}

    // Returns false when output stopped at a data descriptor without a value.
    bool run(const std::vector<Node>& nodes, std::size_t from) {
        for (std::size_t i = from; i < nodes.size(); ++i)
            if (!item(nodes[i])) return false;
        return true;
    }
    bool values_left() const { return next_ < values_.size(); }
    void end_record() {
        out_ += record_;
        out_ += '\n';
        record_.clear();
        pending_ = 0;
    }
    std::string take() { return std::move(out_); }

private:
    bool item(const Node& n) {
        switch (n.kind) {
            case Node::Group:
                for (int r = 0; r < n.repeat; ++r)
                    if (!run(n.children, 0)) return false;
                return true;
            case Node::Slash:
                for (int r = 0; r < n.repeat; ++r) end_record();
                return true;
            case Node::X:
                pending_ += n.w;
                return true;
            case Node::Literal:
                put(n.text);
                return true;
            default:
                for (int r = 0; r < n.repeat; ++r) {
                    if (next_ >= values_.size()) return false;
                    put(convert(n, values_[next_++]));
                }
                return true;
        }
    }

    void put(const std::string& s) {
        record_.append(static_cast<std::size_t>(pending_), ' ');
        pending_ = 0;
        record_ += s;
    }

    static std::string convert(const Node& n, const FValue& v) {
        if (n.kind == Node::A) {
            if (const auto* s = std::get_if<std::string_view>(&v)) return fmt_a(*s, n.w);
            throw std::invalid_argument("A edit descriptor given a non-text value");
        }
        if (n.kind == Node::L) {
            if (const auto* b = std::get_if<bool>(&v)) return fmt_l(*b, n.w);
            throw std::invalid_argument("L edit descriptor given a non-logical value");
        }
        if (n.kind == Node::I) {
            if (const auto* i = std::get_if<std::int32_t>(&v)) return fmt_i(*i, n.w, n.d);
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
            case Node::F: return fmt_f(x, n.w, n.d);
            case Node::E: return fmt_e(x, n.w, n.d);
            default: return fmt_g(x, n.w, n.d);
        }
    }

    const std::vector<FValue>& values_;
    std::size_t next_ = 0;
    std::string out_;
    std::string record_;
    int pending_ = 0;
};

}  // namespace

FortranFormat::FortranFormat(std::string_view layout) {
    nodes_ = Parser(layout).parse_all();
    reversion_ = 0;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].kind == Node::Group) reversion_ = static_cast<int>(i);
}

std::string FortranFormat::apply(const std::vector<FValue>& values) const {
    Writer w(values);
    bool complete = w.run(nodes_, 0);
    if (complete && w.values_left()) {
        if (!has_data(nodes_)) throw std::invalid_argument("layout without data descriptors given values");
        const bool group = nodes_.size() > 0 && nodes_[static_cast<std::size_t>(reversion_)].kind == Node::Group;
        const std::size_t from = group ? static_cast<std::size_t>(reversion_) : 0;
        std::vector<Node> tail(nodes_.begin() + static_cast<long>(from), nodes_.end());
        if (!has_data(tail)) throw std::invalid_argument("reused part of the layout has no data descriptors");
        while (complete && w.values_left()) {
            w.end_record();
            complete = w.run(nodes_, from);
        }
    }
    w.end_record();
    return w.take();
}

const FortranFormat& cached_format(std::string_view layout) {
    // The system writes a few dozen distinct layouts, many thousands of times each.
    static std::map<std::string, std::unique_ptr<FortranFormat>, std::less<>> cache;
    auto it = cache.find(layout);
    if (it == cache.end())
        it = cache.emplace(std::string(layout), std::make_unique<FortranFormat>(layout)).first;
    return *it->second;
}

}  // namespace harvo
