// Turning groups of powder numors into normalised patterns: the dispatcher
// that hands a group to the adder of its detector kind (banana detectors K3N
// and K40, scanning detectors K3M and K40X, the nine banks of K5).
//
// Common conventions of the dispatcher and the adders:
//  - numors(1..n) are considered; active[i - 1] is the flag of numors(i)
//    (flags past the end of `active`, and entries past the end of `numors`,
//    count as not in the group);
//  - an optional argument switches its behaviour by its presence: a null
//    calibration pointer is an absent calibration;
//  - failures set err_vorn (flag, code 1, message) and return.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/farray.h"
#include "instrument/numor_records.h"
#include "patterns/detector_calibration.h"
#include "patterns/diffraction_pattern.h"

namespace harvo {

// Adds the group with the adder of the first member's instrument code and
// appends " Numors added from <first> to <last>" to the title. A code with no
// adder (K7N, unknown codes) is an error. use_cal_positions and use_order
// count only with a calibration (K3N/K40); bank goes to the K5 adder only;
// threshold (outlier factor, 3.0 when absent) to the K3N/K40 and K3M/K40X adders.
// `hold` books what the adder makes (its tables or sum, the pattern) before
// it is made: refused, the conversion fails for want of memory
// (kNoMemoryCode).
void powdernumors_to_diffpattern(const Array1<PowderNumor>& numors, int n, const std::vector<bool>& active,
                                 DiffPatternE& pattern, std::optional<float> vnorm = std::nullopt,
                                 std::optional<int> bank = std::nullopt,
                                 const CalibrationDetector* calibration = nullptr, bool use_cal_positions = false,
                                 bool use_order = false, std::optional<float> threshold = std::nullopt,
                                 const PatternHold& hold = {});

}  // namespace harvo
