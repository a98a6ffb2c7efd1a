#include "tube/calibration_state.h"

namespace harvo {

calibration_detector_type cal;

}  // namespace harvo
