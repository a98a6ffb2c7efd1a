#include "app/numor_loop.h"

#include <algorithm>
#include <climits>
#include <new>
#include <deque>
#include <filesystem>
#include <optional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/driver.h"
#include "app/option_line.h"
#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/messages.h"
#include "core/external_program.h"
#include "core/interrupts.h"
#include "core/text_files.h"
#include "core/words.h"
#include "instrument/powder_listings.h"
#include "instrument/powder_readers.h"
#include "core/memory_ledger.h"
#include "core/memory_sizes.h"
#include "nexus/read_messages.h"
#include "nexus/run_record.h"
#include "nexus/reader.h"
#include "nexus/numor_conversion.h"
#include "nexus/run_report.h"

namespace harvo {

namespace {

const char* const kInfoColumns =
    "   Numor             Title                          Header                  Time(sec.)  Monitor    Tset    Treg"
    "  Tsample  Wavelength";

bool in_some_block(const LineOptions& opt, long long num) {
    for (int k = 1; k <= opt.nb_num; ++k)
        if (opt.b_num(k, 1) <= num && num <= opt.b_num(k, 2)) return true;
    return false;
}

// What a numor's name stands for on disk. Only regular files are read: a FIFO
// or a device would hold the read (or the decompressor) waiting forever.
enum class OnDisk { missing, file, other };

OnDisk on_disk(const std::string& name) {
    switch (file_kind(name)) {
        case FileKind::missing:
            return OnDisk::missing;
        case FileKind::regular:
            return OnDisk::file;
        default:
            return OnDisk::other;
    }
}

// Runs the decompression command on the compressed file, its standard output
// going into a new file of the working directory whose name no other file
// has. Returns the name of that file, or an empty name when the command could
// not make a complete copy; the message then names the user's file and what
// failed, and no partial copy is left behind.
std::string decompress(const std::string& program_text, const std::string& compressed, const std::string& fnumor) {
    std::vector<std::string> words = command_words(program_text);
    const std::string program = words.empty() ? std::string() : words.front();
    words.push_back(compressed);
    const CapturedRun run = run_into_new_file(std::move(words), "harvo_" + fnumor + "_XXXXXX");
    if (run.file.empty()) {
        error_message("The Numor " + compressed + " cannot be decompressed in the working directory");
        return {};
    }
    // A decompressor that fails (a file cut short, a damaged file) may still
    // have written part of the numor: that part is not a numor to reduce.
    if (const Outcome ran = check_run(run, program); !ran) {
        remove_temporary_file(run.file);
        error_message("The Numor " + compressed + " cannot be decompressed: " + ran.failure().message);
        return {};
    }
    return run.file;
}

// The private copy of a decompressed numor (its name; empty when there is
// none), removed once the numor is read, however the read ends.
struct PrivateCopy {
    std::string name;
    PrivateCopy() = default;
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;
    ~PrivateCopy() {
        if (!name.empty()) remove_temporary_file(name);
    }
};

// What a command makes of a NeXus run's counts as it takes them in: the
// numor's reals (4 bytes a count).
constexpr CountsHolding kNumorHolding{.per_count = 4};

// Bytes a numor holds in memory.
std::uint64_t numor_bytes(const PowderNumor& n) {
    return static_cast<std::uint64_t>(
        memory_size::numor(static_cast<double>(n.counts.size()), static_cast<double>(n.frame_values.size())));
}

// A numor read: what it keeps, and what reading it took beside that.
void note_numor(CommandMemory& memory, const PowderNumor& n, double reading) {
    const double kept = static_cast<double>(numor_bytes(n));
    memory.forecast.per_part = std::max(memory.forecast.per_part, kept);
    memory.forecast.reading = std::max(memory.forecast.reading, std::max(reading - kept, 0.0));
    const double values = static_cast<double>(n.counts.size() + n.frame_values.size());
    if (values > memory.largest_numor) {
        memory.largest_numor = values;
        memory.cells = n.npix;
        memory.frames = n.nframes;
    }
}

// Reads a NeXus numor into a powder numor record and reports it in the log;
// false when it could not be read (nexus_error.msg says why). What the
// command holds of it is booked in `held`; a numor that cannot be held beside
// what the run holds is `short_of_memory`, with what it needs.
bool read_nexus_numor(ReaderProcess& reader, MemoryLedger& ledger, const std::string& file,
                      const std::vector<std::string>& next, PowderNumor& entry, MemoryLedger::Booking& held,
                      std::optional<double>& short_of_memory, CommandMemory& memory, ThreadCount threads,
                      std::ostream& log) {
    // Nothing of the NeXus read sets the global error record: a flag left by
    // an earlier command must not make this numor look unreadable.
    clear_error();
    clear_nexus_error();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        set_nexus_error(run_failure({ReadProblem::Kind::file_missing}, trim(file)).message);
        return false;
    }
    FetchedRun fetched = fetch_nexus(reader, file, false, kNumorHolding);
    if (reader.wants_more())
        for (const std::string& later : next) fetch_nexus_ahead(reader, later);
    // The runs read ahead give way to the counts of the one at hand.
    if (!fetched.failed_early())
        (void)reader.grants().make_room(MemoryLedger::Use::next_file,
                                        whole_bytes(fetched.decoded_bytes()).value_or(~std::uint64_t{0}));
    const double reader_held = static_cast<double>(ReaderGrants::holding(ledger));
    Result<NexusRun> run = fetched.decode(threads);
    if (!run) {
        // Whatever memory was wanting for, the command cannot go on without
        // this run; what it would keep (its reals, 4 bytes a count) and what
        // reading it takes are known from its counts as described.
        if (run.failure().memory) {
            short_of_memory = fetched.need();
            const double reals = static_cast<double>(fetched.counts_bytes());
            memory.forecast.per_part = std::max(memory.forecast.per_part, reals);
            memory.forecast.reading = std::max(memory.forecast.reading, fetched.need() - reals + reader_held);
        }
        set_nexus_error(run.failure().message);
        return false;
    }
    NexusRun nxsf = std::move(*run);
    // The numor's report reaches the log in one piece, not line by line.
    std::ostringstream report;
    fwrite(report, "(/,A,/)", "  CONTENT of the nexus file " + file);
    display_nexus(report, nxsf);
    entry = nxs_to_powder_numor(nxsf);
    // The scanning and nine-bank adders take each frame's detector angle
    // from row 3 of the per-frame table, where the conversion puts the
    // frame's total counts.
    set_detector_angle_row(nxsf, entry);
    write_powder_numor(entry, report);
    log << report.view();
    // The counts go; the numor's reals stay booked.
    note_numor(memory, entry, fetched.need() + reader_held);
    held = std::move(fetched.held());
    (void)held.resize(numor_bytes(entry));
    (void)held.move_to(MemoryLedger::Use::numors);
    return true;
}

void write_info_header(const LineOptions& opt, std::ostream& info, long long nmin, long long nmax) {
    const std::string from = " FROM " + trim(u_case(opt.inst));
    if (opt.yc) {
        fwrite(info, "(4(A,I6.6),A)", "  INFORMATION ABOUT NUMORS ", nmin, " TO ", nmax, " OF CYCLE", opt.icycle,
               " AND YEAR ", opt.iyear, from);
        fwrite(info, "(A)", "  " + std::string(67, '='));
    } else {
        fwrite(info, "(2(A,I6.6),A)", "  INFORMATION ABOUT NUMORS ", nmin, " TO ", nmax, from);
        fwrite(info, "(A)", "  " + std::string(62, '='));
    }
    fwrite(info, "(A)", " ");
    fwrite(info, "(A)", kInfoColumns);
    fwrite(std::cout, "(A)", kInfoColumns);
}

void write_info_line(std::ostream& info, const PowderNumor& n, bool failed) {
    const std::string title = fixlen(n.title, 32);
    const std::string header = fixlen(n.header, 32);
    const std::string text = failed ? fformat("(I8,2(2X,A))", n.numor, title, header)
                                    : fformat("(I8,2(2X,A),F8.2,F12.1,3F8.2,F12.5)", n.numor, title, header, n.time,
                                              n.monitor, n.conditions(1), n.conditions(2), n.conditions(3), n.wave);
    info << text;
    std::cout << text;
}

// The run numbers an option line selects, in their order: those of its
// blocks, from the lowest to the highest in steps of -num's step, less every
// n-th of them with a negative step.
class RunSelection {
  public:
    explicit RunSelection(const LineOptions& opt) : opt_(opt) {
        for (int k = 1; k <= opt.nb_num; ++k) {
            first_ = std::min<long long>({first_, opt.b_num(k, 1), opt.b_num(k, 2)});
            last_ = std::max<long long>({last_, opt.b_num(k, 1), opt.b_num(k, 2)});
        }
    }
    long long first() const { return first_; }
    long long last() const { return last_; }
    // The next run number of the selection from `from` on; the calls go up the selection.
    std::optional<long long> next(long long from) {
        for (long long num = from; num <= last_; num += opt_.nstep) {
            if (!in_some_block(opt_, num)) continue;
            ++in_blocks_;
            if (opt_.skipnum && in_blocks_ % opt_.nskip == 0) continue;
            return num;
        }
        return std::nullopt;
    }

