#include "tube/virtual_detector.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <unordered_map>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/pixel_geometry.h"
#include "core/degrees.h"
#include "core/memory_limit.h"
#include "core/memory_sizes.h"
#include "core/outcome.h"
#include "core/workers.h"

namespace harvo {

namespace {

// What nothing works out: the feature list shows it as zero.
constexpr float kGammaRangeReal = 0.0f;

std::string scan_name(const NexusRun& scan, int i) {
    return "Scan " + std::to_string(i) + " (" + trim(scan.filcod) + ")";
}

// Absolute gamma step of a scan of at least two frames.
float scan_step(const NexusRun& scan) {
    const float first = scan.angles(row_gamma, 1);
    const float last = scan.angles(row_gamma, scan.nframes);
    return std::fabs(last - first) / static_cast<float>(scan.nframes - 1);
}

// The 0-based virtual pixel along one axis of n pixels at the continuous
// position q, pixel k (1-based) spanning [k - 1 + origin, k + origin); -1
// outside the detector or for a position that is no number.
int pixel_at(float q, float origin, int n) {
    const double k = std::floor(static_cast<double>(q) - static_cast<double>(origin));
    return k >= 0.0 && k < static_cast<double>(n) ? static_cast<int>(k) : -1;
}

bool covers(const Array2<float>& a, int rows, int cols) {
    return a.allocated() && a.extent(1) >= rows && a.extent(2) >= cols;
}

// Whether a scan can go into the virtual detector; why not.
Outcome check_scan(const NexusRun& s, int i, const RealDetector& real) {
    const Diffractometer& d = real.instrument;
    const Array2<std::uint8_t>& active = real.calibration.active;
    const std::string name = scan_name(s, i);
    if (s.nframes < 2) return Failure{name + " has fewer than two frames: no scan step"};
    if (!s.angles.allocated() || s.angles.extent(1) < row_nu || s.angles.extent(2) < s.nframes)
        return Failure{name + " lacks the gamma and nu of its frames"};
    if (s.monitor.size() < s.nframes) return Failure{name + " lacks the monitor of its frames"};
    if (s.nz < 1 || s.nx < 1 || !s.counts.allocated() || s.counts.extent(1) < s.nz || s.counts.extent(2) < s.nx ||
        s.counts.extent(3) < s.nframes)
        return Failure{name + " lacks the counts of its frames"};
    if (!std::isfinite(scan_step(s))) return Failure{name + ": its gamma step is no finite number"};
    if (!(scan_step(s) > 0.0f)) return Failure{name + " has equal first and last gamma: no scan step"};
    for (int k = 1; k <= s.nframes; ++k)
        if (!(s.monitor(k) > 0.0f))
            return Failure{name + ": the monitor of frame " + std::to_string(k) + " is not above zero"};
    if (!d.alphas.allocated()) return Failure{"The instrument holds no pixel efficiencies"};
    if (!covers(d.alphas, s.nz, s.nx) || (d.sigma_alphas.allocated() && !covers(d.sigma_alphas, s.nz, s.nx)))
        return Failure{name + " has more pixels than the instrument's efficiencies"};
    if (active.allocated() && (active.extent(1) < s.nz || active.extent(2) < s.nx))
        return Failure{name + " has more pixels than the calibration"};
    return {};
}

}  // namespace

namespace {

// A whole number of any size as digits.
std::string figure(double v) {
    char text[400];
    std::snprintf(text, sizeof text, "%.0f", v);
    return text;
}

// An angle with three decimals, or what it is when it is no number.
std::string degrees(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(v));
    return text;
}

// A pixel may be used when the calibration marks it active; without a
// calibration table (efficiencies from the instrument file) when its
// efficiency is not negative, -1.0 being the mark of an inactive pixel.
bool pixel_active(const RealDetector& real, int p, int t) {
    if (real.calibration.active.allocated()) return real.calibration.active(p, t) != 0;
    return real.instrument.alphas(p, t) >= 0.0f;
}

void write_features(const VirtualDetector& vd, const Diffractometer& real, float ga_first, float ga_last, float step,
                    std::ostream& os) {
    fwrite(os, "(/,8X,A)", "VIRTUAL DETECTOR FEATURES: ");
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma step: ", step);
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma range of the real    detector: ", kGammaRangeReal);
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma range of the virtual detector: ", ga_last - ga_first);
    fwrite(os, "(8X,A,1X,I6)", "Number of horizontal pixels of the real    detector: ", real.np_horiz);
    fwrite(os, "(8X,A,1X,I6)", "Number of horizontal pixels of the virtual detector: ", vd.instrm.np_horiz);
    fwrite(os, "(8X,A,1X,F8.3)", "Size of horizontal pixel of the real    detector (mm): ", real.cgap);
    fwrite(os, "(8X,A,1X,F8.3)", "Size of horizontal pixel of the virtual detector (mm): ", vd.instrm.cgap);
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma value for the first pixel of the virtual detector: ", ga_first);
    fwrite(os, "(8X,A,1X,F8.3,/)", "Gamma value for the last  pixel of the virtual detector: ", ga_last);
}

void warn_differences(const NexusRun& scan, const Diffractometer& d, std::ostream& os) {
    if (std::fabs(d.wave - scan.wavelength) > 0.01f) {
        fwrite(os, "(8X,A)",
               "Warning! Wavelengths from instrument and nexus differ! Instrument wavelength will be used");
        fwrite(os, "(8X,A,F6.4)", "Wavelength (instrument): ", d.wave);
        fwrite(os, "(8X,A,F6.4)", "Wavelength (nexus): ", scan.wavelength);
    }
    if (!text_equal(d.data_ordering, scan.data_ordering)) {
        fwrite(os, "(8X,A)",
               "Warning! Data ordering from instrument and nexus differ! Instrument data ordering will be used");
        fwrite(os, "(8X,A)", "Data ordering (instrument): " + trim(d.data_ordering));
        fwrite(os, "(8X,A)", "Data ordering (nexus)     : " + trim(scan.data_ordering));
    }
}

PatternTexts prepare_texts(std::span<const NexusRun> scans, const Diffractometer& d, const CombineSettings& settings) {
    const float monitor = settings.monitor;
    const NexusRun& first = scans.front();
    const NexusRun& last = scans.back();
    PatternTexts t;
    t.title = trim(first.experiment_id);
    t.info = " Numors: " + first.filcod + " - " + last.filcod + "  " + trim(first.user) + "  " +
             trim(first.local_contact) + "  " + trim(last.end_time);
    t.norm = fline("(F12.2)", monitor) + std::string(6, ' ');
    t.monitor = monitor;
    if (settings.calibration_file) {
        t.cal = "Calibration file: " + trim(*settings.calibration_file);
    } else if (settings.apply_shifts) {
        t.cal = d.alphas_given ? "Calibration data obtained from the *.geom file"
                               : "Calibration file: unspecified, but full callibration is applied";
    } else {
        t.cal = "Calibration shift of detectors not applied";
    }
    float tsum = 0.0f;
    for (const NexusRun& s : scans) tsum = tsum + s.temperature;
    t.tsamp = tsum / static_cast<float>(scans.size());
    t.tset = first.set_temp;
    return t;
}

// The virtual detector for the gamma range and step, its arrays not yet
// made; none, with err_vorn set, when it has more pixels than can be held.
std::optional<VirtualDetector> virtual_geometry(const Diffractometer& real, float ga_first, float ga_last, float step) {
    const float columns = (ga_last - ga_first) / step;
    const long long rows = real.np_vert;
    if (!nint_in_range(columns) || nint(columns) >= INT_MAX ||
        rows * (static_cast<long long>(nint(columns)) + 1) > INT32_MAX) {
        set_error(1, "The virtual detector would have more pixels than can be held");
        return std::nullopt;
    }
    VirtualDetector vd;
    Diffractometer& v = vd.instrm;
    v.ipsd = real.ipsd;
    v.np_horiz = nint(columns) + 1;
    v.cgap = real.dist_det * step * kRadPerDegF;
    v.np_vert = real.np_vert;
    v.agap = real.agap;
    v.det_offsets = real.det_offsets;
    v.dist_det = real.dist_det;
    v.data_ordering = real.data_ordering;
    vd.ga_d = (ga_first + ga_last) * 0.5f;
    return vd;
}

// The efficiency terms of each pixel of scans of one shape (pixel, tube;
// pixels fastest): the efficiency a, the square of its sigma and a * a.
struct PixelTerms {
    std::vector<float> a, sa2, a2;

