#include "tube/k7n_run.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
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
#include "core/memory_ledger.h"
#include "core/memory_limit.h"
#include "core/memory_sizes.h"
#include "core/messages.h"
#include "core/outcome.h"
#include "core/workers.h"
#include "core/words.h"
#include "instrument/diffractometer.h"
#include "nexus/run_record.h"
#include "nexus/read_messages.h"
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

// Whether the run can place the pixels of its detector and take their
// window; why not. The instrument file must give the detector's type,
// distance, pixel counts and pixel sizes; a window nz1-nz2 that is used must
// lie on the tubes.
Outcome check_instrument(const VnxK7n& vnx, const Diffractometer& d) {
    if (vnx.instrument_file.empty())
        return Failure{"No instrument file: the VNX file names none (instrument_file), so the detector is unknown"};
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
        return Failure{"The instrument file " + vnx.instrument_file + " does not describe the detector: " + missing};
    // The vertical sums always use the window; the arcs only its width.
    if ((vnx.integ_1d || vnx.nz1_nz2_given) &&
        (vnx.nz1 < 1 || vnx.nz1 > d.np_vert || vnx.nz2 < 1 || vnx.nz2 > d.np_vert))
        return Failure{"The pixel window nz1-nz2 " + std::to_string(vnx.nz1) + "-" + std::to_string(vnx.nz2) +
                       " lies outside the tubes of " + std::to_string(d.np_vert) + " pixels"};
    return {};
}

