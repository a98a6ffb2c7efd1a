#include "nexus/numor_conversion.h"

#include <algorithm>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/powder_readers.h"
#include "nexus/run_record.h"

namespace harvo {

namespace {

// Values of the run's arrays where they exist; 0 elsewhere, so that a record
// short of an array gives zeros instead of reading past it.
float angle(const NexusRun& nxs, int row, long k) {
    const auto& a = nxs.angles;
    return a.allocated() && row <= a.extent(1) && k >= 1 && k <= a.extent(2) ? a(row, k) : 0.0f;
}

float per_frame(const Array1<float>& a, bool present, long k) {
    return present && k >= 1 && k <= a.size() ? a(k) : 0.0f;
}

float midpoint(const NexusRun& nxs, int row) { return (angle(nxs, row, nxs.nframes) + angle(nxs, row, 1)) * 0.5f; }

// The run's angle row of a scan type, 0 when the type names no motor.
int row_of_scan_type(std::string_view scan_type) {
    static constexpr const char* motors[] = {"phi", "chi", "omega", "gamma", "psi", "canne", "nu", "2theta"};
    for (int row = row_phi; row <= row_tth; ++row)
        if (text_equal(scan_type, motors[row - 1])) return row;
    return 0;
}

// The texts, sample conditions and scan description of the run.
void describe_run(const NexusRun& nxs, PowderNumor& num) {
    num.title = fixlen(trim(nxs.experiment_id), kPowderTitleLen);
    num.header = fixlen(trim(nxs.user) + trim(nxs.local_contact) + trim(nxs.end_time), kNumorHeaderLen);
    num.instrm = fixlen(trim(adjustl(nxs.instrument_name)), kNumorInstrmLen);
    num.scan_type = fixlen(nxs.scan_type, kScanTypeLen);

    num.numor = nxs.numor;
    num.manip = nxs.manip;
    num.wave = nxs.wavelength;
    num.conditions(1) = nxs.set_temp;
    num.conditions(2) = nxs.reg_temp;
    num.conditions(3) = nxs.temperature;
    num.conditions(5) = nxs.mag_field;
    num.scan(1) = nxs.scan_start;
    num.scan(2) = nxs.scan_step;
    num.scan(3) = nxs.scan_width;

    // Banana detectors: the cells start at the 2theta of the first frame and
    // cover 128 (K3N) or 160 (K40) degrees.
    const std::string inst = trim(num.instrm);
    if (inst == "k3n" || inst == "k40") {
        num.scan(1) = angle(nxs, row_tth, 1);
        num.scan(2) = (inst == "k3n" ? 128.0f : 160.0f) / static_cast<float>(num.npix);
    }
    // The third scan value is the position of the last cell, not a width.
    num.scan(3) = num.scan(1) + static_cast<float>(num.npix - 1) * num.scan(2);
}

// Time, monitor and total counts of each frame; the time of the run is their
// sum, its monitor their mean.
void frame_values(const NexusRun& nxs, PowderNumor& num) {
    const int nframes = nxs.nframes;
    float time = 0.0f, monitor = 0.0f;
    for (int k = 1; num.frame_values.allocated() && k <= nframes; ++k) {
        num.frame_values(1, k) = per_frame(nxs.timef, nxs.is_timef, k);
        num.frame_values(2, k) = per_frame(nxs.monitor, nxs.is_monitor, k);
        num.frame_values(3, k) = per_frame(nxs.total_counts, nxs.is_total_counts, k);
        time += num.frame_values(1, k);
        monitor += num.frame_values(2, k);
    }
    num.time = time;
    num.monitor = nframes >= 1 ? monitor / static_cast<float>(nframes) : 0.0f;
}

// The angles of the motors the run moved or read: the middle of each one's scan.
void motor_angles(const NexusRun& nxs, PowderNumor& num) {
    if (nxs.is_phi) num.angles(1) = midpoint(nxs, row_phi);
    if (nxs.is_chi) num.angles(2) = midpoint(nxs, row_chi);
    if (nxs.is_omega)
        num.angles(3) = midpoint(nxs, row_omega);
    else if (nxs.is_canne)
        num.angles(3) = midpoint(nxs, row_canne);
    if (nxs.is_tth)
        num.angles(4) = midpoint(nxs, row_tth);
    else if (nxs.is_gamma)
        num.angles(4) = midpoint(nxs, row_gamma);
    if (nxs.is_psi) num.angles(5) = midpoint(nxs, row_psi);
}

// The pixels of each frame laid out tube after tube, nz fastest.
void frame_counts(const NexusRun& nxs, PowderNumor& num) {
    if (!num.counts.allocated() || !nxs.counts.allocated()) return;
    const long nz = std::min<long>(nxs.nz, nxs.counts.extent(1));
    const long nx = std::min<long>(nxs.nx, nxs.counts.extent(2));
    const long nf = std::min<long>({nxs.nframes, nxs.counts.extent(3), num.counts.extent(2)});
    for (long k = 1; k <= nf; ++k)
        for (long j = 1; j <= nx; ++j)
            for (long i = 1; i <= nz; ++i) {
                const long p = (j - 1) * nxs.nz + i;
                if (p <= num.counts.extent(1)) num.counts(p, k) = static_cast<float>(nxs.counts(i, j, k));
            }
}

// The scanned angles of each frame, from row 4 of the frame values on: the
// motor of the scan type, or with two moving motors omega (or canne) and gamma.
void scanned_angles(const NexusRun& nxs, PowderNumor& num) {
    if (!num.frame_values.allocated()) return;
    const int nframes = nxs.nframes;
    if (nxs.nmoving < 2) {
        if (const int row = row_of_scan_type(nxs.scan_type))
            for (int k = 1; k <= nframes; ++k) num.frame_values(4, k) = angle(nxs, row, k);
    } else if (nxs.nmoving == 2) {
        int first = 0;
        if (text_equal(nxs.scan_type, "omega")) first = row_omega;
        if (text_equal(nxs.scan_type, "canne")) first = row_canne;
        for (int k = 1; first && k <= nframes; ++k) {
            num.frame_values(4, k) = angle(nxs, first, k);
            num.frame_values(5, k) = angle(nxs, row_gamma, k);
        }
    }
}

}  // namespace

PowderNumor nxs_to_powder_numor(const NexusRun& nxs) {
    clear_error();
    PowderNumor num;
    init_powder_numor(num, nxs.nmoving >= 2 ? nxs.nmoving : 1, nxs.npix, nxs.nframes);
    describe_run(nxs, num);
    frame_values(nxs, num);
    motor_angles(nxs, num);
    frame_counts(nxs, num);
    scanned_angles(nxs, num);
    if (text_equal(nxs.geometry, "NB")) num.calc_angl_type = 1;
    check_powder_monitors(num, true);
    return num;
}

void set_detector_angle_row(const NexusRun& nxs, PowderNumor& num) {
    if (num.frame_values.allocated() && num.frame_values.extent(1) >= 3) {
        const int row = nxs.is_tth ? row_tth : nxs.is_gamma ? row_gamma : 0;
        for (long k = 1; k <= num.frame_values.extent(2); ++k)
            num.frame_values(3, k) = row != 0 ? angle(nxs, row, k) : 0.0f;
    }
    if (!err_vorn.flag) check_powder_angles(num);
}

}  // namespace harvo
