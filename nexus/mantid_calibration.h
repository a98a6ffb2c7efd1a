// Detector calibrations stored in Mantid NeXus files.
#pragma once

#include <string_view>

#include "patterns/detector_calibration.h"

namespace harvo {

// Reads the two-dimensional dataset [ndet][npoints] of a Mantid NeXus file
// into cal (reset first): points of magnitude below 0.001 inactive, the
// efficiencies the reciprocals of the values (those raised to 0.001), the
// detector positions laid out by instrument code ("K3N", "K40", "K7N").
// A failure sets nexus_error and leaves cal reset; the record
// is not cleared on entry.
void read_calibration(std::string_view filename, std::string_view dataset, std::string_view instrm,
                      CalibrationDetector& cal);

}  // namespace harvo