// The calibration that an instrument file with pixel efficiencies holds:
// the efficiencies and their sigmas (0 without), the pixels of negative
// efficiency inactive, each tube at its nominal angle less its shift.
CalibrationDetector calibration_from_instrument(const Diffractometer& d) {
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
CalibrationDetector default_calibration(const Diffractometer& d) {
    CalibrationDetector cal("", std::max(d.np_horiz, 0), std::max(d.np_vert, 0));
    for (long t = 1; t <= cal.positions.size(); ++t) cal.positions(t) = k7n_nominal_tube_angle(static_cast<int>(t));
    return cal;
}

// The K7N files give the bank's 2theta, to which the nominal tube grid is
// relative (tube 1 at 2theta - 158.75); the arcs need the gamma of the
// detector's centre, `centre` degrees from it: every frame's gamma of a scan
// that gives its 2theta, under an instrument of K7N.
void place_bank_centre(NexusRun& run, const VnxK7n& vnx, float centre) {
    if (!vnx.is_k7n || !run.is_tth || !run.angles.allocated() || run.angles.extent(1) < row_tth) return;
    for (long j = 1; j <= run.angles.extent(2); ++j) run.angles(row_gamma, j) = run.angles(row_tth, j) + centre;
}

// Whether a scan's angles can be used: a frame whose 2theta, as the
// integration takes it (row `row`: the tubes' 2theta for the vertical sums,
// the detector's gamma for the arcs), is no finite number would put that
// value into every point it reaches.
Outcome check_angles(const NexusRun& run, int row) {
    if (!run.angles.allocated() || run.angles.extent(1) < row) return {};
    const long frames = std::min<long>(run.angles.extent(2), run.nframes);
    for (long j = 1; j <= frames; ++j)
        if (const float angle = run.angles(row, j); !std::isfinite(angle))
            return Failure{"the 2theta of frame " + std::to_string(j) + " is not a finite number (" + list_text(angle) +
                           ")"};
    return {};
}

// Whether a scan's frame monitors can be used: the merged header averages
// them and the virtual detector divides each frame's counts by its own, so a
// monitor that is no positive finite number would turn the scan's share into
// nothing, NaN or Infinity without a word. A frame for which the scan gives
// no monitor at all is left to the integrations, which say what they do
// with it.
Outcome check_monitors(const NexusRun& run) {
    const long frames = std::min<long>(run.monitor.size(), run.nframes);
    for (long j = 1; j <= frames; ++j)
        if (const float monitor = run.monitor(j); !(std::isfinite(monitor) && monitor > 0.0f))
            return Failure{"the monitor of frame " + std::to_string(j) + " is not a positive number (" +
                           list_text(monitor) + ")"};
    return {};
}

// Whether the window tth_min..tth_max of a pattern to be written as `name`
// can be written: the limits given, checked as the option line's -xmin and
// -xmax.
Outcome check_pattern_window(const VnxK7n& vnx, const DiffPattern& pattern, const std::string& name) {
    return check_window(pattern, vnx.tth_min_given ? std::optional<float>(vnx.tth_min) : std::nullopt, tth_max_of(vnx),
                        "tth_min", "tth_max", name);
}

// A run that was not stopped: whether its final pattern was written.
struct RunEnd {
    Outcome final_pattern;
};

// One K7N run: what its steps share, from the VNX file to the final
// pattern. One run per program start. Its instrument is its own, read from
// the instrument file that the VNX file names; the run installs its tube
// calibration in it and hands it to the steps that need it.
class K7nRun {
  public:
    K7nRun(ReaderProcess& reader, MemoryLedger& ledger, std::ostream& console, std::ostream* log,
           std::string_view fileins, InstrumentDefinition instrument, ThreadCount threads)
        : reader_(reader),
          console_(console),
          run_log_(log),
          fileins_(fileins),
          instrument_(std::move(instrument)),
          threads_(threads),
          ledger_(ledger) {}

    // The run after the VNX file and the header: calibration, scans, the
    // integration and the final pattern. A failure of a step stops the run:
    // the failure is the result. Memory that the system cannot give stops it
    // with the run's stop for want of memory, as the ledger's refusals do,
    // naming what it was doing.
    Result<RunEnd> run(VnxK7n& vnx);

    // The stop that the NeXus writer asked for, when the run stopped there.
    const std::optional<ProgramStop>& writer_stop() const { return writer_stop_; }

    // The scans the run is to read.
    void note_files(const VnxK7n& vnx);
    // The run's stop for want of memory for `what`, which needs `need` bytes
    // beside what the run holds.
    Failure memory_stop(const std::string& what, double need) const;

  private:
    ReaderProcess& reader_;                    // reads the scans and calibration tables
    std::ostream& console_;                    // what the run says
    std::ostream* run_log_;                    // the log, when the run has one
    std::string_view fileins_;                 // the VNX file
    InstrumentDefinition instrument_;          // the run's instrument, with its tube calibration once installed
    ThreadCount threads_;                      // the threads the work is shared by
    MemoryLedger& ledger_;                     // what the run holds: the counts, the virtual detector, the sums
    const char* step_ = "";                    // what the run is doing, for a stop for want of memory
    double step_need_ = 0.0;                   // and what that needs beside what the run holds
    RunInputs inputs_;                         // the files the run reads: no output is written over one
    CalibrationDetector cal_;                  // the tube calibration: its active flags say which pixels are taken
    DiffPatternE pow_pat_;                     // each single-scan pattern in turn, then the final pattern
    std::vector<NexusRun> scans_;              // the scans read, in the order of the VNX scan list
    std::vector<MemoryLedger::Booking> held_;  // their counts, booked
    std::optional<ProgramStop> writer_stop_;   // the NeXus writer cannot write compressed files at all
    float ga_d_ = 0.0f;                        // detector centre handed to the integration, degrees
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
    // What the scans take, learnt as they are read, for the memory the whole
    // run needs; and the gamma they span, for its virtual detector.
    PartsForecast parts_;
    GammaSpan gammas_;
    // What taking in the scans showed, for those not yet read: their counts
    // like those shown, their record of as many frames, their stored bytes
    // bounded by the largest file from each scan on (scan i at i - 1).
    LikeRuns like_;
    double frames_ = 0.0;
    std::vector<std::uint64_t> largest_from_;
    int unread_from_ = 1;    // the first scan not yet taken in or refused
    bool integ_1d_ = false;  // vertical sums, not the virtual detector
    // The records of the scans to be read, booked once for them all.
    MemoryLedger::Booking records_;

    // A line on the console and, when the run has one, in the log.
    template <class... Args>
    void both(std::string_view layout, const Args&... args) {
        fwrite(console_, layout, args...);
        if (run_log_) fwrite(*run_log_, layout, args...);
    }

    Result<RunEnd> steps(VnxK7n& vnx);
    Outcome set_calibration(VnxK7n& vnx);
    void install_instrument() const;
    Outcome single_scan_pattern(const NexusRun& scan, const VnxK7n& vnx);
    Outcome read_scans(const VnxK7n& vnx);
    Outcome integrate_2theta_arcs(const VnxK7n& vnx);
    Outcome write_virtual_detector(const VirtualDetector& vd, const VnxK7n& vnx);
    Outcome vertical_sums(const VnxK7n& vnx);
    Outcome write_tube_pattern(const VnxK7n& vnx, int t, const DiffPatternE& tp);
    Outcome write_final_pattern(const VnxK7n& vnx);
    void write_warnings(const std::string& name, const WrittenValues& written);
    // What a scan taken in (or refused) shows of the memory the run needs.
    // `record` is the scan's, read, or what the reader gave of one refused.
    void note_scan(const FetchedRun& scan, const NexusRun& record, bool read);
    // What reading a scan of `frames` frames takes beside taking in its
    // counts: its record, and the reader that reads it.
    double reading_beside(double frames) const;
    // The failure an operation left in the error record, its message as the
    // record holds it; memory wanting there is the run's stop for it.
    Failure recorded_failure() const;
};

Failure K7nRun::recorded_failure() const {
    if (error_of_memory()) return memory_stop(std::string("the run while ") + step_, step_need_);
    return Failure{err_msg()};
}

double K7nRun::reading_beside(double frames) const {
    return memory_size::run_record(frames) + static_cast<double>(ReaderGrants::holding(ledger_));
}

void K7nRun::note_scan(const FetchedRun& scan, const NexusRun& record, bool read) {
    const double frames = static_cast<double>(std::max(record.nframes, 0));
    // Kept: its counts and what its record holds beside them. Reading it:
    // the file taken in, and the reader that reads it.
    const double kept = static_cast<double>(scan.counts_bytes()) + memory_size::run_record(frames);
    parts_.learn(kept, scan.need() + reading_beside(frames), read);
    like_.widen(scan.like());
    frames_ = std::max(frames_, frames);
    gammas_.learn(record);
    if (!integ_1d_) {
        if (const VirtualDetectorSize d = gammas_.forecast(static_cast<double>(parts_.parts()), instrument_.instrm);
            d.columns > 0.0)
            // Built, then kept while its file is written.
            parts_.learn_after(std::max(
                memory_size::virtual_detector_build(d.rows, d.columns),
                memory_size::virtual_detector(d.rows, d.columns) + memory_size::nexus_file(d.rows * d.columns)));
    } else {
        parts_.learn_after(0.0, memory_size::vertical_sums(frames));
    }
}

void K7nRun::note_files(const VnxK7n& vnx) {
    // Each scan's record lies in the run's lists, made once for them all.
    const int n = std::max(std::min(vnx.nscans, static_cast<int>(vnx.scans.size())), 0);
    parts_ = PartsForecast(n, static_cast<double>(sizeof(NexusRun) + sizeof(MemoryLedger::Booking)));
    largest_from_.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int i = n; i >= 1; --i) {
        std::error_code ec;
        const std::uintmax_t bytes = std::filesystem::file_size(trim(vnx.scans(i)), ec);
        largest_from_[static_cast<std::size_t>(i - 1)] =
            std::max<std::uint64_t>(largest_from_[static_cast<std::size_t>(i)], ec ? 0 : bytes);
    }
    integ_1d_ = vnx.integ_1d;
    // Before anything is read, the least the run needs: the reader, and in
    // it the stored bytes of the calibration table or of the first scan,
    // no fewer than their files hold.
    std::uint64_t first = 0;
    if (vnx.scans.size() >= 1) first = ReaderGrants::first_estimate(trim(vnx.scans(1)));
    if (vnx.apply_calibration) first = std::max(first, ReaderGrants::first_estimate(trim(vnx.calibration_file)));
    parts_.learn_unread(static_cast<double>(ReaderGrants::standing(ledger_) + first));
}