    PixelTerms(const Diffractometer& d, int nz, int nx) {
        const Array2<float>& alphas = d.alphas;
        const Array2<float>& sigmas = d.sigma_alphas;
        // Without sigmas of the efficiencies (default calibration) they count as 0.
        const bool have_sigmas = sigmas.allocated();
        for (int t = 1; t <= nx; ++t) {
            for (int p = 1; p <= nz; ++p) {
                const float e = alphas(p, t);
                const float se = have_sigmas ? sigmas(p, t) : 0.0f;
                a.push_back(e);
                sa2.push_back(se * se);
                a2.push_back(e * e);
            }
        }
    }
};

// One frame of a scan as the passes read it.
struct FrameSource {
    const std::int32_t* counts = nullptr;  // pixel 1 of tube 1 of the frame
    std::size_t tube_stride = 0;           // counts from one tube to the next
    int nz = 0, nx = 0;
    float gd = 0.0f, nd = 0.0f;  // the frame's detector gamma and nu
    float wk = 0.0f;             // 1 / the frame's monitor
    const PixelTerms* terms = nullptr;
    const PixelPlacer* placer = nullptr;
    // The virtual row of each pixel (tube after tube), or null when the rows
    // depend on each tube's gamma as well and are found pixel by pixel.
    const std::int32_t* rows = nullptr;
    // The virtual column (0-based) of each tube; -1 for none.
    const std::int32_t* columns = nullptr;
};

// One tube (0-based) of one frame that lands on the virtual detector.
struct TubeVisit {
    std::uint32_t frame;
    std::int32_t tube;
};

// A band of virtual columns [first, last) and the tubes that land there, in
// the order scan, frame, tube.
struct ColumnBand {
    std::int32_t first = 0, last = 0;
    std::vector<TubeVisit> visits;
};

// Where the samples of the scans go, worked out before any count is read:
// per detector shape the pixel placer and efficiency terms, per frame nu the
// virtual row of each pixel, per frame the virtual column of each tube. The
// samples then stream band by band: each active pixel of each frame that
// lands on the virtual detector gives its virtual pixel one sample, the
// monitor-normalised, efficiency-corrected count and its variance term, in
// the order scan, frame, tube, pixel.
class SampleLayout {
  public:
    SampleLayout(const RealDetector& real, const VirtualDetector& vd, std::span<const NexusRun> scans,
                 float avg_monitor, bool shifts, unsigned threads)
        : avg_monitor_(avg_monitor), nv_(vd.instrm.np_vert), nh_(vd.instrm.np_horiz) {
        // The tables are built on this thread: the conversions report through err_vorn.
        std::vector<std::size_t> shape_of;
        for (const NexusRun& s : scans) {
            std::size_t i = 0;
            while (i < shapes_.size() && !(shapes_[i].first == s.nz && shapes_[i].second == s.nx)) ++i;
            if (i == shapes_.size()) {
                placers_.emplace_back(real, vd, s.nz, s.nx, shifts);
                terms_.emplace_back(real.instrument, s.nz, s.nx);
                shapes_.emplace_back(s.nz, s.nx);
            }
            shape_of.push_back(i);
        }
        separable_ = !placers_.empty();
        for (const PixelPlacer& p : placers_) separable_ = separable_ && p.separable();

        for (std::size_t i = 0; i < scans.size(); ++i) {
            const NexusRun& scan = scans[i];
            const PixelPlacer& placer = placers_[shape_of[i]];
            for (int k = 1; k <= scan.nframes; ++k) {
                FrameSource f;
                f.counts = &scan.counts(1, 1, k);
                f.tube_stride = static_cast<std::size_t>(scan.counts.extent(1));
                f.nz = scan.nz;
                f.nx = scan.nx;
                f.gd = scan.angles(row_gamma, k);
                f.nd = scan.angles(row_nu, k);
                f.wk = 1.0f / scan.monitor(k);
                f.terms = &terms_[shape_of[i]];
                f.placer = &placer;
                if (separable_) f.rows = row_table(shape_of[i], f.nd);
                f.columns = column_table(shape_of[i], f.gd);
                frames_.push_back(f);
            }
        }
        clear_error();
        form_bands(threads);
    }

