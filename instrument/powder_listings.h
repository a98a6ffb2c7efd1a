// Human-readable listings of powder numor records.
#pragma once

#include <iostream>

#include "instrument/numor_records.h"

namespace harvo {

// The full information listing of the record. with_counts lists the detector
// counts (rounded, ten to a line, each frame on new lines); without it the
// listing ends with the line saying they are omitted.
void write_powder_numor(const PowderNumor& num, std::ostream& unit = std::cout, bool with_counts = false);

// The shorter header listing.
void write_headerinfo_powder_numor(const PowderNumor& num, std::ostream& unit = std::cout);

}  // namespace harvo