Failure K7nRun::memory_stop(const std::string& what, double need) const {
    const std::size_t n = scans_.size();
    // The scans not yet read may take more to read than those read: their files bound their stored bytes.
    PartsForecast parts = parts_;
    if (like_.known && unread_from_ >= 1 && static_cast<std::size_t>(unread_from_) < largest_from_.size())
        parts.learn_unread(like_.need(largest_from_[static_cast<std::size_t>(unread_from_ - 1)]) +
                           reading_beside(frames_));
    const MemoryStop stop{.next = what,
                          .need = need,
                          .holds = "the counts of " + std::to_string(n) + (n == 1 ? " scan" : " scans"),
                          .part = "scan",
                          .parts = parts_.parts(),
                          .split_into = "runs",
                          .whole = "this run",
                          .forecast = parts.forecast(static_cast<double>(ledger_.budget().kept())),
                          .at_least = parts.at_least()};
    return Failure::of_memory(memory_stop_text(stop, ledger_));
}

// What a pattern file holds that is not sound, on the console and in the log.
void K7nRun::write_warnings(const std::string& name, const WrittenValues& written) {
    for (const std::string& warning : written_value_warnings(name, written)) both("(A)", warning);
}

// The calibration of the run, installed in its instrument (and written as
// the calibrated instrument file). When the instrument file already gave the
// pixel efficiencies nothing is read or installed: the calibration is taken
// from the instrument.
Outcome K7nRun::set_calibration(VnxK7n& vnx) {
    const Diffractometer& d = instrument_.instrm;
    if (d.alphas_given) {
        if (vnx.apply_shifts && (!d.shifts_given || d.shifts.size() < d.np_horiz))
            return Failure{
                "apply_shifts: the instrument file gives the pixel efficiencies but no tube shifts "
                "(DET_SHIFTS)"};
        calibration_of_instrument_ = true;
        cal_ = calibration_from_instrument(d);
        return {};
    }
    if (vnx.apply_calibration) {
        fwrite(console_, "(A)", " => Reading calibration file: " + trim(vnx.calibration_file));
        const std::string gen = trim(l_case(vnx.calibration_gen));
        if (gen == "mantid") {
            fwrite(console_, "(4X,A)", " => Calibration generator: mantid");
            fwrite(console_, "(8X,A,1X,A)", "Data path:", trim(adjustl(vnx.calibration_path)));
            read_calibration_mantid(reader_, vnx.calibration_file, vnx.calibration_path, d, cal_);
        } else if (gen == "koru") {
            fwrite(console_, "(4X,A)", " => Calibration generator: koru");
            read_calibration_koru(vnx.calibration_file, d, cal_, console_);
        } else {
            fwrite(console_, "(4X,A)", " => Calibration generator: K7N_tubes/K7N_calib");
            read_calibration_1d(vnx.calibration_file, d, cal_);
        }
        if (err_vorn.ierr == kNoMemoryCode) {
            // Going on without the calibration would change what the run writes.
            std::error_code ec;
            const std::uintmax_t bytes = std::filesystem::file_size(trim(vnx.calibration_file), ec);
            return memory_stop("the calibration table of " + trim(vnx.calibration_file),
                               ec ? 0.0 : static_cast<double>(bytes));
        }
        if (err_vorn.ierr != 0) {
            fwrite(console_, "(8X,2A)", "Warning! Error reading calibration: -> ", err_msg());
            fwrite(console_, "(8X,A)", "Calibration will not be applied");
            vnx.apply_calibration = false;
            // The reader's failure is reported and done with; the run goes on without it.
            clear_error();
        } else if (vnx.ef_cutoff_given) {
            set_state(cal_, d, vnx.ef_cutoff);
        }
    }
    if (!vnx.apply_calibration) cal_ = default_calibration(d);
    return set_alphas_shifts_k7n(cal_, instrument_, console_);
}

