#include "patterns/banana_adder.h"

#include <algorithm>
#include <cmath>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/memory_sizes.h"
#include "patterns/reduction_helpers.h"

namespace harvo {

using reduction::fail;

namespace {

// The members agree in wavelength, initial angle and number of cells, hold
// their cells, and the calibration covers them; false after setting the failure.
bool check_banana_group(const Array1<PowderNumor>& numors, const std::vector<int>& list,
                        const CalibrationDetector* calibration) {
    const PowderNumor& first = numors(list.front());
    for (int i : list) {
        if (std::fabs(numors(i).wave - first.wave) > 0.1f) {
            fail("Impossible to add the numors selected. Not all Numors have the same Wavelength!");
            return false;
        }
    }
    for (int i : list) {
        if (std::fabs(numors(i).scan(1) - first.scan(1)) > 0.1f) {
            fail("Impossible to add the numors selected. Not all Numors have the same initial Angle!");
            return false;
        }
    }
    const int cells = std::max(first.npix, 0);
    for (int i : list) {
        if (numors(i).npix != first.npix) {
            fail("Impossible to add the numors selected. Not all Numors have the same number of cells!");
            return false;
        }
        if (!reduction::numor_holds(numors(i), cells, 1, 0)) {
            fail(reduction::numor_label(numors(i).numor) + " holds fewer counts than its number of cells!");
            return false;
        }
    }
    if (calibration && cells > 0 && !reduction::calibration_covers(*calibration, 1, cells)) {
        fail(" The calibration does not cover every cell of the numors!");
        return false;
    }
    return true;
}

// The numor holds its cells and the calibration covers them (with an order of
// them when `ordered`); false after setting the failure.
bool check_conversion(const PowderNumor& num, const CalibrationDetector* calibration, bool ordered) {
    const int npix = num.npix;
    if (!reduction::numor_holds(num, npix, 1, 0)) {
        fail(reduction::numor_label(num.numor) + " holds fewer counts than its number of cells!");
        return false;
    }
    if (calibration &&
        (!reduction::calibration_covers(*calibration, 1, npix) || (ordered && calibration->order.size() < npix))) {
        fail(" The calibration does not cover every cell of the numors!");
        return false;
    }
    if (ordered) {
        for (int i = 1; i <= npix; ++i) {
            if (calibration->order(i) < 1 || calibration->order(i) > npix) {
                fail(" The calibration does not cover every cell of the numors!");
                return false;
            }
        }
    }
    return true;
}

// The factor of the normalisation to vnorm (1 without one); nothing after
// setting the failure when the monitor or time it divides by is zero.
std::optional<float> normalisation_factor(const PowderNumor& num, std::optional<float> vnorm) {
    if (!vnorm) return 1.0f;
    const float v = *vnorm;
    if ((v >= 0.0f && num.monitor == 0.0f) || (v < 0.0f && num.time == 0.0f)) {
        fail(reduction::numor_label(num.numor) + (v >= 0.0f ? " has a zero monitor" : " has a zero counting time") +
             ": impossible to normalise its counts!");
        return std::nullopt;
    }
    return v >= 0.0f ? v / num.monitor : std::fabs(v) / num.time;
}

}  // namespace

void adding_numors_k3n_k40(const Array1<PowderNumor>& numors, int n, const std::vector<bool>& active,
                           PowderNumor& numor_sum, const CalibrationDetector* calibration,
                           std::optional<float> threshold, const PatternHold& hold) {
    numor_sum = PowderNumor{};
    clear_error();
    const std::vector<int> list = reduction::group_members(numors, n, active);
    if (list.empty() || !check_banana_group(numors, list, calibration)) return;
    const float factor = threshold.value_or(3.0f);
    const PowderNumor& first = numors(list.front());
    const int cells = std::max(first.npix, 0);
    if (!hold_for(hold,
                  memory_size::numor(static_cast<double>(first.counts.size()),
                                     static_cast<double>(first.frame_values.size())),
                  "the sum of the numors"))
        return;

    // The first active numor gives the record; monitor and time are summed.
    numor_sum = first;
    numor_sum.counts.fill(0.0f);
    float monitor = 0.0f, time = 0.0f;
    for (int i : list) {
        monitor = monitor + numors(i).monitor;
        time = time + numors(i).time;
    }
    numor_sum.monitor = monitor;
    numor_sum.time = time;

    // Each cell: the first-frame values of the active numors (efficiency
    // corrected; a cell left out by the calibration keeps 0), their mean after
    // the outlier rejection times the number of numors.
    const int nact = static_cast<int>(list.size());
    std::vector<float> row(static_cast<std::size_t>(nact));
    for (int j = 1; j <= cells; ++j) {
        for (int k = 0; k < nact; ++k) {
            const float c = reduction::member(numors, list, k + 1).counts(j, 1);
            float& v = row[static_cast<std::size_t>(k)];
            if (!calibration)
                v = c;
            else
                v = reduction::usable(*calibration, 1, j) ? c / calibration->effic(1, j) : 0.0f;
        }
        int kept = 0;
        const float s = reduction::kept_sum(row, factor, 1, kept);
        numor_sum.counts(j, 1) = kept >= 1 ? (s * static_cast<float>(nact)) / static_cast<float>(kept) : 0.0f;
    }
}

void numork3nk40_to_diffpattern(const PowderNumor& banana_numor, DiffPatternE& pattern, std::optional<float> vnorm,
                                const CalibrationDetector* calibration, bool use_cal_positions, bool use_order,
                                const PatternHold& hold) {
    pattern = DiffPatternE{};
    const PowderNumor& num = banana_numor;
    const int npix = num.npix;
    if (npix < 1) {
        allocate_pattern(pattern, npix);  // its own failure
        return;
    }
    // The cell of each point: the calibrated angular order, or the cells as numbered.
    const bool ordered = calibration && (use_cal_positions || use_order);
    if (!check_conversion(num, calibration, ordered)) return;
    const std::optional<float> factor = normalisation_factor(num, vnorm);
    if (!factor) return;
    const float f = *factor;

    if (!hold_for(hold, memory_size::pattern(npix), "a pattern of " + std::to_string(npix) + " points")) return;
    allocate_pattern(pattern, npix);
    const float start = num.scan(1), step = num.scan(2);
    for (int i = 1; i <= npix; ++i) {
        const int cell = ordered ? calibration->order(i) : i;
        pattern.x(i) = use_cal_positions && calibration ? calibration->positions(cell) + start
                                                        : static_cast<float>(i - 1) * step + start;
        if (calibration && !reduction::usable(*calibration, 1, cell)) {
            // A cell left out by the calibration carries no intensity.
            reduction::empty_point(pattern, i);
            continue;
        }
        pattern.y(i) = num.counts(cell, 1);
        // Counts as their own variance; a negative count still gives a spread.
        pattern.sigma(i) = std::fabs(pattern.y(i));
        pattern.contributions(i) = 1;
    }
    reduction::fill_header(pattern, num,
                           {.instrm = num.instrm,
                            .xmin = start,
                            .xmax = pattern.x(npix),
                            .step = step,
                            .monitor = num.monitor,
                            .count_time = num.time});
    // The range of the counts before any normalisation.
    reduction::set_y_range(pattern);

    if (!vnorm) {
        pattern.norm_monitor = num.monitor;
        return;
    }
    pattern.norm_monitor = *vnorm >= 0.0f ? *vnorm : num.monitor * f;
    for (int i = 1; i <= npix; ++i) {
        if (pattern.contributions(i) == 0) continue;
        pattern.y(i) = pattern.y(i) * f;
        pattern.sigma(i) = pattern.sigma(i) * (f * f);
    }
}

}  // namespace harvo
