// The tube calibration of the K7N run: the program's shared state for the
// run's tubes, read by the calibration readers and transfer, the virtual
// detector and the integrations.
#pragma once

#include "patterns/detector_calibration.h"

namespace harvo {

// Filled once by the run driver, through the tube calibration readers or with
// the default calibration, before any scan is combined; it lives for the
// whole run. Its active flags say which pixels the virtual detector takes.
extern CalibrationDetector cal;

}  // namespace harvo
