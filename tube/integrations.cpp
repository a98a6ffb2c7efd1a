#include "tube/integrations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/memory_limit.h"
#include "core/workers.h"
#include "patterns/merge_patterns.h"
#include "tube/calibrations.h"
#include "core/degrees.h"

namespace harvo {

namespace {

constexpr float kDegPerRadF = static_cast<float>(kDegPerRad);
constexpr float kMergeStep = 0.05f;

std::string scan_name(const NexusRun& scan, int i) {
    return "Scan " + std::to_string(i) + " (" + trim(scan.filcod) + ")";
}

// Whether the scans and the calibration can give the tube patterns; why not.
Outcome check_straight_inputs(std::span<const NexusRun> scans, const VnxK7n& vnx, const CalibrationDetector& calib) {
    if (vnx.nscans < 1 || static_cast<std::size_t>(vnx.nscans) > scans.size()) return Failure{"No scans to integrate"};
    // Efficiencies, their sigmas and the active flags pixel by pixel alike.
    const auto same_shape = [&](const auto& a) {
        return !a.allocated() || (a.extent(1) == calib.effic.extent(1) && a.extent(2) == calib.effic.extent(2));
    };
    if (calib.positions.size() < kK7nTubes || !calib.effic.allocated() || calib.effic.extent(1) < 1 ||
        calib.effic.extent(2) < kK7nTubes || !same_shape(calib.sigma_effic) || !same_shape(calib.active))
        return Failure{"The calibration does not describe the 128 tubes"};
    long points = 0;
    for (int i = 1; i <= vnx.nscans; ++i) {
        const NexusRun& s = scans[static_cast<std::size_t>(i - 1)];
        if (s.nframes < 1) continue;
        points += s.nframes;
        if (!s.counts.allocated() || s.counts.extent(3) < s.nframes)
            return Failure{scan_name(s, i) + " lacks the counts of its frames"};
        if (s.counts.extent(2) < kK7nTubes) return Failure{scan_name(s, i) + " has fewer than 128 tubes"};
        if (vnx.nz1 <= vnx.nz2 && (vnx.nz1 < 1 || vnx.nz2 > s.counts.extent(1)))
            return Failure{scan_name(s, i) + ": the pixel window " + std::to_string(vnx.nz1) + "-" +
                           std::to_string(vnx.nz2) + " lies outside its tubes"};
        if (!s.angles.allocated() || s.angles.extent(1) < row_tth || s.angles.extent(2) < s.nframes)
            return Failure{scan_name(s, i) + " lacks the 2theta of its frames"};
    }
    if (points < 1) return Failure{"The scans hold no frames to integrate"};
    return {};
}

// The efficiency factor of a tube for its pixel window and the sigma of that
// factor.
struct TubeEfficiency {
    float factor = 1.0f;
    float sigma = 0.0f;
};

// The means over the active pixels of the window nz1..nz2 of tube t. None when
// the window holds pixels but no active one, or when the mean factor is not a
// positive number: such a tube cannot be corrected. An empty window (nz1 >
// nz2) sums nothing and needs no correction.
std::optional<TubeEfficiency> window_efficiency(const CalibrationDetector& calib, int t, int nz1, int nz2) {
    if (nz1 > nz2) return TubeEfficiency{};
    const bool have_sigmas = calib.sigma_effic.allocated();
    const bool have_flags = calib.active.allocated();
    float sum = 0.0f, sum_sigma = 0.0f;
    int n = 0;
    const long last = std::min(static_cast<long>(nz2), calib.effic.extent(1));
    for (long p = std::max(nz1, 1); p <= last; ++p) {
        if (have_flags && !calib.active(p, t)) continue;
        sum = sum + calib.effic(p, t);
        // Without sigmas of the efficiencies (default calibration) they count as 0.
        if (have_sigmas) sum_sigma = sum_sigma + calib.sigma_effic(p, t);
        ++n;
    }
    if (n == 0) return std::nullopt;
    const TubeEfficiency e{sum / static_cast<float>(n), sum_sigma / static_cast<float>(n)};
    if (!(e.factor > 0.0f) || !std::isfinite(e.factor) || !std::isfinite(e.sigma)) return std::nullopt;
    return e;
}

// One point of a tube pattern.
struct TubePoint {
    float x;       // 2theta
    float counts;  // summed over the pixel window
};

// The intensity of a count c of a tube, corrected by its efficiency and the
// scale factor, with its sigma from the counting variance v of c and the
// uncertainty of the efficiency.
void corrected(float c, float v, const TubeEfficiency& eff, float scale, float& y, float& sigma) {
    const float e = eff.factor, se = eff.sigma;
    y = c * (e * scale);
    sigma = std::sqrt(v * (e * e) + (c * c) * (se * se)) * scale;
}

// The points of one tube (ascending) joined where they share a 2theta, as
// repeated scans make them: one point of their mean count, whose counting
// variance is the sum of theirs over n^2, while the efficiency's uncertainty,
// the same for all of them, stays whole. The merge then sees each 2theta
// once (two points there would leave it an interval of no width to
// interpolate in) and keeps the counts of all of them. Returns the number of
// points written to the pattern.
int join_coincident(std::span<const TubePoint> points, const TubeEfficiency& eff, float scale, DiffPatternE& tp) {
    int m = 0;
    for (std::size_t i = 0; i < points.size();) {
        float sum = 0.0f, abs_sum = 0.0f;
        std::size_t j = i;
        do {
            sum = sum + points[j].counts;
            abs_sum = abs_sum + std::fabs(points[j].counts);
            ++j;
        } while (j < points.size() && points[j].x == points[i].x);
        const float n = static_cast<float>(j - i);
        ++m;
        tp.x(m) = points[i].x;
        corrected(sum / n, abs_sum / (n * n), eff, scale, tp.y(m), tp.sigma(m));
        i = j;
    }
    return m;
}

// Ascending 2theta, a 2theta that is no number last.
bool before(const TubePoint& a, const TubePoint& b) { return a.x < b.x || (!std::isnan(a.x) && std::isnan(b.x)); }

}  // namespace

CountFrame scan_frame(const NexusRun& scan, int k) {
    const Array3<std::int32_t>& c = scan.counts;
    if (!c.allocated() || k < 1 || k > c.extent(3)) return {};
    const std::size_t n = static_cast<std::size_t>(c.extent(1)) * static_cast<std::size_t>(c.extent(2));
    const float monitor = k <= scan.monitor.size() ? scan.monitor(k) : 0.0f;
    return {c.span().subspan(static_cast<std::size_t>(k - 1) * n, n), static_cast<int>(c.extent(1)),
            static_cast<int>(c.extent(2)), monitor};
}

namespace {

// The band of rows to integrate, first and last (1-based).
struct RowWindow {
    int first, last;
};

RowWindow window_rows(int nz_int, int np_vert, std::optional<int> last_row) {
    if (last_row) return {std::max(1, nz_int), std::min(*last_row, np_vert)};
    const int hv = np_vert / 2;
    const int h = std::min(std::max(1, nz_int / 2), hv);
    return {std::max(1, hv - h), hv + h};
}

// The pattern allocated on the 2theta grid of the detector's image, `width`
// degrees wide, its header filled from the texts and monitor.
void arc_pattern_header(const ArcDetector& d, float width, const PatternTexts& texts, float monitor,
                        DiffPatternE& pattern) {
    const int np_horiz = d.np_horiz;
    const float ga_d = d.ga_d;
    allocate_pattern(pattern, np_horiz);
    if (err_vorn.flag) return;
    pattern.radiation = fixlen("neutron", 20);
    pattern.scat_var = fixlen("2theta", 20);
    pattern.npts = np_horiz - 1;
    pattern.xmin = ga_d - width / 2.0f;
    pattern.xmax = ga_d + width / 2.0f;
    pattern.step = width / static_cast<float>(np_horiz - 1);
    pattern.wavelengths(1) = d.wave;
    pattern.title = fixlen(trim(texts.title) + " -> " + trim(texts.cal), 180);
    pattern.info = fixlen(texts.info, 512);
    pattern.tsetting = texts.tset;
    pattern.tsample = texts.tsamp;
    pattern.monitor = monitor;
    pattern.sigma_is_variance = false;
    for (int i = 1; i <= np_horiz; ++i) pattern.x(i) = pattern.xmin + static_cast<float>(i - 1) * pattern.step;
}

// Where the pixels of the window go: for one column at a time, the 0-based
// point of the pattern's grid of each row, or -1 outside it. The geometry
// of the rows (the cosine of each row's nu) is worked out once; a row that
// mirrors an earlier one about the equator with the same cosine lands where
// that one does, so its arc cosine is not taken again.
class ArcBins {
  public:
    ArcBins(const DiffPatternE& pattern, const ArcDetector& d, float width, RowWindow rows)
        : npts_(pattern.npts), xmin_(pattern.xmin), inv_step_(1.0f / pattern.step) {
        const int np_vert = d.np_vert;
        const float agap = d.agap;
        const float dist = d.dist;
        // Cosine of the nu of each row centre.
        std::vector<float> crow(static_cast<std::size_t>(std::max(np_vert, 0)));
        for (int r = 1; r <= np_vert; ++r) {
            const float z = static_cast<float>(r - 1) * agap - (static_cast<float>(np_vert) * agap - agap) * 0.5f;
            crow[static_cast<std::size_t>(r - 1)] = std::cos(std::atan2(z, dist));
        }
        const int nrows = std::max(rows.last - rows.first + 1, 0);
        cosines_.resize(static_cast<std::size_t>(nrows));
        same_as_.resize(static_cast<std::size_t>(nrows));
        for (int r = rows.first; r <= rows.last; ++r) {
            const std::size_t i = static_cast<std::size_t>(r - rows.first);
            cosines_[i] = crow[static_cast<std::size_t>(r - 1)];
            const int mirror = np_vert + 1 - r;
            same_as_[i] =
                mirror >= rows.first && mirror < r && crow[static_cast<std::size_t>(mirror - 1)] == cosines_[i]
                    ? static_cast<std::size_t>(mirror - rows.first)
                    : i;
        }
        // Gamma of each column centre.
        d_ = static_cast<float>(static_cast<double>(d.cgap) * kDegPerRad / static_cast<double>(dist));
        g0_ = d.ga_d - 0.5f * width;
    }

