#include "tube/virtual_detector.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <new>

#include <unistd.h>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/pixel_geometry.h"
#include "core/degrees.h"
#include "tube/calibration_state.h"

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

// Why a scan cannot go into the virtual detector; empty when it can.
std::string scan_problem(const NexusRun& s, int i) {
    const std::string name = scan_name(s, i);
    if (s.nframes < 2) return name + " has fewer than two frames: no scan step";
    if (!s.angles.allocated() || s.angles.extent(1) < row_nu || s.angles.extent(2) < s.nframes)
        return name + " lacks the gamma and nu of its frames";
    if (s.monitor.size() < s.nframes) return name + " lacks the monitor of its frames";
    if (s.nz < 1 || s.nx < 1 || !s.counts.allocated() || s.counts.extent(1) < s.nz || s.counts.extent(2) < s.nx ||
        s.counts.extent(3) < s.nframes)
        return name + " lacks the counts of its frames";
    if (!std::isfinite(scan_step(s))) return name + ": its gamma step is no finite number";
    if (!(scan_step(s) > 0.0f)) return name + " has equal first and last gamma: no scan step";
    for (int k = 1; k <= s.nframes; ++k)
        if (!(s.monitor(k) > 0.0f)) return name + ": the monitor of frame " + std::to_string(k) + " is not above zero";
    if (!current_instrm.alphas.allocated()) return "The instrument holds no pixel efficiencies";
    if (!covers(current_instrm.alphas, s.nz, s.nx) ||
        (current_instrm.sigma_alphas.allocated() && !covers(current_instrm.sigma_alphas, s.nz, s.nx)))
        return name + " has more pixels than the instrument's efficiencies";
    if (cal.active.allocated() && (cal.active.extent(1) < s.nz || cal.active.extent(2) < s.nx))
        return name + " has more pixels than the calibration";
    return {};
}

// Bytes of memory the machine has; 0 when it does not tell.
double physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 0.0;
}

// Rough bytes the run holds at once for a virtual detector of rows x columns
// pixels: per virtual pixel its value, variance and sample count, the
// accumulators of the build, its count in the NeXus file and the writer's
// copy, its 2theta bin; per column the points of the pattern.
double virtual_detector_bytes(double rows, double columns) { return rows * columns * 48.0 + columns * 32.0; }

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

std::string megabytes(double bytes) { return figure(std::ceil(bytes / 1048576.0)) + " MB"; }

// A pixel may be used when the calibration marks it active; without a
// calibration table (efficiencies from the instrument file) when its
// efficiency is not negative, -1.0 being the mark of an inactive pixel.
bool pixel_active(int p, int t) {
    if (cal.active.allocated()) return cal.active(p, t) != 0;
    return current_instrm.alphas(p, t) >= 0.0f;
}

void write_features(const VirtualDetector& vd, float ga_first, float ga_last, float step) {
    std::ostream& os = std::cout;
    fwrite(os, "(/,8X,A)", "VIRTUAL DETECTOR FEATURES: ");
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma step: ", step);
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma range of the real    detector: ", kGammaRangeReal);
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma range of the virtual detector: ", ga_last - ga_first);
    fwrite(os, "(8X,A,1X,I6)", "Number of horizontal pixels of the real    detector: ", current_instrm.np_horiz);
    fwrite(os, "(8X,A,1X,I6)", "Number of horizontal pixels of the virtual detector: ", vd.instrm.np_horiz);
    fwrite(os, "(8X,A,1X,F8.3)", "Size of horizontal pixel of the real    detector (mm): ", current_instrm.cgap);
    fwrite(os, "(8X,A,1X,F8.3)", "Size of horizontal pixel of the virtual detector (mm): ", vd.instrm.cgap);
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma value for the first pixel of the virtual detector: ", ga_first);
    fwrite(os, "(8X,A,1X,F8.3,/)", "Gamma value for the last  pixel of the virtual detector: ", ga_last);
}