  private:
    const LineOptions& opt_;
    long long first_ = LLONG_MAX, last_ = LLONG_MIN;
    long long in_blocks_ = 0;  // run numbers met inside the blocks, for the skip period
};

// The file of run number num in the data directory, before any ".Z".
std::string numor_file(const LineOptions& opt, long long num) {
    return opt.pathdir + fline("(I6.6)", static_cast<int>(num)) + (opt.nxs ? ".nxs" : "");
}

// A numor read, with what the command holds of it booked.
struct HeldNumor {
    PowderNumor numor;
    MemoryLedger::Booking held;
};

// The numor of run number num: found in the data directory (or decompressed
// from its ".Z" file) and read; its line of the information file in
// information mode. Nothing when it is missing or cannot be read (reported).
// A NeXus numor's reader reads the files of the run numbers `next` meanwhile.
// A numor that would not fit beside what the run holds is `short_of_memory`,
// with what it needs.
std::optional<HeldNumor> read_numor(const LineOptions& opt, const RunSettings& run, RunInputs& inputs,
                                    ReaderProcess& reader, MemoryLedger& ledger, long long num,
                                    const std::deque<long long>& next, std::optional<double>& short_of_memory,
                                    CommandMemory& memory, ThreadCount threads, std::ostream& info, std::ostream& log) {
    const std::string fnumor = fline("(I6.6)", static_cast<int>(num));
    std::string line = numor_file(opt, num);
    PrivateCopy decompressed;
    const OnDisk plain = on_disk(line);
    if (plain == OnDisk::other) {
        error_message("The Numor " + line + " is not a file");
        return std::nullopt;
    }
    std::string compressed;
    if (plain == OnDisk::missing) {
        compressed = line + ".Z";
        const OnDisk packed = on_disk(compressed);
        if (packed == OnDisk::missing) {
            error_message("The Numor " + line + " doesn't exist");
            return std::nullopt;
        }
        if (packed == OnDisk::other) {
            error_message("The Numor " + compressed + " is not a file");
            return std::nullopt;
        }
        inputs.add(compressed, "numor");
        decompressed.name = decompress(run.progcompress, compressed, fnumor);
        if (decompressed.name.empty()) return std::nullopt;
        line = decompressed.name;
    } else {
        inputs.add(line, "numor");
    }
    // The private copy is gone once the numor is read: a message names the
    // user's compressed file instead.
    auto for_user = [&](std::string text) {
        const std::string& copy = decompressed.name;
        if (copy.empty()) return text;
        for (auto p = text.find(copy); p != std::string::npos; p = text.find(copy, p + compressed.size()))
            text.replace(p, copy.size(), compressed);
        return text;
    };

    // The NeXus read reports its own failure and writes no information line.
    HeldNumor entry;
    bool nexus_ok = true;
    if (opt.nxs) {
        std::vector<std::string> ahead;
        for (const long long n : next) ahead.push_back(numor_file(opt, n));
        nexus_ok = read_nexus_numor(reader, ledger, line, ahead, entry.numor, entry.held, short_of_memory, memory,
                                    threads, log);
        if (short_of_memory || reader.unavailable()) return std::nullopt;
        if (!nexus_ok) error_message(for_user(trim(nexus_error.msg)));
    } else {
        // A numor in text takes no more memory than its text: booked while it is read.
        std::error_code ec;
        const std::uint64_t text = std::filesystem::file_size(line, ec);
        std::optional<MemoryLedger::Booking> reading = ledger.book(MemoryLedger::Use::numors, ec ? 0 : text);
        if (!reading) {
            short_of_memory = static_cast<double>(text);
            return std::nullopt;
        }
        entry.held = std::move(*reading);
        read_powder_numor(line, u_case(trim(opt.inst)), entry.numor, opt.info);
        if (!entry.held.resize(numor_bytes(entry.numor))) {
            short_of_memory = static_cast<double>(numor_bytes(entry.numor));
            return std::nullopt;
        }
        note_numor(memory, entry.numor, static_cast<double>(ec ? 0 : text));
    }
    if (!nexus_ok) return std::nullopt;
    if (opt.info) write_info_line(info, entry.numor, err_vorn.flag);
    if (err_vorn.flag) {
        error_message(for_user(err_msg()));
        return std::nullopt;
    }
    return entry;
}

}  // namespace