    const std::vector<ColumnBand>& bands() const { return bands_; }
    // The bands may be worked on by several threads at once.
    bool parallel() const { return separable_; }

    // Calls take(i, count) — or take(i, count, variance) with Variance — for
    // every sample of the band in arrival order; i is the virtual pixel
    // within the band (column - first) * np_vert + row.
    template <bool Variance, class Take>
    void each(const ColumnBand& band, Take&& take) const {
        std::vector<std::int32_t> scratch;
        for (const TubeVisit& v : band.visits) {
            const FrameSource& f = frames_[v.frame];
            const std::int32_t col = f.columns[v.tube];
            const std::size_t j0 = static_cast<std::size_t>(v.tube) * static_cast<std::size_t>(f.nz);
            const std::int32_t* rows = f.rows ? f.rows + j0 : pixel_rows(f, col, j0, scratch);
            const std::int32_t* tube = f.counts + static_cast<std::size_t>(v.tube) * f.tube_stride;
            const float* a = f.terms->a.data() + j0;
            const float* sa2 = f.terms->sa2.data() + j0;
            const float* a2 = f.terms->a2.data() + j0;
            const std::size_t base = static_cast<std::size_t>(col - band.first) * static_cast<std::size_t>(nv_);
            for (int p = 0; p < f.nz; ++p) {
                if (rows[p] < 0) continue;
                const std::size_t i = base + static_cast<std::size_t>(rows[p]);
                const float c = static_cast<float>(tube[p]);
                const float q = avg_monitor_ * c * f.wk;
                if constexpr (Variance)
                    take(i, 0.0f + q * a[p], 0.0f + (sa2[p] * c + a2[p]) * q);
                else
                    take(i, 0.0f + q * a[p]);
            }
        }
    }

