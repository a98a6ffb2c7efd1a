/*
 * Reads an ASCII numor into memory as blank-padded 80-character lines, counts its blocks by kind,
 * and decodes single blocks on request through the block reader functions. load or use_lines must
 * come first, since each fills lines_, nlines_ and counts_. where consults blocks_, which only
 * locate fills; while blocks_ is unallocated, every block operation finds no block and returns
 * true with an empty result. Each decode reports failure through err_vorn, and the values template
 * adds a check that a block announcing values has at least as many as the caller needs.
 */
#include "instrument/numor_file.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/tolerance_sort.h"
#include "core/text_files.h"
#include "instrument/numor_blocks.h"

namespace harvo {

void numor_fail(const std::string& msg) { set_error_verbatim(1, msg); }

std::string numor_digits(int numor) { return fmt_i(numor, 6, 6); }

bool NumorFile::load(std::string_view filename, const std::string& no_lines_msg) {
    // The old lines are dropped first, so a failed load leaves none of the previous numor's lines
    // behind.
    nlines_ = 0;
    lines_.deallocate();
    // The file is read once, whole, and cut into lines in memory.
    const std::string name = trim(filename);
    std::string bytes;
    // An empty file is treated like an unreadable one.
    if (!read_regular_file(name, bytes) || bytes.empty()) {
        numor_fail(no_lines_msg + name);
        return false;
    }
    const bool ends_whole = bytes.back() == '\n';
    // A file without a final line feed has one more line than it has line feeds: "a\nb" gives 1 +
    // 1 = 2 lines, and "a\nb\n" gives 2 + 0 = 2.
    const long count = static_cast<long>(std::count(bytes.begin(), bytes.end(), '\n')) + (ends_whole ? 0 : 1);
    // Lines are indexed by int, so the count is clamped to INT_MAX.
    const int n = static_cast<int>(std::min<long>(count, INT_MAX));
    constexpr auto width = static_cast<std::size_t>(kNumorLineLen);
    lines_.allocate(n);
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    for (int i = 1; i <= n; ++i) {
        // The search runs only over the remaining bytes; an unterminated last line runs to end.
        const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char* const stop = nl ? nl : end;
        auto len = static_cast<std::size_t>(stop - p);
        // The carriage return of a line written on another platform is part of
        // its line end, when the line fits in the width.
        if (len > 0 && len <= width && p[len - 1] == '\r') --len;
        std::string& line = lines_(i);
        line.reserve(width);
        // Characters past column 80 are dropped, and shorter lines are padded with blanks to
        // exactly 80.
        line.assign(p, std::min(len, width));
        line.resize(width, ' ');
        // Steps past the line feed, or to end after an unterminated last line.
        p = nl ? nl + 1 : end;
    }
    // A last line without its line end is held only as far as it goes, so
    // that the block reader sees a value line cut off inside its fields.
    if (!ends_whole) lines_(n) = trim(lines_(n));
    nlines_ = n;
    // The counts are taken at once, so pattern_is can be used directly after load.
    counts_ = number_keytypes_on_file(lines_, nlines_);
    return true;
}

void NumorFile::use_lines(Array1<std::string> lines) {
    lines_ = std::move(lines);
    nlines_ = static_cast<int>(lines_.size());
    counts_ = number_keytypes_on_file(lines_, nlines_);
}

bool NumorFile::pattern_is(const std::array<int, 7>& expected) const {
    // Compares all seven counts in the order R, A, S, F, I, J, V.
    return equal_vector_i(std::span<const int>(counts_.data(), 7), expected, 7);
}

void NumorFile::locate() { blocks_ = set_keytypes_on_file(lines_, nlines_, counts_); }

bool NumorFile::load_k40(std::string_view filename) {
    if (!load(filename, " Problems trying to read the numor for K40 Instrument in file ")) return false;
    // One R, two A, one S, six F, no I, one J and no V block.
    if (!pattern_is({1, 2, 1, 6, 0, 1, 0})) {
        numor_fail("This numor: " + trim(filename) + " does not correspond with K40 Format");
        return false;
    }
    locate();
    return true;
}

bool NumorFile::where(int kind, int k, int& first, int& last) const {
    // Every index is checked before blocks_ is read. A block whose stored marker line is 0 is
    // treated as absent.
    if (k < 1 || k > counts_(kind) || !blocks_.allocated() || k > blocks_.extent(2)) return false;
    first = blocks_(kind, k, 1);
    last = blocks_(kind, k, 2);
    return first >= 1;
}

bool NumorFile::enough(int kind, int k, int nval, int need, int numor) const {
    // Only a block that announces values but too few of them fails: nval 5 with need 8 fails with
    // "5 read, 8 needed", while nval 0 with need 8 passes.
    if (nval >= 1 && nval < need) {
        numor_fail("Too few values in Block " + std::string(1, keytype_letter(kind)) + "-Type " + std::to_string(k) +
                   " of Numor:" + numor_digits(numor) + ": " + std::to_string(nval) + " read, " + std::to_string(need) +
                   " needed");
        return false;
    }
    return true;
}

bool NumorFile::r(int k, int& numor) {
    int first = 0, last = 0, third = 0;
    // numor is reset, so a numor without this R block yields 0 and success; third is discarded.
    numor = 0;
    if (!where(kKeyR, k, first, last)) return true;
    (void)read_r_keytype(lines_, first, last, numor, third);
    // read_r_keytype clears err_vorn on entry, so flag reflects this decode alone.
    return !err_vorn.flag;
}

bool NumorFile::a(int k, int width, std::string& text, bool& has_text, int* nchars) {
    int first = 0, last = 0, count = 0;
    // The text is blanked to width first, because read_a_keytype takes the string's size as its
    // width.
    text.assign(static_cast<std::size_t>(width), ' ');
    has_text = false;
    if (nchars) *nchars = 0;
    if (!where(kKeyA, k, first, last)) return true;
    (void)read_a_keytype(lines_, first, last, count, text);
    has_text = count >= 1;
    if (nchars) *nchars = count;
    return !err_vorn.flag;
}

template <class Block, class Read>
bool NumorFile::values(int kind, int k, int need, int numor, Block& block, Read read) {
    int first = 0, last = 0;
    // The block is reset, so a missing block leaves count 0 and no values.
    block = Block{};
    if (!where(kind, k, first, last)) return true;
    block = read(lines_, first, last);
    // enough runs only after a successful decode, so it never overwrites the decode's own error
    // message.
    return !err_vorn.flag && enough(kind, k, block.count, need, numor);
}

bool NumorFile::f(int k, int need, int numor, RealBlock& block) {
    return values(kKeyF, k, need, numor, block, read_f_keytype);
}
bool NumorFile::i(int k, int need, int numor, IntBlock& block) {
    return values(kKeyI, k, need, numor, block, read_i_keytype);
}
bool NumorFile::j(int k, int need, int numor, IntBlock& block) {
    return values(kKeyJ, k, need, numor, block, read_j_keytype);
}

}  // namespace harvo
