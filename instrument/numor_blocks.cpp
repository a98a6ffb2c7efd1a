#include "instrument/numor_blocks.h"

#include <algorithm>
#include <fstream>

#include "core/fortran_read.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/text_files.h"

namespace harvo {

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

constexpr const char* kNoLine1 = "  Impossible to read a line for this block!";  // R block
constexpr const char* kNoLine = " Impossible to read a line for this block!";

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

// Common first steps of every block operation: clear the error record and
// check that `first` is the marker of the kind and that the block lies within
// the numor.
bool begin_block(const Array1<std::string>& lines, int first, int last, int kind) {
    clear_error();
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
bool copy_block_text(const Array1<std::string>& lines, int first, int last, int nt, const char* msg, BlockText& text) {
    text.count = nt;
    if (nt < 1) return true;
    if (nt > lines.size()) {
        text.count = 0;
        fail(msg);
        return false;
    }
    text.lines.allocate(nt, std::string(kNumorLineLen, ' '));
    for (int i = 1; i <= nt; ++i) {
        const long ln = static_cast<long>(first) + 1 + i;
        if (ln > last) {
            fail(msg);
            return false;
        }
        text.lines(i) = fixlen(lines(ln), kNumorLineLen);
    }
    return true;
}

// Text lines of F, I and J blocks: taken whether or not they lie in the block,
// but never past the end of the numor.
bool copy_value_block_text(const Array1<std::string>& lines, int first, int nt, BlockText& text) {
    if (nt < 1) return true;
    if (static_cast<long>(first) + 1 + nt > lines.size()) {
        fail(kNoLine);
        return false;
    }
    text.count = nt;
    text.lines.allocate(nt, std::string(kNumorLineLen, ' '));
    for (int i = 1; i <= nt; ++i) text.lines(i) = fixlen(lines(static_cast<long>(first) + 1 + i), kNumorLineLen);
    return true;
}

// The counts line of an F, I or J block, its text lines, then `n` values, `per_line`
// to a line in fields of `width` columns, each read by `read_one`.
template <class T, class ReadOne>
void read_values(const Array1<std::string>& lines, int first, int last, int kind, int per_line, int width,
                 ReadOne read_one, BlockValues<T>& block) {
    if (!counts_line_present(lines, first)) return;
    int n = 0, nt = 0;
    if (!count_field(lines, first + 1, 1, kind, n) || !count_field(lines, first + 1, 2, kind, nt)) return;
    block.count = n;
    if (nt < 0) {
        block.count = 0;
        fail_line(kind, "negative count of text lines", first + 1);
        return;
    }
    // A value count larger than the whole numor could hold is a damaged counts line.
    if (n > static_cast<long>(per_line) * lines.size()) {
        block.count = 0;
        fail_line(kind, "more values announced than the numor holds", first + 1);
        return;
    }
    if (!copy_value_block_text(lines, first, nt, block.text)) {
        block.count = 0;
        return;
    }
    if (n < 1) return;
    block.values.allocate(n, T{});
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
            block.values(pos + j) = v;
        }
        pos += cnt;
    }
    if (pos < n) fail_short(pos);
}