  private:
    float avg_monitor_;
    int nv_, nh_;
    bool separable_ = false;
    std::vector<PixelPlacer> placers_;
    std::vector<PixelTerms> terms_;
    std::vector<std::pair<int, int>> shapes_;  // nz and nx of each placer
    // Row tables by shape and frame nu (its bits: a nu that is no number has
    // its own); the frames point into them.
    struct RowTable {
        std::size_t shape;
        std::uint32_t nu_bits;
        std::vector<std::int32_t> rows;
    };
    std::deque<RowTable> row_tables_;
    // The columns of the tubes by shape and frame gamma: repeated scans step
    // through the same gammas. The frames point into them (a map's values
    // stay where they are).
    std::unordered_map<std::uint64_t, std::vector<std::int32_t>> column_tables_;
    std::vector<FrameSource> frames_;
    std::vector<ColumnBand> bands_;

    const std::int32_t* row_table(std::size_t shape, float nd) {
        std::uint32_t bits;
        std::memcpy(&bits, &nd, sizeof bits);
        for (const RowTable& r : row_tables_)
            if (r.shape == shape && r.nu_bits == bits) return r.rows.data();
        row_tables_.push_back({shape, bits, placers_[shape].rows(nd)});
        return row_tables_.back().rows.data();
    }

    const std::int32_t* column_table(std::size_t shape, float gd) {
        std::uint32_t bits;
        std::memcpy(&bits, &gd, sizeof bits);
        std::vector<std::int32_t>& c = column_tables_[(static_cast<std::uint64_t>(shape) << 32) | bits];
        if (c.empty())
            for (int t = 0; t < shapes_[shape].second; ++t) c.push_back(placers_[shape].column(t, gd));
        return c.data();
    }

    // The rows of the pixels of one tube of a frame placed one by one.
    static const std::int32_t* pixel_rows(const FrameSource& f, std::int32_t col, std::size_t j0,
                                          std::vector<std::int32_t>& scratch) {
        scratch.assign(static_cast<std::size_t>(f.nz), -1);
        const std::int32_t nv = f.placer->virtual_rows();
        for (int p = 0; p < f.nz; ++p) {
            const std::int32_t at = f.placer->place(j0 + static_cast<std::size_t>(p), f.gd, f.nd);
            if (at >= 0 && at / nv == col) scratch[static_cast<std::size_t>(p)] = at % nv;
        }
        return scratch.data();
    }

    // Bands of about equal numbers of samples, enough of them to keep every
    // thread busy, each small enough that what it reads and writes (the
    // counts of its samples, its sums) stays in the core's cache from one
    // pass to the next.
    void form_bands(unsigned threads) {
        std::vector<double> weight(static_cast<std::size_t>(std::max(nh_, 0)), 0.0);
        for (const FrameSource& f : frames_)
            for (int t = 0; t < f.nx; ++t)
                if (f.columns[t] >= 0) weight[static_cast<std::size_t>(f.columns[t])] += f.nz;
        double total = 0.0;
        for (const double w : weight) total += w;
        constexpr double kBandBytes = 512.0 * 1024.0;
        constexpr double kBytesPerPixel = 32.0;
        const double by_size =
            std::ceil((total * sizeof(std::int32_t) + static_cast<double>(nh_) * nv_ * kBytesPerPixel) / kBandBytes);
        std::size_t nbands = separable_ ? static_cast<std::size_t>(std::max(4.0 * threads, by_size)) : 1;
        nbands = std::clamp<std::size_t>(nbands, 1, static_cast<std::size_t>(std::max(nh_, 1)));

        std::vector<std::int32_t> band_of(weight.size(), 0);
        bands_.assign(nbands, ColumnBand{});
        double acc = 0.0;
        std::size_t b = 0;
        for (std::size_t c = 0; c < weight.size(); ++c) {
            // A band ends once it holds its share; the last takes the rest.
            if (b + 1 < nbands && c > static_cast<std::size_t>(bands_[b].first) &&
                acc >= total * static_cast<double>(b + 1) / static_cast<double>(nbands)) {
                bands_[b].last = static_cast<std::int32_t>(c);
                bands_[++b].first = static_cast<std::int32_t>(c);
            }
            band_of[c] = static_cast<std::int32_t>(b);
            acc += weight[c];
        }
        bands_[b].last = nh_;
        bands_.resize(b + 1);

        std::vector<std::size_t> visits(bands_.size(), 0);
        for (const FrameSource& f : frames_)
            for (int t = 0; t < f.nx; ++t)
                if (f.columns[t] >= 0)
                    ++visits[static_cast<std::size_t>(band_of[static_cast<std::size_t>(f.columns[t])])];
        for (std::size_t k = 0; k < bands_.size(); ++k) bands_[k].visits.reserve(visits[k]);
        for (std::size_t k = 0; k < frames_.size(); ++k) {
            for (int t = 0; t < frames_[k].nx; ++t) {
                const std::int32_t c = frames_[k].columns[t];
                if (c < 0) continue;
                bands_[static_cast<std::size_t>(band_of[static_cast<std::size_t>(c)])].visits.push_back(
                    {static_cast<std::uint32_t>(k), static_cast<std::int32_t>(t)});
            }
        }
    }
};

// The image and its variances over one band of columns, from the samples as
// they stream by: the mean of the samples within nsigma population
// deviations of their mean, times nz_int. Every sum is that of the samples in
// arrival order: one pass for the sums and the count, one for the deviations
// from the mean, and one for the samples kept, made only when some pixel of
// the band drops a sample. A pixel whose farthest samples both lie within the
// limit keeps them all, and then its sums are those of the first pass.
class BandAverage {
  public:
    BandAverage(VirtualDetector& vd, const SampleLayout& layout, const ColumnBand& band, float nsigma, int nz_int)
        : layout_(layout),
          band_(band),
          nsigma_(nsigma),
          nzf_(static_cast<float>(nz_int)),
          npix_(static_cast<std::size_t>(band.last - band.first) * static_cast<std::size_t>(vd.instrm.np_vert)),
          n_(vd.nsamples.data() + offset(vd, band)),
          value_(vd.image.data() + offset(vd, band)),
          variance_(vd.variance.data() + offset(vd, band)),
          sum_(npix_, 0.0f),
          sum_v_(npix_, 0.0f),
          mean_(npix_, 0.0f),
          dev2_(npix_, 0.0f) {}

