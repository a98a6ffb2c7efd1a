/*
 * Builds one K5 diffraction pattern from a group of numors, each holding nine banks of 64 cells
 * read at one detector angle. After the members and calibration are checked, `fill_cells` gives
 * every cell its angle and normalised count, `fit_splines` packs each bank's usable cells and fits
 * a spline to them, and `accumulate` averages the splines that reach each point of a 0.125-degree
 * grid. All three share one `BankTables`, so they must run in that order. Both the tables and the
 * pattern are booked with `hold` before they are made.
 */
#include "patterns/nine_banks_adder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <span>

#include "core/error_record.h"
#include "core/memory_sizes.h"
#include "core/ftext.h"
#include "core/interpolation.h"
#include "patterns/reduction_helpers.h"

namespace harvo {

using reduction::fail;

namespace {

constexpr int kBanks = 9;
constexpr int kCells = 64;
constexpr float kCellStep = 0.125f;

// Checks every member of the group and the calibration; false after setting the failure.
bool check_k5_group(const Array1<PowderNumor>& numors, const std::vector<int>& list,
                    const CalibrationDetector* calibration) {
    for (int i : list) {
        const PowderNumor& num = numors(i);
        // `frame_values(3, 1)` holds the detector angle that `fill_cells` reads, so both extents
        // are checked before that read.
        if (!reduction::numor_holds(num, kCells, kBanks, 0) || num.frame_values.extent(1) < 3 ||
            num.frame_values.extent(2) < 1) {
            fail(reduction::numor_label(num.numor) + " does not hold 64 cells by 9 banks and its detector angle!");
            return false;
        }
        // The counts are later scaled by norm / monitor, so a zero monitor would make them
        // infinite.
        if (num.monitor == 0.0f) {
            fail(reduction::numor_label(num.numor) + " has a zero monitor: impossible to normalise its counts!");
            return false;
        }
    }
    if (calibration && !reduction::calibration_covers(*calibration, kCells, kBanks)) {
        fail(" The calibration does not cover every cell of the numors!");
        return false;
    }
    return true;
}

// Without a calibration, every cell counts as usable.
bool cell_usable(const CalibrationDetector* calibration, int c, int b) {
    return !calibration || reduction::usable(*calibration, c, b);
}

// Tables per cell (or packed point), bank and member: the angle and
// normalised count of every cell; the usable cells of each bank packed in
// cell order with their spline second derivatives; how many cells each bank
// packs; the range of the usable cells and the summed counting time.
struct BankTables {
    explicit BankTables(int members)
        : cell_angles(kCells, kBanks, members),
          cell_counts(kCells, kBanks, members),
          packed_angles(kCells, kBanks, members),
          packed_counts(kCells, kBanks, members),
          second_derivs(kCells, kBanks, members) {}