// The one place where the run sets the process's instrument: once its
// calibration is in, the run's instrument is the one the program holds. The
// NeXus writer names the virtual detector's instrument after it when the
// scans name none, and it is what the run leaves behind.
void K7nRun::install_instrument() const {
    current_instrm = instrument_.instrm;
    current_orient = instrument_.orient;
}

// The pattern of the first frame of one scan, written as <filcod>[_<label>].xys.
Outcome K7nRun::single_scan_pattern(const NexusRun& scan, const VnxK7n& vnx) {
    if (scan.nframes < 1 || !scan.angles.allocated() || scan.angles.extent(1) < row_nu || scan.angles.extent(2) < 1)
        return Failure{"Scan " + scan.filename + " holds no frame with detector angles to integrate"};
    ga_d_ = scan.angles(row_gamma, 1);
    nu_d_ = scan.angles(row_nu, 1);
    np_horiz_ = scan.nx;
    if (!is_virtual_detector_set_) {
        nu_d_virtual_ = nu_d_;
        is_virtual_detector_set_ = true;
        cgap_ = scan.is_virtual ? scan.virtual_cgap : instrument_.instrm.cgap;
        write_virtual_block(console_, np_horiz_, cgap_, ga_d_, nu_d_virtual_);
    }
    fwrite(console_, "(4X,A)", "Integrating individual scans");
    get_powder_pattern(vnx.nz_int, vnx.scale_fac, arc_detector(instrument_.instrm, np_horiz_, cgap_, ga_d_), pow_pat_,
                       scan_frame(scan, 1), threads_, console_);
    if (err_vorn.flag) return recorded_failure();
    const float xmin = vnx.tth_min_given ? vnx.tth_min : pow_pat_.xmin;
    std::string fname = trim(scan.filcod);
    if (vnx.label_given) fname += "_" + trim(vnx.label);
    fname += ".xys";
    if (Outcome window = check_pattern_window(vnx, pow_pat_, fname); !window) return window;
    if (Outcome free = inputs_.check_output(fname, "pattern file"); !free) return free;
    const WrittenValues written = write_pattern(fname, pow_pat_, "xys", nullptr, xmin, tth_max_of(vnx));
    if (err_vorn.ierr != 0) return recorded_failure();
    write_warnings(fname, written);
    return {};
}

