#include "tube/calibration_state.h"

namespace harvo {

CalibrationDetector cal;

}  // namespace harvo
