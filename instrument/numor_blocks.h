// The ASCII numor block reader.
//
// An ASCII numor is a sequence of blocks, each introduced by a marker line of
// ten copies of one upper-case letter (R, A, S, F, I, J, V). A reader holds
// the numor as an array of 80-character lines, counts and locates the blocks,
// then decodes the blocks it needs, each into a value of its own (BlockText,
// BlockValues) that the reader keeps or copies from as it likes.
//
// Kinds are indexed 1 to 7 in the order R, A, S, F, I, J, V.
#pragma once

#include <string>
#include <string_view>

#include "core/farray.h"

namespace harvo {

inline constexpr int kKeyR = 1;
inline constexpr int kKeyA = 2;
inline constexpr int kKeyS = 3;
inline constexpr int kKeyF = 4;
inline constexpr int kKeyI = 5;
inline constexpr int kKeyJ = 6;
inline constexpr int kKeyV = 7;
inline constexpr int kNumorLineLen = 80;

// Text lines of a decoded block.
struct BlockText {
    int count = 0;              // as announced (lines exist only when >= 1)
    Array1<std::string> lines;  // 80 characters each
};

// The decoded values of an F block (reals) or an I or J block (integers).
template <class T>
struct BlockValues {
    BlockText text;
    int count = 0;     // as announced, also when 0 or negative
    Array1<T> values;  // exists only when count >= 1
    // The block has values.
    bool has() const { return count >= 1; }
    const T& operator()(long i) const { return values(i); }
};
using RealBlock = BlockValues<float>;
using IntBlock = BlockValues<int>;

// The letter of a kind (1..7) and whether a line is the marker of that kind.
char keytype_letter(int kind);
bool is_keytype_marker(std::string_view line, int kind);

// The blocks of each kind: the number of marker lines of each kind among
// lines(1..nlines).
[[nodiscard]] FVec<int, 7> number_keytypes_on_file(const Array1<std::string>& lines, int nlines);
// Where the blocks are, from the counts of number_keytypes_on_file on the
// same lines: (kind, k, 1) is the marker line of the k-th block of the kind,
// (kind, k, 2) its last line; 0 where there is no block; absent when the
// numor has no block at all.
[[nodiscard]] Array3<int> set_keytypes_on_file(const Array1<std::string>& lines, int nlines,
                                               const FVec<int, 7>& counts);

// Block operations: each clears err_vorn on entry and decodes the block whose
// marker is line `first` and whose last line is `last`, returning the block's
// text lines (and values); what a failed decode returns holds what was read
// before the failure. Failures set flag, ierr = 1 and msg. No line outside
// lines(1..size) is read: a block that would need one is reported as bad.
// An F, I or J block with fewer values than its counts line announces (value
// lines missing, or a value line shorter than its fields: the last line of a
// file cut off without its line end) is reported as bad; its values are kept.
BlockText read_r_keytype(const Array1<std::string>& lines, int first, int last, int& numor, int& third);
// text: the caller's fixed-width text (its size on entry is its width); it
// receives the character lines joined, each followed by a line feed.
BlockText read_a_keytype(const Array1<std::string>& lines, int first, int last, int& nchars, std::string& text);
BlockText read_s_keytype(const Array1<std::string>& lines, int first, int last, int& s1, int& s2, int& s3, int& s4,
                         int& s6);
[[nodiscard]] RealBlock read_f_keytype(const Array1<std::string>& lines, int first, int last);
[[nodiscard]] IntBlock read_i_keytype(const Array1<std::string>& lines, int first, int last);
[[nodiscard]] IntBlock read_j_keytype(const Array1<std::string>& lines, int first, int last);
BlockText read_v_keytype(const Array1<std::string>& lines, int first, int last);

// Measures a multi-frame numor file on disk: the lines before the first S
// marker and the lines of one frame (its S marker and the lines up to the next).
void define_numor_header_frame_size(std::string_view filename, int& header_lines, int& frame_lines);

}  // namespace harvo