namespace {

// The scans of a run as the reader fetches them: asked ahead, as many as the
// reader may keep waiting and the run's ledger leaves room for; those left
// waiting are dropped when the fetcher goes.
class ScanFetcher {
  public:
    ScanFetcher(ReaderProcess& reader, const VnxK7n& vnx, int n) : reader_(reader), vnx_(vnx), n_(n), scope_(reader) {}

    FetchedRun fetch(int i) { return fetch_nexus(reader_, trim(vnx_.scans(i)), vnx_.raw); }

    // The scans after i asked ahead, while the reader may keep more waiting and the ledger has room.
    void ask_ahead(int i) {
        for (int j = i + 1; j <= n_ && reader_.ahead() < ReaderProcess::kMostAhead; ++j)
            if (!fetch_nexus_ahead(reader_, trim(vnx_.scans(j)), vnx_.raw)) return;
    }

  private:
    ReaderProcess& reader_;
    const VnxK7n& vnx_;
    int n_;
    ReadAheadScope scope_;
};

}  // namespace

// Every scan of the VNX list; those that cannot be read, or whose frames
// cannot be used, are reported and left out. The reader process reads the
// scans after the one being decoded, as many as it may keep waiting and the
// memory leaves room for, so that it works while the worker threads decode;
// each scan's lines come in its place, once it is whole. A scan whose counts
// would not fit in memory beside those held stops the run before they are
// decoded, and so does one whose counts cannot be held for want of memory.
Outcome K7nRun::read_scans(const VnxK7n& vnx) {
    both("(4X,A)", " => Reading all scans");
    const int n = std::min(vnx.nscans, static_cast<int>(vnx.scans.size()));
    scans_.clear();
    held_.clear();
    // The records of the scans and their bookings, made once for them all.
    const std::size_t count = static_cast<std::size_t>(std::max(n, 0));
    const double records = static_cast<double>(count * (sizeof(NexusRun) + sizeof(MemoryLedger::Booking)));
    std::optional<MemoryLedger::Booking> lists = ledger_.book_figure(MemoryLedger::Use::counts, records);
    if (!lists) return memory_stop("the records of " + std::to_string(n) + " scans", records);
    records_ = std::move(*lists);
    scans_.reserve(count);
    held_.reserve(count);
    // The centre of the instrument's tubes on the nominal grid (counted
    // before a single-scan integration sets the count of its scan).
    const float centre = k7n_bank_centre_angle(instrument_.instrm.np_horiz);
    ScanFetcher scans(reader_, vnx, n);
    FetchedRun scan, next;
    if (n >= 1) scan = scans.fetch(1);
    for (int i = 1; i <= n; ++i) {
        const std::string name = trim(vnx.scans(i));
        unread_from_ = i + 1;
        // The scans read ahead give way to the counts of the one at hand.
        if (!scan.failed_early())
            (void)reader_.grants().make_room(MemoryLedger::Use::next_file,
                                             whole_bytes(scan.decoded_bytes()).value_or(~std::uint64_t{0}));
        // The next scan's answer is taken while this one's counts are
        // decoded, and the scans after it are asked for meanwhile.
        std::function<void()> read_next;
        if (i < n)
            read_next = [&, i] {
                scans.ask_ahead(i);
                next = scans.fetch(i + 1);
            };
        Result<NexusRun> read = scan.decode(threads_, read_next);
        // No reader could be started to read the scan: the run stops, leaving out no scan for it.
        if (scan.unserved()) return Failure{"the reader process could not be started"};
        // A scan read within less room than is free now is read again.
        if (i < n && (next.held_back() || next.short_of_memory())) {
            next = FetchedRun{};
            next = scans.fetch(i + 1);
        }
        both("(8X,A,1X,A)", "Reading nexus file", name);
        if (!read && read.failure().memory) {
            // Its record, without counts, gives its angles as a scan read gives them.
            NexusRun record = scan.record();
            place_bank_centre(record, vnx, centre);
            note_scan(scan, record, false);
            const double need = scan.need();
            next = FetchedRun{};
            scan = FetchedRun{};
            return memory_stop("scan " + std::to_string(i) + " (" + name + ")", need);
        }
        if (read) place_bank_centre(*read, vnx, centre);
        Outcome usable = read ? check_angles(*read, vnx.integ_1d ? row_tth : row_gamma) : read.failure();
        if (usable) usable = check_monitors(*read);
        // A scan left out teaches nothing of the scans kept.
        if (usable) note_scan(scan, *read, true);
        if (!usable) {
            error_message(
                "Scan " + std::to_string(i) + " (" + name + ") is left out: " + trim(usable.failure().message),
                &console_);
        } else {
            // What the record holds beside the counts is kept with them.
            MemoryLedger::Booking& held = scan.held();
            const double record = memory_size::run_record(static_cast<double>(std::max(read->nframes, 0)));
            if (!held.move_to(MemoryLedger::Use::counts) ||
                !held.resize(held.bytes() + static_cast<std::uint64_t>(record))) {
                next = FetchedRun{};
                scan = FetchedRun{};
                return memory_stop("scan " + std::to_string(i) + " (" + name + ")", record);
            }
            held_.push_back(std::move(held));
            scans_.push_back(std::move(*read));
            if (vnx.single)
                if (Outcome single = single_scan_pattern(scans_.back(), vnx); !single) return single;
        }
        scan = std::move(next);
        next = FetchedRun{};
    }
    if (scans_.empty()) return Failure{"No scan could be read: there is nothing to integrate"};
    return {};
}

