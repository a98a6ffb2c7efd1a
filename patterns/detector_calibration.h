// Detector calibrations: angular position of each detector and, for each of
// its points (pixels or cells), a relative efficiency and whether the point
// may be used; and the readers of the ASCII calibration files of K3M, K7N,
// K40 and K5.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/farray.h"

namespace harvo {

struct CalibrationDetector {
    CalibrationDetector() = default;
    // A record of ndet detectors of npoints points each, named `name` (cut or
    // padded to twelve characters): positions 0.0, every point of efficiency
    // `efficiency` and active flag `active`.
    CalibrationDetector(std::string_view name, int ndet, int npoints, float efficiency = 1.0f, std::uint8_t active = 1);

    // Instrument code or source tag; a reset record holds twelve NUL characters.
    std::string name = std::string(12, '\0');
    int ndet = 0;     // detectors, tubes, cells along 2theta or banks
    int npoints = 0;  // points per detector (1 for single detectors and banana cells)
    bool positions_read = false;
    bool effic_inverted = false;  // invert the efficiencies when they go into the instrument
    Array1<float> positions;      // (ndet), degrees
    Array2<float> effic;          // (npoints, ndet)
    Array1<float> col3;           // (ndet), third column of the one-dimensional tube files
    Array2<float> sigma_effic;    // (npoints, ndet)
    Array2<std::uint8_t> active;  // (npoints, ndet): 1 the point may be used, 0 not
    // Angular order of the cells: order(k) is the cell with the k-th smallest
    // position. Filled by the K40 reader only; empty for every other source.
    Array1<int> order;
    // Set when one of the four file readers below has read the whole file.
    bool complete = false;
};

// Resets the calibration, clears err_vorn and calls the reader of the
// upper-cased trimmed code ("K3M", "K7N", "K5", "K40"); any other code is an
// error (flag, code 1).
void read_calibration_file(std::string_view filename, std::string_view instrm, CalibrationDetector& cal);

// The four readers. Each resets the calibration and clears err_vorn; a
// failure sets the flag, code 1 and the reader's message.
// K3M and K5 keep the efficiencies as read (negative: inactive); K7N and K40
// store the reciprocals of the positive values (K7N inactive pixels -1.0,
// K40 inactive cells as read).
void read_calibration_file_k3m(std::string_view filename, CalibrationDetector& cal);
void read_calibration_file_k7n(std::string_view filename, CalibrationDetector& cal);
void read_calibration_file_k40(std::string_view filename, CalibrationDetector& cal);
void read_calibration_file_k5(std::string_view filename, CalibrationDetector& cal);

}  // namespace harvo
