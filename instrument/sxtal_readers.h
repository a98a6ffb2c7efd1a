// Readers of the ASCII numors of the single-crystal diffractometers K8, K12, K17 and K22.
//
// Failures set flag, ierr = 1 and msg of err_vorn; the record then holds what
// was stored before the failure. Per-frame times and angles stored in
// milliseconds and millidegrees are converted to seconds and degrees.
//
// K22 numors are large multi-frame files: the record keeps their header,
// keyed by its file name, so that later calls on the same file read only the
// frames they ask for. The file is opened for each call and closed on return.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "instrument/numor_records.h"

namespace harvo {

// Reads the numor in the file with the reader of the instrument (code of any
// case, leading blanks ignored: K8, K12, K17, K22 or K22_HB). With info present
// and true only the header is read. frames (the frame numbers wanted) is used
// by the K22 reader alone. An empty name or code returns at once without an
// error; a compressed (".Z") name is refused.
void read_sxtal_numor(std::string_view filename, std::string_view instrm, SxtalNumor& num,
                      std::optional<bool> info = std::nullopt,
                      const std::optional<std::vector<int>>& frames = std::nullopt);

// Whole numors of K8, K12 and K17 (K12 and K17: area-detector numors only);
// with info_only the header alone.
void read_numor_k8(std::string_view filename, SxtalNumor& num, bool info_only = false);
void read_numor_k12(std::string_view filename, SxtalNumor& num, bool info_only = false);
void read_numor_k17(std::string_view filename, SxtalNumor& num, bool info_only = false);

// The header of a K22 numor (kept from an earlier call on the same file and
// record) and the frames listed, in the list's order (all frames without a
// list); with info_only the header alone.
void read_numor_k22(std::string_view filename, SxtalNumor& num,
                    const std::optional<std::vector<int>>& frames = std::nullopt, bool info_only = false);

}  // namespace harvo
