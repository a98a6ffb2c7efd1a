#include "patterns/nine_banks_adder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <span>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/interpolation.h"
#include "patterns/reduction_helpers.h"

namespace harvo {

using reduction::fail;

namespace {

constexpr int kBanks = 9;
constexpr int kCells = 64;

}  // namespace

void adding_numors_k5_diffpattern(const Array1<PowderNumor>& numors, int n, const std::vector<bool>& active,
                                  DiffPatternE& pattern, std::optional<float> vnorm, std::optional<int> bank,
                                  const CalibrationDetector* calibration) {
    pattern = DiffPatternE{};
    clear_error();
    const std::vector<int> list = reduction::group_members(numors, n, active);
    if (list.empty()) return;
    for (int i : list) {
        const PowderNumor& num = numors(i);
        if (!reduction::numor_holds(num, kCells, kBanks, 0) || num.frame_values.extent(1) < 3 ||
            num.frame_values.extent(2) < 1) {
            fail(reduction::numor_label(num.numor) + " does not hold 64 cells by 9 banks and its detector angle!");
            return;
        }
        if (num.monitor == 0.0f) {
            fail(reduction::numor_label(num.numor) + " has a zero monitor: impossible to normalise its counts!");
            return;
        }
    }
    if (calibration && !reduction::calibration_covers(*calibration, kCells, kBanks)) {
        fail(" The calibration does not cover every cell of the numors!");
        return;
    }
    const PowderNumor& first = numors(list.front());
    const float norm = vnorm ? *vnorm : first.monitor;
    auto usable = [calibration](int c, int b) { return !calibration || reduction::usable(*calibration, c, b); };

    // Angles and normalised counts of every cell.
    const int m = static_cast<int>(list.size());
    // Per cell, bank and active numor.
    reduction::RunTable cell_angles(kCells, kBanks, m), cell_counts(kCells, kBanks, m);
    float time = 0.0f;
    for (int k = 1; k <= m; ++k) {
        const PowderNumor& num = numors(list[static_cast<std::size_t>(k - 1)]);
        const float a0 = num.frame_values(3, 1);
        const float f = norm / num.monitor;
        for (int b = 1; b <= kBanks; ++b) {
            const float pb = calibration ? calibration->positions(b) : 0.0f;
            for (int c = 1; c <= kCells; ++c) {
                cell_angles(c, b, k) =
                    ((a0 + pb) + 15.0f * static_cast<float>(b - 1)) + 0.125f * static_cast<float>(c - 1);
                if (!usable(c, b)) continue;
                cell_counts(c, b, k) = num.counts(c, b) * f;
                if (calibration) cell_counts(c, b, k) = cell_counts(c, b, k) / std::fabs(calibration->effic(c, b));
            }
        }
        time = time + num.time;
    }

    // Usable cells of each bank packed in cell order, the range they span and their splines.
    std::array<int, kBanks + 1> bank_points{};
    for (int b = 1; b <= kBanks; ++b)
        for (int c = 1; c <= kCells; ++c)
            if (usable(c, b)) ++bank_points[static_cast<std::size_t>(b)];
    reduction::RunTable packed_angles(kCells, kBanks, m), packed_counts(kCells, kBanks, m),
        second_derivs(kCells, kBanks, m);
    float xmin = 1.0e10f, xmax = -1.0e-10f;
    for (int k = 1; k <= m; ++k) {
        for (int b = 1; b <= kBanks; ++b) {
            int p = 0;
            for (int c = 1; c <= kCells; ++c) {
                if (!usable(c, b)) continue;
                ++p;
                packed_angles(p, b, k) = cell_angles(c, b, k);
                packed_counts(p, b, k) = cell_counts(c, b, k);
                xmin = std::min(xmin, cell_angles(c, b, k));
                xmax = std::max(xmax, cell_angles(c, b, k));
            }
            const Array1<float> y2 = second_derivative(packed_angles.run(b, k, p), packed_counts.run(b, k, p), p);
            std::copy(y2.begin(), y2.end(), second_derivs.run(b, k, p).begin());
        }
    }

    const long npts = static_cast<long>(nint((xmax - xmin) * 8.0f)) + 1;
    allocate_pattern(pattern, npts <= INT_MAX ? static_cast<int>(npts) : 0);
    pattern.title = reduction::pattern_title(first);
    pattern.radiation = fixlen("neutrons_cw", 20);
    pattern.scat_var = fixlen("2theta", 20);
    pattern.instrm = fixlen("K5", 30);
    pattern.xmin = xmin;
    pattern.xmax = xmax;
    pattern.step = 0.125f;
    pattern.wavelengths(1) = first.wave;
    pattern.monitor = norm;
    pattern.count_time = time;
    pattern.tsample = first.conditions(3);
    pattern.tsetting = first.conditions(1);
    if (err_vorn.flag) {
        reduction::set_y_range(pattern);
        return;
    }

    for (int i = 1; i <= pattern.npts; ++i) {
        const float x = static_cast<float>(i - 1) * 0.125f + xmin;
        pattern.x(i) = x;
        float sum = 0.0f, var = 0.0f;
        int nc = 0;
        for (int k = 1; k <= m; ++k) {
            const float monitor = numors(list[static_cast<std::size_t>(k - 1)]).monitor;
            for (int b = 1; b <= kBanks; ++b) {
                if (bank && b != *bank) continue;
                // A bank needs two usable cells for a spline.
                const int p = bank_points[static_cast<std::size_t>(b)];
                if (p < 2) continue;
                const std::span<const float> a = packed_angles.run(b, k, p);
                if (x < a.front() || x > a.back()) continue;  // packed angles ascend
                const int j = locate_r(cell_angles.run(b, k, kCells), x, kCells);
                if (!usable(j, b)) continue;
                const float v = spline_interpol(x, a, packed_counts.run(b, k, p), second_derivs.run(b, k, p), p);
                sum = sum + v;
                float f = norm / monitor;
                if (calibration) f = f / std::fabs(calibration->effic(j, b));
                ++nc;
                var = var + f * v;
            }
        }
        if (nc > 0) {
            pattern.y(i) = sum / static_cast<float>(nc);
            pattern.sigma(i) = std::fabs(var) / static_cast<float>(nc * nc);
            pattern.contributions(i) = nc;
        } else {
            reduction::empty_point(pattern, i);
        }
    }
    reduction::set_y_range(pattern);
}

}  // namespace harvo
