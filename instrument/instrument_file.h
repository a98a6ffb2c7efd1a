// Reader of the keyword instrument definition file and of the alpha
// (pixel-efficiency) file it may name.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "core/outcome.h"
#include "instrument/diffractometer.h"

namespace harvo {

// Reads an instrument definition file (and the alpha file it may name) into
// `instrument`, reset first as init_instrument does, and raises its is_set
// after a complete read; "UBMAT" gives `orientation`. A failure says why and
// leaves what was read before it (the orientation as it was).
[[nodiscard]] Outcome read_instrument_file(std::string_view filename, Diffractometer& instrument,
                                           Orientation& orientation);

// read_instrument_file into current_instrm and current_orient. Failures:
// err_vorn (flag, ierr 1). The error record is not cleared on entry.
void read_current_instrm(std::string_view filename);

namespace detail {
// Reads one line of a text file keeping at most `keep` of its characters
// (overlong tells whether some were dropped); false at the end of the file.
[[nodiscard]] bool read_text_line(std::istream& in, std::string& line, std::size_t keep, bool* overlong = nullptr);
}  // namespace detail

}  // namespace harvo