    void run() {
        sum_samples();
        deviations();
        if (settle()) average_kept();
    }

  private:
    const SampleLayout& layout_;
    const ColumnBand& band_;
    float nsigma_, nzf_;
    std::size_t npix_;
    std::int32_t* n_;  // the samples of each pixel of the band
    float* value_;
    float* variance_;
    std::vector<float> sum_, sum_v_;  // of the samples and of their variance terms
    std::vector<float> mean_, dev2_;  // dev2: the sum of squared deviations, then the limit of a clipped pixel
    std::vector<std::uint8_t> clipped_;
    std::unique_ptr<float[]> lo_, hi_;  // the extremes of each pixel's samples

    static std::size_t offset(const VirtualDetector& vd, const ColumnBand& band) {
        return static_cast<std::size_t>(band.first) * static_cast<std::size_t>(vd.instrm.np_vert);
    }

    // The mean of l samples of sums sum_c and sum_vc, times the height.
    void put_mean(std::size_t j, float sum_c, float sum_vc, std::int32_t l) {
        if (l > 0) {
            const float inv = 1.0f / static_cast<float>(l);
            value_[j] = sum_c * nzf_ * inv;
            variance_[j] = sum_vc * nzf_ * inv;
        } else {
            value_[j] = 0.0f;
            variance_[j] = 0.0f;
        }
    }

    // The sums, the count and the extremes of each pixel's samples.
    void sum_samples() {
        std::int32_t* n = n_;
        float* sum = sum_.data();
        float* sum_v = sum_v_.data();
        std::fill(n, n + npix_, 0);
        // The extremes are set by each pixel's first sample.
        lo_ = std::make_unique_for_overwrite<float[]>(npix_);
        hi_ = std::make_unique_for_overwrite<float[]>(npix_);
        float* lo = lo_.get();
        float* hi = hi_.get();
        layout_.each<true>(band_, [&](std::size_t j, float c, float var) {
            lo[j] = n[j] == 0 ? c : std::min(lo[j], c);
            hi[j] = n[j] == 0 ? c : std::max(hi[j], c);
            sum[j] = sum[j] + c;
            sum_v[j] = sum_v[j] + var;
            ++n[j];
        });
    }

    // The mean of each pixel of several samples and the squares of the deviations from it.
    void deviations() {
        const std::int32_t* n = n_;
        float* mean = mean_.data();
        float* dev2 = dev2_.data();
        for (std::size_t j = 0; j < npix_; ++j)
            if (n[j] > 1) mean[j] = sum_[j] / static_cast<float>(n[j]);
        layout_.each<false>(band_, [&](std::size_t j, float c) { dev2[j] = dev2[j] + (c - mean[j]) * (c - mean[j]); });
    }

    // Every pixel that keeps all its samples gets its mean; true when some
    // pixel drops a sample (clipped, with its limit in dev2).
    bool settle() {
        const std::int32_t* n = n_;
        clipped_.assign(npix_, 0);
        bool any_clipped = false;
        for (std::size_t j = 0; j < npix_; ++j) {
            if (n[j] == 0) {
                value_[j] = -1.0f;
                variance_[j] = 0.0f;
            } else if (n[j] == 1) {
                value_[j] = sum_[j] * nzf_;
                variance_[j] = sum_v_[j] * nzf_;
            } else {
                const float sd = std::sqrt(dev2_[j] / static_cast<float>(n[j]));
                const float limit = sd * nsigma_;
                // Samples without any spread all agree with their mean: keep them all.
                if (sd == 0.0f || (std::fabs(hi_[j] - mean_[j]) < limit && std::fabs(lo_[j] - mean_[j]) < limit)) {
                    put_mean(j, sum_[j], sum_v_[j], n[j]);
                } else {
                    clipped_[j] = 1;
                    any_clipped = true;
                    dev2_[j] = limit;
                }
            }
        }
        return any_clipped;
    }