// The virtual detector from all scans, its NeXus file, and its integration along 2theta arcs.
Outcome K7nRun::integrate_2theta_arcs(const VnxK7n& vnx) {
    // The real detector: the instrument, with the width and pixel size of
    // the scans integrated on their own when there were some.
    Diffractometer real = instrument_.instrm;
    if (is_virtual_detector_set_) {
        real.np_horiz = np_horiz_;
        real.cgap = cgap_;
    }
    // The detector is booked while it is built, written and integrated.
    MemoryLedger::Booking detector;
    std::optional<Failure> short_of_memory;
    const auto hold = [&](const std::string& what, double bytes) -> Outcome {
        step_need_ = bytes;
        if (std::optional<MemoryLedger::Booking> b = ledger_.book_figure(MemoryLedger::Use::virtual_detector, bytes)) {
            detector = std::move(*b);
            return {};
        }
        short_of_memory = memory_stop(what, bytes);
        return *short_of_memory;
    };
    CombineSettings settings{.nsigma = vnx.nsigma,
                             .nz_int = vnx.nz_int,
                             .monitor = vnx.monitor,
                             .verbose = vnx.verbose,
                             .apply_shifts = vnx.apply_calibration && vnx.apply_shifts,
                             .hold = hold,
                             .threads = threads_};
    // The title names a calibration file only when one was read.
    const std::string calibration_file = trim(vnx.calibration_file);
    if (vnx.apply_calibration && !calibration_of_instrument_) settings.calibration_file = calibration_file;
    const std::optional<VirtualDetector> vd = construct_virtual_detector(scans_, static_cast<int>(scans_.size()),
                                                                         RealDetector{real, cal_}, settings, console_);
    if (short_of_memory) return *short_of_memory;
    if (!vd || err_vorn.flag) return recorded_failure();
    // Built: what placed and averaged the samples is gone.
    (void)detector.resize(static_cast<std::uint64_t>(memory_size::virtual_detector(
        static_cast<double>(vd->image.extent(1)), static_cast<double>(vd->image.extent(2)))));
    if (Outcome written = write_virtual_detector(*vd, vnx); !written) return written;

    float factor = vnx.scale_fac;
    if (vnx.monitor_given) {
        // The virtual detector accepted the scans: each has frames with monitors above zero.
        factor = vnx.monitor / mean_frame_monitor(scans_);
    }
    get_powder_pattern(vnx.nz_int, factor, arc_detector(instrument_.instrm, np_horiz_, cgap_, ga_d_), pow_pat_, *vd,
                       threads_, console_);
    if (err_vorn.flag) return recorded_failure();
    return {};
}

