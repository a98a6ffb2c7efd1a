// The virtual detector of a K7N run: one large detector on a regular gamma
// grid, one column per scan step, that takes every active pixel of every
// frame of every scan. Each real pixel is turned into scattering angles and
// back into a virtual pixel, where its monitor-normalised, efficiency-corrected
// count is kept as one sample; once all scans are in, each virtual pixel gets
// the sigma-clipped mean of its samples.
//
// The samples live in one flat array ordered by virtual pixel: a counting
// pass finds where every real pixel goes and how many samples each virtual
// pixel receives, a filling pass then stores the samples in arrival order
// (scan, frame, tube, pixel). Nothing is capped, so no sample is ever lost.
//
// Component state: the virtual instrument, the averaged image and its
// variances, and the texts prepared for the pattern. The run's tube
// calibration `cal` (tube/calibration_state.h) says which pixels are active.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/farray.h"
#include "instrument/diffractometer.h"
#include "nexus/run_record.h"
#include "patterns/detector_calibration.h"
#include "tube/calibration_state.h"

namespace harvo {

// One sample of a virtual pixel: the normalised count and its variance term.
struct VirtualSample {
    float count = 0.0f;
    float variance = 0.0f;
};

// The virtual detector; only ipsd, np_horiz, cgap, np_vert, agap,
// det_offsets, dist_det and data_ordering carry meaning.
extern Diffractometer virtual_instrm;
// Averaged value of each virtual pixel (np_vert, np_horiz); -1.0: no sample.
extern Array2<float> data2d;
// Averaged variance term of each virtual pixel.
extern Array2<float> sdata2d;
// Number of samples of each virtual pixel.
extern Array2<std::int32_t> nsamples;
// Samples of virtual pixel j (0-based, column-major) are
// virtual_samples[sample_offsets[j] .. sample_offsets[j + 1]).
extern std::vector<std::int64_t> sample_offsets;
extern std::vector<VirtualSample> virtual_samples;

extern float ga_d_virtual;   // gamma of the virtual detector's centre, degrees
extern float nu_d_virtual;   // nu of the virtual detector (set by the run driver)
extern float ga_range_real;  // listed as the real detector's gamma range; never computed

// Texts and values prepared for the pattern of the run.
extern std::string diffpat_title;
extern std::string diffpat_info;
extern std::string diffpat_norm;  // the monitor as F12.2 followed by 6 blanks
extern float diffpat_monitor;     // the normalisation monitor itself
extern std::string diffpat_cal;
extern float diffpat_tsamp;
extern float diffpat_tset;

// Builds the whole virtual detector from the first nscans scans and prepares
// the pattern texts. Failures set err_vorn's flag and message and leave the
// previous virtual detector as it was: scans whose gamma steps differ by more
// than 0.01 degrees (ierr stays 0), and scans that cannot be combined at all
// (ierr 1): fewer than two frames, equal first and last gamma or a gamma
// step that is no finite number, missing angles, monitors or counts, a frame
// monitor of zero or below, more pixels than the instrument's efficiencies or
// the calibration describe, or a virtual detector too large to hold (one that
// would need more bytes than the machine's memory: the message gives both).
void construct_virtual_detector(std::span<const NexusRun> scans, int nscans, float nsigma, int nz_int, float monitor,
                                bool verbose, std::optional<bool> apply_shifts = std::nullopt,
                                std::optional<std::string_view> calibration_file = std::nullopt);

// Sets up virtual_instrm and ga_d_virtual for the gamma range and step and
// allocates the arrays; lists the features when verbose. False, with err_vorn
// set, when the detector cannot be held.
bool set_virtual_detector(float ga_first, float ga_last, float step, bool verbose);

// data2d, sdata2d and nsamples sized to virtual_instrm and zeroed; no samples.
// False, with err_vorn set, when the memory cannot be had.
bool allocate_virtual_arrays();

// Counting pass for one scan: the virtual pixel (0-based, column-major) of
// every pixel of every frame, in the order frame, tube, pixel; -1 for a pixel
// that is inactive, that the geometry cannot convert, or that falls outside
// the virtual detector. Adds the pixels found to nsamples. The scan must be
// one that construct_virtual_detector accepts.
std::vector<std::int32_t> locate_virtual_pixels(const NexusRun& scan, bool apply_shifts);

// After the counting passes: room for every sample counted in nsamples.
// False, with err_vorn set, when the memory cannot be had.
bool size_virtual_samples();

// Filling pass for one scan: stores the samples of the pixels that where
// (from locate_virtual_pixels on the same scan) places.
void fill_virtual_detector(const NexusRun& scan, std::span<const std::int32_t> where, float avg_monitor);

// Turns the samples into data2d and sdata2d: the mean of the samples within
// nsigma population deviations of their mean, times nz_int.
void average_virtual_counts(float nsigma, int nz_int);

}  // namespace harvo
