// Tube calibrations made with Mantid: one [pixel][tube] dataset of an HDF5 file.
#pragma once

#include <string_view>

#include "instrument/diffractometer.h"
#include "nexus/reader_process.h"
#include "patterns/detector_calibration.h"

namespace harvo {

// The per-pixel values of a Mantid calibration: the two-dimensional dataset at
// `dataset` in the HDF5 file, [pixel][tube], at most 128 x 128. A positive
// value v gives the efficiency 1/v, zero or below an inactive pixel; pixels
// the dataset does not hold keep 1.0 and stay active. The tubes sit at their
// nominal angles. The reader reads the file. Failures (an `instrument` that
// is not K7N too): ierr 1 and the message (flag untouched; ierr
// kNoMemoryCode when memory was wanting), the record left reset.
void read_calibration_mantid(ReaderProcess& reader, std::string_view filename, std::string_view dataset,
                             const Diffractometer& instrument, CalibrationDetector& cal);

}  // namespace harvo
