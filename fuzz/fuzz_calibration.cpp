// Calibration files: the four instrument formats and the tube formats (one-
// dimensional, KORU, KORU for K7N). The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "fuzz_input.h"
#include "instrument/diffractometer.h"
#include "patterns/detector_calibration.h"
#include "tube/calibrations.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string& file = harvo::fuzz::input_file(data + 1, size - 1);
    harvo::CalibrationDetector cal;
    harvo::Diffractometer k7n;  // the instrument the tube readers take: a K7N
    k7n.name = "K7N";
    switch (data[0] % 7) {
        case 0:
            harvo::read_calibration_file(file, "K3M", cal);
            break;
        case 1:
            harvo::read_calibration_file(file, "K7N", cal);
            break;
        case 2:
            harvo::read_calibration_file(file, "K40", cal);
            break;
        case 3:
            harvo::read_calibration_file(file, "K5", cal);
            break;
        case 4:
            harvo::read_calibration_1d(file, k7n, cal);
            break;
        case 5: {
            std::ostringstream console;
            harvo::read_calibration_koru(file, k7n, cal, console);
            break;
        }
        default:
            harvo::read_calibration_koru_k7n(file, cal);
            break;
    }
    return 0;
}