    // The mean of the samples a clipped pixel keeps.
    void average_kept() {
        const std::uint8_t* clipped = clipped_.data();
        const float* mean = mean_.data();
        const float* limit = dev2_.data();
        float* sum = sum_.data();
        float* sum_v = sum_v_.data();
        std::vector<std::int32_t> kept(npix_, 0);
        for (std::size_t j = 0; j < npix_; ++j) {
            if (!clipped[j]) continue;
            sum[j] = 0.0f;
            sum_v[j] = 0.0f;
        }
        layout_.each<true>(band_, [&](std::size_t j, float c, float var) {
            if (!clipped[j] || !(std::fabs(c - mean[j]) < limit[j])) return;
            sum[j] = sum[j] + c;
            sum_v[j] = sum_v[j] + var;
            ++kept[j];
        });
        for (std::size_t j = 0; j < npix_; ++j)
            if (clipped[j]) put_mean(j, sum[j], sum_v[j], kept[j]);
    }
};

// Whether the scans can be combined; why not.
Outcome check_scans(std::span<const NexusRun> scans, int nscans, const RealDetector& real) {
    if (nscans < 1 || static_cast<std::size_t>(nscans) > scans.size())
        return Failure{"No scans to combine into the virtual detector"};
    for (int i = 1; i <= nscans; ++i)
        if (Outcome usable = check_scan(scans[static_cast<std::size_t>(i - 1)], i, real); !usable) return usable;
    return {};
}

// The gamma step of the scans and the range their detector centres cover.
struct GammaRange {
    float step = 0.0f;
    float min = 0.0f, max = 0.0f;
};

// None, with the flag and the message (the code 0), when a scan's step
// differs from the first one's by more than 0.01 degrees.
std::optional<GammaRange> gamma_range(std::span<const NexusRun> scans) {
    const NexusRun& s1 = scans[0];
    GammaRange r;
    r.step = scan_step(s1);
    r.min = std::min(s1.angles(row_gamma, 1), s1.angles(row_gamma, s1.nframes));
    r.max = std::max(s1.angles(row_gamma, 1), s1.angles(row_gamma, s1.nframes));
    for (std::size_t i = 1; i < scans.size(); ++i) {
        const NexusRun& s = scans[i];
        if (std::fabs(r.step - scan_step(s)) > 0.01f) {
            set_error_verbatim(0, "Scans with different scan steps cannot be combined");
            return std::nullopt;
        }
        const float a = s.angles(row_gamma, 1), b = s.angles(row_gamma, s.nframes);
        r.min = std::min({r.min, a, b});
        r.max = std::max({r.max, a, b});
    }
    return r;
}

// The columns of a virtual detector from ga_first to ga_last in steps of `step`.
double virtual_columns(float ga_first, float ga_last, float step) {
    return std::floor(static_cast<double>((ga_last - ga_first) / step) + 0.5) + 1.0;
}

// Half the gamma the real detector spans, degrees.
float half_span(const Diffractometer& d) {
    const double span_deg = static_cast<double>(d.cgap) * kDegPerRad * static_cast<double>(d.np_horiz - 1) /
                            static_cast<double>(d.dist_det);
    return 0.5f * static_cast<float>(span_deg);
}

// Whether a virtual detector from ga_first to ga_last can be held beside
// what the run holds (`hold` books it); why not.
Outcome check_size(const GammaRange& range, float ga_first, float ga_last, int np_vert,
                   const std::function<Outcome(const std::string&, double)>& hold) {
    // A bank turns about the sample: whatever its scans, the gammas its
    // pixels see lie within one turn. A wider range is a fault of the scans'
    // angles, refused before it is sized.
    if (const float span = ga_last - ga_first; !(span <= 360.0f))
        return Failure{"The virtual detector would span " + degrees(span) + " degrees of gamma, from " +
                       degrees(ga_first) + " to " + degrees(ga_last) +
                       ": the scans of a bank cannot span more than 360 degrees"};
    // What the detector would take, before anything is allocated for it.
    const double columns = virtual_columns(ga_first, ga_last, range.step);
    const double rows = std::max(np_vert, 0);
    const double bytes = memory_size::virtual_detector_build(rows, columns);
    if (!std::isfinite(bytes))
        return Failure{
            "The virtual detector would need more memory than can be counted: its gamma step is too small for its "
            "range"};
    if (!hold) return {};
    return hold("the virtual detector of " + figure(rows) + " x " + figure(columns) + " pixels", bytes);
}

// The layout of the samples and the detector's arrays, made side by side;
// false, with err_vorn set, when the memory cannot be had.
bool lay_out(VirtualDetector& vd, std::optional<SampleLayout>& layout, const RealDetector& real,
             std::span<const NexusRun> scans, float avg_monitor, bool shifts, unsigned threads) {
    // Of the four parts only the layout's conversions report through err_vorn.
    const auto build = [&](std::size_t part) {
        const long nv = vd.instrm.np_vert, nh = vd.instrm.np_horiz;
        switch (part) {
            case 0:
                layout.emplace(real, vd, scans, avg_monitor, shifts, threads);
                break;
            case 1:
                vd.image.allocate(nv, nh, 0.0f);
                break;
            case 2:
                vd.variance.allocate(nv, nh, 0.0f);
                break;
            default:
                vd.nsamples.allocate(nv, nh, 0);
                break;
        }
    };
    try {
        run_parts(4, threads, build);
    } catch (const std::bad_alloc&) {
        set_memory_error("the virtual detector");
        return false;
    }
    return true;
}

}  // namespace