    // The points of the rows of column i (1-based), into bin (one per row).
    void column(int i, std::span<std::int32_t> bin) const {
        const float g = static_cast<float>(i - 1) * d_ + g0_;
        const float cg = std::cos(g * kRadPerDegF);
        for (std::size_t r = 0; r < cosines_.size(); ++r) {
            if (same_as_[r] != r) {
                bin[r] = bin[same_as_[r]];
                continue;
            }
            float tt = std::acos(cosines_[r] * cg) * kDegPerRadF;
            if (g < 0.0f) tt = -tt;
            const int k = nint((tt - xmin_) * inv_step_);
            bin[r] = k >= 0 && k < npts_ ? k : -1;
        }
    }

    std::size_t rows() const { return cosines_.size(); }

  private:
    int npts_;
    float xmin_, inv_step_;
    float d_ = 0.0f, g0_ = 0.0f;
    std::vector<float> cosines_;
    std::vector<std::size_t> same_as_;
};

// Signal, variance and count of each point, each sum taken column after
// column and row after row. The points of every pixel are worked out first,
// bands of columns side by side; then bands of points are summed side by
// side, each visiting only the columns that reach it, so that every sum
// keeps its order whatever the number of threads.
void accumulate_arcs(const Array2<float>& image, const Array2<float>& variance, int np_horiz, RowWindow rows,
                     const ArcBins& bins, DiffPatternE& pattern, unsigned threads) {
    const std::size_t nrows = bins.rows();
    if (nrows == 0 || np_horiz < 1) return;
    const std::size_t ncols = static_cast<std::size_t>(np_horiz);
    // The point of each pixel of the window (-1: none, or not above 0), and
    // the lowest and highest point each column reaches.
    const std::unique_ptr<std::int32_t[]> point = std::make_unique_for_overwrite<std::int32_t[]>(nrows * ncols);
    std::vector<std::int32_t> lowest(ncols), highest(ncols);
    constexpr std::size_t kColumnsPerPart = 64;
    run_parts((ncols + kColumnsPerPart - 1) / kColumnsPerPart, threads, [&](std::size_t part) {
        const std::size_t last = std::min(ncols, (part + 1) * kColumnsPerPart);
        for (std::size_t c = part * kColumnsPerPart; c < last; ++c) {
            const std::span<std::int32_t> bin(point.get() + c * nrows, nrows);
            bins.column(static_cast<int>(c + 1), bin);
            const float* v = &image(rows.first, static_cast<long>(c + 1));
            std::int32_t lo = std::numeric_limits<std::int32_t>::max(), hi = -1;
            for (std::size_t r = 0; r < nrows; ++r) {
                if (!(v[r] > 0.0f)) bin[r] = -1;
                if (bin[r] < 0) continue;
                lo = std::min(lo, bin[r]);
                hi = std::max(hi, bin[r]);
            }
            lowest[c] = lo;
            highest[c] = hi;
        }
    });

    float* y = pattern.y.data();
    float* sigma = pattern.sigma.data();
    auto* contributions = pattern.contributions.data();
    const std::int32_t npts = std::max(pattern.npts, 0);
    const std::size_t nparts = std::min<std::size_t>(static_cast<std::size_t>(npts), 4u * threads);
    run_parts(nparts, threads, [&](std::size_t part) {
        const auto first = static_cast<std::int32_t>(part * static_cast<std::size_t>(npts) / nparts);
        const auto end = static_cast<std::int32_t>((part + 1) * static_cast<std::size_t>(npts) / nparts);
        for (std::size_t c = 0; c < ncols; ++c) {
            if (highest[c] < first || lowest[c] >= end) continue;
            const std::int32_t* bin = point.get() + c * nrows;
            const float* v = &image(rows.first, static_cast<long>(c + 1));
            const float* s = &variance(rows.first, static_cast<long>(c + 1));
            for (std::size_t r = 0; r < nrows; ++r) {
                const std::int32_t k = bin[r];
                if (k < first || k >= end) continue;
                y[k] = y[k] + v[r];
                sigma[k] = sigma[k] + s[r];
                contributions[k] = contributions[k] + 1;
            }
        }
    });
}

// Each point the mean of its pixels, scaled by norm, with its deviation.
void normalise_arcs(float norm, DiffPatternE& pattern) {
    for (int k = 1; k <= pattern.npts; ++k) {
        const float f = norm / static_cast<float>(std::max(pattern.contributions(k), 1));
        pattern.y(k) = pattern.y(k) * f;
        pattern.sigma(k) = std::sqrt(f * pattern.sigma(k));
    }
}

// An image to integrate, the variances of its pixels, and the texts and
// monitor its pattern carries. An image not allocated is a virtual detector
// not yet built.
struct ArcImage {
    const Array2<float>& image;
    const Array2<float>& variance;
    const PatternTexts& texts;
    float monitor;
};

void integrate_arcs(int nz_int, float norm, const ArcDetector& d, DiffPatternE& pattern, const ArcImage& in,
                    std::optional<int> last_row, ThreadCount threads, std::ostream& console) {
    clear_error();
    if (d.np_horiz < 2) {
        set_error(1, "2Theta-arc integration needs an image of at least two columns");
        return;
    }
    const float width =
        static_cast<float>(static_cast<double>(static_cast<float>(d.np_horiz - 1) * d.cgap / d.dist) * kDegPerRad);
    if (!within_memory("a pattern of " + std::to_string(d.np_horiz) + " points",
                       [&] { arc_pattern_header(d, width, in.texts, in.monitor, pattern); }) ||
        err_vorn.flag)
        return;
    const Array2<float>& image = in.image;
    const Array2<float>& variance = in.variance;

    const RowWindow rows = window_rows(nz_int, d.np_vert, last_row);
    fwrite(console, "(12X,A,2I4)", " 2Theta-Arc Integration between cells: ", rows.first, rows.last);
    if (!image.allocated() || !variance.allocated() || variance.extent(1) != image.extent(1) ||
        variance.extent(2) != image.extent(2)) {
        set_error(1, "2Theta-arc integration: the virtual detector has not been built");
        return;
    }
    if (d.np_horiz > image.extent(2) || (rows.first <= rows.last && (rows.last > image.extent(1)))) {
        set_error(1, "2Theta-arc integration: the image has fewer rows or columns than the detector");
        return;
    }
    const std::string window =
        std::to_string(std::max(rows.last - rows.first + 1, 0)) + " x " + std::to_string(d.np_horiz) + " pixels";
    if (!within_memory("the 2theta-arc integration of " + window, [&] {
            const ArcBins bins(pattern, d, width, rows);
            accumulate_arcs(image, variance, d.np_horiz, rows, bins, pattern, threads.count());
        }))
        return;
    normalise_arcs(norm, pattern);
}

// The counts of every tube summed over the window nz1..nz2 of each frame of
// the scans, at the frame's 2theta plus the tube's position, in ascending
// 2theta; tubes side by side.
std::vector<std::vector<TubePoint>> tube_sums(std::span<const NexusRun> scans, int nz1, int nz2,
                                              const CalibrationDetector& calib, int npoints, ThreadCount threads) {
    std::vector<std::vector<TubePoint>> tube_points(kK7nTubes);
    run_parts(tube_points.size(), threads.count(), [&](std::size_t i) {
        const int t = static_cast<int>(i) + 1;
        const float position = calib.positions(t);
        std::vector<TubePoint>& points = tube_points[i];
        points.reserve(static_cast<std::size_t>(npoints));
        for (const NexusRun& s : scans) {
            for (int k = 1; k <= s.nframes; ++k) {
                std::int64_t sum = 0;
                for (int z = nz1; z <= nz2; ++z) sum += s.counts(z, t, k);
                points.push_back({s.angles(row_tth, k) + position, static_cast<float>(sum)});
            }
        }
        // Scans taken in any direction, in any order: the pattern runs up in 2theta.
        std::stable_sort(points.begin(), points.end(), before);
    });
    return tube_points;
}

// The pattern of tube t: each of its points corrected by the tube's
// efficiency and the scale factor; false, with err_vorn set, when the pattern
// cannot be held.
bool tube_pattern(int t, std::span<const TubePoint> points, const TubeEfficiency& eff, float scale, int nz1, int nz2,
                  DiffPatternE& tp) {
    const int npoints = static_cast<int>(points.size());
    if (!within_memory("the pattern of tube " + std::to_string(t) + " (" + std::to_string(npoints) + " points)",
                       [&] { allocate_pattern(tp, npoints); }) ||
        err_vorn.flag)
        return false;
    tp.title = fixlen(trim(fline("(2(A,I4),A,2I4)", " Tube #", t, "    Number of points: ", npoints,
                                 " -> Integration between vertical pixels: ", nz1, nz2)),
                      180);
    tp.radiation = fixlen("Neutrons", 20);
    tp.scat_var = fixlen("2theta", 20);
    for (int n = 1; n <= npoints; ++n) {
        // Counting statistics of the sum (never negative).
        const float c = points[static_cast<std::size_t>(n - 1)].counts;
        tp.x(n) = points[static_cast<std::size_t>(n - 1)].x;
        corrected(c, std::fabs(c), eff, scale, tp.y(n), tp.sigma(n));
    }
    tp.sigma_is_variance = false;
    tp.xmin = tp.x(1);
    tp.xmax = tp.x(1);
    for (const float x : tp.x) {
        tp.xmin = std::fmin(tp.xmin, x);
        tp.xmax = std::fmax(tp.xmax, x);
    }
    const auto [lo, hi] = std::minmax_element(tp.y.begin(), tp.y.end());
    tp.ymin = *lo;
    tp.ymax = *hi;
    return true;
}

// What the console says of the tube patterns once all are made.
void tube_output_note(const VnxK7n& vnx, std::ostream& os) {
    if (!vnx.tubes_output) {
        fwrite(os, "(/,A)", " => Output of individual tubes suppressed! ");
        fwrite(os, "(A)", "    It is supposed that the shifts of detectors are ");
        fwrite(os, "(A)", "    already refined and we output only the final integrated pattern. ");
    } else if (!vnx.apply_shifts) {
        fwrite(os, "(/,A)", " => The individual tube patterns are output with ideal positions ");
        fwrite(os, "(A)", "    they are prepared to be used by Tarvex in sequential mode, ");
        fwrite(os, "(A)", "    for refining the Zero-shifts of each tube ");
    } else {
        fwrite(os, "(/,A)", " => The individual tube patterns are output with corrected positions ");
    }
}

// The usable tube patterns not excluded, merged into pattern.
void merge_tubes(std::span<const DiffPatternE> tubes, const std::vector<bool>& usable, const VnxK7n& vnx,
                 DiffPatternE& pattern, std::ostream& os) {
    std::vector<bool> active = usable;
    if (vnx.excl_dets_given)
        for (const int d : vnx.excl_dets)
            if (d >= 1 && d <= kK7nTubes) active[static_cast<std::size_t>(d - 1)] = false;
    // The merge's own failures leave the flag unset; a want of memory sets it.
    (void)within_memory("the merged pattern of the tubes",
                        [&] { add_patterns(tubes, kK7nTubes, active, pattern, kMergeStep); });
    if (err_vorn.ierr != 0) fwrite(os, "(A)", "  ERROR! " + err_msg());
}

}  // namespace

ArcDetector arc_detector(const Diffractometer& instrument, int np_horiz, float cgap, float ga_d) {
    return {np_horiz, cgap, instrument.np_vert, instrument.agap, instrument.dist_det, ga_d, instrument.wave};
}

void get_powder_pattern(int nz_int, float norm, const ArcDetector& detector, DiffPatternE& pattern,
                        const VirtualDetector& image, ThreadCount threads, std::ostream& console,
                        std::optional<int> last_row) {
    integrate_arcs(nz_int, norm, detector, pattern, {image.image, image.variance, image.texts, image.texts.monitor},
                   last_row, threads, console);
}

void get_powder_pattern(int nz_int, float norm, const ArcDetector& detector, DiffPatternE& pattern,
                        const CountFrame& frame, ThreadCount threads, std::ostream& console,
                        std::optional<int> last_row) {
    // A single frame carries no variances of its own: each count is its own
    // variance. Nothing of the run is prepared for it: no texts.
    Array2<float> image;
    if (!within_memory("a frame of " + std::to_string(frame.rows) + " x " + std::to_string(frame.cols) + " pixels",
                       [&] { image.allocate(frame.rows, frame.cols); }))
        return;
    const std::size_t n = std::min(frame.counts.size(), static_cast<std::size_t>(image.size()));
    for (std::size_t j = 0; j < n; ++j) image.data()[j] = static_cast<float>(frame.counts[j]);
    const PatternTexts none;
    integrate_arcs(nz_int, norm, detector, pattern, {image, image, none, frame.monitor}, last_row, threads, console);
}

void verticalstraight_integration(std::span<const NexusRun> scans, const VnxK7n& vnx, const CalibrationDetector& calib,
                                  ThreadCount threads, DiffPatternE& pattern, std::ostream& console,
                                  const TubePatternSink& each_tube) {
    pattern = DiffPatternE{};
    clear_error();
    const int nz1 = vnx.nz1, nz2 = vnx.nz2;
    fwrite(console, "(/,A,2I4,A,I3,/)", " => Integrating individual tubes between vertical pixels: ", nz1, nz2,
           " -> width: ", window_width(nz1, nz2));
    if (const Outcome usable = check_straight_inputs(scans, vnx, calib); !usable) {
        set_error(1, usable.failure().message);
        return;
    }
    const std::span<const NexusRun> used = scans.first(static_cast<std::size_t>(vnx.nscans));
    int npoints = 0;
    for (const NexusRun& s : used) npoints += std::max(s.nframes, 0);
    std::vector<std::vector<TubePoint>> tube_points;
    if (!within_memory("the sums of the 128 tubes over " + std::to_string(npoints) + " frames",
                       [&] { tube_points = tube_sums(used, nz1, nz2, calib, npoints, threads); }))
        return;

    std::vector<DiffPatternE> tubes(kK7nTubes);
    // Tubes that give a pattern; the others are left out of the merge.
    std::vector<bool> usable(kK7nTubes, false);
    for (int t = 1; t <= kK7nTubes; ++t) {
        const std::optional<TubeEfficiency> eff = window_efficiency(calib, t, nz1, nz2);
        if (!eff) {
            fwrite(console, "(A,I3,A,2I4)", " => Tube ", t,
                   " left out: no active pixel of positive efficiency between vertical pixels ", nz1, nz2);
            continue;
        }
        usable[static_cast<std::size_t>(t - 1)] = true;
        DiffPatternE& tp = tubes[static_cast<std::size_t>(t - 1)];
        const std::vector<TubePoint>& points = tube_points[static_cast<std::size_t>(t - 1)];
        if (!tube_pattern(t, points, *eff, vnx.scale_fac, nz1, nz2, tp)) return;
        if (const Outcome taken = each_tube(t, tp); !taken) {
            // The refusal's message as it stands, leading blanks and all.
            set_error_verbatim(1, taken.failure().message);
            return;
        }
        // The tube's own pattern keeps every frame; the merge takes each 2theta once.
        tp.npts = join_coincident(points, *eff, vnx.scale_fac, tp);
    }
    if (std::find(usable.begin(), usable.end(), true) == usable.end()) {
        set_error(1, "No tube has an active pixel of positive efficiency between vertical pixels " +
                         std::to_string(nz1) + " and " + std::to_string(nz2));
        return;
    }
    tube_output_note(vnx, console);
    if (vnx.combine) merge_tubes(tubes, usable, vnx, pattern, console);
}

}  // namespace harvo
