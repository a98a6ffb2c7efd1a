#include "tube/k7n_run.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/cpu_time.h"
#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/memory_limit.h"
#include "core/messages.h"
#include "core/workers.h"
#include "core/words.h"
#include "instrument/diffractometer.h"
#include "nexus/run_record.h"
#include "nexus/reader.h"
#include "nexus/run_report.h"
#include "nexus/writer.h"
#include "patterns/diffraction_pattern.h"
#include "patterns/pattern_writers.h"
#include "tube/calibrations.h"
#include "tube/mantid_tubes.h"
#include "tube/virtual_detector.h"
#include "tube/integrations.h"
#include "tube/k7n_outputs.h"
#include "core/degrees.h"

namespace harvo {

namespace {

// A failure that ends the run early: it leaves the run's steps for
// integrate_k7n_data, which hands the stop to its caller.
struct RunStopped {
    ProgramStop stop;
};

// The stop of the run: the stop line with err_vorn's message and the CPU time,
// after the lines already in `stop_text`.
[[noreturn]] void stop_here(std::ostringstream& stop_text, std::ostream* log, float t_ini) {
    if (log) log->flush();
    write_error_message(stop_text, t_ini);
    throw RunStopped{ProgramStop{stop_text.str()}};
}

void write_virtual_block(std::ostream& os, int np, float gap, float gamma, float nu) {
    fwrite(os, "(4X,A)", "Setting parameters of the virtual detector");
    fwrite(os, "(8X,A,1X,I6)", "Number of horizontal pixels:", np);
    fwrite(os, "(8X,A,1X,F6.2)", "Horizontal pixel size (mm): ", gap);
    fwrite(os, "(8X,A,1X,F6.2)", "Gamma:", gamma);
    fwrite(os, "(8X,A,1X,F6.2)", "Nu:   ", nu);
}

std::optional<float> tth_max_of(const VnxK7n& vnx) {
    return vnx.tth_max_given ? std::optional<float>(vnx.tth_max) : std::nullopt;
}

// Why the run cannot place the pixels of its detector or take their window;
// empty when it can. The instrument file must give the detector's type,
// distance, pixel counts and pixel sizes; a window nz1-nz2 that is used must
// lie on the tubes.
std::string instrument_problem(const VnxK7n& vnx) {
    if (vnx.instrument_file.empty())
        return "No instrument file: the VNX file names none (instrument_file), so the detector is unknown";
    const Diffractometer& d = current_instrm;
    const auto positive = [](float v) { return v > 0.0f && std::isfinite(v); };
    std::string missing;
    const auto lacks = [&](bool bad, const char* keyword) {
        if (bad) missing += std::string(missing.empty() ? "" : ", ") + keyword;
    };
    lacks(d.ipsd != 2 && d.ipsd != 3, "DET_TYPE (ipsd 2 or 3)");
    lacks(!positive(d.dist_det), "DIST_DET");
    lacks(d.np_vert < 1 || d.np_horiz < 1, "DIM_XZP");
    lacks(!positive(d.cgap) || !positive(d.agap), "GAPS_CA_AN");
    if (!missing.empty())
        return "The instrument file " + vnx.instrument_file + " does not describe the detector: " + missing;
    // The vertical sums always use the window; the arcs only its width.
    if ((vnx.integ_1d || vnx.nz1_nz2_given) &&
        (vnx.nz1 < 1 || vnx.nz1 > d.np_vert || vnx.nz2 < 1 || vnx.nz2 > d.np_vert))
        return "The pixel window nz1-nz2 " + std::to_string(vnx.nz1) + "-" + std::to_string(vnx.nz2) +
               " lies outside the tubes of " + std::to_string(d.np_vert) + " pixels";
    return {};
}

// The calibration that an instrument file with pixel efficiencies holds:
// the efficiencies and their sigmas (0 without), the pixels of negative
// efficiency inactive, each tube at its nominal angle less its shift.
CalibrationDetector calibration_from_instrument() {
    const Diffractometer& d = current_instrm;
    const long nv = d.alphas.extent(1), nh = d.alphas.extent(2);
    CalibrationDetector cal;
    cal.ndet = static_cast<int>(nh);
    cal.npoints = static_cast<int>(nv);
    cal.effic = d.alphas;
    cal.active.allocate(nv, nh, 0);
    for (long t = 1; t <= nh; ++t)
        for (long p = 1; p <= nv; ++p) cal.active(p, t) = d.alphas(p, t) >= 0.0f ? 1 : 0;
    if (d.sigma_alphas.allocated() && d.sigma_alphas.extent(1) == nv && d.sigma_alphas.extent(2) == nh)
        cal.sigma_effic = d.sigma_alphas;
    else
        cal.sigma_effic.allocate(nv, nh, 0.0f);
    cal.positions.allocate(nh, 0.0f);
    for (long t = 1; t <= nh; ++t) {
        // The shift is the arc (mm) by which the tube lies below its nominal angle.
        const float shift = t <= d.shifts.size() ? d.shifts(t) : 0.0f;
        cal.positions(t) = k7n_nominal_tube_angle(static_cast<int>(t)) - shift / d.dist_det / kRadPerDegF;
    }
    return cal;
}

// Every pixel of the detector active with efficiency 1, the tubes at their
// nominal angles: the calibration of a run that applies none.
CalibrationDetector default_calibration() {
    CalibrationDetector cal("", std::max(current_instrm.np_horiz, 0), std::max(current_instrm.np_vert, 0));
    for (long t = 1; t <= cal.positions.size(); ++t) cal.positions(t) = k7n_nominal_tube_angle(static_cast<int>(t));
    return cal;
}

// Why a scan's angles cannot be used: a frame whose 2theta, as the
// integration takes it (row `row`: the tubes' 2theta for the vertical sums,
// the detector's gamma for the arcs), is no finite number would put that
// value into every point it reaches. Empty when every frame's is finite.
std::string angle_problem(const NexusRun& run, int row) {
    if (!run.angles.allocated() || run.angles.extent(1) < row) return {};
    const long frames = std::min<long>(run.angles.extent(2), run.nframes);
    for (long j = 1; j <= frames; ++j)
        if (const float angle = run.angles(row, j); !std::isfinite(angle))
            return "the 2theta of frame " + std::to_string(j) + " is not a finite number (" + list_text(angle) + ")";
    return {};
}

// One K7N run: what its steps share, from the VNX file to the final
// pattern. One run per program start.
class K7nRun {
  public:
    K7nRun(ReaderProcess& reader, std::ostream& console, std::ostream* log, float t_ini, std::string_view fileins,
           ThreadCount threads, MemoryBudget memory)
        : reader_(reader),
          console_(console),
          run_log_(log),
          t_ini_(t_ini),
          fileins_(fileins),
          threads_(threads),
          memory_(memory) {}