void CommandMemory::forecast_patterns(const LineOptions& opt) {
    const std::string machine = u_case(trim(opt.inst));
    const double values = largest_numor;
    forecast.after = 0.0;
    forecast.after_per_part = 0.0;
    // The adder's tables, for each numor of a group (one numor without -add).
    const auto per_numor = [&](double tables) {
        if (opt.add)
            forecast.after_per_part = tables;
        else
            forecast.after = tables;
    };
    if (machine == "K3M" || machine == "K5" || (machine == "K40" && frames >= 2)) {
        // The scanning and nine-bank adders: a few values a count, and a
        // pattern of at most a point a count.
        per_numor(5.0 * values * memory_size::kValue);
        forecast.after += memory_size::pattern(values);
    } else {
        // The banana adders: the sum, a numor, and a point a cell.
        forecast.after = memory_size::numor(values, 0.0) + memory_size::pattern(std::max(cells, 0));
    }
}

Failure command_memory_stop(const std::string& what, double need, const LineOptions& opt, const CommandMemory& memory,
                            const MemoryLedger& ledger) {
    const std::size_t n = memory.read;
    MemoryStop stop{.next = what,
                    .need = need,
                    .holds = std::to_string(n) + (n == 1 ? " run read" : " runs read"),
                    .part = "run",
                    .parts = memory.runs,
                    .split_into = "commands",
                    .whole = "this command",
                    .sums_of_their_own = opt.add,
                    .forecast = memory.forecast,
                    .at_least = memory.forecast.per_part == 0.0};
    stop.forecast.kept = static_cast<double>(ledger.budget().kept());
    return Failure::of_memory(memory_stop_text(stop, ledger));
}

