#include "tube/k7n_cal_state.h"

namespace harvo {

calibration_detector_type cal;

}  // namespace harvo