std::optional<VirtualDetector> construct_virtual_detector(std::span<const NexusRun> scans, int nscans,
                                                          const RealDetector& real, const CombineSettings& settings,
                                                          std::ostream& console) {
    clear_error();
    fwrite(console, "(A)", " => Computing virtual detector common for all scans");
    if (const Outcome usable = check_scans(scans, nscans, real); !usable) {
        set_error(1, usable.failure().message);
        return std::nullopt;
    }
    const std::span<const NexusRun> used = scans.first(static_cast<std::size_t>(nscans));
    float mon_sum = 0.0f;
    for (const NexusRun& s : used) mon_sum = mon_sum + s.monitor(1);
    const float avg_monitor = mon_sum / static_cast<float>(nscans);
    const std::optional<GammaRange> range = gamma_range(used);
    if (!range) return std::nullopt;

    const Diffractometer& d = real.instrument;
    const float half = half_span(d);
    const float ga_first = range->min - half, ga_last = range->max + half;
    if (const Outcome held = check_size(*range, ga_first, ga_last, d.np_vert, settings.hold); !held) {
        set_error(1, held.failure().message);
        return std::nullopt;
    }
    std::optional<VirtualDetector> vd = virtual_geometry(d, ga_first, ga_last, range->step);
    if (!vd) return std::nullopt;
    const unsigned threads = settings.threads.count();
    std::optional<SampleLayout> layout;
    if (!lay_out(*vd, layout, real, used, avg_monitor, settings.apply_shifts, threads)) return std::nullopt;
    if (settings.verbose) write_features(*vd, d, ga_first, ga_last, range->step, console);
    for (const NexusRun& s : used) warn_differences(s, d, console);
    fwrite(console, "(A)", " => Averaging counts for virtual pixels");
    try {
        const std::vector<ColumnBand>& bands = layout->bands();
        run_parts(bands.size(), layout->parallel() ? threads : 1,
                  [&](std::size_t b) { BandAverage(*vd, *layout, bands[b], settings.nsigma, settings.nz_int).run(); });
    } catch (const std::bad_alloc&) {
        set_memory_error("the sums of the virtual detector");
        return std::nullopt;
    }
    vd->texts = prepare_texts(used, d, settings);
    return vd;
}

void GammaSpan::learn(const NexusRun& scan) {
    if (scan.nframes < 1 || !scan.angles.allocated() || scan.angles.extent(1) < row_gamma ||
        scan.angles.extent(2) < scan.nframes)
        return;
    const double first = scan.angles(row_gamma, 1), last = scan.angles(row_gamma, scan.nframes);
    if (!std::isfinite(first) || !std::isfinite(last)) return;
    const double low = std::min(first, last), high = std::max(first, last);
    if (scans_ == 0) {
        // A scan of one frame has no step: the range counts, not the columns.
        step_ = scan.nframes >= 2 ? static_cast<double>(scan_step(scan)) : 0.0;
        min_ = low;
        max_ = high;
    }
    min_ = std::min(min_, low);
    max_ = std::max(max_, high);
    widest_ = std::max(widest_, high - low);
    ++scans_;
}

VirtualDetectorSize GammaSpan::forecast(double scans_in_all, const Diffractometer& real) const {
    if (scans_ == 0 || !(step_ > 0.0)) return {};
    // Each scan still to come spreads the range as each one after the first did.
    const double learnt = static_cast<double>(scans_);
    const double spread = max_ - min_;
    const double grows = learnt > 1.0 ? (spread - widest_) / (learnt - 1.0) : 0.0;
    const double all = std::max(spread, widest_ + grows * std::max(scans_in_all - 1.0, 0.0));
    const double half = static_cast<double>(half_span(real));
    const double span = std::min(all + 2.0 * half, 360.0);
    const double columns = std::floor(span / step_ + 0.5) + 1.0;
    return {static_cast<double>(std::max(real.np_vert, 0)), std::isfinite(columns) ? columns : 0.0};
}

std::optional<VirtualDetector> set_virtual_detector(const Diffractometer& real, float ga_first, float ga_last,
                                                    float step, bool verbose, std::ostream& console) {
    std::optional<VirtualDetector> vd = virtual_geometry(real, ga_first, ga_last, step);
    if (!vd || !allocate_virtual_arrays(*vd)) return std::nullopt;
    if (verbose) write_features(*vd, real, ga_first, ga_last, step, console);
    return vd;
}

