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

namespace harvo {

Diffractometer virtual_instrm;
Array2<float> data2d;
Array2<float> sdata2d;
Array2<std::int32_t> nsamples;
std::vector<std::int64_t> sample_offsets;
std::vector<VirtualSample> virtual_samples;
float ga_d_virtual = 0.0f;
float nu_d_virtual = 0.0f;
float ga_range_real = 0.0f;
std::string diffpat_title;
std::string diffpat_info;
std::string diffpat_norm;
float diffpat_monitor = 0.0f;
std::string diffpat_cal;
float diffpat_tsamp = 0.0f;
float diffpat_tset = 0.0f;

namespace {

void release_samples() {
    sample_offsets = {};
    virtual_samples = {};
}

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
// pixels filled from the scans: per virtual pixel its value, variance, sample
// count and sample offset, its count in the NeXus file and the writer's copy,
// its 2theta bin; per column the points of the pattern; per real pixel of
// every frame its virtual pixel and its sample.
double virtual_detector_bytes(double rows, double columns, std::span<const NexusRun> scans) {
    double frame_pixels = 0.0;
    for (const NexusRun& s : scans)
        frame_pixels += static_cast<double>(s.nz) * static_cast<double>(s.nx) * static_cast<double>(s.nframes);
    return rows * columns * 32.0 + columns * 32.0 + frame_pixels * 12.0;
}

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

void write_features(float ga_first, float ga_last, float step) {
    std::ostream& os = std::cout;
    fwrite(os, "(/,8X,A)", "VIRTUAL DETECTOR FEATURES: ");
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma step: ", step);
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma range of the real    detector: ", ga_range_real);
    fwrite(os, "(8X,A,1X,F8.3)", "Gamma range of the virtual detector: ", ga_last - ga_first);
    fwrite(os, "(8X,A,1X,I6)", "Number of horizontal pixels of the real    detector: ", current_instrm.np_horiz);
    fwrite(os, "(8X,A,1X,I6)", "Number of horizontal pixels of the virtual detector: ", virtual_instrm.np_horiz);
    fwrite(os, "(8X,A,1X,F8.3)", "Size of horizontal pixel of the real    detector (mm): ", current_instrm.cgap);
    fwrite(os, "(8X,A,1X,F8.3)", "Size of horizontal pixel of the virtual detector (mm): ", virtual_instrm.cgap);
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

void prepare_texts(std::span<const NexusRun> scans, int nscans, float monitor, bool shifts,
                   std::optional<std::string_view> calibration_file) {
    const NexusRun& first = scans[0];
    const NexusRun& last = scans[static_cast<std::size_t>(nscans - 1)];
    diffpat_title = trim(first.experiment_id);
    diffpat_info = " Numors: " + first.filcod + " - " + last.filcod + "  " + trim(first.user) + "  " +
                   trim(first.local_contact) + "  " + trim(last.end_time);
    diffpat_norm = fline("(F12.2)", monitor) + std::string(6, ' ');
    diffpat_monitor = monitor;
    if (calibration_file) {
        diffpat_cal = "Calibration file: " + trim(*calibration_file);
    } else if (shifts) {
        diffpat_cal = current_instrm.alphas_given ? "Calibration data obtained from the *.geom file"
                                                  : "Calibration file: unspecified, but full callibration is applied";
    } else {
        diffpat_cal = "Calibration shift of detectors not applied";
    }
    float tsum = 0.0f;
    for (int i = 0; i < nscans; ++i) tsum = tsum + scans[static_cast<std::size_t>(i)].temperature;
    diffpat_tsamp = tsum / static_cast<float>(nscans);
    diffpat_tset = first.set_temp;
}

}  // namespace

void construct_virtual_detector(std::span<const NexusRun> scans, int nscans, float nsigma, int nz_int, float monitor,
                                bool verbose, std::optional<bool> apply_shifts,
                                std::optional<std::string_view> calibration_file) {
    clear_error();
    const bool shifts = apply_shifts.value_or(false);
    fwrite(std::cout, "(A)", " => Computing virtual detector common for all scans");

    if (nscans < 1 || static_cast<std::size_t>(nscans) > scans.size()) {
        set_error(1, "No scans to combine into the virtual detector");
        return;
    }
    const std::span<const NexusRun> used = scans.first(static_cast<std::size_t>(nscans));
    for (int i = 1; i <= nscans; ++i) {
        const std::string problem = scan_problem(used[static_cast<std::size_t>(i - 1)], i);
        if (!problem.empty()) {
            set_error(1, problem);
            return;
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
            return;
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
        return;
    }
    // What the detector would take, before anything is allocated for it.
    const double columns = std::floor(static_cast<double>((ga_max + half - (ga_min - half)) / step) + 0.5) + 1.0;
    const double rows = std::max(current_instrm.np_vert, 0);
    const double bytes = virtual_detector_bytes(rows, columns, used);
    if (const double memory = physical_memory(); memory > 0.0 && !(bytes <= memory)) {
        set_error(1, std::isfinite(bytes)
                         ? "The virtual detector of " + figure(rows) + " x " + figure(columns) + " pixels would need " +
                               megabytes(bytes) + " of memory; this machine has " + megabytes(memory)
                         : "The virtual detector would need more memory than can be counted: its gamma step is "
                           "too small for its range");
        return;
    }
    if (!set_virtual_detector(ga_min - half, ga_max + half, step, verbose)) return;

    // Counting pass: where every pixel of every frame goes.
    std::vector<std::vector<std::int32_t>> where;
    where.reserve(used.size());
    try {
        for (const NexusRun& s : used) {
            warn_differences(s);
            where.push_back(locate_virtual_pixels(s, shifts));
        }
    } catch (const std::bad_alloc&) {
        set_error(1, "Not enough memory to place the pixels of the scans on the virtual detector");
        return;
    }
    // Filling pass: the samples, in the order in which they arrive.
    if (!size_virtual_samples()) return;
    for (std::size_t i = 0; i < used.size(); ++i) {
        fill_virtual_detector(used[i], where[i], avg_monitor);
        where[i] = {};
    }

    fwrite(std::cout, "(A)", " => Averaging counts for virtual pixels");
    average_virtual_counts(nsigma, nz_int);
    prepare_texts(used, nscans, monitor, shifts, calibration_file);
}

bool set_virtual_detector(float ga_first, float ga_last, float step, bool verbose) {
    const float columns = (ga_last - ga_first) / step;
    const long long rows = current_instrm.np_vert;
    if (!nint_in_range(columns) || nint(columns) >= INT_MAX ||
        rows * (static_cast<long long>(nint(columns)) + 1) > INT32_MAX) {
        set_error(1, "The virtual detector would have more pixels than can be held");
        return false;
    }
    virtual_instrm = Diffractometer{};
    virtual_instrm.ipsd = current_instrm.ipsd;
    virtual_instrm.np_horiz = nint(columns) + 1;
    virtual_instrm.cgap = current_instrm.dist_det * step * kRadPerDegF;
    virtual_instrm.np_vert = current_instrm.np_vert;
    virtual_instrm.agap = current_instrm.agap;
    virtual_instrm.det_offsets = current_instrm.det_offsets;
    virtual_instrm.dist_det = current_instrm.dist_det;
    virtual_instrm.data_ordering = current_instrm.data_ordering;
    ga_d_virtual = (ga_first + ga_last) * 0.5f;
    if (!allocate_virtual_arrays()) return false;
    if (verbose) write_features(ga_first, ga_last, step);
    return true;
}

bool allocate_virtual_arrays() {
    data2d.deallocate();
    sdata2d.deallocate();
    nsamples.deallocate();
    release_samples();
    try {
        data2d.allocate(virtual_instrm.np_vert, virtual_instrm.np_horiz, 0.0f);
        sdata2d.allocate(virtual_instrm.np_vert, virtual_instrm.np_horiz, 0.0f);
        nsamples.allocate(virtual_instrm.np_vert, virtual_instrm.np_horiz, 0);
    } catch (const std::bad_alloc&) {
        data2d.deallocate();
        sdata2d.deallocate();
        nsamples.deallocate();
        set_error(1, "Not enough memory for the virtual detector");
        return false;
    }
    return true;
}

std::vector<std::int32_t> locate_virtual_pixels(const NexusRun& scan, bool apply_shifts) {
    const int nz = scan.nz, nx = scan.nx;
    const std::size_t npix = static_cast<std::size_t>(nz) * static_cast<std::size_t>(nx);
    std::vector<std::int32_t> where(npix * static_cast<std::size_t>(std::max(scan.nframes, 0)), -1);
    if (where.empty()) return where;
    // The angles of a real pixel relative to the detector centre do not
    // depend on the frame: convert each pixel once. A pixel whose
    // conversion fails (no shift for its tube, unknown detector) is unusable.
    std::vector<float> dgamma(npix), dnu(npix);
    std::vector<bool> usable(npix, false);
    for (int t = 1; t <= nx; ++t) {
        for (int p = 1; p <= nz; ++p) {
            const std::size_t j =
                static_cast<std::size_t>(t - 1) * static_cast<std::size_t>(nz) + static_cast<std::size_t>(p - 1);
            if (!pixel_active(p, t)) continue;
            // The centre of pixel (p, t), in the converter's pixels counted from 1.
            float px = static_cast<float>(t), pz = static_cast<float>(p), x = 0.0f, z = 0.0f;
            psd_convert(current_instrm, 1, 0, 0.0f, 0.0f, px, pz, x, z, dgamma[j], dnu[j], apply_shifts);
            usable[j] = err_vorn.ierr == 0;
        }
    }

    const int nv = virtual_instrm.np_vert, nh = virtual_instrm.np_horiz;
    std::int32_t* count = nsamples.data();
    std::size_t w = 0;
    for (int k = 1; k <= scan.nframes; ++k) {
        const float gd = scan.angles(row_gamma, k);
        const float nd = scan.angles(row_nu, k);
        for (std::size_t j = 0; j < dgamma.size(); ++j, ++w) {
            if (!usable[j]) continue;
            // The same sums the pixel-to-angles conversion forms with the frame's centre.
            float gamma = gd + dgamma[j], nu = nd + dnu[j];
            float px = 0.0f, pz = 0.0f, x = 0.0f, z = 0.0f;
            psd_convert(virtual_instrm, 1, 1, ga_d_virtual, nd, px, pz, x, z, gamma, nu);
            if (err_vorn.ierr != 0) continue;
            // The way back gives positions from the detector's edge: column k
            // spans [k - 1, k), row k (its axis mirrored) [k, k + 1), so a
            // pixel centre lands in the middle of its virtual pixel. A position
            // that is no number (an angle of the scan that is none) lies nowhere.
            const int iz = pixel_at(pz, 1.0f, nv), ix = pixel_at(px, 0.0f, nh);
            if (iz < 0 || ix < 0) continue;
            const std::int32_t v = ix * nv + iz;
            where[w] = v;
            ++count[v];
        }
    }
    return where;
}

bool size_virtual_samples() {
    const std::size_t npix = static_cast<std::size_t>(nsamples.size());
    try {
        sample_offsets.assign(npix + 1, 0);
        for (std::size_t j = 0; j < npix; ++j) sample_offsets[j + 1] = sample_offsets[j] + nsamples.data()[j];
        virtual_samples.assign(static_cast<std::size_t>(sample_offsets[npix]), VirtualSample{});
    } catch (const std::bad_alloc&) {
        release_samples();
        set_error(1, "Not enough memory for the samples of the virtual detector");
        return false;
    }
    // Counted again while the samples are stored.
    nsamples.fill(0);
    return true;
}

void fill_virtual_detector(const NexusRun& scan, std::span<const std::int32_t> where, float avg_monitor) {
    const Array2<float>& alphas = current_instrm.alphas;
    const Array2<float>& sigmas = current_instrm.sigma_alphas;
    // Without sigmas of the efficiencies (default calibration) they count as 0.
    const bool have_sigmas = sigmas.allocated();
    std::int32_t* count = nsamples.data();
    std::size_t w = 0;
    for (int k = 1; k <= scan.nframes; ++k) {
        const float wk = 1.0f / scan.monitor(k);
        for (int t = 1; t <= scan.nx; ++t) {
            for (int p = 1; p <= scan.nz; ++p, ++w) {
                if (w >= where.size()) return;
                const std::int32_t v = where[w];
                if (v < 0) continue;
                const std::int64_t slot_at = sample_offsets[static_cast<std::size_t>(v)] + count[v];
                if (slot_at >= sample_offsets[static_cast<std::size_t>(v) + 1]) continue;  // not counted for this pixel
                const float a = alphas(p, t);
                const float s = have_sigmas ? sigmas(p, t) : 0.0f;
                const float c = static_cast<float>(scan.counts(p, t, k));
                const float q = avg_monitor * c * wk;
                VirtualSample& slot = virtual_samples[static_cast<std::size_t>(slot_at)];
                slot.count = slot.count + q * a;
                slot.variance = slot.variance + (s * s * c + a * a) * q;
                ++count[v];
            }
        }
    }
}

void average_virtual_counts(float nsigma, int nz_int) {
    const float nzf = static_cast<float>(nz_int);
    const long npix = nsamples.size();
    const bool stored = static_cast<long>(sample_offsets.size()) == npix + 1;
    for (long j = 0; j < npix; ++j) {
        const std::int32_t n = nsamples.data()[j];
        float& value = data2d.data()[j];
        float& var = sdata2d.data()[j];
        if (n == 0 || !stored) {
            value = -1.0f;
            var = 0.0f;
            continue;
        }
        const VirtualSample* s = virtual_samples.data() + sample_offsets[static_cast<std::size_t>(j)];
        if (n == 1) {
            value = s[0].count * nzf;
            var = s[0].variance * nzf;
            continue;
        }
        float sum = 0.0f;
        for (std::int32_t i = 0; i < n; ++i) sum = sum + s[i].count;
        const float mean = sum / static_cast<float>(n);
        float dev2 = 0.0f;
        for (std::int32_t i = 0; i < n; ++i) dev2 = dev2 + (s[i].count - mean) * (s[i].count - mean);
        const float sd = std::sqrt(dev2 / static_cast<float>(n));
        const float limit = sd * nsigma;
        // Samples without any spread all agree with their mean: keep them all.
        const bool keep_all = sd == 0.0f;
        float sum_c = 0.0f, sum_v = 0.0f;
        std::int32_t l = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            if (keep_all || std::fabs(s[i].count - mean) < limit) {
                sum_c = sum_c + s[i].count;
                sum_v = sum_v + s[i].variance;
                ++l;
            }
        }
        if (l > 0) {
            const float inv = 1.0f / static_cast<float>(l);
            value = sum_c * nzf * inv;
            var = sum_v * nzf * inv;
        } else {
            value = 0.0f;
            var = 0.0f;
        }
    }
}

}  // namespace harvo