void warn_differences(const NexusRun& scan) {
    std::ostream& os = std::cout;
    if (std::fabs(current_instrm.wave - scan.wavelength) > 0.01f) {
        fwrite(os, "(8X,A)",
               "Warning! Wavelengths from instrument and nexus differ! Instrument wavelength will be used");
        fwrite(os, "(8X,A,F6.4)", "Wavelength (instrument): ", current_instrm.wave);
        fwrite(os, "(8X,A,F6.4)", "Wavelength (nexus): ", scan.wavelength);
    }
    if (!text_equal(current_instrm.data_ordering, scan.data_ordering)) {
        fwrite(os, "(8X,A)",
               "Warning! Data ordering from instrument and nexus differ! Instrument data ordering will be used");
        fwrite(os, "(8X,A)", "Data ordering (instrument): " + trim(current_instrm.data_ordering));
        fwrite(os, "(8X,A)", "Data ordering (nexus)     : " + trim(scan.data_ordering));
    }
}

PatternTexts prepare_texts(std::span<const NexusRun> scans, float monitor, bool shifts,
                           std::optional<std::string_view> calibration_file) {
    const NexusRun& first = scans.front();
    const NexusRun& last = scans.back();
    PatternTexts t;
    t.title = trim(first.experiment_id);
    t.info = " Numors: " + first.filcod + " - " + last.filcod + "  " + trim(first.user) + "  " +
             trim(first.local_contact) + "  " + trim(last.end_time);
    t.norm = fline("(F12.2)", monitor) + std::string(6, ' ');
    t.monitor = monitor;
    if (calibration_file) {
        t.cal = "Calibration file: " + trim(*calibration_file);
    } else if (shifts) {
        t.cal = current_instrm.alphas_given ? "Calibration data obtained from the *.geom file"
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

// The scans seen sample by sample: each active pixel of each frame that
// lands on the virtual detector gives its virtual pixel one sample, the
// monitor-normalised, efficiency-corrected count and its variance term, in
// the order scan, frame, tube, pixel. The placers (one per detector shape)
// keep the geometry that does not change between frames.
class SampleStream {
  public:
    SampleStream(const VirtualDetector& vd, std::span<const NexusRun> scans, float avg_monitor, bool shifts)
        : scans_(scans), avg_monitor_(avg_monitor) {
        for (const NexusRun& s : scans) {
            std::size_t i = 0;
            while (i < placers_.size() && !(shapes_[i].first == s.nz && shapes_[i].second == s.nx)) ++i;
            if (i == placers_.size()) {
                placers_.emplace_back(vd, s.nz, s.nx, shifts);
                shapes_.emplace_back(s.nz, s.nx);
            }
            placer_of_.push_back(i);
        }
    }

    // Calls take(v, count, variance) for every sample in arrival order.
    template <class Take>
    void each(Take&& take) const {
        const Array2<float>& alphas = current_instrm.alphas;
        const Array2<float>& sigmas = current_instrm.sigma_alphas;
        // Without sigmas of the efficiencies (default calibration) they count as 0.
        const bool have_sigmas = sigmas.allocated();
        for (std::size_t i = 0; i < scans_.size(); ++i) {
            const NexusRun& scan = scans_[i];
            const PixelPlacer& placer = placers_[placer_of_[i]];
            for (int k = 1; k <= scan.nframes; ++k) {
                const float gd = scan.angles(row_gamma, k), nd = scan.angles(row_nu, k);
                const float wk = 1.0f / scan.monitor(k);
                std::size_t j = 0;
                for (int t = 1; t <= scan.nx; ++t) {
                    // The counts array may be larger than the pixels the scan names.
                    const std::int32_t* tube = &scan.counts(1, t, k);
                    for (int p = 1; p <= scan.nz; ++p, ++j) {
                        const std::int32_t v = placer.place(j, gd, nd);
                        if (v < 0) continue;
                        const float a = alphas(p, t);
                        const float sa = have_sigmas ? sigmas(p, t) : 0.0f;
                        const float c = static_cast<float>(tube[p - 1]);
                        const float q = avg_monitor_ * c * wk;
                        take(v, 0.0f + q * a, 0.0f + (sa * sa * c + a * a) * q);
                    }
                }
            }
        }
    }

  private:
    std::span<const NexusRun> scans_;
    float avg_monitor_;
    std::vector<PixelPlacer> placers_;
    std::vector<std::pair<int, int>> shapes_;  // nz and nx of each placer
    std::vector<std::size_t> placer_of_;       // the placer of each scan
};

// The image and its variances from the samples, computed as they stream by:
// the mean of the samples within nsigma population deviations of their mean,
// times nz_int. Every sum is that of the samples in arrival order: one pass
// for the sums and the count, one for the deviations from the mean, and one
// for the samples kept, made only when some pixel drops a sample. A pixel
// whose farthest samples both lie within the limit keeps them all, and then
// its sums are those of the first pass.
void clip_and_average(VirtualDetector& vd, const SampleStream& stream, float nsigma, int nz_int) {
    const std::size_t npix = static_cast<std::size_t>(vd.nsamples.size());
    std::int32_t* n = vd.nsamples.data();
    std::vector<float> sum(npix, 0.0f), sum_v(npix, 0.0f), lo(npix, 0.0f), hi(npix, 0.0f);
    stream.each([&](std::int32_t v, float c, float var) {
        const std::size_t j = static_cast<std::size_t>(v);
        lo[j] = n[j] == 0 ? c : std::min(lo[j], c);
        hi[j] = n[j] == 0 ? c : std::max(hi[j], c);
        sum[j] = sum[j] + c;
        sum_v[j] = sum_v[j] + var;
        ++n[j];
    });

    std::vector<float> mean(npix, 0.0f), dev2(npix, 0.0f);
    for (std::size_t j = 0; j < npix; ++j)
        if (n[j] > 1) mean[j] = sum[j] / static_cast<float>(n[j]);
    stream.each([&](std::int32_t v, float c, float) {
        const std::size_t j = static_cast<std::size_t>(v);
        dev2[j] = dev2[j] + (c - mean[j]) * (c - mean[j]);
    });

    const float nzf = static_cast<float>(nz_int);
    float* value = vd.image.data();
    float* variance = vd.variance.data();
    const auto set = [&](std::size_t j, float sum_c, float sum_vc, std::int32_t l) {
        if (l > 0) {
            const float inv = 1.0f / static_cast<float>(l);
            value[j] = sum_c * nzf * inv;
            variance[j] = sum_vc * nzf * inv;
        } else {
            value[j] = 0.0f;
            variance[j] = 0.0f;
        }
    };
    // The limit of each pixel that drops a sample (in dev2); the others are done.
    std::vector<bool> clipped(npix, false);
    bool any_clipped = false;
    for (std::size_t j = 0; j < npix; ++j) {
        if (n[j] == 0) {
            value[j] = -1.0f;
            variance[j] = 0.0f;
        } else if (n[j] == 1) {
            value[j] = sum[j] * nzf;
            variance[j] = sum_v[j] * nzf;
        } else {
            const float sd = std::sqrt(dev2[j] / static_cast<float>(n[j]));
            const float limit = sd * nsigma;
            // Samples without any spread all agree with their mean: keep them all.
            if (sd == 0.0f || (std::fabs(hi[j] - mean[j]) < limit && std::fabs(lo[j] - mean[j]) < limit)) {
                set(j, sum[j], sum_v[j], n[j]);
            } else {
                clipped[j] = true;
                any_clipped = true;
                dev2[j] = limit;
            }
        }
    }
    if (!any_clipped) return;

    // The sums of the samples kept (in sum and sum_v) and their number.
    std::vector<std::int32_t> kept(npix, 0);
    for (std::size_t j = 0; j < npix; ++j) {
        if (!clipped[j]) continue;
        sum[j] = 0.0f;
        sum_v[j] = 0.0f;
    }
    stream.each([&](std::int32_t v, float c, float var) {
        const std::size_t j = static_cast<std::size_t>(v);
        if (!clipped[j] || !(std::fabs(c - mean[j]) < dev2[j])) return;
        sum[j] = sum[j] + c;
        sum_v[j] = sum_v[j] + var;
        ++kept[j];
    });
    for (std::size_t j = 0; j < npix; ++j)
        if (clipped[j]) set(j, sum[j], sum_v[j], kept[j]);
}

}  // namespace

std::optional<VirtualDetector> construct_virtual_detector(std::span<const NexusRun> scans, int nscans, float nsigma,
                                                          int nz_int, float monitor, bool verbose,
                                                          std::optional<bool> apply_shifts,
                                                          std::optional<std::string_view> calibration_file) {
    clear_error();
    const bool shifts = apply_shifts.value_or(false);
    fwrite(std::cout, "(A)", " => Computing virtual detector common for all scans");

    if (nscans < 1 || static_cast<std::size_t>(nscans) > scans.size()) {
        set_error(1, "No scans to combine into the virtual detector");
        return std::nullopt;
    }
    const std::span<const NexusRun> used = scans.first(static_cast<std::size_t>(nscans));
    for (int i = 1; i <= nscans; ++i) {
        const std::string problem = scan_problem(used[static_cast<std::size_t>(i - 1)], i);
        if (!problem.empty()) {
            set_error(1, problem);
            return std::nullopt;
        }
    }

    const NexusRun& s1 = used[0];
    const float step = scan_step(s1);
    float ga_min = std::min(s1.angles(row_gamma, 1), s1.angles(row_gamma, s1.nframes));
    float ga_max = std::max(s1.angles(row_gamma, 1), s1.angles(row_gamma, s1.nframes));

    float mon_sum = 0.0f;
    for (const NexusRun& s : used) mon_sum = mon_sum + s.monitor(1);
    const float avg_monitor = mon_sum / static_cast<float>(nscans);

    for (std::size_t i = 1; i < used.size(); ++i) {
        const NexusRun& s = used[i];
        if (std::fabs(step - scan_step(s)) > 0.01f) {
            // The flag and the message; the code stays 0.
            set_error_verbatim(0, "Scans with different scan steps cannot be combined");
            return std::nullopt;
        }
        const float a = s.angles(row_gamma, 1), b = s.angles(row_gamma, s.nframes);
        ga_min = std::min({ga_min, a, b});
        ga_max = std::max({ga_max, a, b});
    }

    const double span_deg = static_cast<double>(current_instrm.cgap) * kDegPerRad *
                            static_cast<double>(current_instrm.np_horiz - 1) /
                            static_cast<double>(current_instrm.dist_det);
    const float half = 0.5f * static_cast<float>(span_deg);
    // A bank turns about the sample: whatever its scans, the gammas its
    // pixels see lie within one turn. A wider range is a fault of the scans'
    // angles, refused before it is sized.
    if (const float range = (ga_max + half) - (ga_min - half); !(range <= 360.0f)) {
        set_error(1, "The virtual detector would span " + degrees(range) + " degrees of gamma, from " +
                         degrees(ga_min - half) + " to " + degrees(ga_max + half) +
                         ": the scans of a bank cannot span more than 360 degrees");
        return std::nullopt;
    }
    // What the detector would take, before anything is allocated for it.
    const double columns = std::floor(static_cast<double>((ga_max + half - (ga_min - half)) / step) + 0.5) + 1.0;
    const double rows = std::max(current_instrm.np_vert, 0);
    const double bytes = virtual_detector_bytes(rows, columns);
    if (const double memory = physical_memory(); memory > 0.0 && !(bytes <= memory)) {
        set_error(1, std::isfinite(bytes)
                         ? "The virtual detector of " + figure(rows) + " x " + figure(columns) + " pixels would need " +
                               megabytes(bytes) + " of memory; this machine has " + megabytes(memory)
                         : "The virtual detector would need more memory than can be counted: its gamma step is "
                           "too small for its range");
        return std::nullopt;
    }
    std::optional<VirtualDetector> vd = set_virtual_detector(ga_min - half, ga_max + half, step, verbose);
    if (!vd) return std::nullopt;
    for (const NexusRun& s : used) warn_differences(s);
    try {
        const SampleStream stream(*vd, used, avg_monitor, shifts);
        fwrite(std::cout, "(A)", " => Averaging counts for virtual pixels");
        clip_and_average(*vd, stream, nsigma, nz_int);
    } catch (const std::bad_alloc&) {
        set_error(1, "Not enough memory for the sums of the virtual detector");
        return std::nullopt;
    }
    vd->texts = prepare_texts(used, monitor, shifts, calibration_file);
    return vd;
}

std::optional<VirtualDetector> set_virtual_detector(float ga_first, float ga_last, float step, bool verbose) {
    const float columns = (ga_last - ga_first) / step;
    const long long rows = current_instrm.np_vert;
    if (!nint_in_range(columns) || nint(columns) >= INT_MAX ||
        rows * (static_cast<long long>(nint(columns)) + 1) > INT32_MAX) {
        set_error(1, "The virtual detector would have more pixels than can be held");
        return std::nullopt;
    }
    VirtualDetector vd;
    Diffractometer& v = vd.instrm;
    v.ipsd = current_instrm.ipsd;
    v.np_horiz = nint(columns) + 1;
    v.cgap = current_instrm.dist_det * step * kRadPerDegF;
    v.np_vert = current_instrm.np_vert;
    v.agap = current_instrm.agap;
    v.det_offsets = current_instrm.det_offsets;
    v.dist_det = current_instrm.dist_det;
    v.data_ordering = current_instrm.data_ordering;
    vd.ga_d = (ga_first + ga_last) * 0.5f;
    if (!allocate_virtual_arrays(vd)) return std::nullopt;
    if (verbose) write_features(vd, ga_first, ga_last, step);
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
        set_error(1, "Not enough memory for the virtual detector");
        return false;
    }
    return true;
}

