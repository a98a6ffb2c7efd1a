// One ASCII numor held as lines, as every instrument reader walks it.
//
// The readers decode blocks one after another; a block that fails to decode
// ends the read with that block's error (the decode calls return false), so a
// damaged block is never wiped by the next block operation. A block that the
// numor lacks decodes as a block without values.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/farray.h"
#include "instrument/numor_blocks.h"

namespace harvo {

// Sets flag, ierr = 1 and the whole message (leading blanks kept).
void numor_fail(const std::string& msg);
// The run number in six digits with leading zeros.
std::string numor_digits(int numor);

// The scan's layout as the first I block of a multi-frame numor gives it
// (values 4, 5, 7, 9, 24 and the seven control words from 25 on).
template <class Numor>
void take_scan_layout(const IntBlock& i1, Numor& num) {
    num.manip = i1(4);
    num.nangles = i1(5);
    num.nframes = i1(7);
    num.calc_angl_type = i1(9);
    num.npix = i1(24);
    for (int c = 1; c <= 7; ++c) num.control_words(c) = i1(24 + c);
}

class NumorFile {
  public:
    // Reads the file once, whole, as lines of 80 characters (a last line
    // without its line end as far as it goes, trailing blanks removed) and
    // counts its blocks. A missing or empty file, or anything but a regular
    // file, fails with no_lines_msg followed by the file name.
    [[nodiscard]] bool load(std::string_view filename, const std::string& no_lines_msg);
    // Takes lines already read (80 characters each, a part of a file read piece
    // by piece) and counts their blocks.
    void use_lines(Array1<std::string> lines);
    // Whether the seven block counts (R, A, S, F, I, J, V) are these.
    bool pattern_is(const std::array<int, 7>& expected) const;
    // Records the block boundaries (after any pattern test).
    void locate();
    // Loads a numor of the K40 layout (R, two A, S, six F and J blocks) and
    // records its block boundaries; a missing file or another layout fails
    // with the K40 messages. Shared by the K40 powder reader and the generic one.
    [[nodiscard]] bool load_k40(std::string_view filename);
    int nlines() const { return nlines_; }

    // Each decodes block k of its kind and returns false when the block
    // could not be decoded (err_vorn holds why).
    [[nodiscard]] bool r(int k, int& numor);
    // text: width characters; has_text: the declared character count is >= 1,
    // which nchars receives when given.
    [[nodiscard]] bool a(int k, int width, std::string& text, bool& has_text, int* nchars = nullptr);
    // The block's values; a block with values but fewer than `need` fails
    // with a message naming the block and the run number. A block the numor
    // lacks has none.
    [[nodiscard]] bool f(int k, int need, int numor, RealBlock& block);
    [[nodiscard]] bool i(int k, int need, int numor, IntBlock& block);
    [[nodiscard]] bool j(int k, int need, int numor, IntBlock& block);

  private:
    [[nodiscard]] bool where(int kind, int k, int& first, int& last) const;
    template <class Block, class Read>
    [[nodiscard]] bool values(int kind, int k, int need, int numor, Block& block, Read read);
    [[nodiscard]] bool enough(int kind, int k, int nval, int need, int numor) const;
    Array1<std::string> lines_;
    int nlines_ = 0;
    FVec<int, 7> counts_{};  // blocks of each kind
    Array3<int> blocks_;     // where they are (see set_keytypes_on_file)
};

}  // namespace harvo