template <class T, class ReadOne>
BlockValues<T> read_value_block(const Array1<std::string>& lines, int first, int last, int kind, int per_line,
                                int width, ReadOne read_one) {
    BlockValues<T> block;
    if (begin_block(lines, first, last, kind)) read_values(lines, first, last, kind, per_line, width, read_one, block);
    return block;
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

FVec<int, 7> number_keytypes_on_file(const Array1<std::string>& lines, int nlines) {
    FVec<int, 7> counts{};
    const long n = std::min<long>(nlines, lines.size());
    for (long i = 1; i <= n; ++i)
        if (const int kind = marker_kind(lines(i)); kind != 0) ++counts(kind);
    return counts;
}

Array3<int> set_keytypes_on_file(const Array1<std::string>& lines, int nlines, const FVec<int, 7>& counts) {
    Array3<int> where;
    const int m = *std::max_element(counts.begin(), counts.end());
    if (m < 1) return where;
    const long n = std::min<long>(nlines, lines.size());
    where.allocate(7, m, 2, 0);
    for (int kind = 1; kind <= 7; ++kind) {
        const int count = counts(kind);
        if (count < 1) continue;
        int k = 1;
        bool known = false;
        for (long ln = 1; ln <= n; ++ln) {
            const int mk = marker_kind(lines(ln));
            if (mk == 0) continue;
            if (!known) {
                if (mk == kind) {
                    where(kind, k, 1) = static_cast<int>(ln);
                    known = true;
                }
                continue;
            }
            where(kind, k, 2) = static_cast<int>(ln) - 1;
            if (k == count) break;
            ++k;
            known = mk == kind;
            if (known) where(kind, k, 1) = static_cast<int>(ln);
        }
    }
    // The block that is last in the numor runs to its last line.
    for (int kind = 1; kind <= 7; ++kind) {
        for (int k = 1; k <= m; ++k) {
            if (where(kind, k, 1) != 0 && where(kind, k, 2) == 0) {
                where(kind, k, 2) = static_cast<int>(n);
                break;
            }
        }
    }
    return where;
}

BlockText read_r_keytype(const Array1<std::string>& lines, int first, int last, int& numor, int& third) {
    numor = 0;
    third = 0;
    BlockText text;
    if (!begin_block(lines, first, last, kKeyR) || !counts_line_present(lines, first)) return text;
    int nt = 0;
    if (!count_field(lines, first + 1, 1, kKeyR, numor) || !count_field(lines, first + 1, 2, kKeyR, nt) ||
        !count_field(lines, first + 1, 3, kKeyR, third))
        return text;
    copy_block_text(lines, first, last, nt, kNoLine1, text);
    return text;
}

BlockText read_a_keytype(const Array1<std::string>& lines, int first, int last, int& nchars, std::string& text) {
    const int width = static_cast<int>(text.size());
    nchars = 0;
    text.assign(static_cast<std::size_t>(width), ' ');
    BlockText block;
    if (!begin_block(lines, first, last, kKeyA) || !counts_line_present(lines, first)) return block;
    int nt = 0;
    if (!count_field(lines, first + 1, 1, kKeyA, nchars) || !count_field(lines, first + 1, 2, kKeyA, nt)) return block;
    if (nt < 0) {
        fail_line(kKeyA, "negative count of text lines", first + 1);
        return block;
    }
    // A text line missing from the block is reported; the character lines are still joined.
    copy_block_text(lines, first, last, nt, kNoLine, block);
    if (nchars < 1) return block;
    const long nl = (static_cast<long>(nchars) + kNumorLineLen - 1) / kNumorLineLen;
    const long cstart = static_cast<long>(first) + 2 + nt;
    if (cstart + nl - 1 > lines.size()) {
        fail(kNoLine);
        return block;
    }
    for (long k = 0; k < nl; ++k) {
        // Once the text ends in a character other than a blank, nothing more fits.
        if (width > 0 && text.back() != ' ') break;
        text = fixlen(trim(text) + fixlen(lines(cstart + k), kNumorLineLen) + '\n', width);
    }
    return block;
}

BlockText read_s_keytype(const Array1<std::string>& lines, int first, int last, int& s1, int& s2, int& s3, int& s4,
                         int& s6) {
    s1 = s2 = s3 = s4 = s6 = 0;
    BlockText text;
    if (!begin_block(lines, first, last, kKeyS) || !counts_line_present(lines, first)) return text;
    int nt = 0;
    const int ln = first + 1;
    if (!count_field(lines, ln, 1, kKeyS, s1) || !count_field(lines, ln, 2, kKeyS, s2) ||
        !count_field(lines, ln, 3, kKeyS, s3) || !count_field(lines, ln, 4, kKeyS, s4) ||
        !count_field(lines, ln, 5, kKeyS, nt) || !count_field(lines, ln, 6, kKeyS, s6))
        return text;
    copy_block_text(lines, first, last, nt, kNoLine, text);
    return text;
}

RealBlock read_f_keytype(const Array1<std::string>& lines, int first, int last) {
    return read_value_block<float>(lines, first, last, kKeyF, 5, 16,
                                   [](std::string_view f, int& status) { return read_fixed_real(f, 8, &status); });
}

IntBlock read_i_keytype(const Array1<std::string>& lines, int first, int last) {
    return read_value_block<int>(lines, first, last, kKeyI, 10, kCountWidth,
                                 [](std::string_view f, int& status) { return read_fixed_int(f, &status); });
}

IntBlock read_j_keytype(const Array1<std::string>& lines, int first, int last) {
    return read_value_block<int>(lines, first, last, kKeyJ, 8, 10,
                                 [](std::string_view f, int& status) { return read_fixed_int(f, &status); });
}

BlockText read_v_keytype(const Array1<std::string>& lines, int first, int last) {
    BlockText text;
    if (!begin_block(lines, first, last, kKeyV)) return text;
    text.count = last - first;
    if (text.count < 1) return text;
    text.lines.allocate(text.count, std::string(kNumorLineLen, ' '));
    for (int i = 1; i <= text.count; ++i) text.lines(i) = fixlen(lines(static_cast<long>(first) + i), kNumorLineLen);
    return text;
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
