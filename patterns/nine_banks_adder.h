// K5: nine banks of 64 cells side by side along 2theta, one detector angle per numor.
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

// K5: nine banks of 64 cells onto a 0.125-degree grid; each point is the mean
// of the bank splines covering it (variance of the mean in sigma). vnorm: the
// monitor to normalise to (the first active numor's when absent); bank: the
// only bank that contributes. `hold` books the tables and the pattern before
// they are made.
void adding_numors_k5_diffpattern(const Array1<PowderNumor>& numors, int n, const std::vector<bool>& active,
                                  DiffPatternE& pattern, std::optional<float> vnorm = std::nullopt,
                                  std::optional<int> bank = std::nullopt,
                                  const CalibrationDetector* calibration = nullptr, const PatternHold& hold = {});

}  // namespace harvo