long long selected_runs(const LineOptions& opt) {
    RunSelection runs(opt);
    long long n = 0;
    for (std::optional<long long> num = runs.next(runs.first()); num; num = runs.next(*num + opt.nstep)) ++n;
    return n;
}

Result<int> read_numors(const LineOptions& opt, const RunSettings& run, RunFiles& files, ReaderProcess& reader,
                        MemoryLedger& ledger, Array1<PowderNumor>& pnum, std::vector<MemoryLedger::Booking>& held,
                        CommandMemory& memory, ThreadCount threads, std::ostream& log) {
    RunSelection selection(opt);
    const long long nmin = selection.first(), nmax = selection.last();

    const std::string info_name = "info_data_" + trim(opt.inst) + ".inf";
    // The lines of a file that cannot be created or written still reach the
    // console. The file takes its name once every numor is read.
    ReplacementFile info;
    if (opt.info) {
        if (open_run_output(info, info_name, "information file", files, log))
            fwrite(log, "(A)", " => Information file: " + info_name);
        write_info_header(opt, info, nmin, nmax);
    }

    // The records read, in the order of their run numbers; they grow with
    // the numors actually found, not with the width of the range asked for.
    std::vector<PowderNumor> read;
    const auto selected = [&](long long from) { return selection.next(from); };
    memory = CommandMemory{.runs = selected_runs(opt)};
    // Each numor is read while the files of the next ones are read ahead.
    {
        const ReadAheadScope ahead(reader);
        std::deque<long long> coming;
        for (std::optional<long long> num = selected(nmin); num;) {
            coming.push_back(*num);
            if (coming.size() == ReaderProcess::kMostAhead + 1) break;
            num = selected(*num + opt.nstep);
        }
        while (!coming.empty()) {
            const long long num = coming.front();
            coming.pop_front();
            if (coming.size() == ReaderProcess::kMostAhead - 1)
                if (const std::optional<long long> later =
                        selected(coming.empty() ? num + opt.nstep : coming.back() + opt.nstep))
                    coming.push_back(*later);
            std::optional<double> short_of_memory;
            std::optional<HeldNumor> entry;
            try {
                entry = read_numor(opt, run, files.inputs, reader, ledger, num, coming, short_of_memory, memory,
                                   threads, info, log);
            } catch (const std::bad_alloc&) {
                // Refused all the same (beside what the ledger books, under a
                // limit of the address space): the command stops as the ledger stops it.
                short_of_memory = 0.0;
            }
            // No reader can be started for the next runs: the command stops as it does when the first cannot.
            if (const Problem& unavailable = reader.unavailable()) return Failure{reader_unavailable(*unavailable)};
            if (short_of_memory) {
                memory.forecast_patterns(opt);
                const std::string file = numor_file(opt, num);
                return command_memory_stop("run " + fline("(I6.6)", static_cast<int>(num)) + " (" + file + ")",
                                           *short_of_memory, opt, memory, ledger);
            }
            if (entry) {
                read.push_back(std::move(entry->numor));
                held.push_back(std::move(entry->held));
                memory.read = read.size();
            }
        }
    }
    // Every file of the command is read: the reader and what it was granted are given back.
    reader.finish();
    memory.forecast_patterns(opt);

    const int count = static_cast<int>(read.size());
    pnum.allocate(count);
    for (int i = 1; i <= count; ++i) pnum(i) = std::move(read[static_cast<std::size_t>(i - 1)]);

    if (opt.info && info.is_open() && info.commit())
        fwrite(std::cout, "(A)", " => The information about read Numors are in file: " + info_name);
    return count;
}

}  // namespace harvo
