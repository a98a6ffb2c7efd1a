// Readers of the ASCII numors of the powder diffractometers K3M, K3N, K7N, K5 and K40.
//
// Failures set flag, ierr = 1 and msg of err_vorn; the record then holds what
// was copied before the failure. Per-frame times and angles stored in
// milliseconds and millidegrees are converted to seconds and degrees.
#pragma once

#include <optional>
#include <string_view>

#include "instrument/numor_records.h"

namespace harvo {

// Reads one ASCII powder numor (path = data directory + six-digit name) of the
// instrument (code of any case, leading blanks ignored) into the record. With
// info present and true only the header is read (no counts). An empty name or
// code returns at once without an error; a compressed (".Z") name is refused.
void read_powder_numor(std::string_view filename, std::string_view instrm, PowderNumor& num,
                       std::optional<bool> info = std::nullopt);

// A numor can be normalised only when its monitor is a positive finite
// number; with `frames`, the monitor of every frame (row 2 of frame_values)
// as well, for numors whose frames are normalised one by one. Otherwise sets
// the failure (flag, code 1, a message naming the numor and the value) and
// returns false. read_powder_numor applies it to every numor read whole
// (K3M with its frames).
bool check_powder_monitors(const PowderNumor& num, bool frames);

// A numor can be placed on the 2theta axis only when the 2theta that places
// its cells is a finite number: the start of the scan for the banana
// detectors (K3N, K40 of one frame), every frame's detector angle (row 3 of
// frame_values) for the scanning detectors (K3M, K40 of several frames), the
// detector angle for K5; the instrument is the numor's own, as the adders
// take it. Otherwise sets the failure (flag, code 1, a message naming the
// numor, the frame and the value) and returns false. read_powder_numor
// applies it to every numor read whole.
bool check_powder_angles(const PowderNumor& num);

// The instrument readers, called by read_powder_numor; with info_only they
// read the header alone.
void read_numor_k3m(std::string_view filename, PowderNumor& num, bool info_only = false);
void read_numor_k3n(std::string_view filename, PowderNumor& num, bool info_only = false);
void read_numor_k7n(std::string_view filename, PowderNumor& num, bool info_only = false);
void read_numor_k5(std::string_view filename, PowderNumor& num, bool info_only = false);
void read_numor_k40(std::string_view filename, PowderNumor& num, bool info_only = false);

}  // namespace harvo
