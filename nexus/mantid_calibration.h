// Detector calibrations stored in Mantid NeXus files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/outcome.h"
#include "nexus/reader_process.h"
#include "patterns/detector_calibration.h"

namespace harvo {

// The values of a Mantid workspace: a two-dimensional float dataset read
// whole, `slow` rows of `fast` values, row after row as stored.
struct MantidTable {
    std::size_t slow = 0;
    std::size_t fast = 0;
    std::vector<float> values;
};

// Has the reader open the HDF5 file `file` (the caller has found it) and
// find the dataset at `dataset`, hands its extents (slowest first) to
// `check_extents`, and unless that fails them decodes the values whole as a
// table of two dimensions. Or why not, in the words of the calibration
// readers ("read_calibration: wrong path.", "read_calibration: error reading
// calibration data.", ...) or of `check_extents`: a table whose values are
// kept outside the file (a virtual dataset, external raw storage, an
// external link), and a file the reader stops on, with a message naming the
// file.
[[nodiscard]] Result<MantidTable> read_mantid_table(
    ReaderProcess& reader, const std::string& file, const std::string& dataset,
    const std::function<Outcome(const std::vector<std::uint64_t>&)>& check_extents);

// Reads the two-dimensional dataset [ndet][npoints] of a Mantid NeXus file
// into cal (reset first): points of magnitude below 0.001 inactive, the
// efficiencies the reciprocals of the values (those raised to 0.001), the
// detector positions laid out by instrument code ("K3N", "K40", "K7N").
// A failure sets nexus_error and leaves cal reset; the record
// is not cleared on entry.
void read_calibration(ReaderProcess& reader, std::string_view filename, std::string_view dataset,
                      std::string_view instrm, CalibrationDetector& cal);

}  // namespace harvo
