/*
 * Supplies the shared building blocks of the numor adders: failure reporting, the listing of a
 * group's active members, sums with outliers rejected, a pattern's header and y range, size checks
 * of numors and calibrations, and spline fitting along the runs of a RunTable.
 */
#include "patterns/reduction_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/error_record.h"
#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/interpolation.h"

namespace harvo::reduction {

void fail(std::string_view message) { set_error_verbatim(1, message); }

std::string numor_label(int numor) { return fline("(A,I6.6)", " Numor ", numor); }

std::vector<int> group_members(const Array1<PowderNumor>& numors, int n, const std::vector<bool>& active) {
    if (n < 1) {
        fail(" Number of Numors in the List was zero!");
        return {};
    }
    std::vector<int> list;
    // Positions beyond n, beyond the numor array or beyond the flag vector are never in the group,
    // so a short active vector shortens the list.
    const long last = std::min<long>({static_cast<long>(n), numors.size(), static_cast<long>(active.size())});
    for (long i = 1; i <= last; ++i)
        if (active[static_cast<std::size_t>(i - 1)]) list.push_back(static_cast<int>(i));
    if (list.empty()) fail(" Number of active Numors in the List was zero!");
    return list;
}

float kept_sum(const std::vector<float>& values, float factor, std::size_t min_values, int& kept) {
    std::vector<bool> rejected(values.size(), false);
    if (!values.empty() && values.size() >= min_values) {
        const auto kmin = std::min_element(values.begin(), values.end()) - values.begin();
        const auto kmax = std::max_element(values.begin(), values.end()) - values.begin();
        float sum = 0.0f;
        int count = 0;
        for (std::ptrdiff_t k = 0; k < std::ssize(values); ++k) {
            if (k == kmin || k == kmax) continue;
            sum = sum + values[static_cast<std::size_t>(k)];
            ++count;
        }
        if (count > 0) {
            const float mean = sum / static_cast<float>(count);
            // Example with factor 3: values 10, 12, 11 and 50 leave 10 and 50 out of the mean,
            // which is 11.5. Only 50 lies more than 34.5 from it, so the sum is 33 with kept 3.
            // Two distinct values are both left out, count stays 0 and nothing is rejected.
            for (std::size_t k = 0; k < values.size(); ++k) rejected[k] = std::fabs(values[k] - mean) > factor * mean;
        }
    }
    // Values not rejected are summed in their given order; in the cases without rejection every
    // flag stayed false, so all values are summed.
    float s = 0.0f;
    kept = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (rejected[k]) continue;
        s = s + values[k];
        ++kept;
    }
    return s;
}

std::string pattern_title(const PowderNumor& num) {
    return fixlen(trim(num.title) + ", Instr: " + trim(num.instrm) + ", Header:" + trim(num.header), 180);
}

void set_y_range(DiffPattern& pattern) {
    float lo = std::numeric_limits<float>::max();
    float hi = -std::numeric_limits<float>::max();
    // Bounded by both npts and the size of y, so a pattern whose npts exceeds its storage is read
    // only as far as y goes.
    for (int i = 1; i <= pattern.npts && i <= pattern.y.size(); ++i) {
        lo = std::min(lo, pattern.y(i));
        hi = std::max(hi, pattern.y(i));
    }
    pattern.ymin = lo;
    pattern.ymax = hi;
}

void fill_header(DiffPatternE& pattern, const PowderNumor& first, const PatternHeader& header) {
    pattern.title = pattern_title(first);
    pattern.radiation = fixlen("neutrons_cw", 20);
    pattern.scat_var = fixlen("2theta", 20);
    pattern.instrm = fixlen(header.instrm, 30);
    pattern.xmin = header.xmin;
    pattern.xmax = header.xmax;
    pattern.step = header.step;
    pattern.monitor = header.monitor;
    pattern.count_time = header.count_time;
    // Condition 1 of the numor becomes the setting temperature and condition 3 the sample
    // temperature; only the first wavelength is set.
    pattern.tsetting = first.conditions(1);
    pattern.tsample = first.conditions(3);
    pattern.wavelengths(1) = first.wave;
}

bool calibration_covers(const CalibrationDetector& cal, int npoints, int ndet) {
    return cal.positions.size() >= ndet && cal.effic.extent(1) >= npoints && cal.effic.extent(2) >= ndet &&
           cal.active.extent(1) >= npoints && cal.active.extent(2) >= ndet;
}

bool numor_holds(const PowderNumor& num, int npix, int frames, int rows) {
    // A zero npix or frame count skips the counts check, and rows 0 skips the frame-values check,
    // so only the sizes that are asked for are required.
    if (npix > 0 && frames > 0 && (num.counts.extent(1) < npix || num.counts.extent(2) < frames)) return false;
    if (rows > 0 && frames > 0 && (num.frame_values.extent(1) < rows || num.frame_values.extent(2) < frames))
        return false;
    return true;
}

void fit_run_spline(const RunTable& x, const RunTable& y, RunTable& d2, int j, int k, int len) {
    // The spline of run (j, k) of y over the same run of x is solved for its second derivatives,
    // which are copied into run (j, k) of d2.
    const Array1<float> y2 = second_derivative(x.run(j, k, len), y.run(j, k, len), len);
    std::copy(y2.begin(), y2.end(), d2.run(j, k, len).begin());
}

}  // namespace harvo::reduction
