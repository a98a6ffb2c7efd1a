// A NeXus run as a powder numor, the record the adders consume.
#pragma once

#include "instrument/numor_records.h"
#include "nexus/run_record.h"

namespace harvo {

// The run as a new powder numor: texts, conditions, scan, per-frame table
// (row 1 time, row 2 monitor, row 3 total counts, scanned angles from row 4),
// mean monitor, summed time, midpoint angles and the counts flattened tube
// after tube. A run whose mean monitor, or the monitor of one of its frames,
// is not a positive finite number cannot be normalised: the record is still
// returned, with the failure set in err_vorn (flag, code 1).
PowderNumor nxs_to_powder_numor(const NexusRun& nxs);
// For the adders that read each frame's detector angle from row 3 of the
// per-frame table (scanning detectors, nine banks, multi-frame banana runs):
// replaces row 3 of every frame of num by that frame's detector angle of the
// run, its 2theta when is_tth is set, else its gamma when is_gamma is set,
// else 0. Called right after nxs_to_powder_numor. When no failure is set
// yet, a 2theta that is not a finite number where it places the cells (the
// scanned 2theta, or the 2theta motor of a banana run) then makes the numor
// unusable: the failure is set in err_vorn (check_powder_angles).
void set_detector_angle_row(const NexusRun& nxs, PowderNumor& num);

}  // namespace harvo
