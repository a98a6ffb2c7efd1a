// Helpers shared by the calibration readers and the numor adders.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/farray.h"
#include "instrument/numor_records.h"
#include "patterns/detector_calibration.h"
#include "patterns/diffraction_pattern.h"

namespace harvo::reduction {

// A failure with its message exactly as written (leading blank included):
// flag set, code 1.
void fail(std::string_view message);

// " Numor 012345" for messages.
std::string numor_label(int numor);

// The positions i = 1..n (within numors) whose flag active[i - 1] is set,
// ascending; an empty list after setting the failure when n < 1 or no flag is set.
std::vector<int> group_members(const Array1<PowderNumor>& numors, int n, const std::vector<bool>& active);

// The k-th member (from 1) of a group listed by group_members.
inline const PowderNumor& member(const Array1<PowderNumor>& numors, const std::vector<int>& list, int k) {
    return numors(list[static_cast<std::size_t>(k - 1)]);
}

// Title of a pattern made from a numor: title, ", Instr: ", instrument,
// ", Header:", header (each trimmed), blank-padded to 180 characters.
std::string pattern_title(const PowderNumor& num);

// ymin and ymax of the pattern's y; without points the largest real and its negative.
void set_y_range(DiffPattern& pattern);

// The items of a pattern's header that are not taken from its first numor.
struct PatternHeader {
    std::string_view instrm;
    float xmin = 0.0f;
    float xmax = 0.0f;
    float step = 0.0f;
    float monitor = 0.0f;
    float count_time = 0.0f;
};

// The header of a pattern made from numors whose first is `first`: its title,
// temperatures and wavelength come from that numor, the rest from `header`;
// neutrons, 2theta.
void fill_header(DiffPatternE& pattern, const PowderNumor& first, const PatternHeader& header);

// Outlier rejection of the values that meet in one cell or point: the
// reference mean leaves out the first smallest and the first largest value
// (one entry when they coincide), and a value with |value - mean| > factor *
// mean is rejected. With fewer than min_values values, or nothing left for
// the mean, every value is kept. Returns the sum of the kept values (in
// order) and their number in `kept`.
float kept_sum(const std::vector<float>& values, float factor, std::size_t min_values, int& kept);

// A point that nothing contributes to: y 0, sigma 1, no contribution.
inline void empty_point(DiffPatternE& pattern, int i) {
    pattern.y(i) = 0.0f;
    pattern.sigma(i) = 1.0f;
    pattern.contributions(i) = 0;
}

// The calibration has positions for ndet detectors and efficiencies and
// active flags for npoints by ndet points.
bool calibration_covers(const CalibrationDetector& cal, int npoints, int ndet);

// A calibrated point may be used: active, and an efficiency it can be divided by.
inline bool usable(const CalibrationDetector& cal, int point, int det) {
    return cal.active(point, det) != 0 && cal.effic(point, det) > 0.0f;
}

// The numor holds counts for npix cells and `frames` frames, and frame values
// of at least `rows` rows for those frames (rows 0: none needed).
bool numor_holds(const PowderNumor& num, int npix, int frames, int rows);

// A table (n1, n2, n3), first index fastest, whose runs along the first
// index (values of one cell over the frames, of one bank over its cells) are
// handed to the spline routines as spans.
class RunTable {
  public:
    RunTable(int n1, int n2, int n3)
        : n1_(static_cast<std::size_t>(n1)),
          n2_(static_cast<std::size_t>(n2)),
          data_(n1_ * n2_ * static_cast<std::size_t>(n3), 0.0f) {}
    float& operator()(int i, int j, int k) { return data_[offset(j, k) + static_cast<std::size_t>(i - 1)]; }
    // Entries 1..len of the run (j, k).
    std::span<const float> run(int j, int k, int len) const {
        return std::span<const float>(data_).subspan(offset(j, k), static_cast<std::size_t>(len));
    }
    std::span<float> run(int j, int k, int len) {
        return std::span<float>(data_).subspan(offset(j, k), static_cast<std::size_t>(len));
    }

  private:
    std::size_t offset(int j, int k) const {
        return (static_cast<std::size_t>(k - 1) * n2_ + static_cast<std::size_t>(j - 1)) * n1_;
    }
    std::size_t n1_, n2_;
    std::vector<float> data_;
};

// Second derivatives of the spline through the first len entries of the
// runs (j, k) of x and y, stored in the same run of d2.
void fit_run_spline(const RunTable& x, const RunTable& y, RunTable& d2, int j, int k, int len);

}  // namespace harvo::reduction
