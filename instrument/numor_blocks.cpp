#include "instrument/numor_blocks.h"

#include <algorithm>
#include <fstream>

#include "core/fortran_read.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/text_files.h"

namespace harvo {

FVec<int, 7> n_keytypes{};
Array3<int> nl_keytypes;
Array1<std::string> text_zeb;
int ntext = 0;
Array1<float> rvalues;
int nval_f = 0;
Array1<int> ivalues;
int nval_i = 0;
bool instrm_info_only = false;

namespace {

constexpr char kLetters[8] = "RASFIJV";
constexpr int kCountWidth = 8;  // integer fields of the counts line and of I value lines

// Failures of the block layer keep their leading blanks in the message.
void fail(const std::string& msg) { set_error_verbatim(1, msg); }

std::string bad_block(int kind) { return std::string(" A bad Block ") + keytype_letter(kind) + "-Type has been found"; }

// The message for a number that cannot be read, or a count that cannot be right.
void fail_line(int kind, const char* what, int line) {
    fail(bad_block(kind) + ": " + what + " in line " + std::to_string(line));
}

const char* kNoLine1 = "  Impossible to read a line for this block!";  // R block
const char* kNoLine = " Impossible to read a line for this block!";

// Field of columns col .. col + width - 1 (1-based) of a line, blank beyond its end.
std::string_view field_of(const std::string& line, int col, int width, std::string& scratch) {
    const auto start = static_cast<std::size_t>(col - 1);
    const auto w = static_cast<std::size_t>(width);
    if (start + w <= line.size()) return std::string_view(line).substr(start, w);
    scratch.assign(w, ' ');
    if (start < line.size()) scratch.replace(0, line.size() - start, line, start, line.size() - start);
    return scratch;
}

// Reads integer field i (1-based) of the counts line `ln`; false (and the
// block reported as bad) when the field holds no number.
bool count_field(const Array1<std::string>& lines, int ln, int i, int kind, int& value) {
    std::string scratch;
    int status = 0;
    value = read_fixed_int(field_of(lines(ln), (i - 1) * kCountWidth + 1, kCountWidth, scratch), &status);
    if (status != 0) {
        value = 0;
        fail_line(kind, "unreadable number", ln);
        return false;
    }
    return true;
}

// Common first steps of every block operation: clear the error record, reset
// the text buffer, and check that `first` is the marker of the kind and that
// the block lies within the numor.
bool begin_block(const Array1<std::string>& lines, int first, int last, int kind) {
    clear_error();
    text_zeb.deallocate();
    ntext = 0;
    const long n = lines.size();
    if (first < 1 || first > n || last < first || last > n || !is_keytype_marker(lines(first), kind)) {
        fail(bad_block(kind));
        return false;
    }
    return true;
}

// The counts line (the line after the marker) must exist.
bool counts_line_present(const Array1<std::string>& lines, int first) {
    if (first + 1 > lines.size()) {
        fail(kNoLine);
        return false;
    }
    return true;
}

// Text lines of R, A and S blocks: lines first + 2 .. first + 1 + nt, none after `last`.
// A count beyond the numor's own length is refused before anything is allocated.
bool copy_block_text(const Array1<std::string>& lines, int first, int last, int nt, const char* msg) {
    ntext = nt;
    if (nt < 1) return true;
    if (nt > lines.size()) {
        ntext = 0;
        fail(msg);
        return false;
    }
    text_zeb.allocate(nt, std::string(kNumorLineLen, ' '));
    for (int i = 1; i <= nt; ++i) {
        const long ln = static_cast<long>(first) + 1 + i;
        if (ln > last) {
            fail(msg);
            return false;
        }
        text_zeb(i) = fixlen(lines(ln), kNumorLineLen);
    }
    return true;
}

// Text lines of F, I and J blocks: taken whether or not they lie in the block,
// but never past the end of the numor.
bool copy_value_block_text(const Array1<std::string>& lines, int first, int nt) {
    if (nt < 1) return true;
    if (static_cast<long>(first) + 1 + nt > lines.size()) {
        fail(kNoLine);
        return false;
    }
    ntext = nt;
    text_zeb.allocate(nt, std::string(kNumorLineLen, ' '));
    for (int i = 1; i <= nt; ++i) text_zeb(i) = fixlen(lines(static_cast<long>(first) + 1 + i), kNumorLineLen);
    return true;
}

// The counts line of an F, I or J block, its text lines, then `n` values, `per_line`
// to a line in fields of `width` columns, read by `read_one` into `values`.
template <class T, class ReadOne>
void read_value_block(const Array1<std::string>& lines, int first, int last, int kind, int per_line, int width,
                      Array1<T>& values, int& nval, ReadOne read_one) {
    if (!counts_line_present(lines, first)) return;
    int n = 0, nt = 0;
    if (!count_field(lines, first + 1, 1, kind, n) || !count_field(lines, first + 1, 2, kind, nt)) return;
    nval = n;
    if (nt < 0) {
        nval = 0;
        fail_line(kind, "negative count of text lines", first + 1);
        return;
    }
    // A value count larger than the whole numor could hold is a damaged counts line.
    if (n > static_cast<long>(per_line) * lines.size()) {
        nval = 0;
        fail_line(kind, "more values announced than the numor holds", first + 1);
        return;
    }
    if (!copy_value_block_text(lines, first, nt)) {
        nval = 0;
        return;
    }
    if (n < 1) return;
    values.allocate(n, T{});
    const long vstart = static_cast<long>(first) + 2 + nt;
    const int full_lines = (n + per_line - 1) / per_line;
    const int in_last = n - per_line * (full_lines - 1);
    long pos = 0;  // values placed so far
    std::string scratch;
    // A numor cut off inside a block holds fewer values than its counts line
    // announces: the missing ones are not counts of 0, the block is unreadable.
    auto fail_short = [&](long found) {
        fail(bad_block(kind) + ": " + std::to_string(n) + " values announced, " + std::to_string(found) + " found");
    };
    for (long ln = vstart; ln <= last && pos < n; ++ln) {
        // The block's last line holds the remainder; the others are full.
        const int cnt = ln == last ? in_last : per_line;
        const std::size_t line_len = lines(ln).size();
        for (int j = 1; j <= cnt && pos + j <= n; ++j) {
            // Only a line cut off without its line end is shorter than its fields.
            if (static_cast<std::size_t>(j) * static_cast<std::size_t>(width) > line_len) {
                fail_short(pos + j - 1);
                return;
            }
            int status = 0;
            const T v = read_one(field_of(lines(ln), (j - 1) * width + 1, width, scratch), status);
            if (status != 0) {
                fail_line(kind, "unreadable number", static_cast<int>(ln));
                return;
            }
            values(pos + j) = v;
        }
        pos += cnt;
    }
    if (pos < n) fail_short(pos);
}

}  // namespace

char keytype_letter(int kind) { return kind >= 1 && kind <= 7 ? kLetters[kind - 1] : ' '; }

bool is_keytype_marker(std::string_view line, int kind) {
    const char c = keytype_letter(kind);
    if (c == ' ' || line.size() < 10) return false;
    return std::all_of(line.begin(), line.begin() + 10, [c](char x) { return x == c; });
}

namespace {
// Kind of the marker on a line, 0 for an ordinary line.
int marker_kind(std::string_view line) {
    if (line.empty()) return 0;
    for (int kind = 1; kind <= 7; ++kind)
        if (line[0] == kLetters[kind - 1]) return is_keytype_marker(line, kind) ? kind : 0;
    return 0;
}
}  // namespace

void number_keytypes_on_file(const Array1<std::string>& lines, int nlines) {
    n_keytypes.fill(0);
    const long n = std::min<long>(nlines, lines.size());
    for (long i = 1; i <= n; ++i)
        if (const int kind = marker_kind(lines(i)); kind != 0) ++n_keytypes(kind);
}

void set_keytypes_on_file(const Array1<std::string>& lines, int nlines) {
    nl_keytypes.deallocate();
    const int m = *std::max_element(n_keytypes.begin(), n_keytypes.end());
    if (m < 1) return;
    const long n = std::min<long>(nlines, lines.size());
    nl_keytypes.allocate(7, m, 2, 0);
    for (int kind = 1; kind <= 7; ++kind) {
        const int count = n_keytypes(kind);
        if (count < 1) continue;
        int k = 1;
        bool known = false;
        for (long ln = 1; ln <= n; ++ln) {
            const int mk = marker_kind(lines(ln));
            if (mk == 0) continue;
            if (!known) {
                if (mk == kind) {
                    nl_keytypes(kind, k, 1) = static_cast<int>(ln);
                    known = true;
                }
                continue;
            }
            nl_keytypes(kind, k, 2) = static_cast<int>(ln) - 1;
            if (k == count) break;
            ++k;
            known = mk == kind;
            if (known) nl_keytypes(kind, k, 1) = static_cast<int>(ln);
        }
    }
    // The block that is last in the numor runs to its last line.
    for (int kind = 1; kind <= 7; ++kind) {
        for (int k = 1; k <= m; ++k) {
            if (nl_keytypes(kind, k, 1) != 0 && nl_keytypes(kind, k, 2) == 0) {
                nl_keytypes(kind, k, 2) = static_cast<int>(n);
                break;
            }
        }
    }
}

void read_r_keytype(const Array1<std::string>& lines, int first, int last, int& numor, int& third) {
    numor = 0;
    third = 0;
    if (!begin_block(lines, first, last, kKeyR) || !counts_line_present(lines, first)) return;
    int nt = 0;
    if (!count_field(lines, first + 1, 1, kKeyR, numor) || !count_field(lines, first + 1, 2, kKeyR, nt) ||
        !count_field(lines, first + 1, 3, kKeyR, third))
        return;
    copy_block_text(lines, first, last, nt, kNoLine1);
}

void read_a_keytype(const Array1<std::string>& lines, int first, int last, int& nchars, std::string& text) {
    const int width = static_cast<int>(text.size());
    nchars = 0;
    text.assign(static_cast<std::size_t>(width), ' ');
    if (!begin_block(lines, first, last, kKeyA) || !counts_line_present(lines, first)) return;
    int nt = 0;
    if (!count_field(lines, first + 1, 1, kKeyA, nchars) || !count_field(lines, first + 1, 2, kKeyA, nt)) return;
    if (nt < 0) {
        fail_line(kKeyA, "negative count of text lines", first + 1);
        return;
    }
    // A text line missing from the block is reported; the character lines are still joined.
    copy_block_text(lines, first, last, nt, kNoLine);
    if (nchars < 1) return;
    const long nl = (static_cast<long>(nchars) + kNumorLineLen - 1) / kNumorLineLen;
    const long cstart = static_cast<long>(first) + 2 + nt;
    if (cstart + nl - 1 > lines.size()) {
        fail(kNoLine);
        return;
    }
    for (long k = 0; k < nl; ++k) {
        // Once the text ends in a character other than a blank, nothing more fits.
        if (width > 0 && text.back() != ' ') break;
        text = fixlen(trim(text) + fixlen(lines(cstart + k), kNumorLineLen) + '\n', width);
    }
}

void read_s_keytype(const Array1<std::string>& lines, int first, int last, int& s1, int& s2, int& s3, int& s4,
                    int& s6) {
    s1 = s2 = s3 = s4 = s6 = 0;
    if (!begin_block(lines, first, last, kKeyS) || !counts_line_present(lines, first)) return;
    int nt = 0;
    const int ln = first + 1;
    if (!count_field(lines, ln, 1, kKeyS, s1) || !count_field(lines, ln, 2, kKeyS, s2) ||
        !count_field(lines, ln, 3, kKeyS, s3) || !count_field(lines, ln, 4, kKeyS, s4) ||
        !count_field(lines, ln, 5, kKeyS, nt) || !count_field(lines, ln, 6, kKeyS, s6))
        return;
    copy_block_text(lines, first, last, nt, kNoLine);
}

void read_f_keytype(const Array1<std::string>& lines, int first, int last) {
    nval_f = 0;
    rvalues.deallocate();
    if (!begin_block(lines, first, last, kKeyF)) return;
    read_value_block(lines, first, last, kKeyF, 5, 16, rvalues, nval_f,
                     [](std::string_view f, int& status) { return read_fixed_real(f, 8, &status); });
}

void read_i_keytype(const Array1<std::string>& lines, int first, int last) {
    nval_i = 0;
    ivalues.deallocate();
    if (!begin_block(lines, first, last, kKeyI)) return;
    read_value_block(lines, first, last, kKeyI, 10, kCountWidth, ivalues, nval_i,
                     [](std::string_view f, int& status) { return read_fixed_int(f, &status); });
}

void read_j_keytype(const Array1<std::string>& lines, int first, int last) {
    nval_i = 0;
    ivalues.deallocate();
    if (!begin_block(lines, first, last, kKeyJ)) return;
    read_value_block(lines, first, last, kKeyJ, 8, 10, ivalues, nval_i,
                     [](std::string_view f, int& status) { return read_fixed_int(f, &status); });
}

void read_v_keytype(const Array1<std::string>& lines, int first, int last) {
    if (!begin_block(lines, first, last, kKeyV)) return;
    ntext = last - first;
    if (ntext < 1) return;
    text_zeb.allocate(ntext, std::string(kNumorLineLen, ' '));
    for (int i = 1; i <= ntext; ++i) text_zeb(i) = fixlen(lines(static_cast<long>(first) + i), kNumorLineLen);
}

void define_numor_header_frame_size(std::string_view filename, int& header_lines, int& frame_lines) {
    clear_error();
    header_lines = 0;
    frame_lines = 1;
    const std::string name = trim(filename);
    std::ifstream in;
    if (file_kind(name) == FileKind::regular) in.open(name);
    if (!in.is_open()) {
        fail(" The file " + name + " does not exist.");
        return;
    }
    auto is_s_marker = [](const std::string& line) { return is_keytype_marker(line, kKeyS); };
    std::string line;
    int nread = 0;
    bool marker = false;
    while (std::getline(in, line)) {
        if (is_s_marker(line)) {
            marker = true;
            break;
        }
        header_lines = ++nread;
    }
    if (header_lines == 0) {
        set_error_verbatim(0, " " + name + " has no header.");
        return;
    }
    if (marker) {
        int nframe = 0;
        while (std::getline(in, line) && !is_s_marker(line)) frame_lines = 1 + ++nframe;
    }
    if (frame_lines == 1) {
        set_error_verbatim(0, " " + name + " has no frame.");
    }
}

}  // namespace harvo