    // The run after the VNX file and the header: calibration, scans, the
    // integration and the final pattern. Memory that the system cannot give
    // stops it as the memory checks do, with what it was doing.
    void run(VnxK7n& vnx);

  private:
    ReaderProcess& reader_;        // reads the scans and calibration tables
    std::ostream& console_;        // what the run says
    std::ostream* run_log_;        // the log, when the run has one
    float t_ini_;                  // CPU seconds at the start of the run
    std::string_view fileins_;     // the VNX file
    ThreadCount threads_;          // the threads the work is shared by
    MemoryBudget memory_;          // what the counts and the virtual detector may take
    const char* step_ = "";        // what the run is doing, for a stop for want of memory
    RunInputs inputs_;             // the files the run reads: no output is written over one
    CalibrationDetector cal_;      // the tube calibration: its active flags say which pixels are taken
    DiffPatternE pow_pat_;         // each single-scan pattern in turn, then the final pattern
    std::vector<NexusRun> scans_;  // the scans read, in the order of the VNX scan list
    float ga_d_ = 0.0f;            // detector centre handed to the integration, degrees
    float nu_d_ = 0.0f;
    // The width (horizontal pixels) and pixel size (mm) handed to the last
    // integration; those of the scans integrated on their own are the real
    // detector's from then on, which the virtual detector is built from.
    int np_horiz_ = 0;
    float cgap_ = 0.0f;
    // The single-scan branch has fixed the virtual detector's centre; its nu
    // is the one the virtual-detector file carries (0 without that branch).
    bool is_virtual_detector_set_ = false;
    float nu_d_virtual_ = 0.0f;
    // The instrument file gave the efficiencies: no calibration file read.
    bool calibration_of_instrument_ = false;

