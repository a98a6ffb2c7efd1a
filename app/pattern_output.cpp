#include "app/pattern_output.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/option_line.h"
#include "core/cpu_time.h"
#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/memory_ledger.h"
#include "core/memory_limit.h"
#include "core/memory_sizes.h"
#include "core/messages.h"
#include "core/words.h"
#include "nexus/run_record.h"
#include "nexus/mantid_calibration.h"
#include "patterns/detector_calibration.h"
#include "patterns/diffraction_pattern.h"
#include "patterns/pattern_writers.h"
#include "patterns/powder_reduction.h"

namespace harvo {

namespace {

constexpr int kOutputNameLen = 120;

// Group number of every numor (0: in no group) and the number of groups.
struct Groups {
    std::vector<int> numor_add;  // entry i-1: numor i
    std::vector<float> temper;
    int nfiles = 0;
};

// Blocks of nsum numors. The numors after the last full block are not
// written; they are named in a warning so that none is dropped unnoticed.
Groups group_in_blocks(const LineOptions& opt, const Array1<PowderNumor>& pnum, int count, std::ostream& log) {
    Groups g;
    g.numor_add.assign(static_cast<std::size_t>(count), 0);
    g.temper.assign(static_cast<std::size_t>(count), 0.0f);
    g.nfiles = count / opt.nsum;
    for (int i = 1; i <= count; ++i) {
        const int group = (i - 1) / opt.nsum + 1;
        if (group <= g.nfiles) g.numor_add[static_cast<std::size_t>(i - 1)] = group;
    }
    fwrite(log, "(2(A,I6))", " => Number of files to be created by adding: ", opt.nsum, " numors at a time:", g.nfiles);
    if (g.nfiles * opt.nsum < count) {
        const std::string warning =
            " => WARNING! The last block has fewer than " + std::to_string(opt.nsum) + " numors and is not written:";
        std::cout << warning << '\n';
        log << warning << '\n';
        for (int i = g.nfiles * opt.nsum + 1; i <= count; ++i) {
            const std::string item = fformat("(A,I6.6)", "    Numor: ", pnum(i).numor);
            std::cout << item;
            log << item;
        }
    }
    return g;
}

// Windows of sample temperature of half-width dt, centred at tmin + 2j dt.
// Only the windows that hold a numor are looked at, so that a temperature
// far from the others cannot make the search run through countless empty
// windows. Nothing when a numor lies in no window (reported: the run ends).
std::optional<Groups> group_by_temperature(const LineOptions& opt, const Array1<PowderNumor>& pnum, int count,
                                           std::ostream& log) {
    Groups g;
    g.numor_add.assign(static_cast<std::size_t>(count), 0);
    g.temper.assign(static_cast<std::size_t>(count), 0.0f);
    fwrite(log, "(/,A,F8.4,A,/)", " => Adding numors by dT range: ", opt.dt, " K");
    if (count > 0) {
        float tmin = pnum(1).conditions(3), tmax = pnum(1).conditions(3);
        for (int i = 2; i <= count; ++i) {
            tmin = std::min(tmin, pnum(i).conditions(3));
            tmax = std::max(tmax, pnum(i).conditions(3));
        }
        const float dt = opt.dt;
        auto centre = [&](std::int64_t j) { return tmin + static_cast<float>(2 * j) * dt; };
        const float top = tmax + 2.0f * dt;
        // (window, numor) pairs: every numor is tried against the windows next to it.
        std::vector<std::pair<std::int64_t, int>> hits;
        for (int i = 1; i <= count; ++i) {
            const float t = pnum(i).conditions(3);
            const double q = (static_cast<double>(t) - tmin) / (2.0 * dt);
            if (!(q >= 0.0) || q > 1.0e15) continue;
            const auto j0 = static_cast<std::int64_t>(std::floor(q + 0.5));
            for (std::int64_t j = std::max<std::int64_t>(0, j0 - 1); j <= j0 + 1; ++j) {
                const float c = centre(j);
                if (c + dt < top && std::fabs(t - c) < dt) hits.emplace_back(j, i);
            }
        }
        std::sort(hits.begin(), hits.end());
        // Windows in ascending order; each that takes a numor gets the next group number.
        for (std::size_t h = 0; h < hits.size();) {
            const std::int64_t j = hits[h].first;
            ++g.nfiles;
            for (; h < hits.size() && hits[h].first == j; ++h) {
                const int i = hits[h].second;
                g.numor_add[static_cast<std::size_t>(i - 1)] = g.nfiles;
                g.temper[static_cast<std::size_t>(i - 1)] = pnum(i).conditions(3);
            }
        }
    }
    for (int i = 1; i <= count; ++i)
        fwrite(log, "(A,I6.6,A,I5,A,F8.3)", "      Numor: ", pnum(i).numor,
               "  Interval: ", g.numor_add[static_cast<std::size_t>(i - 1)],
               " Temperature(K): ", g.temper[static_cast<std::size_t>(i - 1)]);
    if (std::find(g.numor_add.begin(), g.numor_add.end(), 0) != g.numor_add.end()) {
        error_message("Some Numors weren't selected to be added in a particular range");
        fwrite(log, "(/,A)",
               " => WARNING! Some Numors weren't selected to be added in a particular range (check the following "
               "list!)");
        for (int i = 1; i <= count; ++i) {
            const std::string item = fformat("(A,I6.6,A,I5)", "    Numor: ", pnum(i).numor,
                                             "  Interval: ", g.numor_add[static_cast<std::size_t>(i - 1)]);
            std::cout << item;
            log << item;
        }
        return std::nullopt;
    }
    return g;
}

// The groups of the command; nothing when the run ends over them.
std::optional<Groups> make_groups(const LineOptions& opt, const Array1<PowderNumor>& pnum, int count,
                                  std::ostream& log) {
    if (opt.add && opt.nsum > 0) return group_in_blocks(opt, pnum, count, log);
    if (opt.add && opt.dt > 0.0f) return group_by_temperature(opt, pnum, count, log);
    Groups g;
    g.temper.assign(static_cast<std::size_t>(count), 0.0f);
    if (opt.add) {
        g.numor_add.assign(static_cast<std::size_t>(count), 1);
        g.nfiles = 1;
        fwrite(log, "(A)", " => All Numors have been added in a single file");
    } else {
        for (int i = 1; i <= count; ++i) g.numor_add.push_back(i);
        g.nfiles = count;
    }
    return g;
}

// A line on the console and in the log.
void console_and_log(std::ostream& log, const std::string& line) {
    fwrite(std::cout, "(A)", line);
    fwrite(log, "(A)", line);
}

// The output name of group k; aux_prev is the previous name with a temperature label.
std::string output_name(const LineOptions& opt, const Array1<PowderNumor>& pnum, const Groups& g, int k,
                        std::string& aux_prev, std::ostream& log) {
    int first = 0;
    for (std::size_t i = 0; i < g.numor_add.size() && first == 0; ++i)
        if (g.numor_add[i] == k) first = static_cast<int>(i) + 1;
    const int numor = first > 0 ? pnum(first).numor : 0;
    std::string aux;
    if (opt.labelt) {
        const float t = first > 0 ? pnum(first).conditions(3) : 0.0f;
        // A temperature that is no number, or too large for the label's six
        // characters, would put "NaN" or asterisks into the name.
        if (std::isfinite(t) && fline("(F6.1)", t).find('*') == std::string::npos) {
            aux = fline("(A,I6.6,A,F6.1,A1)", opt.codfil + "_", numor, "_", t, "K");
            if (const int dot = index(aux, ".", true); dot > 0) aux[static_cast<std::size_t>(dot - 1)] = 'p';
        } else {
            aux = fline("(A,I6.6)", opt.codfil + "_", numor);
            console_and_log(log, " => WARNING! The sample temperature of Numor " + fline("(I6.6)", numor) + " (" +
                                     list_text(t) + ") cannot label the file name: the label is left out");
        }
        aux = trim(pack_string(aux));
        if (aux == aux_prev) aux += "p";
        aux_prev = aux;
    } else if (opt.add) {
        aux = fline("(A,I4.4)", opt.codfil + "_", k);
    } else {
        aux = fline("(A,I6.6)", opt.codfil + "_", numor);
    }
    if (opt.idet > 0) aux = fline("(A,I3.3)", trim(aux) + "_Det_", opt.idet);
    if (!opt.outconv || opt.ifmt == 1)
        aux += ".xys";
    else if (opt.ifmt == 0 || opt.ifmt == 2)
        aux += ".dat";
    return trim(fixlen(aux, kOutputNameLen));
}

// Reads the calibration file for the group; true when it can be used.
bool read_group_calibration(const std::string& calpath, const std::string& code, CalibrationDetector& cal,
                            bool announce, std::ostream& log) {
    read_calibration_file(calpath, code, cal);
    if (err_vorn.flag) {
        error_message(err_msg());
        return false;
    }
    if (announce) {
        fwrite(std::cout, "(A)", " => Calibration file: " + calpath);
        fwrite(log, "(/,A)", " => Calibration file: " + calpath);
    }
    return true;
}

// NeXus numors of K3N, K40 and K5: the calibration file is read (with the
// ASCII reader when "-asc" was given, else as a Mantid file) but the groups
// are converted without it, and the user is told so.
void read_nexus_calibration(const LineOptions& opt, const RunSettings& run, ReaderProcess& reader,
                            const std::string& code, CalibrationDetector& cal, std::ostream& log) {
    if (run.ascii_cal) {
        read_calibration_file(opt.calpath, code, cal);
        if (err_vorn.flag) {
            error_message(err_msg());
            return;
        }
    } else {
        // The Mantid reader sets the NeXus error state and never clears it.
        clear_nexus_error();
        read_calibration(reader, trim(opt.calpath), "mantid_workspace_1/workspace/values", code, cal);
        if (nexus_error.flag) {
            error_message(trim(nexus_error.msg));
            return;
        }
    }
    const std::string warning =
        " => WARNING! Calibration file: " + opt.calpath + " read but not applied to NeXus numors of " + code;
    fwrite(std::cout, "(A)", warning);
    fwrite(log, "(/,A)", warning);
}

// Whether a group can be converted with the options given; why not.
Outcome check_conversion(const LineOptions& opt, const std::string& machine, const Array1<PowderNumor>& pnum,
                         const std::vector<bool>& list) {
    // K40 numors of several frames go to the scanning adder, which knows no
    // counting-time normalisation.
    const bool time_norm = opt.rnorm > 0.01f && opt.valnorm < 0.0f;
    if (machine != "K40" || !time_norm) return {};
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!list[i]) continue;
        if (pnum(static_cast<long>(i) + 1).nframes < 2) return {};
        return Failure{"Time normalisation (-tor) is not available for K40 numors of several frames: use -nor"};
    }
    return {};
}

