// The tube calibration of the K7N run, shared by the calibration readers and
// transfer, the virtual detector and the integrations.
#pragma once

#include "patterns/detector_calibration.h"

namespace harvo {

// Filled by the run driver through the tube calibration readers, or with the
// default calibration; lives for the whole run.
extern CalibrationDetector cal;

}  // namespace harvo