bool allocate_virtual_arrays(VirtualDetector& vd) {
    vd.image.deallocate();
    vd.variance.deallocate();
    vd.nsamples.deallocate();
    try {
        vd.image.allocate(vd.instrm.np_vert, vd.instrm.np_horiz, 0.0f);
        vd.variance.allocate(vd.instrm.np_vert, vd.instrm.np_horiz, 0.0f);
        vd.nsamples.allocate(vd.instrm.np_vert, vd.instrm.np_horiz, 0);
    } catch (const std::bad_alloc&) {
        vd.image.deallocate();
        vd.variance.deallocate();
        vd.nsamples.deallocate();
        set_memory_error("the virtual detector");
        return false;
    }
    return true;
}

PixelPlacer::PixelPlacer(const RealDetector& real, const VirtualDetector& detector, int nz, int nx, bool apply_shifts)
    : virtual_(detector.instrm), ga_d_(detector.ga_d) {
    const std::size_t npix = static_cast<std::size_t>(std::max(nz, 0)) * static_cast<std::size_t>(std::max(nx, 0));
    dgamma_.assign(npix, 0.0f);
    dnu_.assign(npix, 0.0f);
    usable_.assign(npix, false);
    tube_gamma_.assign(static_cast<std::size_t>(std::max(nx, 0)), std::nullopt);
    // Rows that depend on the frame's nu alone: a cylinder about the vertical
    // axis, whose way back gives the row from nu and the column from gamma,
    // with every pixel of a tube at the tube's gamma.
    separable_ = virtual_.ipsd == 3;
    // A pixel whose conversion fails (no shift for its tube, unknown
    // detector) is unusable.
    for (int t = 1; t <= nx; ++t) {
        std::optional<float>& tube = tube_gamma_[static_cast<std::size_t>(t - 1)];
        for (int p = 1; p <= nz; ++p) {
            const std::size_t j =
                static_cast<std::size_t>(t - 1) * static_cast<std::size_t>(nz) + static_cast<std::size_t>(p - 1);
            if (!pixel_active(real, p, t)) continue;
            // The angles of the centre of pixel (p, t) from the detector's centre.
            const std::optional<ScatteringAngles> a = pixel_to_angles(
                real.instrument, {static_cast<float>(t), static_cast<float>(p)}, {0.0f, 0.0f}, apply_shifts);
            usable_[j] = a.has_value();
            if (!a) continue;
            dgamma_[j] = a->gamma;
            dnu_[j] = a->nu;
            if (!tube) tube = dgamma_[j];
            separable_ = separable_ && std::memcmp(&*tube, &dgamma_[j], sizeof(float)) == 0;
        }
    }
}

std::int32_t PixelPlacer::place(std::size_t j, float gd, float nd) const {
    if (!usable_[j]) return -1;
    // The same sums the pixel-to-angles conversion forms with the frame's centre.
    const std::optional<DetectorPoint> at = angles_to_pixel(virtual_, {gd + dgamma_[j], nd + dnu_[j]}, {ga_d_, nd});
    if (!at) return -1;
    const int iz = virtual_row(at->pz), ix = virtual_column(at->px);
    if (iz < 0 || ix < 0) return -1;
    return ix * virtual_.np_vert + iz;
}

// The way back gives positions from the detector's edge: column k spans
// [k - 1, k), row k (its axis mirrored) [k, k + 1), so a pixel centre lands in
// the middle of its virtual pixel. A position that is no number (an angle of
// the scan that is none) lies nowhere.
int PixelPlacer::virtual_row(float pz) const { return pixel_at(pz, 1.0f, virtual_.np_vert); }
int PixelPlacer::virtual_column(float px) const { return pixel_at(px, 0.0f, virtual_.np_horiz); }

std::vector<std::int32_t> PixelPlacer::rows(float nd) const {
    std::vector<std::int32_t> r(usable_.size(), -1);
    for (std::size_t j = 0; j < r.size(); ++j) {
        if (!usable_[j]) continue;
        // The conversion of place(), whose row does not depend on gamma here.
        if (const std::optional<DetectorPoint> at = angles_to_pixel(virtual_, {ga_d_, nd + dnu_[j]}, {ga_d_, nd}))
            r[j] = virtual_row(at->pz);
    }
    return r;
}

std::int32_t PixelPlacer::column(int t, float gd) const {
    const std::optional<float>& tube = tube_gamma_[static_cast<std::size_t>(t)];
    if (!tube) return -1;
    // The conversion of place(), whose column does not depend on nu.
    const std::optional<DetectorPoint> at = angles_to_pixel(virtual_, {gd + *tube, 0.0f}, {ga_d_, 0.0f});
    return at ? virtual_column(at->px) : -1;
}

}  // namespace harvo
