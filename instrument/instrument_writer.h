// The current instrument as text: the listing for people, the keyword
// instrument file, and the update of the UB matrix inside an existing file.
#pragma once

#include <ostream>
#include <string_view>

#include "core/farray.h"
#include "instrument/diffractometer.h"

namespace harvo {

// Writes the instrument and its orientation as a listing for people or, with
// keyword_form, as an instrument definition file that read_instrument_file
// reads back to the same instrument.
void write_instrument(std::ostream& os, const Diffractometer& instrument, const Orientation& orientation,
                      bool keyword_form = false);

// write_instrument of current_instrm and current_orient. unit: the stream,
// or the console.
void write_current_instrm_data(std::ostream* unit = nullptr, bool keyword_form = false);

// Rewrites the wavelength and the UB matrix of an existing instrument file
// (keeping its earlier lines in <file>.bak) and makes ub the current
// orientation. Failures: err_vorn (flag, ierr 1).
void update_current_instrm_ub(std::string_view filename, const Mat3& ub, float wave);

}  // namespace harvo
