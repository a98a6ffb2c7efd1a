// What a K7N run writes, checked before anything is written: the names of its
// outputs, none of them over a file the run reads, and a 2theta window that
// can be written; and the header of the merged pattern of the vertical sums.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/file_identity.h"
#include "core/outcome.h"
#include "instrument/diffractometer.h"
#include "nexus/run_record.h"
#include "patterns/diffraction_pattern.h"
#include "tube/vnx_file.h"

namespace harvo {

// The final pattern "<combine>.xys" and the virtual-detector file
// "<combine>_<suffix>.nxs".
std::string final_pattern_name(const VnxK7n& vnx);
std::string virtual_detector_name(const VnxK7n& vnx);
// The pattern file of tube t of the vertical sums over pixels nz1..nz2.
std::string tube_pattern_name(int nz1, int nz2, bool shifts, int t);

// The files the run reads: the VNX file `fileins`, the instrument file and
// the alpha file the instrument names, the calibration file and every scan.
RunInputs k7n_run_inputs(std::string_view fileins, const VnxK7n& vnx, const Diffractometer& instrument);

// Whether the outputs whose names the VNX file fixes can be written: it
// fails on the first that is a file of `inputs` (the calibrated instrument
// file, the virtual-detector file, the final pattern and the tube patterns,
// those that the run with this instrument will write).
[[nodiscard]] Outcome check_k7n_outputs(const RunInputs& inputs, const VnxK7n& vnx, const Diffractometer& instrument);

// Whether the 2theta window tth_min..tth_max can be written for a pattern:
// it fails for a limit that is not a number, or both given and inverted. It
// is fine otherwise (whether a pattern has a point in it is seen when it is
// written), and when the run writes no pattern that the window bounds (the
// tube patterns are written whole).
[[nodiscard]] Outcome check_k7n_window(const VnxK7n& vnx);

// The mean monitor per frame of the scans: the mean over the scans of each
// scan's monitors summed over its frames and divided by their number (a
// scan without frames counts 0, a frame without a monitor 0).
float mean_frame_monitor(std::span<const NexusRun> scans);

// The header of the pattern merged from the tube patterns, which the merge
// leaves blank: the title of the first scan, the mean sample temperature of
// the scans, the setting temperature of the first and the mean monitor per
// frame, the monitor its counts were measured with.
void set_merged_header(std::span<const NexusRun> scans, DiffPatternE& pattern);

}  // namespace harvo
