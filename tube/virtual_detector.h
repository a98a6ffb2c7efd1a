// The virtual detector of a K7N run: one large detector on a regular gamma
// grid, one column per scan step, that takes every active pixel of every
// frame of every scan. Each real pixel is turned into scattering angles and
// back into a virtual pixel, where its monitor-normalised, efficiency-corrected
// count is one sample; once all scans are in, each virtual pixel gets the
// sigma-clipped mean of its samples.
//
// The builder returns the detector as a value; the integrations take it as
// const. It reads no state of the run: the real detector and the tube
// calibration come in as RealDetector, the console as a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/farray.h"
#include "core/outcome.h"
#include "core/workers.h"
#include "instrument/diffractometer.h"
#include "nexus/run_record.h"
#include "patterns/detector_calibration.h"

namespace harvo {

// Texts and values prepared for the pattern of the run.
struct PatternTexts {
    std::string title;
    std::string info;
    std::string norm;      // the monitor as F12.2 followed by 6 blanks
    float monitor = 0.0f;  // the normalisation monitor itself
    std::string cal;
    float tsamp = 0.0f;
    float tset = 0.0f;
};

struct VirtualDetector {
    // The detector's geometry; only ipsd, np_horiz, cgap, np_vert, agap,
    // det_offsets, dist_det and data_ordering carry meaning.
    Diffractometer instrm;
    float ga_d = 0.0f;  // gamma of its centre, degrees
    // Averaged value of each virtual pixel (np_vert, np_horiz); -1.0: no sample.
    Array2<float> image;
    // Averaged variance term of each virtual pixel.
    Array2<float> variance;
    // Number of samples of each virtual pixel.
    Array2<std::int32_t> nsamples;
    PatternTexts texts;
};

// The detector the scans were taken on: the instrument (geometry, pixel
// efficiencies and their sigmas, tube shifts) and the tube calibration whose
// active flags say which pixels are taken (without flags, the pixels of an
// efficiency not below 0).
struct RealDetector {
    const Diffractometer& instrument;
    const CalibrationDetector& calibration;
};

// How the builder combines the scans.
struct CombineSettings {
    float nsigma = 3.0f;        // a sample farther than nsigma deviations from its pixel's mean is dropped
    int nz_int = 27;            // the height each pixel's mean is scaled by
    float monitor = 0.0f;       // the normalisation monitor the texts carry
    bool verbose = false;       // the detector's features on the console
    bool apply_shifts = false;  // the tubes moved by their calibrated shifts
    // Books the bytes the detector (`what` it is) would take beside what the
    // run holds, before any of them is made; its failure stops the build with
    // its message. None: nothing is booked, nothing refused for its size.
    std::function<Outcome(const std::string& what, double bytes)> hold = {};
    // The threads that place and average the samples.
    ThreadCount threads = ThreadCount::of_hardware();
    // The calibration file read, which the title names.
    std::optional<std::string_view> calibration_file = std::nullopt;
};

// The pixels of a virtual detector.
struct VirtualDetectorSize {
    double rows = 0.0, columns = 0.0;
};

// The gamma the scans of a run span, learnt scan by scan from their records
// (of a scan read, or of one refused, whose angles the reader gave), and the
// virtual detector the whole run would build, forecast from it: each scan
// still to come spreads the range by as much as each one learnt did, up to a
// turn. A scan without angles teaches nothing.
class GammaSpan {
  public:
    void learn(const NexusRun& scan);
    // The detector of a run of `scans_in_all` scans on the real detector;
    // none (0 x 0) before a scan with angles is learnt.
    VirtualDetectorSize forecast(double scans_in_all, const Diffractometer& real) const;

  private:
    int scans_ = 0;
    double step_ = 0.0;             // the first scan's gamma step
    double min_ = 0.0, max_ = 0.0;  // the gamma range of the scans learnt
    double widest_ = 0.0;           // the range of the widest scan learnt
};

// Builds the whole virtual detector from the first nscans scans and prepares
// the pattern texts; its progress and warnings go to `console`. Failures give
// none and set err_vorn's flag and message: scans whose gamma steps differ by
// more than 0.01 degrees (ierr stays 0), and scans that cannot be combined at
// all (ierr 1): fewer than two frames, equal first and last gamma or a gamma
// step that is no finite number, missing angles, monitors or counts, a frame
// monitor of zero or below, more pixels than the instrument's efficiencies or
// the calibration describe, or a virtual detector too large to hold (one
// that settings.hold refuses: its message).
[[nodiscard]] std::optional<VirtualDetector> construct_virtual_detector(std::span<const NexusRun> scans, int nscans,
                                                                        const RealDetector& real,
                                                                        const CombineSettings& settings,
                                                                        std::ostream& console);

// The empty virtual detector of the real one for the gamma range and step,
// its arrays allocated and zeroed; lists the features on `console` when
// verbose. None, with err_vorn set, when the detector cannot be held.
[[nodiscard]] std::optional<VirtualDetector> set_virtual_detector(const Diffractometer& real, float ga_first,
                                                                  float ga_last, float step, bool verbose,
                                                                  std::ostream& console);

// The image, variance and sample counts of the detector sized to its
// geometry and zeroed. False, with err_vorn set, when the memory cannot be had.
[[nodiscard]] bool allocate_virtual_arrays(VirtualDetector& detector);

// Where the pixels of the real detector go on a virtual detector: the angles
// of each real pixel relative to the detector centre, which do not depend on
// the frame, are worked out once; a frame then places each pixel with one
// conversion back to the virtual detector. On a cylindrical virtual detector
// the way back splits: a pixel's row depends only on the frame's nu, its
// column only on its tube's gamma and the frame's, so that a frame is placed
// by a table of rows and one column per tube.
class PixelPlacer {
  public:
    // For scans of nz pixels by nx tubes of the real detector; apply_shifts
    // moves the tubes by their calibrated shifts.
    PixelPlacer(const RealDetector& real, const VirtualDetector& detector, int nz, int nx, bool apply_shifts);

    // The virtual pixel (0-based, column-major) of pixel j (0-based, tube
    // after tube) in a frame whose detector centre stands at gamma gd and nu
    // nd; -1 for a pixel that is inactive, that the geometry cannot convert,
    // or that falls outside the virtual detector.
    std::int32_t place(std::size_t j, float gd, float nd) const;

    // Whether rows() and column() place every pixel as place() does.
    bool separable() const { return separable_; }
    // The virtual row (0-based) of every pixel in a frame of detector nu nd;
    // -1 where place() gives -1 whatever the frame's gamma.
    std::vector<std::int32_t> rows(float nd) const;
    // The virtual column (0-based) of tube t (0-based) in a frame of detector
    // gamma gd; -1 outside the detector or for a tube without usable pixels.
    std::int32_t column(int t, float gd) const;

    std::size_t pixels() const { return dgamma_.size(); }
    std::int32_t virtual_rows() const { return virtual_.np_vert; }

  private:
    Diffractometer virtual_;
    float ga_d_ = 0.0f;
    bool separable_ = false;
    std::vector<float> dgamma_, dnu_;
    std::vector<bool> usable_;
    std::vector<std::optional<float>> tube_gamma_;  // of each tube's usable pixels

    int virtual_row(float pz) const;
    int virtual_column(float px) const;
};

}  // namespace harvo