// Whether the instrument's numors are converted here; the message why not.
bool instrument_converted(const std::string& machine) {
    if (machine == "K3N" || machine == "K40" || machine == "K5" || machine == "K3M") return true;
    if (machine == "K7N")
        error_message("K7N numors are reduced through a VNX file (harvo -fil <file>.vnx): no pattern is written");
    else
        info_message("Not yet implemented");
    return false;
}

// The calibration file of the command, read for a group; true when the group
// is converted with it.
bool group_calibration(const LineOptions& opt, const RunSettings& run, ReaderProcess& reader,
                       const std::string& machine, CalibrationDetector& cal, std::ostream& log) {
    if (opt.calpath.empty()) return false;
    if (machine == "K3M") return read_group_calibration(opt.calpath, "K3M", cal, false, log);
    if (!opt.nxs) return read_group_calibration(opt.calpath, machine, cal, machine != "K5", log);
    read_nexus_calibration(opt, run, reader, machine, cal, log);
    return false;
}

// The pattern of the group's numors (list), or nothing when the group cannot
// be converted (reported).
std::optional<DiffPatternE> convert_group(const LineOptions& opt, const RunSettings& run, const std::string& machine,
                                          const Array1<PowderNumor>& pnum, int count, const std::vector<bool>& list,
                                          const CalibrationDetector* cal, const PatternHold& hold) {
    if (const Outcome allowed = check_conversion(opt, machine, pnum, list); !allowed) {
        error_message(allowed.failure().message);
        return std::nullopt;
    }
    // Only the banana adders know the sign of a time normalisation.
    std::optional<float> vnorm;
    if (opt.rnorm > 0.01f) vnorm = (machine == "K3N" || machine == "K40") ? opt.valnorm : opt.rnorm;
    std::optional<int> bank;
    if (machine == "K5" && opt.idet > 0) bank = opt.idet;
    const bool banana = machine == "K3N" || machine == "K40";
    const bool with_cal = cal != nullptr;
    DiffPatternE pattern;
    powdernumors_to_diffpattern(pnum, count, list, pattern, vnorm, bank, cal, with_cal && banana && run.angcor,
                                with_cal && banana && run.perm && !run.angcor, run.threshold, hold);
    // Memory wanting is the caller's to say: it stops the run.
    if (error_of_memory()) return std::nullopt;
    if (err_vorn.flag) {
        error_message(err_msg());
        return std::nullopt;
    }
    return pattern;
}

