/*
 * Adds the numors of a scanning detector (K3M, K40X) into one pattern on a uniform 2theta grid.
 * After the group is checked, every cell of every member gets an angle and a count in each frame.
 * A spline is then fitted through each usable cell's counts over its frames, and each grid point
 * receives the outlier-filtered mean of the splines whose range covers it. ScanTables carries the
 * values between these steps, which must run in that order.
 */
#include "patterns/scanning_adder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <span>
#include <string>

#include "core/error_record.h"
#include "core/memory_sizes.h"
#include "core/ftext.h"
#include "core/interpolation.h"
#include "patterns/reduction_helpers.h"

namespace harvo {

using reduction::fail;

namespace {

// A group that can be added as a scan.
struct ScanGroup {
    std::vector<int> members;  // positions of the active numors, ascending
    int cells = 0;
    int frames_max = 0;
    float step = 0.0f;  // between the angles of the first two frames of the first member

    int count() const { return static_cast<int>(members.size()); }
};

// Checks the group in the order its failures are reported; nothing after
// setting the failure.
std::optional<ScanGroup> check_scan_group(const Array1<PowderNumor>& numors, std::vector<int> list,
                                          const CalibrationDetector* calibration) {
    ScanGroup g;
    const PowderNumor& first = numors(list.front());
    // A negative npix counts as zero cells, which skips the count checks and the cell loops below.
    g.cells = std::max(first.npix, 0);
    for (int i : list) {
        const PowderNumor& num = numors(i);
        if (num.npix != first.npix) {
            fail("Impossible to add the numors selected. Not all Numors have the same number of cells!");
            return std::nullopt;
        }
        if (num.nframes < 2) {
            fail(reduction::numor_label(num.numor) + " has fewer than two frames: it cannot be added as a scan!");
            return std::nullopt;
        }
        // Rows 2 (monitor) and 3 (angle) of frame_values are read later, hence three rows.
        if (!reduction::numor_holds(num, g.cells, num.nframes, 3)) {
            fail(reduction::numor_label(num.numor) + " holds fewer counts or frame values than its sizes!");
            return std::nullopt;
        }
        g.frames_max = std::max(g.frames_max, num.nframes);
    }
    // Only point 1 of each cell is taken from the calibration, hence coverage of one point.
    if (calibration && g.cells > 0 && !reduction::calibration_covers(*calibration, 1, g.cells)) {
        fail(" The calibration does not cover every cell of the numors!");
        return std::nullopt;
    }
    // Monitors divide the counts only when a calibration is given, so a zero monitor is refused
    // only then.
    if (calibration) {
        for (int i : list) {
            for (int f = 1; f <= numors(i).nframes; ++f) {
                if (numors(i).frame_values(2, f) == 0.0f) {
                    fail(reduction::numor_label(numors(i).numor) +
                         " has a frame with a zero monitor: impossible to normalise its counts!");
                    return std::nullopt;
                }
            }
        }
    }
    // The step comes from the first member only. Its absolute value allows scans in either
    // direction, and the negated test also refuses a NaN step.
    g.step = std::fabs(first.frame_values(3, 1) - first.frame_values(3, 2));
    if (!(g.step > 0.0f)) {
        fail(" The angles of the first two frames are equal: no step for the pattern!");
        return std::nullopt;
    }
    // The spline of a cell over the frames of any numor of the group needs a
    // new angle in every frame.
    for (int i : list) {
        const PowderNumor& num = numors(i);
        for (int f = 2; f <= num.nframes; ++f) {
            if (num.frame_values(3, f) == num.frame_values(3, f - 1)) {
                fail(reduction::numor_label(num.numor) + " has frames " + std::to_string(f - 1) + " and " +
                     std::to_string(f) + " at the same angle: its counts cannot be interpolated!");
                return std::nullopt;
            }
        }
    }
    g.members = std::move(list);
    return g;
}

// Angle, count and spline second derivative of every cell in every frame of
// every member (per frame, cell and member), the angular range of each usable
// cell (per cell and member) and of them all, and the summed counting time.
struct ScanTables {
    // lo and hi get at least one cell entry, so they exist even with zero cells. Entries past a
    // member's own frame count stay zero.
    explicit ScanTables(const ScanGroup& g)
        : angle(g.frames_max, g.cells, g.count()),
          counts(g.frames_max, g.cells, g.count()),
          d2(g.frames_max, g.cells, g.count()),
          lo(std::max(g.cells, 1), g.count(), 0.0f),
          hi(std::max(g.cells, 1), g.count(), 0.0f) {}

