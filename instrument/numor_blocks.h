// The ASCII numor block reader.
//
// An ASCII numor is a sequence of blocks, each introduced by a marker line of
// ten copies of one upper-case letter (R, A, S, F, I, J, V). A reader holds
// the numor as an array of 80-character lines, counts and locates the blocks,
// then decodes one block at a time into the shared buffers below, copying
// what it needs before it decodes the next block.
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

// Block tables of the numor scanned last.
extern FVec<int, 7> n_keytypes;  // blocks of each kind
// (kind, k, 1) marker line of the k-th block of the kind, (kind, k, 2) its last
// line; 0 where there is no block; absent when the numor has no block at all.
extern Array3<int> nl_keytypes;

// Buffers of the block decoded last.
extern Array1<std::string> text_zeb;  // text lines, 80 characters each
extern int ntext;                     // as announced (text_zeb exists only when >= 1)
extern Array1<float> rvalues;         // values of the last F block
extern int nval_f;
extern Array1<int> ivalues;  // values of the last I or J block
extern int nval_i;

// True while a numor is read for its header only (the readers skip the counts).
extern bool instrm_info_only;

// The letter of a kind (1..7) and whether a line is the marker of that kind.
char keytype_letter(int kind);
bool is_keytype_marker(std::string_view line, int kind);

// Counts the marker lines of each kind among lines(1..nlines).
void number_keytypes_on_file(const Array1<std::string>& lines, int nlines);
// Records the first and last line of every block; must follow number_keytypes_on_file.
void set_keytypes_on_file(const Array1<std::string>& lines, int nlines);

// Block operations: each clears err_vorn on entry, resets its results and the
// buffers it owns, and decodes the block whose marker is line `first` and whose
// last line is `last`. Failures set flag, ierr = 1 and msg. No line outside
// lines(1..size) is read: a block that would need one is reported as bad.
// An F, I or J block with fewer values than its counts line announces (value
// lines missing, or a value line shorter than its fields: the last line of a
// file cut off without its line end) is reported as bad; its values are kept.
void read_r_keytype(const Array1<std::string>& lines, int first, int last, int& numor, int& third);
// text: the caller's fixed-width text (its size on entry is its width); it
// receives the character lines joined, each followed by a line feed.
void read_a_keytype(const Array1<std::string>& lines, int first, int last, int& nchars, std::string& text);
void read_s_keytype(const Array1<std::string>& lines, int first, int last, int& s1, int& s2, int& s3, int& s4, int& s6);
void read_f_keytype(const Array1<std::string>& lines, int first, int last);
void read_i_keytype(const Array1<std::string>& lines, int first, int last);
void read_j_keytype(const Array1<std::string>& lines, int first, int last);
void read_v_keytype(const Array1<std::string>& lines, int first, int last);

// Measures a multi-frame numor file on disk: the lines before the first S
// marker and the lines of one frame (its S marker and the lines up to the next).
void define_numor_header_frame_size(std::string_view filename, int& header_lines, int& frame_lines);

}  // namespace harvo