// Writes the group's pattern, zero-shifted, within the 2theta limits, under
// its output name, and lists the name where the file was written.
void write_group(const LineOptions& opt, const RunSettings& run, RunFiles& files, DiffPatternE& pattern,
                 const std::string& aux, ReplacementFile& buffer, std::ostream& log) {
    // The zero shift moves the abscissae, and the limits not fixed by an
    // option follow them, so that the whole shifted pattern is written.
    for (int i = 1; i <= pattern.npts; ++i) pattern.x(i) = pattern.x(i) + run.zero_shift;
    pattern.xmin = pattern.xmin + run.zero_shift;
    pattern.xmax = pattern.xmax + run.zero_shift;
    // The record's xmin is the scan start, and the calibrated positions (-ang)
    // may place cells below it: a lower limit not given takes in the first
    // point, so that no cell is cut. Its xmax is already the last cell's angle
    // (a grid point past it holds no data).
    if (pattern.npts >= 1) pattern.xmin = std::min(pattern.xmin, pattern.x(1));
    const float lo = run.xmin_read ? run.xang_min : pattern.xmin;
    const float hi = run.xmax_read ? run.xang_max : pattern.xmax;
    const std::optional<float> given_lo = run.xmin_read ? std::optional<float>(lo) : std::nullopt;
    const std::optional<float> given_hi = run.xmax_read ? std::optional<float>(hi) : std::nullopt;
    if (const Outcome window = check_window(pattern, given_lo, given_hi, "-xmin", "-xmax", aux); !window) {
        error_message(window.failure().message);
        return;
    }
    if (const Outcome free = files.inputs.check_output(aux, "pattern file"); !free) {
        error_message(free.failure().message);
        return;
    }
    const std::string earlier = files.earlier_writer(aux);

    WrittenValues written;
    if (opt.ifmt == 1)
        written = write_pattern_xysig(aux, pattern, &run.excl_cel, lo, hi);
    else if (opt.ifmt == 0)
        written = write_pattern_freeformat(aux, pattern, &run.excl_cel, lo, hi);
    else
        written = write_pattern_instrm5(aux, pattern, &run.excl_cel, lo, hi);
    if (err_vorn.ierr != 0) {
        // A file that could not be written is not listed as written.
        error_message(err_msg());
        return;
    }
    console_and_log(log, " => Writing file: " + aux);
    for (const std::string& warning : written_value_warnings(aux, written)) console_and_log(log, warning);
    // The names are kept: the earlier pattern is gone, and the user is told.
    if (!earlier.empty())
        console_and_log(log, " => WARNING! " + aux + " replaces the file of the same name written by " + earlier);
    files.note_pattern(aux);
    if (buffer.is_open()) buffer << aux << '\n';
}

}  // namespace