PixelPlacer::PixelPlacer(const VirtualDetector& detector, int nz, int nx, bool apply_shifts)
    : virtual_(detector.instrm), ga_d_(detector.ga_d) {
    const std::size_t npix = static_cast<std::size_t>(std::max(nz, 0)) * static_cast<std::size_t>(std::max(nx, 0));
    dgamma_.assign(npix, 0.0f);
    dnu_.assign(npix, 0.0f);
    usable_.assign(npix, false);
    // A pixel whose conversion fails (no shift for its tube, unknown
    // detector) is unusable.
    for (int t = 1; t <= nx; ++t) {
        for (int p = 1; p <= nz; ++p) {
            const std::size_t j =
                static_cast<std::size_t>(t - 1) * static_cast<std::size_t>(nz) + static_cast<std::size_t>(p - 1);
            if (!pixel_active(p, t)) continue;
            // The centre of pixel (p, t), in the converter's pixels counted from 1.
            float px = static_cast<float>(t), pz = static_cast<float>(p), x = 0.0f, z = 0.0f;
            psd_convert(current_instrm, 1, 0, 0.0f, 0.0f, px, pz, x, z, dgamma_[j], dnu_[j], apply_shifts);
            usable_[j] = err_vorn.ierr == 0;
        }
    }
}

std::int32_t PixelPlacer::place(std::size_t j, float gd, float nd) const {
    if (!usable_[j]) return -1;
    // The same sums the pixel-to-angles conversion forms with the frame's centre.
    float gamma = gd + dgamma_[j], nu = nd + dnu_[j];
    float px = 0.0f, pz = 0.0f, x = 0.0f, z = 0.0f;
    psd_convert(virtual_, 1, 1, ga_d_, nd, px, pz, x, z, gamma, nu);
    if (err_vorn.ierr != 0) return -1;
    // The way back gives positions from the detector's edge: column k spans
    // [k - 1, k), row k (its axis mirrored) [k, k + 1), so a pixel centre
    // lands in the middle of its virtual pixel. A position that is no number
    // (an angle of the scan that is none) lies nowhere.
    const int nv = virtual_.np_vert;
    const int iz = pixel_at(pz, 1.0f, nv), ix = pixel_at(px, 0.0f, virtual_.np_horiz);
    if (iz < 0 || ix < 0) return -1;
    return ix * nv + iz;
}

}  // namespace harvo
