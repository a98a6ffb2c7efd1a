#include "app/numor_loop.h"

#include <algorithm>
#include <climits>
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

// What a command makes of a NeXus run's counts beside them: the numor's
// reals (4 bytes a count), and for each pixel the pattern's seven arrays
// (28 bytes a point) with what the adders and a calibration keep of it,
// 64 bytes in all.
constexpr CountsHolding kNumorHolding{.per_count = 4, .per_pixel = 64};

// Bytes a numor holds in memory.
std::uint64_t numor_bytes(const PowderNumor& n) {
    return static_cast<std::uint64_t>(n.counts.size() + n.frame_values.size()) * sizeof(float);
}

// What the command holds of its numors, for the memory stop.
std::string runs_read(std::size_t n) { return std::to_string(n) + (n == 1 ? " run read" : " runs read"); }

// Reads a NeXus numor into a powder numor record and reports it in the log;
// false when it could not be read (nexus_error.msg says why). What the
// command holds of it is booked in `held`; a numor that would not fit beside
// what the run holds is `short_of_memory`, with what it needs.
bool read_nexus_numor(ReaderProcess& reader, const std::string& file, const std::vector<std::string>& next,
                      PowderNumor& entry, MemoryLedger::Booking& held, std::optional<double>& short_of_memory,
                      ThreadCount threads, std::ostream& log) {
    // Nothing of the NeXus read sets the global error record: a flag left by
    // an earlier command must not make this numor look unreadable.
    clear_error();
    clear_nexus_error();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        set_nexus_error(run_failure({ReadProblem::Kind::file_missing}, trim(file), reader.ledger().budget()).message);
        return false;
    }
    FetchedRun fetched = fetch_nexus(reader, file, false, kNumorHolding);
    if (reader.wants_more())
        for (const std::string& later : next) fetch_nexus_ahead(reader, later);
    // The runs read ahead give way to the counts of the one at hand.
    if (!fetched.failed_early()) (void)reader.make_room(MemoryLedger::Use::next_file, fetched.counts_bytes() * 2);
    Result<NexusRun> run = fetched.decode(threads);
    if (!run) {
        if (run.failure().memory && fetched.need() > 0.0) short_of_memory = fetched.need();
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
    // The counts go; the numor's reals and its share of the pattern stay booked.
    held = std::move(fetched.held());
    const std::uint64_t pixels = static_cast<std::uint64_t>(std::max(nxsf.nz, 0)) * std::max(nxsf.nx, 0);
    (void)held.resize(std::min(held.bytes(), numor_bytes(entry) + pixels * kNumorHolding.per_pixel));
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
                                    ReaderProcess& reader, long long num, const std::deque<long long>& next,
                                    std::optional<double>& short_of_memory, ThreadCount threads, std::ostream& info,
                                    std::ostream& log) {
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
    MemoryLedger& ledger = reader.ledger();
    bool nexus_ok = true;
    if (opt.nxs) {
        std::vector<std::string> ahead;
        for (const long long n : next) ahead.push_back(numor_file(opt, n));
        nexus_ok = read_nexus_numor(reader, line, ahead, entry.numor, entry.held, short_of_memory, threads, log);
        if (short_of_memory) return std::nullopt;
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

Result<int> read_numors(const LineOptions& opt, const RunSettings& run, RunFiles& files, ReaderProcess& reader,
                        Array1<PowderNumor>& pnum, std::vector<MemoryLedger::Booking>& held, ThreadCount threads,
                        std::ostream& log) {
    long long nmin = LLONG_MAX, nmax = LLONG_MIN;
    for (int k = 1; k <= opt.nb_num; ++k) {
        nmin = std::min<long long>({nmin, opt.b_num(k, 1), opt.b_num(k, 2)});
        nmax = std::max<long long>({nmax, opt.b_num(k, 1), opt.b_num(k, 2)});
    }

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
    long long in_blocks = 0;  // run numbers met inside the blocks, for the skip period
    // The first run number of the selection from `from` on.
    const auto selected = [&](long long from) -> std::optional<long long> {
        for (long long num = from; num <= nmax; num += opt.nstep) {
            if (!in_some_block(opt, num)) continue;
            ++in_blocks;
            // A negative step skips every nskip-th run number of the selection.
            if (opt.skipnum && in_blocks % opt.nskip == 0) continue;
            return num;
        }
        return std::nullopt;
    };
    // Each numor is read while the files of the next ones are read ahead.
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
        std::optional<HeldNumor> entry =
            read_numor(opt, run, files.inputs, reader, num, coming, short_of_memory, threads, info, log);
        if (short_of_memory) {
            const std::string file = numor_file(opt, num);
            return Failure::of_memory(
                memory_stop_text("run " + fline("(I6.6)", static_cast<int>(num)) + " (" + file + ")", *short_of_memory,
                                 runs_read(read.size()), reader.ledger(), "split the runs among commands"));
        }
        if (entry) {
            read.push_back(std::move(entry->numor));
            held.push_back(std::move(entry->held));
        }
    }

    const int count = static_cast<int>(read.size());
    pnum.allocate(count);
    for (int i = 1; i <= count; ++i) pnum(i) = std::move(read[static_cast<std::size_t>(i - 1)]);

    if (opt.info && info.is_open() && info.commit())
        fwrite(std::cout, "(A)", " => The information about read Numors are in file: " + info_name);
    return count;
}

}  // namespace harvo