// The virtual detector's NeXus file: one frame of counts, with the last
// scan's identification and conditions. The detector the arcs are
// integrated on is the file's.
Outcome K7nRun::write_virtual_detector(const VirtualDetector& vd, const VnxK7n& vnx) {
    const std::string scanf = virtual_detector_name(vnx);
    fwrite(console_, "(4X,A)", " => Writing nexus file " + scanf);
    const int rows = static_cast<int>(vd.image.extent(1)), cols = static_cast<int>(vd.image.extent(2));
    // The file's record, its chunks, its image and the library's work, while it is written.
    step_need_ = memory_size::nexus_file(static_cast<double>(rows) * static_cast<double>(cols));
    const std::optional<MemoryLedger::Booking> writing = ledger_.book_figure(MemoryLedger::Use::writer, step_need_);
    if (!writing) return memory_stop("the virtual-detector file " + scanf, step_need_);
    NexusRun snexus;
    if (!within_memory(
            "the virtual-detector record of " + std::to_string(rows) + " x " + std::to_string(cols) + " pixels", [&] {
                initialize_nexus(snexus, std::array<int, 3>{rows, cols, 1});
                partial_nexus_copy(scans_.back(), snexus);
            }))
        return recorded_failure();
    snexus.virtual_cgap = vd.instrm.cgap;
    snexus.angles(row_gamma, 1) = vd.ga_d;
    snexus.angles(row_nu, 1) = nu_d_virtual_;
    for (int c = 1; c <= cols; ++c)
        for (int r = 1; r <= rows; ++r) snexus.counts(r, c, 1) = nint(vd.image(r, c));
    NexusWriteOutcome written = write_simple_nexus(scanf, snexus, false, false, threads_);
    if (written.stop) {
        // The writer's own stop ends the run as it stands, without the run's stop lines.
        writer_stop_ = std::move(written.stop);
        return Failure{writer_stop_->console};
    }
    if (written.short_of_memory) return memory_stop("the virtual-detector file " + scanf, step_need_);
    if (!written) return Failure{nexus_error.msg};
    if (vnx.verbose) display_nexus(console_, snexus);

    ga_d_ = snexus.angles(row_gamma, 1);
    nu_d_ = snexus.angles(row_nu, 1);
    np_horiz_ = snexus.nx;
    cgap_ = snexus.virtual_cgap;
    if (vnx.verbose) write_virtual_block(console_, np_horiz_, cgap_, ga_d_, nu_d_);
    return {};
}

// The pattern of tube t written as its own file with tubes_output; a tube
// file that is not written stops the run with the writer's message.
Outcome K7nRun::write_tube_pattern(const VnxK7n& vnx, int t, const DiffPatternE& tp) {
    if (!vnx.tubes_output) return {};
    const std::string name = tube_pattern_name(vnx.nz1, vnx.nz2, vnx.apply_shifts, t);
    fwrite(console_, "(A)", " => Writing xys file " + name);
    clear_error();
    const WrittenValues written = write_pattern_xysig(name, tp);
    if (err_vorn.ierr != 0) return recorded_failure();
    for (const std::string& warning : written_value_warnings(name, written)) fwrite(console_, "(A)", warning);
    return {};
}

// The tube patterns of the vertical sums over the scans read, each written
// on its own with tubes_output, merged with combine.
Outcome K7nRun::vertical_sums(const VnxK7n& vnx) {
    VnxK7n read = vnx;
    read.nscans = static_cast<int>(scans_.size());
    int frames = 0;
    for (const NexusRun& s : scans_) frames += std::max(s.nframes, 0);
    // The sums are booked while they are made and written.
    step_need_ = memory_size::vertical_sums(frames);
    const std::optional<MemoryLedger::Booking> sums = ledger_.book_figure(MemoryLedger::Use::patterns, step_need_);
    if (!sums) return memory_stop("the sums of the 128 tubes over " + std::to_string(frames) + " frames", step_need_);
    verticalstraight_integration(scans_, read, cal_, threads_, pow_pat_, console_,
                                 [&](int t, const DiffPatternE& tp) { return write_tube_pattern(vnx, t, tp); });
    set_merged_header(scans_, pow_pat_);
    if (err_vorn.flag) return recorded_failure();
    return {};
}

// The final pattern, "<combine>.xys"; vertical sums without combine have none.
Outcome K7nRun::write_final_pattern(const VnxK7n& vnx) {
    const std::string out = final_pattern_name(vnx);
    if (vnx.integ_1d && !vnx.combine) {
        // Vertical sums without combine: the tube patterns are the run's output.
        fwrite(console_, "(4X,A)", " => No combined pattern to write: the tube patterns are merged only with combine");
        return {};
    }
    const float xmin = vnx.tth_min_given ? vnx.tth_min : pow_pat_.xmin;
    // A window without a point of the pattern is refused as the writer's failures are.
    if (Outcome window = check_pattern_window(vnx, pow_pat_, out); !window) return window;
    fwrite(console_, "(4X,2A)", " => Writing xys file ", out);
    const WrittenValues written = write_pattern(out, pow_pat_, "xys", nullptr, xmin, tth_max_of(vnx));
    // The writer reports through the code alone.
    if (err_vorn.ierr != 0) return recorded_failure();
    write_warnings(out, written);
    return {};
}

Result<RunEnd> K7nRun::run(VnxK7n& vnx) {
    try {
        return steps(vnx);
    } catch (const std::bad_alloc&) {
        // Memory the system refused all the same (under a limit of the
        // address space, beside what the ledger books) stops the run as the
        // ledger does. What the run made goes first, its bookings staying
        // for the figures: the stop needs a little memory of its own.
        pow_pat_ = {};
        cal_ = {};
        const std::string what = std::string("the run while ") + step_;
        try {
            return memory_stop(what, step_need_);
        } catch (const std::bad_alloc&) {
            scans_ = {};
            return Failure::of_memory("Not enough memory for " + what);
        }
    }
}

