// Small helpers of the instrument-definition, pixel-geometry and directory
// tests; their scratch directories come from support/scratch_dir.h.
#pragma once

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/diffractometer.h"
#include "support/scratch_dir.h"

namespace harvo::testing_instrm {

// The instrument state as at program start.
inline void reset_instrument_state() {
    current_instrm = Diffractometer{};
    current_orient = Orientation{};
    clear_error();
}

inline Mat3 mat3_rows(const float (&r)[3][3]) {
    Mat3 m{};
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) m(i, j) = r[i - 1][j - 1];
    return m;
}

}  // namespace harvo::testing_instrm
