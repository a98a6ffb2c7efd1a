// Human-readable listings of single-crystal numor records.
//
// The units of the angles and of the scan are those of the current
// instrument (its angle unit), or reciprocal-lattice units for a scan in
// reciprocal space (scan type "q-scan").
#pragma once

#include <iostream>

#include "instrument/numor_records.h"

namespace harvo {

// The full information listing: header values, orientation matrix, sizes and
// one line per frame held (time, monitor, first two angles, total counts and,
// when the record holds its counts, their sum).
void write_sxtal_numor(const SxtalNumor& num, std::ostream& unit = std::cout);

// The shorter header listing with the orientation matrix.
void write_headerinfo_sxtal_numor(const SxtalNumor& num, std::ostream& unit = std::cout);

}  // namespace harvo
