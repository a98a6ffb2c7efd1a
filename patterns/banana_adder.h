// Banana detectors (K3N, K40): one frame of counts, one value per cell.
// Conventions as for the dispatcher (patterns/powder_reduction.h).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/farray.h"
#include "instrument/numor_records.h"
#include "patterns/detector_calibration.h"
#include "patterns/diffraction_pattern.h"

namespace harvo {

// Banana detectors (K3N, K40): adds the first frames of the active numors cell
// by cell into numor_sum (a copy of the first active numor), rejecting
// outlying values; monitor and time are summed. With a calibration every
// cell is divided by its efficiency effic(1, cell); inactive cells and cells
// of non-positive efficiency are left out (0 counts). `hold` books the sum
// before it is made.
void adding_numors_k3n_k40(const Array1<PowderNumor>& numors, int n, const std::vector<bool>& active,
                           PowderNumor& numor_sum, const CalibrationDetector* calibration = nullptr,
                           std::optional<float> threshold = std::nullopt, const PatternHold& hold = {});

// One banana numor to a pattern of npix points (variances in sigma). vnorm >= 0:
// normalise to that monitor; vnorm < 0: to the counting time -vnorm. With a
// calibration, use_cal_positions takes the abscissae from the calibrated
// positions in the calibration's angular order, use_order the angular order on the
// regular grid; left-out cells get y 0, sigma 1 and no contribution. `hold`
// books the pattern before it is made.
void numork3nk40_to_diffpattern(const PowderNumor& banana_numor, DiffPatternE& pattern,
                                std::optional<float> vnorm = std::nullopt,
                                const CalibrationDetector* calibration = nullptr, bool use_cal_positions = false,
                                bool use_order = false, const PatternHold& hold = {});

}  // namespace harvo