Result<RunEnd> K7nRun::steps(VnxK7n& vnx) {
    step_ = "reading the tube calibration";
    if (const Outcome usable = check_instrument(vnx, instrument_.instrm); !usable) return usable.failure();

    // A negative height would turn every averaged virtual pixel negative.
    if (!vnx.integ_1d && vnx.nz_int < 0)
        return Failure{"The vertical integration width nz_int cannot be negative: " + std::to_string(vnx.nz_int)};
    if (const Outcome window = check_k7n_window(vnx); !window) return window.failure();
    // Nothing is written before every output whose name is known is seen not to be an input.
    inputs_ = k7n_run_inputs(fileins_, vnx, instrument_.instrm);
    if (const Outcome free = check_k7n_outputs(inputs_, vnx, instrument_.instrm); !free) return free.failure();

    if (const Outcome calibrated = set_calibration(vnx); !calibrated) return calibrated.failure();
    install_instrument();
    step_ = "reading the scans";
    if (const Outcome read = read_scans(vnx); !read) return read.failure();
    // Every file is read: the reader and what it was granted are given back,
    // and the blocks the scans were taken in.
    reader_.finish();
    give_back_free_pages(ledger_.budget());

    step_ = "integrating the scans";
    if (const Outcome integrated = vnx.integ_1d ? vertical_sums(vnx) : integrate_2theta_arcs(vnx); !integrated)
        return integrated.failure();
    step_ = "writing the final pattern";
    return RunEnd{write_final_pattern(vnx)};
}

// The stop of a run that failed: " => " and the failure's message, then the
// stop line. The message goes into the error record, whose message the stop
// line writes, as it does after a failure of the VNX file.
ProgramStop run_stop(const Failure& failure, float t_ini) {
    set_error_verbatim(1, failure.message);
    std::ostringstream stop_text;
    if (failure.memory) {
        // Said once and whole: what the run holds, what it needs, and what to do.
        fwrite(stop_text, "(A,A)", " => K7N_int stopped!: ", failure.message);
        fwrite(stop_text, "(A,F10.4,A)", " => Total CPU-time: ", cpu_seconds() - t_ini, " seconds");
        return ProgramStop{stop_text.str()};
    }
    fwrite(stop_text, "(A)", " => " + err_msg());
    write_error_message(stop_text, t_ini);
    return ProgramStop{stop_text.str()};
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

std::optional<ProgramStop> integrate_k7n_data(ReaderProcess& reader, MemoryLedger& ledger, std::string_view fileins,
                                              std::string_view instrm, VnxK7n& vnx, std::ostream& console,
                                              std::ostream* log, ThreadCount threads) {
    const float t_ini = cpu_seconds();
    fwrite(console, "(A)", " => Reading vnx file: " + trim(fileins));
    std::optional<InstrumentDefinition> instrument = read_vnx_k7n(fileins, vnx, console);
    if (err_vorn.ierr != 0) {
        if (log) log->flush();
        // The VNX reader's failure is in the record: the stop line alone.
        std::ostringstream stop_text;
        write_error_message(stop_text, t_ini);
        return ProgramStop{stop_text.str()};
    }
    clear_error();
    write_header(console);
    if (log) write_header(*log);
    if (trim(l_case(instrm)) != "k7n") return std::nullopt;
    K7nRun run(reader, ledger, console, log, fileins, instrument ? std::move(*instrument) : InstrumentDefinition{},
               threads);
    run.note_files(vnx);
    // The scans are read by the reader process alone: without one, the run
    // writes nothing, whether the first start fails or a later one.
    const auto unavailable_stop = [&] {
        std::ostringstream said;
        error_message(reader_unavailable(*reader.unavailable()), &said);
        return ProgramStop{said.str()};
    };
    if (const Problem unavailable = reader.ready()) {
        if (unavailable->of_memory())
            return run_stop(run.memory_stop("the reader process", static_cast<double>(unavailable->figure)), t_ini);
        return unavailable_stop();
    }
    const Result<RunEnd> ended = run.run(vnx);
    if (!ended) {
        if (log) log->flush();
        if (reader.unavailable()) return unavailable_stop();
        return run.writer_stop() ? *run.writer_stop() : run_stop(ended.failure(), t_ini);
    }
    // A final pattern that is not written is reported as the pattern writers
    // report: the caller tests the flag.
    if (!ended->final_pattern) set_error_verbatim(1, ended->final_pattern.failure().message);
    return std::nullopt;
}

}  // namespace harvo
