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

// A numor read: what it keeps, and what reading it took in all.
void note_numor(CommandMemory& memory, const PowderNumor& n, double reading) {
    const double kept = static_cast<double>(numor_bytes(n));
    memory.parts.learn(kept, std::max(reading, kept), true);
    const double values = static_cast<double>(n.counts.size() + n.frame_values.size());
    if (values > memory.largest_numor) {
        memory.largest_numor = values;
        memory.cells = n.npix;
        memory.frames = n.nframes;
    }
}

// A numor read, with what the command holds of it booked.
struct HeldNumor {
    PowderNumor numor;
    MemoryLedger::Booking held;
};

// What reading a numor came to: the numor, or why it is not read: a message
// (it is left out: the caller reports it), or memory wanting, with what the
// numor needs beside what the run holds (the command stops).
struct NumorRead {
    std::optional<HeldNumor> numor;
    std::string problem;
    std::optional<double> short_of_memory;

    static NumorRead of(HeldNumor numor) { return {std::move(numor), {}, std::nullopt}; }
    static NumorRead left_out(std::string why) { return {std::nullopt, std::move(why), std::nullopt}; }
    static NumorRead short_of(double need) { return {std::nullopt, {}, need}; }
};

// Reads a NeXus numor into a powder numor record and reports it in the log.
// What the command holds of it is booked with it; a numor that cannot be
// held beside what the run holds is short of memory, with what it needs.
NumorRead read_nexus_numor(ReaderProcess& reader, MemoryLedger& ledger, const std::string& file,
                           const std::vector<std::string>& next, CommandMemory& memory, ThreadCount threads,
                           std::ostream& log) {
    // Nothing of the NeXus read sets the global error record: a flag left by
    // an earlier command must not make this numor look unreadable.
    clear_error();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return NumorRead::left_out(run_failure({ReadProblem::Kind::file_missing}, trim(file)).message);
    FetchedRun fetched = fetch_nexus(reader, file, false, kNumorHolding);
    if (reader.wants_more())
        for (const std::string& later : next) fetch_nexus_ahead(reader, later);
    // The runs read ahead give way to the counts of the one at hand.
    if (!fetched.failed_early())
        (void)reader.grants().make_room(MemoryLedger::Use::next_file,
                                        whole_bytes(fetched.decoded_bytes()).value_or(~std::uint64_t{0}));
    const double reader_held = static_cast<double>(ReaderGrants::holding(ledger));
    Result<NexusRun> run = fetched.decode(threads);
    memory.like.widen(fetched.like());
    if (!run) {
        // Whatever memory was wanting for, the command cannot go on without
        // this run; what it would keep (its reals, 4 bytes a count) and what
        // reading it takes (the same under any limit) are known from its
        // counts as described.
        if (!run.failure().memory) return NumorRead::left_out(run.failure().message);
        memory.parts.learn(static_cast<double>(fetched.counts_bytes()), fetched.need() + reader_held, false);
        return NumorRead::short_of(fetched.need());
    }
    NexusRun nxsf = std::move(*run);
    HeldNumor entry;
    // The numor's report reaches the log in one piece, not line by line.
    std::ostringstream report;
    fwrite(report, "(/,A,/)", "  CONTENT of the nexus file " + file);
    display_nexus(report, nxsf);
    entry.numor = nxs_to_powder_numor(nxsf);
    // The scanning and nine-bank adders take each frame's detector angle
    // from row 3 of the per-frame table, where the conversion puts the
    // frame's total counts.
    set_detector_angle_row(nxsf, entry.numor);
    write_powder_numor(entry.numor, report);
    log << report.view();
    // The counts go; the numor's reals stay booked.
    note_numor(memory, entry.numor, fetched.need() + reader_held);
    entry.held = std::move(fetched.held());
    (void)entry.held.resize(numor_bytes(entry.numor));
    (void)entry.held.move_to(MemoryLedger::Use::numors);
    return NumorRead::of(std::move(entry));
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

// The numor of run number num: found in the data directory (or decompressed
// from its ".Z" file) and read; its line of the information file in
// information mode. Nothing when it is missing or cannot be read (reported).
// A NeXus numor's reader reads the files of the run numbers `next` meanwhile.
// A numor that would not fit beside what the run holds is short of memory,
// with what it needs.
NumorRead read_numor(const LineOptions& opt, const RunSettings& run, RunInputs& inputs, ReaderProcess& reader,
                     MemoryLedger& ledger, long long num, const std::deque<long long>& next, CommandMemory& memory,
                     ThreadCount threads, std::ostream& info, std::ostream& log) {
    const std::string fnumor = fline("(I6.6)", static_cast<int>(num));
    std::string line = numor_file(opt, num);
    PrivateCopy decompressed;
    const OnDisk plain = on_disk(line);
    if (plain == OnDisk::other) return NumorRead::left_out("The Numor " + line + " is not a file");
    std::string compressed;
    if (plain == OnDisk::missing) {
        compressed = line + ".Z";
        const OnDisk packed = on_disk(compressed);
        if (packed == OnDisk::missing) return NumorRead::left_out("The Numor " + line + " doesn't exist");
        if (packed == OnDisk::other) return NumorRead::left_out("The Numor " + compressed + " is not a file");
        inputs.add(compressed, "numor");
        decompressed.name = decompress(run.progcompress, compressed, fnumor);
        // The decompression reported its own failure.
        if (decompressed.name.empty()) return NumorRead{};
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

    HeldNumor entry;
    if (opt.nxs) {
        // A NeXus numor that is not read writes no information line.
        std::vector<std::string> ahead;
        for (const long long n : next) ahead.push_back(numor_file(opt, n));
        NumorRead read = read_nexus_numor(reader, ledger, line, ahead, memory, threads, log);
        if (!read.numor) return NumorRead{std::nullopt, for_user(trim(read.problem)), read.short_of_memory};
        entry = std::move(*read.numor);
    } else {
        // A numor in text takes no more memory than its text: booked while it is read.
        std::error_code ec;
        const std::uint64_t text = std::filesystem::file_size(line, ec);
        std::optional<MemoryLedger::Booking> reading = ledger.book(MemoryLedger::Use::numors, ec ? 0 : text);
        if (!reading) return NumorRead::short_of(static_cast<double>(text));
        entry.held = std::move(*reading);
        read_powder_numor(line, u_case(trim(opt.inst)), entry.numor, opt.info);
        if (!entry.held.resize(numor_bytes(entry.numor)))
            return NumorRead::short_of(static_cast<double>(numor_bytes(entry.numor)));
        note_numor(memory, entry.numor, static_cast<double>(ec ? 0 : text));
    }
    if (opt.info) write_info_line(info, entry.numor, err_vorn.flag);
    if (err_vorn.flag) return NumorRead::left_out(for_user(err_msg()));
    return NumorRead::of(std::move(entry));
}

// The bytes of the largest file of the run numbers selected after `num`
// (none of a file that is missing, or compressed).
std::uint64_t largest_file_after(const LineOptions& opt, long long num) {
    RunSelection runs(opt);
    std::uint64_t largest = 0;
    for (std::optional<long long> n = runs.next(runs.first()); n; n = runs.next(*n + opt.nstep)) {
        if (*n <= num) continue;
        std::error_code ec;
        const std::uintmax_t bytes = std::filesystem::file_size(numor_file(opt, *n), ec);
        if (!ec) largest = std::max<std::uint64_t>(largest, bytes);
    }
    return largest;
}

}  // namespace

void CommandMemory::forecast_patterns(const LineOptions& opt) {
    const std::string machine = u_case(trim(opt.inst));
    const double counts = static_cast<double>(std::max(cells, 0)) * std::max(frames, 0);
    // The adder's tables (booked by the adders by the same rules), for each
    // numor of a group (one numor without -add), and a pattern of at most a
    // point a value.
    double tables = -1.0;
    if (machine == "K5")
        tables = memory_size::bank_tables(counts);
    else if (machine == "K3M" || (machine == "K40" && frames >= 2))
        tables = memory_size::scan_tables(counts, std::max(cells, 1));
    // Beside them, each numor's place in the groups and, without -add, the
    // pattern file it is written into, as the run keeps it.
    const double groups = memory_size::kGroupEntry + (opt.add ? 0.0 : memory_size::kWrittenPattern);
    if (tables >= 0.0) {
        const double pattern = memory_size::pattern(largest_numor);
        if (opt.add)
            parts.learn_after(pattern, tables + groups);
        else
            parts.learn_after(tables + pattern, groups);
    } else {
        // The banana adders: the sum, a numor, and a point a cell.
        parts.learn_after(memory_size::numor(largest_numor, 0.0) + memory_size::pattern(std::max(cells, 0)), groups);
    }
}

Failure command_memory_stop(const std::string& what, double need, const LineOptions& opt, const CommandMemory& memory,
                            const MemoryLedger& ledger) {
    const std::size_t n = memory.read;
    const MemoryStop stop{.next = what,
                          .need = need,
                          .holds = std::to_string(n) + (n == 1 ? " run read" : " runs read"),
                          .part = "run",
                          .parts = memory.parts.parts(),
                          .split_into = "commands",
                          .whole = "this command",
                          .sums_of_their_own = opt.add,
                          .forecast = memory.parts.forecast(static_cast<double>(ledger.budget().kept())),
                          .at_least = memory.parts.at_least()};
    return Failure::of_memory(memory_stop_text(stop, ledger));
}

long long selected_runs(const LineOptions& opt) {
    RunSelection runs(opt);
    long long n = 0;
    for (std::optional<long long> num = runs.next(runs.first()); num; num = runs.next(*num + opt.nstep)) ++n;
    return n;
}

Result<int> read_numors(const LineOptions& opt, const RunSettings& run, RunFiles& files, ReaderProcess& reader,
                        MemoryLedger& ledger, Array1<PowderNumor>& pnum, MemoryLedger::Booking& held,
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
    // the numors actually found, not with the width of the range asked for,
    // and are booked as they grow.
    memory = CommandMemory{.parts = PartsForecast(selected_runs(opt), memory_size::listed(sizeof(HeldNumor)))};
    BookedList<HeldNumor> read(ledger, MemoryLedger::Use::numors,
                               static_cast<std::size_t>(std::max(memory.parts.parts(), 0LL)));
    const auto selected = [&](long long from) { return selection.next(from); };
    const auto stop = [&](long long num, double need) {
        memory.forecast_patterns(opt);
        // The runs not yet read may take more to read than those read: their files bound their stored bytes.
        if (memory.like.known)
            memory.parts.learn_unread(memory.like.need(largest_file_after(opt, num)) +
                                      static_cast<double>(ReaderGrants::holding(ledger)));
        const std::string file = numor_file(opt, num);
        return command_memory_stop("run " + fline("(I6.6)", static_cast<int>(num)) + " (" + file + ")", need, opt,
                                   memory, ledger);
    };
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
            NumorRead entry;
            try {
                if (double need = 0.0; !read.make_room(need)) return stop(num, need);
                entry = read_numor(opt, run, files.inputs, reader, ledger, num, coming, memory, threads, info, log);
            } catch (const std::bad_alloc&) {
                // Refused all the same (beside what the ledger books, under a
                // limit of the address space): the command stops as the ledger stops it.
                entry = NumorRead::short_of(0.0);
            }
            // No reader can be started for the next runs: the command stops as it does when the first cannot.
            if (const Problem& unavailable = reader.unavailable()) return Failure{reader_unavailable(*unavailable)};
            if (entry.short_of_memory) return stop(num, *entry.short_of_memory);
            if (!entry.problem.empty()) error_message(entry.problem);
            if (entry.numor) {
                read.push_back(std::move(*entry.numor));
                memory.read = read.items().size();
            }
        }
    }
    // Every file of the command is read: the reader and what it was granted
    // are given back, and the blocks the files were taken in.
    reader.finish();
    give_back_free_pages(ledger.budget());
    memory.forecast_patterns(opt);

    // The records move into the command's array, booked beside the list
    // until it goes; what the numors hold is one booking from then on.
    const int count = static_cast<int>(read.items().size());
    held = *ledger.book(MemoryLedger::Use::numors, 0);
    const double records = static_cast<double>(count) * sizeof(PowderNumor);
    if (!held.resize(static_cast<std::uint64_t>(records)))
        return command_memory_stop("the numors of this command", records, opt, memory, ledger);
    pnum.allocate(count);
    for (int i = 1; i <= count; ++i) {
        HeldNumor& entry = read.items()[static_cast<std::size_t>(i - 1)];
        pnum(i) = std::move(entry.numor);
        held.join(std::move(entry.held));
    }
    read.clear();

    if (opt.info && info.is_open() && info.commit())
        fwrite(std::cout, "(A)", " => The information about read Numors are in file: " + info_name);
    return count;
}

}  // namespace harvo