    reduction::RunTable angle, counts, d2;
    Array2<float> lo, hi;
    float xmin = 1.0e10f;
    float xmax = -1.0e-10f;
    float time = 0.0f;
};

bool cell_usable(const CalibrationDetector* calibration, int p) {
    return !calibration || reduction::usable(*calibration, 1, p);
}

// Angles and counts of every cell in every frame.
void fill_cells(const Array1<PowderNumor>& numors, const ScanGroup& g, std::string_view instrument,
                const CalibrationDetector* calibration, float norm, ScanTables& t) {
    const std::string inst = trim(instrument);
    // Without a calibration the cells are spaced at a fixed step below cell 1: for K3M at frame
    // angle 40, cells 2 and 3 sit at 34 and 28. Any other code puts every cell at the frame angle.
    const float cell_step = inst == "K3M" ? -6.0f : inst == "K40X" ? -0.05f : 0.0f;
    for (int k = 1; k <= g.count(); ++k) {
        const PowderNumor& num = reduction::member(numors, g.members, k);
        t.time = t.time + num.time;
        for (int f = 1; f <= num.nframes; ++f) {
            const float a = num.frame_values(3, f);
            for (int p = 1; p <= g.cells; ++p) {
                if (calibration) {
                    // Positions relative to cell 1; counts per frame monitor and efficiency.
                    const float a1 = a + calibration->positions(1);
                    // Cell 1 sits at the frame angle plus its calibrated position, and every other
                    // cell at its own position added to that; e.g. angle 40, positions(1) 0.5 and
                    // positions(3) -12 give 40.5 and 28.5.
                    t.angle(f, p, k) = p == 1 ? a1 : calibration->positions(p) + a1;
                    // Counts of unusable cells stay zero. A usable count is scaled to the monitor
                    // norm, e.g. 200 counts, norm 1000, efficiency 0.8 and frame monitor 500 give
                    // 500.
                    if (reduction::usable(*calibration, 1, p))
                        t.counts(f, p, k) =
                            (num.counts(p, f) * norm) / (calibration->effic(1, p) * num.frame_values(2, f));
                } else {
                    // Fixed spacing between the cells, counts as read.
                    t.angle(f, p, k) = p == 1 ? a : t.angle(f, p - 1, k) + cell_step;
                    t.counts(f, p, k) = num.counts(p, f);
                }
            }
        }
    }
}

// Range and spline of every usable cell.
void fit_splines(const Array1<PowderNumor>& numors, const ScanGroup& g, const CalibrationDetector* calibration,
                 ScanTables& t) {
    for (int k = 1; k <= g.count(); ++k) {
        const int nf = reduction::member(numors, g.members, k).nframes;
        for (int p = 1; p <= g.cells; ++p) {
            if (!cell_usable(calibration, p)) continue;
            // Only the member's own nf frames enter its range and spline, not the zero entries up
            // to frames_max.
            const std::span<const float> a = t.angle.run(p, k, nf);
            // Minimum and maximum rather than the first and last frame, so scans running down in
            // angle are handled too.
            t.lo(p, k) = *std::min_element(a.begin(), a.end());
            t.hi(p, k) = *std::max_element(a.begin(), a.end());
            t.xmin = std::min(t.xmin, t.lo(p, k));
            t.xmax = std::max(t.xmax, t.hi(p, k));
            reduction::fit_run_spline(t.angle, t.counts, t.d2, p, k, nf);
        }
    }
}

// Values of the splines that cover each point, outliers rejected, averaged.
void accumulate(const Array1<PowderNumor>& numors, const ScanGroup& g, const CalibrationDetector* calibration,
                const ScanTables& t, float factor, DiffPatternE& pattern) {
    std::vector<float> values;
    for (int i = 1; i <= pattern.npts; ++i) {
        // Grid points start at the lowest cell angle of all and advance by the first member's
        // frame step.
        const float x = static_cast<float>(i - 1) * g.step + t.xmin;
        pattern.x(i) = x;
        values.clear();
        for (int k = 1; k <= g.count(); ++k) {
            const int nf = reduction::member(numors, g.members, k).nframes;
            // Cells are visited from last to first within each member; this order decides which of
            // equal extremes kept_sum leaves out of its mean.
            for (int p = g.cells; p >= 1; --p) {
                if (!cell_usable(calibration, p) || x < t.lo(p, k) || x > t.hi(p, k)) continue;
                const std::span<const float> a = t.angle.run(p, k, nf);
                const int j = locate_r(a, x, nf);
                // A position that locate_r does not place within the member's frames contributes
                // nothing.
                if (j < 1 || j > nf) continue;
                values.push_back(spline_interpol(x, a, t.counts.run(p, k, nf), t.d2.run(p, k, nf), nf));
            }
        }
        int m = 0;
        // With fewer than three contributions no value is rejected.
        const float s = reduction::kept_sum(values, factor, 3, m);
        if (m >= 1) {
            // E.g. three kept values summing to 300 give y 100 and sigma sqrt(300)/3, about 5.77.
            const float inv = 1.0f / static_cast<float>(m);
            pattern.y(i) = inv * s;
            // A spline sum can fall below zero; its size still gives the spread.
            pattern.sigma(i) = std::sqrt(std::fabs(s)) * inv;
            pattern.contributions(i) = m;
        } else {
            reduction::empty_point(pattern, i);
        }
    }
}

}  // namespace

void adding_numors_scanban_diffpattern(std::string_view instrument, const Array1<PowderNumor>& numors, int n,
                                       const std::vector<bool>& active, DiffPatternE& pattern,
                                       std::optional<float> vnorm, const CalibrationDetector* calibration,
                                       std::optional<float> threshold, const PatternHold& hold) {
    pattern = DiffPatternE{};
    clear_error();
    std::vector<int> list = reduction::group_members(numors, n, active);
    if (list.empty()) return;
    const std::optional<ScanGroup> group = check_scan_group(numors, std::move(list), calibration);
    if (!group) return;
    const ScanGroup& g = *group;
    const PowderNumor& first = numors(g.members.front());
    // Without vnorm, the monitor of the first member's first frame is the normalisation, and it is
    // also written to the header.
    const float norm = vnorm ? *vnorm : first.frame_values(2, 1);

    // Computed in double, so the product of frames, cells and members cannot overflow an int.
    const double counts = static_cast<double>(g.frames_max) * g.cells * g.count();
    if (!hold_for(hold, memory_size::scan_tables(counts, static_cast<double>(std::max(g.cells, 1)) * g.count()),
                  "the tables of the scans added"))
        return;
    ScanTables tables(g);
    fill_cells(numors, g, instrument, calibration, norm, tables);
    fit_splines(numors, g, calibration, tables);

    // Grid; the header is set also when there is no point.
    const long npts = static_cast<long>(nint((tables.xmax - tables.xmin) / g.step)) + 1;
    if (!hold_for(hold, memory_size::pattern(static_cast<double>(npts)),
                  "a pattern of " + std::to_string(npts) + " points"))
        return;
    allocate_pattern(pattern, npts <= INT_MAX ? static_cast<int>(npts) : 0);
    reduction::fill_header(pattern, first,
                           {.instrm = substr(fixlen(instrument, 4), 1, 3),
                            .xmin = tables.xmin,
                            .xmax = tables.xmax,
                            .step = g.step,
                            .monitor = norm,
                            .count_time = tables.time});
    pattern.sigma_is_variance = false;
    // Points are filled only if no failure has been set by then; the outlier factor is 3 when no
    // threshold is given.
    if (!err_vorn.flag) accumulate(numors, g, calibration, tables, threshold.value_or(3.0f), pattern);
    // The y range is set even when accumulate was skipped.
    reduction::set_y_range(pattern);
}

}  // namespace harvo