RunFlow write_patterns(const LineOptions& opt, const RunSettings& run, RunFiles& files, ReaderProcess& reader,
                       MemoryLedger& ledger, const CommandMemory& memory, const Array1<PowderNumor>& pnum, int count,
                       float command_start, std::ostream& log) {
    fwrite(log, "(A,I6,A)", " => Allocated arrays for: ", count, " numors");
    // The groups, and the lists and rows their patterns are made with, held while the command writes them.
    const double grouping = static_cast<double>(count) * memory_size::kGroupEntry;
    const std::optional<MemoryLedger::Booking> groups_held = ledger.book_figure(MemoryLedger::Use::patterns, grouping);
    if (!groups_held) {
        error_message(command_memory_stop("the groups of this command", grouping, opt, memory, ledger).message);
        return RunFlow::stop;
    }
    const std::optional<Groups> grouped = make_groups(opt, pnum, count, log);
    if (!grouped) return RunFlow::stop;
    const Groups& groups = *grouped;

    const float elapsed = cpu_seconds() - command_start;
    fwrite(std::cout, "(A,F8.2,A)", " => CPU-time for copying-reading data: ", elapsed, " seconds");
    fwrite(log, "(/,A,F8.2,A,/)", " => CPU-time for copying-reading data: ", elapsed, " seconds");

    // Lists the files written when there are six or more; one that cannot be
    // started has been reported and is left out. It takes its name when the
    // command ends, and only then does the log name it as created.
    ReplacementFile buffer;
    if (groups.nfiles >= 6) (void)open_run_output(buffer, opt.codfil + ".buf", "buffer file", files, log);

    const std::string machine = u_case(trim(opt.inst));
    std::string aux_prev;
    for (int k = 1; k <= groups.nfiles; ++k) {
        const std::string aux = output_name(opt, pnum, groups, k, aux_prev, log);
        if (!instrument_converted(machine)) break;
        std::vector<bool> list(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            list[static_cast<std::size_t>(i)] = groups.numor_add[static_cast<std::size_t>(i)] == k;

        CalibrationDetector cal;
        const bool with_cal = group_calibration(opt, run, reader, machine, cal, log);
        // What the conversion makes is booked while the group's pattern is made and written.
        MemoryLedger::Booking made = *ledger.book(MemoryLedger::Use::patterns, std::uint64_t{0});
        double refused = 0.0;
        const PatternHold hold = [&](double bytes) {
            const std::optional<std::uint64_t> more = whole_bytes(bytes);
            if (more && made.resize(made.bytes() + *more)) return true;
            refused = bytes;
            return false;
        };
        // The file's name, as the run keeps it from now on.
        const bool named = hold(memory_size::kWrittenPattern);
        std::optional<DiffPatternE> pattern =
            named ? convert_group(opt, run, machine, pnum, count, list, with_cal ? &cal : nullptr, hold) : std::nullopt;
        if (!named || error_of_memory()) {
            pattern.reset();
            error_message(command_memory_stop("the pattern of " + aux, refused, opt, memory, ledger).message);
            return RunFlow::stop;
        }
        if (!pattern) continue;
        write_group(opt, run, files, *pattern, aux, buffer, log);
        (void)made.resize(static_cast<std::uint64_t>(memory_size::kWrittenPattern));
        files.names_held.join(std::move(made));
    }
    if (buffer.is_open() && buffer.commit())
        fwrite(log, "(/,A,/)", " => The buffer file: " + opt.codfil + ".buf  has been created");
    return RunFlow::go_on;
}

}  // namespace harvo
