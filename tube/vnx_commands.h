// A VNX file that names an instrument other than K7N runs through the
// ordinary command path: its settings become one option line.
#pragma once

#include <cstddef>
#include <string>

#include "tube/vnx_file.h"

namespace harvo {

// The option line of the driver for the record: NeXus numors of the range,
// the instrument, the scan directory, XYSigma output, and where the record
// has them the combined output name, the calibration file and the monitor.
// The line is cut to `width` characters.
std::string vnx_to_commands(const VnxK7n& vnx, std::size_t width = 2024);

}  // namespace harvo
