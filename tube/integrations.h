// The two integrations of a K7N run into one-dimensional patterns.
//
// 2theta arcs: every pixel of a band of rows around the equator of a
// detector image (the virtual detector, or one real frame) goes to the point
// of a regular 2theta grid nearest to the 2theta of its centre; each point is
// the mean of its pixels, scaled by a normalisation factor.
//
// Vertical straight sums: each tube gives its own pattern, one point per
// frame of every scan: the counts of a window of pixels along the tube,
// placed at the frame's 2theta plus the tube's calibrated position.
#pragma once

#include <algorithm>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>

#include "core/outcome.h"
#include "core/workers.h"
#include "instrument/diffractometer.h"
#include "nexus/run_record.h"
#include "patterns/detector_calibration.h"
#include "patterns/diffraction_pattern.h"
#include "tube/virtual_detector.h"
#include "tube/vnx_file.h"

namespace harvo {

// One frame of detector counts: rows (pixels along a tube) fastest, with the
// monitor of the frame.
struct CountFrame {
    std::span<const std::int32_t> counts;
    int rows = 0;
    int cols = 0;
    float monitor = 0.0f;
};

// Frame k of a scan's counts and its monitor (0 when the scan gives none); an
// empty frame when the scan holds no such frame.
CountFrame scan_frame(const NexusRun& scan, int k);

// The detector an image was taken on, as the arc integration sees it, and
// the wavelength its pattern carries.
struct ArcDetector {
    int np_horiz = 0;   // columns of the image that are integrated
    float cgap = 0.0f;  // their width, mm
    int np_vert = 0;    // rows
    float agap = 0.0f;  // their height, mm
    float dist = 0.0f;  // from the sample, mm
    float ga_d = 0.0f;  // gamma of the detector's centre, degrees
    float wave = 0.0f;  // wavelength, Angstrom
};

// The rows, distance and wavelength of the instrument with the columns, their
// width and the centre given.
ArcDetector arc_detector(const Diffractometer& instrument, int np_horiz, float cgap, float ga_d);

// Integrates an image along the Debye-Scherrer arcs into pattern
// (reallocated with np_horiz points of which npts = np_horiz - 1 carry the
// grid). The image is the virtual detector, with its variances, texts and
// monitor, or one real frame, each count being its own variance, with the
// frame's monitor and no texts of the run. Rows: nz_int around the equator,
// or nz_int..last_row when last_row is given. The rows integrated are said
// on `console`; the work is shared by `threads`. Clears err_vorn on entry; a
// failure (fewer than two columns, an image smaller than the detector or not
// yet built, no memory for the pattern or the integration) sets its flag and
// message.
void get_powder_pattern(int nz_int, float norm, const ArcDetector& detector, DiffPatternE& pattern,
                        const VirtualDetector& image, ThreadCount threads, std::ostream& console,
                        std::optional<int> last_row = std::nullopt);
void get_powder_pattern(int nz_int, float norm, const ArcDetector& detector, DiffPatternE& pattern,
                        const CountFrame& frame, ThreadCount threads, std::ostream& console,
                        std::optional<int> last_row = std::nullopt);

// Receives the pattern of each tube of the vertical sums (every frame's
// point, in ascending 2theta) before the merge joins its points of one
// 2theta; a failure stops the integration.
using TubePatternSink = std::function<Outcome(int tube, const DiffPatternE& pattern)>;

// One pattern per tube from the first vnx.nscans scans (pixels vnx.nz1..nz2),
// its points in ascending 2theta, corrected by the mean efficiency of the
// active pixels of the window, handed to each_tube; with vnx.combine the tube
// patterns not excluded are merged into pattern on a 0.05 degree grid. A
// tube whose window holds no active pixel of positive efficiency is left out,
// with a note on `console`. pattern is reset on entry and stays empty without
// combine. The sums are shared by `threads`. Failures set err_vorn: scans or
// calibration that cannot hold the window and the 128 tubes, no tube left, no
// memory for the sums or a pattern, a failure of each_tube (flag, code 1 and
// message), errors of the merge (left as the merge set them).
void verticalstraight_integration(std::span<const NexusRun> scans, const VnxK7n& vnx, const CalibrationDetector& calib,
                                  ThreadCount threads, DiffPatternE& pattern, std::ostream& console,
                                  const TubePatternSink& each_tube);

}  // namespace harvo
