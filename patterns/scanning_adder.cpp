#include "patterns/scanning_adder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <span>
#include <string>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/interpolation.h"
#include "patterns/reduction_helpers.h"

namespace harvo {

using reduction::fail;

void adding_numors_scanban_diffpattern(std::string_view instrument, const Array1<PowderNumor>& numors, int n,
                                       const std::vector<bool>& active, DiffPatternE& pattern,
                                       std::optional<float> vnorm, const CalibrationDetector* calibration,
                                       std::optional<float> threshold) {
    pattern = DiffPatternE{};
    clear_error();
    const std::vector<int> list = reduction::group_members(numors, n, active);
    if (list.empty()) return;
    const float factor = threshold.value_or(3.0f);
    const PowderNumor& first = numors(list.front());
    const int cells = std::max(first.npix, 0);
    int frames_max = 0;
    for (int i : list) {
        const PowderNumor& num = numors(i);
        if (num.npix != first.npix) {
            fail("Impossible to add the numors selected. Not all Numors have the same number of cells!");
            return;
        }
        if (num.nframes < 2) {
            fail(reduction::numor_label(num.numor) + " has fewer than two frames: it cannot be added as a scan!");
            return;
        }
        if (!reduction::numor_holds(num, cells, num.nframes, 3)) {
            fail(reduction::numor_label(num.numor) + " holds fewer counts or frame values than its sizes!");
            return;
        }
        frames_max = std::max(frames_max, num.nframes);
    }
    if (calibration && cells > 0 && !reduction::calibration_covers(*calibration, 1, cells)) {
        fail(" The calibration does not cover every cell of the numors!");
        return;
    }
    const float norm = vnorm ? *vnorm : first.frame_values(2, 1);
    if (calibration) {
        for (int i : list) {
            for (int f = 1; f <= numors(i).nframes; ++f) {
                if (numors(i).frame_values(2, f) == 0.0f) {
                    fail(reduction::numor_label(numors(i).numor) +
                         " has a frame with a zero monitor: impossible to normalise its counts!");
                    return;
                }
            }
        }
    }
    const float step = std::fabs(first.frame_values(3, 1) - first.frame_values(3, 2));
    if (!(step > 0.0f)) {
        fail(" The angles of the first two frames are equal: no step for the pattern!");
        return;
    }
    // The spline of a cell over the frames of any numor of the group needs a
    // new angle in every frame.
    for (int i : list) {
        const PowderNumor& num = numors(i);
        for (int f = 2; f <= num.nframes; ++f) {
            if (num.frame_values(3, f) == num.frame_values(3, f - 1)) {
                fail(reduction::numor_label(num.numor) + " has frames " + std::to_string(f - 1) + " and " +
                     std::to_string(f) + " at the same angle: its counts cannot be interpolated!");
                return;
            }
        }
    }

    // Angles and counts of every cell in every frame.
    const int nact = static_cast<int>(list.size());
    const std::string inst = trim(instrument);
    const float cell_step = inst == "K3M" ? -6.0f : inst == "K40X" ? -0.05f : 0.0f;
    // Per frame, cell and active numor.
    reduction::RunTable angle(frames_max, cells, nact), counts(frames_max, cells, nact), d2(frames_max, cells, nact);
    float time = 0.0f;
    for (int k = 1; k <= nact; ++k) {
        const PowderNumor& num = numors(list[static_cast<std::size_t>(k - 1)]);
        time = time + num.time;
        for (int f = 1; f <= num.nframes; ++f) {
            const float a = num.frame_values(3, f);
            for (int p = 1; p <= cells; ++p) {
                if (calibration) {
                    // Positions relative to cell 1; counts per frame monitor and efficiency.
                    const float a1 = a + calibration->positions(1);
                    angle(f, p, k) = p == 1 ? a1 : calibration->positions(p) + a1;
                    if (reduction::usable(*calibration, 1, p))
                        counts(f, p, k) =
                            (num.counts(p, f) * norm) / (calibration->effic(1, p) * num.frame_values(2, f));
                } else {
                    // Fixed spacing between the cells, counts as read.
                    angle(f, p, k) = p == 1 ? a : angle(f, p - 1, k) + cell_step;
                    counts(f, p, k) = num.counts(p, f);
                }
            }
        }
    }

    // Range and spline of every usable cell.
    auto usable = [calibration](int p) { return !calibration || reduction::usable(*calibration, 1, p); };
    Array2<float> lo(std::max(cells, 1), nact, 0.0f), hi(std::max(cells, 1), nact, 0.0f);
    float xmin = 1.0e10f, xmax = -1.0e-10f;
    for (int k = 1; k <= nact; ++k) {
        const int nf = numors(list[static_cast<std::size_t>(k - 1)]).nframes;
        for (int p = 1; p <= cells; ++p) {
            if (!usable(p)) continue;
            const std::span<const float> a = angle.run(p, k, nf);
            lo(p, k) = *std::min_element(a.begin(), a.end());
            hi(p, k) = *std::max_element(a.begin(), a.end());
            xmin = std::min(xmin, lo(p, k));
            xmax = std::max(xmax, hi(p, k));
            const Array1<float> y2 = second_derivative(a, counts.run(p, k, nf), nf);
            std::copy(y2.begin(), y2.end(), d2.run(p, k, nf).begin());
        }
    }

    // Grid; the fields are set also when there is no point.
    const long npts = static_cast<long>(nint((xmax - xmin) / step)) + 1;
    allocate_pattern(pattern, npts <= INT_MAX ? static_cast<int>(npts) : 0);
    pattern.monitor = norm;
    pattern.count_time = time;
    pattern.radiation = fixlen("neutrons_cw", 20);
    pattern.scat_var = fixlen("2theta", 20);
    pattern.instrm = fixlen(substr(fixlen(instrument, 4), 1, 3), 30);
    pattern.xmin = xmin;
    pattern.xmax = xmax;
    pattern.step = step;
    pattern.sigma_is_variance = false;
    pattern.title = reduction::pattern_title(first);
    pattern.tsetting = first.conditions(1);
    pattern.tsample = first.conditions(3);
    pattern.wavelengths(1) = first.wave;
    if (err_vorn.flag) {
        reduction::set_y_range(pattern);
        return;
    }

    // Values of the splines that cover each point, outliers rejected, averaged.
    std::vector<float> values;
    for (int i = 1; i <= pattern.npts; ++i) {
        const float x = static_cast<float>(i - 1) * step + xmin;
        pattern.x(i) = x;
        values.clear();
        for (int k = 1; k <= nact; ++k) {
            const int nf = numors(list[static_cast<std::size_t>(k - 1)]).nframes;
            for (int p = cells; p >= 1; --p) {
                if (!usable(p) || x < lo(p, k) || x > hi(p, k)) continue;
                const std::span<const float> a = angle.run(p, k, nf);
                const int j = locate_r(a, x, nf);
                if (j < 1 || j > nf) continue;
                values.push_back(spline_interpol(x, a, counts.run(p, k, nf), d2.run(p, k, nf), nf));
            }
        }
        int m = 0;
        const float s = reduction::kept_sum(values, factor, 3, m);
        if (m >= 1) {
            const float inv = 1.0f / static_cast<float>(m);
            pattern.y(i) = inv * s;
            // A spline sum can fall below zero; its size still gives the spread.
            pattern.sigma(i) = std::sqrt(std::fabs(s)) * inv;
            pattern.contributions(i) = m;
        } else {
            reduction::empty_point(pattern, i);
        }
    }
    reduction::set_y_range(pattern);
}

}  // namespace harvo