    reduction::RunTable cell_angles, cell_counts;
    reduction::RunTable packed_angles, packed_counts, second_derivs;
    // Indexed by bank number from 1; element 0 stays unused. Every member uses the same
    // calibration, so a bank packs the same number of cells for all of them.
    std::array<int, kBanks + 1> bank_points{};
    // Only usable cells move these bounds, in `fit_splines`.
    float xmin = 1.0e10f;
    float xmax = -1.0e-10f;
    float time = 0.0f;
};

// Angles and normalised counts of every cell.
void fill_cells(const Array1<PowderNumor>& numors, const std::vector<int>& list, const CalibrationDetector* calibration,
                float norm, BankTables& t) {
    const int m = static_cast<int>(list.size());
    for (int k = 1; k <= m; ++k) {
        const PowderNumor& num = reduction::member(numors, list, k);
        const float a0 = num.frame_values(3, 1);
        const float f = norm / num.monitor;
        for (int b = 1; b <= kBanks; ++b) {
            const float pb = calibration ? calibration->positions(b) : 0.0f;
            for (int c = 1; c <= kCells; ++c) {
                // Banks sit 15 degrees apart and cells 0.125 degrees apart, so a bank spans 8
                // degrees. For example, a0 = 10, pb = 0, b = 2 and c = 3 give 10 + 15 + 0.25 =
                // 25.25.
                t.cell_angles(c, b, k) =
                    ((a0 + pb) + 15.0f * static_cast<float>(b - 1)) + kCellStep * static_cast<float>(c - 1);
                // Only the angle is set for an unusable cell; its count is never packed or used.
                if (!cell_usable(calibration, c, b)) continue;
                t.cell_counts(c, b, k) = num.counts(c, b) * f;
                if (calibration) t.cell_counts(c, b, k) = t.cell_counts(c, b, k) / std::fabs(calibration->effic(c, b));
            }
        }
        t.time = t.time + num.time;
    }
}

// Usable cells of each bank packed in cell order, the range they span and their splines.
void fit_splines(int members, const CalibrationDetector* calibration, BankTables& t) {
    // Counted once from the calibration alone, before any packing, because every member shares it.
    for (int b = 1; b <= kBanks; ++b)
        for (int c = 1; c <= kCells; ++c)
            if (cell_usable(calibration, c, b)) ++t.bank_points[static_cast<std::size_t>(b)];
    for (int k = 1; k <= members; ++k) {
        for (int b = 1; b <= kBanks; ++b) {
            int p = 0;
            for (int c = 1; c <= kCells; ++c) {
                if (!cell_usable(calibration, c, b)) continue;
                ++p;
                t.packed_angles(p, b, k) = t.cell_angles(c, b, k);
                t.packed_counts(p, b, k) = t.cell_counts(c, b, k);
                t.xmin = std::min(t.xmin, t.cell_angles(c, b, k));
                t.xmax = std::max(t.xmax, t.cell_angles(c, b, k));
            }
            // p is the number of cells packed for this bank, so the spline is fitted only to
            // usable cells.
            reduction::fit_run_spline(t.packed_angles, t.packed_counts, t.second_derivs, b, k, p);
        }
    }
}

// Each point: the mean of the bank splines that cover it, the variance of that mean.
void accumulate(const Array1<PowderNumor>& numors, const std::vector<int>& list, std::optional<int> bank,
                const CalibrationDetector* calibration, float norm, const BankTables& t, DiffPatternE& pattern) {
    const int m = static_cast<int>(list.size());
    for (int i = 1; i <= pattern.npts; ++i) {
        const float x = static_cast<float>(i - 1) * kCellStep + t.xmin;
        pattern.x(i) = x;
        float sum = 0.0f, var = 0.0f;
        int nc = 0;
        for (int k = 1; k <= m; ++k) {
            const float monitor = reduction::member(numors, list, k).monitor;
            for (int b = 1; b <= kBanks; ++b) {
                // When a bank is given, every other bank is skipped for all members.
                if (bank && b != *bank) continue;
                // A bank needs two usable cells for a spline.
                const int p = t.bank_points[static_cast<std::size_t>(b)];
                if (p < 2) continue;
                const std::span<const float> a = t.packed_angles.run(b, k, p);
                if (x < a.front() || x > a.back()) continue;  // packed angles ascend
                // Finds the cell holding x among all 64 cells, unusable ones included. This lets a
                // point inside a gap of unusable cells be dropped instead of bridged by the
                // spline.
                const int j = locate_r(t.cell_angles.run(b, k, kCells), x, kCells);
                if (!cell_usable(calibration, j, b)) continue;
                const float v = spline_interpol(x, a, t.packed_counts.run(b, k, p), t.second_derivs.run(b, k, p), p);
                sum = sum + v;
                float f = norm / monitor;
                if (calibration) f = f / std::fabs(calibration->effic(j, b));
                ++nc;
                // The counts were scaled by f, so their Poisson variance is f squared times the
                // raw count, which equals f times v.
                var = var + f * v;
            }
        }
        if (nc > 0) {
            pattern.y(i) = sum / static_cast<float>(nc);
            // Variance of the mean, not a standard deviation. For example, two contributions with
            // v = 100 and f = 0.5 give var = 100, and 100 / 4 = 25.
            pattern.sigma(i) = std::fabs(var) / static_cast<float>(nc * nc);
            pattern.contributions(i) = nc;
        } else {
            reduction::empty_point(pattern, i);
        }
    }
}

}  // namespace

void adding_numors_k5_diffpattern(const Array1<PowderNumor>& numors, int n, const std::vector<bool>& active,
                                  DiffPatternE& pattern, std::optional<float> vnorm, std::optional<int> bank,
                                  const CalibrationDetector* calibration, const PatternHold& hold) {
    pattern = DiffPatternE{};
    clear_error();
    const std::vector<int> list = reduction::group_members(numors, n, active);
    // An empty group returns without setting any failure; a failed check has already set its own.
    if (list.empty() || !check_k5_group(numors, list, calibration)) return;
    const PowderNumor& first = numors(list.front());
    const float norm = vnorm ? *vnorm : first.monitor;

    const int m = static_cast<int>(list.size());
    if (!hold_for(hold, memory_size::bank_tables(static_cast<double>(kCells) * kBanks * m),
                  "the tables of the numors added"))
        return;
    BankTables tables(m);
    fill_cells(numors, list, calibration, norm, tables);
    fit_splines(m, calibration, tables);

    // 8 is 1 / kCellStep. For example, a range from 10 to 137.875 gives 127.875 * 8 = 1023, so the
    // pattern has 1024 points.
    const long npts = static_cast<long>(nint((tables.xmax - tables.xmin) * 8.0f)) + 1;
    if (!hold_for(hold, memory_size::pattern(static_cast<double>(npts)),
                  "a pattern of " + std::to_string(npts) + " points"))
        return;
    // A count past the int range is allocated as zero points.
    allocate_pattern(pattern, npts <= INT_MAX ? static_cast<int>(npts) : 0);
    reduction::fill_header(pattern, first,
                           {.instrm = "K5",
                            .xmin = tables.xmin,
                            .xmax = tables.xmax,
                            .step = kCellStep,
                            .monitor = norm,
                            .count_time = tables.time});
    // Skipped when the allocation has raised the error flag. The y range is still set afterwards.
    if (!err_vorn.flag) accumulate(numors, list, bank, calibration, norm, tables, pattern);
    reduction::set_y_range(pattern);
}

}  // namespace harvo
