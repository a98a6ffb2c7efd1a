// Scanning detectors (K3M, and K40 measured in several frames): every cell
// sweeps an angular range over the frames of a numor.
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

// Scanning detectors: instrument "K3M " or "K40X". Every cell of every frame
// gets an angle, each cell a spline over the frames; the splines covering a
// grid point are averaged after outlier rejection (standard deviations in
// sigma). vnorm: the monitor of the calibrated normalisation (frame 1's
// monitor of the first active numor when absent). `hold` books the tables and
// the pattern before they are made.
void adding_numors_scanban_diffpattern(std::string_view instrument, const Array1<PowderNumor>& numors, int n,
                                       const std::vector<bool>& active, DiffPatternE& pattern,
                                       std::optional<float> vnorm = std::nullopt,
                                       const CalibrationDetector* calibration = nullptr,
                                       std::optional<float> threshold = std::nullopt, const PatternHold& hold = {});

}  // namespace harvo