    // A line on the console and, when the run has one, in the log.
    template <class... Args>
    void both(std::string_view layout, const Args&... args) {
        fwrite(console_, layout, args...);
        if (run_log_) fwrite(*run_log_, layout, args...);
    }

    // The stop after a failure of the run: the message, then the stop line.
    [[noreturn]] void stop_run() {
        std::ostringstream stop_text;
        fwrite(stop_text, "(A)", " => " + err_msg());
        stop_here(stop_text, run_log_, t_ini_);
    }

    [[noreturn]] void stop_run(std::string_view message) {
        set_error(1, message);
        stop_run();
    }

    void steps(VnxK7n& vnx);
    void set_calibration(VnxK7n& vnx);
    void single_scan_pattern(const NexusRun& scan, const VnxK7n& vnx);
    void read_scans(const VnxK7n& vnx);
    void integrate_2theta_arcs(const VnxK7n& vnx);
    void vertical_sums(const VnxK7n& vnx);
    bool write_tube_pattern(const VnxK7n& vnx, int t, const DiffPatternE& tp);
    void write_final_pattern(const VnxK7n& vnx);
    void write_warnings(const std::string& name, const WrittenValues& written);
};

// What a pattern file holds that is not sound, on the console and in the log.
void K7nRun::write_warnings(const std::string& name, const WrittenValues& written) {
    for (const std::string& warning : written_value_warnings(name, written)) both("(A)", warning);
}

// The window tth_min..tth_max of a pattern to be written as `name`: the
// limits given, checked as the option line's -xmin and -xmax. The message
// why it cannot be written; empty when it can.
std::string window_refused(const VnxK7n& vnx, const DiffPattern& pattern, const std::string& name) {
    return window_refusal(pattern, vnx.tth_min_given ? std::optional<float>(vnx.tth_min) : std::nullopt,
                          tth_max_of(vnx), "tth_min", "tth_max", name);
}

// The calibration of the run, installed in current_instrm. When the
// instrument file already gave the pixel efficiencies nothing is read or
// installed: the calibration is taken from the instrument.
void K7nRun::set_calibration(VnxK7n& vnx) {
    if (current_instrm.alphas_given) {
        if (vnx.apply_shifts &&
            (!current_instrm.shifts_given || current_instrm.shifts.size() < current_instrm.np_horiz))
            stop_run("apply_shifts: the instrument file gives the pixel efficiencies but no tube shifts (DET_SHIFTS)");
        calibration_of_instrument_ = true;
        cal_ = calibration_from_instrument();
        return;
    }
    if (vnx.apply_calibration) {
        fwrite(console_, "(A)", " => Reading calibration file: " + trim(vnx.calibration_file));
        const std::string gen = trim(l_case(vnx.calibration_gen));
        if (gen == "mantid") {
            fwrite(console_, "(4X,A)", " => Calibration generator: mantid");
            fwrite(console_, "(8X,A,1X,A)", "Data path:", trim(adjustl(vnx.calibration_path)));
            read_calibration_mantid(reader_, vnx.calibration_file, vnx.calibration_path, cal_);
        } else if (gen == "koru") {
            fwrite(console_, "(4X,A)", " => Calibration generator: koru");
            read_calibration_koru(vnx.calibration_file, cal_, console_);
        } else {
            fwrite(console_, "(4X,A)", " => Calibration generator: K7N_tubes/K7N_calib");
            read_calibration_1d(vnx.calibration_file, cal_);
        }
        if (err_vorn.ierr != 0) {
            fwrite(console_, "(8X,2A)", "Warning! Error reading calibration: -> ", err_msg());
            fwrite(console_, "(8X,A)", "Calibration will not be applied");
            vnx.apply_calibration = false;
            // The reader's failure is reported and done with; the run goes on without it.
            clear_error();
        } else if (vnx.ef_cutoff_given) {
            set_state(cal_, vnx.ef_cutoff);
        }
    }
    if (!vnx.apply_calibration) cal_ = default_calibration();
    set_alphas_shifts_k7n(cal_, console_);
    if (err_vorn.flag) stop_run();
}

// The pattern of the first frame of one scan, written as <filcod>[_<label>].xys.
void K7nRun::single_scan_pattern(const NexusRun& scan, const VnxK7n& vnx) {
    if (scan.nframes < 1 || !scan.angles.allocated() || scan.angles.extent(1) < row_nu || scan.angles.extent(2) < 1)
        stop_run("Scan " + scan.filename + " holds no frame with detector angles to integrate");
    ga_d_ = scan.angles(row_gamma, 1);
    nu_d_ = scan.angles(row_nu, 1);
    np_horiz_ = scan.nx;
    if (!is_virtual_detector_set_) {
        nu_d_virtual_ = nu_d_;
        is_virtual_detector_set_ = true;
        cgap_ = scan.is_virtual ? scan.virtual_cgap : current_instrm.cgap;
        write_virtual_block(console_, np_horiz_, cgap_, ga_d_, nu_d_virtual_);
    }
    fwrite(console_, "(4X,A)", "Integrating individual scans");
    get_powder_pattern(vnx.nz_int, vnx.scale_fac, arc_detector(current_instrm, np_horiz_, cgap_, ga_d_), pow_pat_,
                       scan_frame(scan, 1), threads_, console_);
    if (err_vorn.flag) stop_run();
    const float xmin = vnx.tth_min_given ? vnx.tth_min : pow_pat_.xmin;
    std::string fname = trim(scan.filcod);
    if (vnx.label_given) fname += "_" + trim(vnx.label);
    fname += ".xys";
    if (const std::string why = window_refused(vnx, pow_pat_, fname); !why.empty()) stop_run(why);
    if (const std::string clash = inputs_.clash(fname, "pattern file"); !clash.empty()) stop_run(clash);
    const WrittenValues written = write_pattern(fname, pow_pat_, "xys", nullptr, xmin, tth_max_of(vnx));
    if (err_vorn.ierr != 0) stop_run();
    write_warnings(fname, written);
}

// Every scan of the VNX list; those that cannot be read are reported and left
// out. The reader process reads the next scan while the worker threads decode
// the counts of the one before; each scan's lines come in its place, once it
// is whole. A scan whose counts would not fit in memory beside those held
// stops the run before they are decoded, and so does one whose counts
// cannot be held for want of memory.
void K7nRun::read_scans(const VnxK7n& vnx) {
    both("(4X,A)", " => Reading all scans");
    const int n = std::min(vnx.nscans, static_cast<int>(vnx.scans.size()));
    scans_.clear();
    scans_.reserve(static_cast<std::size_t>(std::max(n, 0)));
    // The K7N files give the bank's 2theta, to which the nominal tube grid is
    // relative (tube 1 at 2theta - 158.75); the arcs need the gamma of the
    // detector's centre, the middle of the instrument's tubes on that grid
    // (counted before a single-scan integration sets the count of its scan).
    const float centre = k7n_bank_centre_angle(current_instrm.np_horiz);
    double held = 0.0;  // bytes of the counts of the scans kept
    // What a scan's stored bytes may take beside the bytes already held.
    const auto room_beside = [&](double bytes) {
        if (memory_.bound() == MemoryBudget::Bound::none) return memory_;
        const double room = static_cast<double>(memory_.bytes()) - bytes;
        return MemoryBudget::of_bytes(room >= 1.0 ? static_cast<std::uint64_t>(room) : 1);
    };
    const auto fetch = [&](int i, double beside) {
        return fetch_nexus(reader_, trim(vnx.scans(i)), vnx.raw, room_beside(beside));
    };
    FetchedRun scan, next;
    if (n >= 1) scan = fetch(1, held);
    for (int i = 1; i <= n; ++i) {
        const std::string name = trim(vnx.scans(i));
        const double bytes = static_cast<double>(scan.counts_bytes());
        // The stored chunks are held until the counts are decoded from them.
        const double need = bytes + static_cast<double>(scan.stored_bytes());
        if (!scan.failed_early() && !memory_.fits(held + need)) {
            both("(8X,A,1X,A)", "Reading nexus file", name);
            stop_run("The counts of scan " + std::to_string(i) + " (" + name + ") would need " + megabytes(need) +
                     " of memory with their stored chunks beside the " + megabytes(held) + " of counts held; " +
                     memory_.text());
        }
        // The next scan's stored bytes come while this one's are decoded.
        std::function<void()> read_next;
        if (i < n)
            read_next = [&, i, bytes] { next = fetch(i + 1, held + bytes + static_cast<double>(scan.stored_bytes())); };
        Result<NexusRun> read = scan.decode(threads_, read_next);
        // A scan read ahead within less room than is free now is read again.
        if (i < n && next.held_back()) next = fetch(i + 1, held + (read ? bytes : 0.0));
        both("(8X,A,1X,A)", "Reading nexus file", name);
        if (!read && read.failure().memory) stop_run(read.failure().message);
        std::string failure = read ? std::string() : trim(read.failure().message);
        if (read) {
            NexusRun& run = *read;
            if (vnx.is_k7n && run.is_tth && run.angles.allocated() && run.angles.extent(1) >= row_tth)
                for (long j = 1; j <= run.angles.extent(2); ++j)
                    run.angles(row_gamma, j) = run.angles(row_tth, j) + centre;
            failure = angle_problem(run, vnx.integ_1d ? row_tth : row_gamma);
        }
        if (!failure.empty()) {
            error_message("Scan " + std::to_string(i) + " (" + name + ") is left out: " + failure, &console_);
        } else {
            held += bytes;
            scans_.push_back(std::move(*read));
            if (vnx.single) single_scan_pattern(scans_.back(), vnx);
        }
        scan = std::move(next);
        next = FetchedRun{};
    }
    if (scans_.empty()) stop_run("No scan could be read: there is nothing to integrate");
}

// The virtual detector from all scans, its NeXus file, and its integration along 2theta arcs.
void K7nRun::integrate_2theta_arcs(const VnxK7n& vnx) {
    // The real detector: the instrument, with the width and pixel size of
    // the scans integrated on their own when there were some.
    Diffractometer real = current_instrm;
    if (is_virtual_detector_set_) {
        real.np_horiz = np_horiz_;
        real.cgap = cgap_;
    }
    CombineSettings settings{.nsigma = vnx.nsigma,
                             .nz_int = vnx.nz_int,
                             .monitor = vnx.monitor,
                             .verbose = vnx.verbose,
                             .apply_shifts = vnx.apply_calibration && vnx.apply_shifts,
                             .memory = memory_,
                             .threads = threads_};
    // The title names a calibration file only when one was read.
    const std::string calibration_file = trim(vnx.calibration_file);
    if (vnx.apply_calibration && !calibration_of_instrument_) settings.calibration_file = calibration_file;
    const std::optional<VirtualDetector> vd = construct_virtual_detector(scans_, static_cast<int>(scans_.size()),
                                                                         RealDetector{real, cal_}, settings, console_);
    if (!vd || err_vorn.flag) stop_run();

    const std::string scanf = virtual_detector_name(vnx);
    fwrite(console_, "(4X,A)", " => Writing nexus file " + scanf);
    const int rows = static_cast<int>(vd->image.extent(1)), cols = static_cast<int>(vd->image.extent(2));
    NexusRun snexus;
    if (!within_memory(
            "the virtual-detector record of " + std::to_string(rows) + " x " + std::to_string(cols) + " pixels", [&] {
                initialize_nexus(snexus, std::array<int, 3>{rows, cols, 1});
                partial_nexus_copy(scans_.back(), snexus);
            }))
        stop_run();
    snexus.virtual_cgap = vd->instrm.cgap;
    snexus.angles(row_gamma, 1) = vd->ga_d;
    snexus.angles(row_nu, 1) = nu_d_virtual_;
    for (int c = 1; c <= cols; ++c)
        for (int r = 1; r <= rows; ++r) snexus.counts(r, c, 1) = nint(vd->image(r, c));
    const NexusWriteOutcome written = write_simple_nexus(scanf, snexus, false, false, threads_);
    if (written.stop) throw RunStopped{*written.stop};
    if (!written) stop_run(nexus_error.msg);
    if (vnx.verbose) display_nexus(console_, snexus);

    ga_d_ = snexus.angles(row_gamma, 1);
    nu_d_ = snexus.angles(row_nu, 1);
    np_horiz_ = snexus.nx;
    cgap_ = snexus.virtual_cgap;
    if (vnx.verbose) write_virtual_block(console_, np_horiz_, cgap_, ga_d_, nu_d_);

    float factor = vnx.scale_fac;
    if (vnx.monitor_given) {
        // The virtual detector accepted the scans: each has frames with monitors above zero.
        factor = vnx.monitor / mean_frame_monitor(scans_);
    }
    get_powder_pattern(vnx.nz_int, factor, arc_detector(current_instrm, np_horiz_, cgap_, ga_d_), pow_pat_, *vd,
                       threads_, console_);
}

// The pattern of tube t written as its own file with tubes_output; false,
// with err_vorn set, when it cannot be written.
bool K7nRun::write_tube_pattern(const VnxK7n& vnx, int t, const DiffPatternE& tp) {
    if (!vnx.tubes_output) return true;
    const std::string name = tube_pattern_name(vnx.nz1, vnx.nz2, vnx.apply_shifts, t);
    fwrite(console_, "(A)", " => Writing xys file " + name);
    clear_error();
    const WrittenValues written = write_pattern_xysig(name, tp);
    // A tube file that is not written stops the run with the writer's message.
    if (err_vorn.ierr != 0) {
        set_error_verbatim(err_vorn.ierr, err_vorn.msg);
        return false;
    }
    for (const std::string& warning : written_value_warnings(name, written)) fwrite(console_, "(A)", warning);
    return true;
}

// The tube patterns of the vertical sums over the scans read, each written
// on its own with tubes_output, merged with combine.
void K7nRun::vertical_sums(const VnxK7n& vnx) {
    VnxK7n read = vnx;
    read.nscans = static_cast<int>(scans_.size());
    verticalstraight_integration(scans_, read, cal_, threads_, pow_pat_, console_,
                                 [&](int t, const DiffPatternE& tp) { return write_tube_pattern(vnx, t, tp); });
    set_merged_header(scans_, pow_pat_);
}

// The final pattern, "<combine>.xys"; vertical sums without combine have none.
void K7nRun::write_final_pattern(const VnxK7n& vnx) {
    const std::string out = final_pattern_name(vnx);
    if (vnx.integ_1d && !vnx.combine) {
        // Vertical sums without combine: the tube patterns are the run's output.
        fwrite(console_, "(4X,A)", " => No combined pattern to write: the tube patterns are merged only with combine");
        return;
    }
    const float xmin = vnx.tth_min_given ? vnx.tth_min : pow_pat_.xmin;
    // A window without a point of the pattern is refused as the writer's failures are.
    if (const std::string why = window_refused(vnx, pow_pat_, out); !why.empty()) {
        set_error(1, why);
        return;
    }
    fwrite(console_, "(4X,2A)", " => Writing xys file ", out);
    const WrittenValues written = write_pattern(out, pow_pat_, "xys", nullptr, xmin, tth_max_of(vnx));
    // The writer reports through the code alone; the caller tests the flag.
    if (err_vorn.ierr != 0) {
        set_error_verbatim(err_vorn.ierr, err_vorn.msg);
        return;
    }
    write_warnings(out, written);
}

void K7nRun::run(VnxK7n& vnx) {
    try {
        steps(vnx);
    } catch (const std::bad_alloc&) {
        // The large arrays were caught where they are made; what is left
        // fails here. What the run holds goes first: the stop needs a little
        // memory of its own.
        scans_ = {};
        pow_pat_ = {};
        cal_ = {};
        stop_run(std::string("Not enough memory for the run while ") + step_);
    }
}

void K7nRun::steps(VnxK7n& vnx) {
    step_ = "reading the tube calibration";
    if (const std::string problem = instrument_problem(vnx); !problem.empty()) stop_run(problem);

    // A negative height would turn every averaged virtual pixel negative.
    if (!vnx.integ_1d && vnx.nz_int < 0)
        stop_run("The vertical integration width nz_int cannot be negative: " + std::to_string(vnx.nz_int));
    if (const std::string problem = k7n_window_problem(vnx); !problem.empty()) stop_run(problem);
    // Nothing is written before every output whose name is known is seen not to be an input.
    inputs_ = k7n_run_inputs(fileins_, vnx);
    if (const std::string clash = k7n_output_clash(inputs_, vnx); !clash.empty()) stop_run(clash);

    set_calibration(vnx);
    step_ = "reading the scans";
    read_scans(vnx);

    step_ = "integrating the scans";
    if (vnx.integ_1d)
        vertical_sums(vnx);
    else
        integrate_2theta_arcs(vnx);
    if (err_vorn.flag) stop_run();
    step_ = "writing the final pattern";
    write_final_pattern(vnx);
}

}  // namespace

void write_header(std::ostream& out) {
    const std::vector<std::string> rule(52, "-");
    fwrite(out, "(1X,60A)", rule);
    fwrite(out, "(13X,A)", " Integrating K7N data");
    fwrite(out, "(1X,60A)", rule);
    fwrite(out, "(1X,A)", " Program: K7N_int, February 2023");
    fwrite(out, "(1X,60A)", rule);
}

void write_error_message(std::ostream& os, float t_start) {
    fwrite(os, "(A,A)", " => K7N_int stopped!: ", err_msg());
    fwrite(os, "(A,F10.4,A)", " => Total CPU-time: ", cpu_seconds() - t_start, " seconds");
}

namespace {

// The run from its VNX file to its final pattern; a failure leaves through a stop.
void run_k7n(ReaderProcess& reader, std::string_view fileins, std::string_view instrm, VnxK7n& vnx,
             std::ostream& console, std::ostream* log, ThreadCount threads, MemoryBudget memory) {
    const float t_ini = cpu_seconds();
    fwrite(console, "(A)", " => Reading vnx file: " + trim(fileins));
    read_vnx_k7n(fileins, vnx, console);
    if (err_vorn.ierr != 0) {
        std::ostringstream stop_text;
        stop_here(stop_text, log, t_ini);
    }
    clear_error();
    write_header(console);
    if (log) write_header(*log);
    if (trim(l_case(instrm)) != "k7n") return;
    K7nRun(reader, console, log, t_ini, fileins, threads, memory).run(vnx);
}

}  // namespace

std::optional<ProgramStop> integrate_k7n_data(ReaderProcess& reader, std::string_view fileins, std::string_view instrm,
                                              VnxK7n& vnx, std::ostream& console, std::ostream* log,
                                              ThreadCount threads, MemoryBudget memory) {
    try {
        run_k7n(reader, fileins, instrm, vnx, console, log, threads, memory);
    } catch (RunStopped& stopped) {
        return std::move(stopped.stop);
    }
    return std::nullopt;
}

}  // namespace harvo
