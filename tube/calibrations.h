// Tube calibrations of K7N: the readers of the one-dimensional and KORU
// calibrations (the Mantid one is in tube/mantid_tubes.h), the efficiency
// cut-off, and the transfer of a calibration into the run's instrument.
#pragma once

#include <ostream>
#include <string_view>

#include "core/outcome.h"
#include "instrument/diffractometer.h"
#include "patterns/detector_calibration.h"

namespace harvo {

inline constexpr int kK7nTubes = 128;
inline constexpr int kK7nPixels = 128;

// Nominal angle of tube t (1..128), degrees: -158.75 for the first tube, 0.0
// for the last, one tube every 1.25 degrees.
inline float k7n_nominal_tube_angle(int t) { return -158.75f + 1.25f * static_cast<float>(t - 1); }

// Angle of the middle of a bank of n tubes on that grid, degrees, relative to
// the bank's 2theta: the pixel geometry measures its tubes from their middle,
// so the detector centre (gamma) of a bank at 2theta is 2theta plus this
// angle. -79.375 for 128 tubes, between tubes 64 and 65.
inline float k7n_bank_centre_angle(int ntubes) { return -158.75f + 1.25f * static_cast<float>(ntubes - 1) * 0.5f; }

// One position, factor and sigma per tube (one header line, then one line per
// tube in the layout (I4,5F12.4)); the factor and sigma go to every pixel of
// the tube as read. A missing file or an `instrument` that is not K7N: ierr 1
// and the message. An unreadable tube line: ierr the read status (-1 end of
// file, 5010 a bad field, NaN and infinity included), the flag, and the
// message naming the line.
void read_calibration_1d(std::string_view filename, const Diffractometer& instrument, CalibrationDetector& cal);

// The KORU calibration, read by the K7N calibration-file reader; the tube
// positions and a failure's message are echoed on `console`. Failures end
// with ierr 1 (an `instrument` that is not K7N too).
void read_calibration_koru(std::string_view filename, const Diffractometer& instrument, CalibrationDetector& cal,
                           std::ostream& console);

// A KORU calibration laid out by position (two header lines, 64 zone lines,
// one line, the 128 tubes of values, one line, the 128 positions). Failures:
// ierr the read status and the message.
void read_calibration_koru_k7n(std::string_view filename, CalibrationDetector& cal);

// Clears the active flag of every pixel of the calibration that the
// instrument holds whose factor lies outside 1/(ef_cutoff + 1) .. 1/(1 - ef_cutoff).
void set_state(CalibrationDetector& cal, const Diffractometer& instrument, float ef_cutoff);

// The instrument file that set_alphas_shifts_k7n writes.
inline constexpr const char* kCalibratedInstrumentFile = "wtest_K7N.geom";

// Installs the calibration in the instrument: the factors become the pixel
// efficiencies (-1.0 for inactive pixels), their sigmas the efficiency sigmas,
// and the tube positions the per-tube shifts (mm) from the nominal grid; then
// writes the instrument as the instrument file "wtest_K7N.geom" in the
// current directory. A calibration of another size than the detector is
// reported on `console`. Fails when the file cannot be written.
[[nodiscard]] Outcome set_alphas_shifts_k7n(const CalibrationDetector& cal, InstrumentDefinition& instrument,
                                            std::ostream& console);

}  // namespace harvo
