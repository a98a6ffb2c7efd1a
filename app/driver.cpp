// Start-up, the instruction sources and the command loop of harvo.
#include "app/driver.h"

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "app/help_text.h"
#include "app/numor_loop.h"
#include "app/option_line.h"
#include "app/pattern_output.h"
#include "core/cpu_time.h"
#include "core/error_record.h"
#include "core/fortran_format.h"
#include "core/interrupts.h"
#include "core/memory_limit.h"
#include "core/ftext.h"
#include "core/memory_ledger.h"
#include "core/messages.h"
#include "core/text_files.h"
#include "core/words.h"
#include "nexus/read_messages.h"
#include "nexus/reader_process.h"
#include "core/workers.h"
#include "tube/k7n_run.h"
#include "tube/vnx_commands.h"
#include "tube/vnx_file.h"

namespace harvo {

namespace {

constexpr int kCmdLineLen = 2024;
constexpr int kInstructionLineLen = 512;
constexpr int kFileNameLen = 1024;
constexpr int kMachineLen = 6;

const char* const kRule = " --------------------------------------------- ";

RunFlow stop_with_error(const std::string& message) {
    error_message(message);
    return RunFlow::stop;
}

// One line of a text file, without the carriage return of a file written on
// another system, cut to the width of the driver's line.
bool read_line(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = fixlen(line, kInstructionLineLen);
    return true;
}

// Scans a VNX file up to its instrument line ("instrm" and the code) and
// gives the code (blank when the file has no such line).
std::string scan_vnx_file(std::istream& ins) {
    std::string line;
    while (read_line(ins, line)) {
        line = vnx_line_text(l_case(line));
        if (line.compare(0, 6, "instrm") == 0)
            return fixlen(adjustl(substr(line, 7, kInstructionLineLen)), kMachineLen);
    }
    return std::string(kMachineLen, ' ');
}

// Instruments whose adder has no time normalisation: "-tor" cannot be honoured there.
bool time_normalisation_refused(const LineOptions& opt) {
    if (opt.info || opt.rnorm <= 0.01f || opt.valnorm >= 0.0f) return false;
    const std::string machine = u_case(trim(opt.inst));
    if (machine != "K3M" && machine != "K5") return false;
    error_message("Time normalisation (-tor) is not available for " + machine +
                  " numors: use -nor with a monitor value");
    return true;
}

// The body of one accepted command, what it holds booked in `ledger`.
// Information mode ends the run once its file is written. Memory that cannot
// be had stops the run, with what the command holds and needs.
RunFlow run_command(const LineOptions& opt, const RunSettings& run, RunFiles& files, ReaderProcess& reader,
                    MemoryLedger& ledger, float command_start, ThreadCount threads, std::ostream& log) {
    if (time_normalisation_refused(opt)) return RunFlow::go_on;
    CommandMemory memory;  // read_numors learns it
    // The reader and the command's calibration table go when the command ends, however it ends.
    struct ReaderEnd {
        ReaderProcess& reader;
        ~ReaderEnd() { reader.finish(); }
    } const reader_end{reader};
    // NeXus runs are read by the reader process alone: without one, nothing of the command could be.
    if (opt.nxs)
        if (const Problem unavailable = reader.ready())
            return stop_with_error(
                unavailable->of_memory()
                    ? command_memory_stop("the reader process", static_cast<double>(unavailable->figure), opt,
                                          CommandMemory{.parts = PartsForecast(selected_runs(opt))}, ledger)
                          .message
                    : reader_unavailable(*unavailable));
    if (!opt.calpath.empty()) files.inputs.add(opt.calpath, "calibration file");
    Array1<PowderNumor> pnum;
    MemoryLedger::Booking held;  // what the command holds of its numors
    // Memory that the system refuses all the same (under a limit of the
    // address space, beside what the ledger books) stops the command as the
    // ledger does: what it made goes first, its bookings staying for the figures.
    const auto refused = [&](const char* what) {
        pnum = {};
        return stop_with_error(command_memory_stop(what, 0.0, opt, memory, ledger).message);
    };
    int count = 0;
    try {
        Result<int> read = read_numors(opt, run, files, reader, ledger, pnum, held, memory, threads, log);
        if (!read) {
            pnum = {};
            return stop_with_error(read.failure().message);
        }
        count = *read;
    } catch (const std::bad_alloc&) {
        return refused("the numors of this command");
    }
    if (opt.info) return RunFlow::stop;
    try {
        return write_patterns(opt, run, files, reader, ledger, memory, pnum, count, command_start, log);
    } catch (const std::bad_alloc&) {
        return refused("the patterns of this command");
    }
}

// Why a HARVO_THREADS setting is refused.
std::string thread_setting_refusal(const char* setting) {
    return "HARVO_THREADS=\"" + std::string(setting) + "\" is not a thread count: give a whole number from 1 to " +
           std::to_string(ThreadCount::most()) + " (the threads of this machine), or leave it unset for all of them";
}

void write_banner(std::ostream& log, const std::string& cmdline) {
    fwrite(log, "(/,A)", kRule);
    fwrite(log, "(A)", "            PROGRAM  Harvo_nxs              ");
    fwrite(log, "(A)", "     Data retrival for ZEB diffractometers     ");
    fwrite(log, "(A)", "     (Version 1.6, QZR-ZEB, February 2023)     ");
    fwrite(log, "(A,/)", kRule);
    fwrite(log, "(A)", " => Provided arguments in the command line: ");
    fwrite(log, "(A)", "   " + trim(cmdline));
}

// One run of the program and what its steps share: the argument line, the
// instruction file, the log, the settings that carry over from one option
// line to the next.
class ProgramRun {
  public:
    explicit ProgramRun(const std::vector<std::string>& args) : args_(args) {}

    // Start-up: the settings of the run, the instruction file and the log.
    RunFlow start_up();
    // After a start-up that lets the run go on: the commands and the end of
    // the run; returns when the program is to stop.
    void run();
    // A stop that the K7N run handed back: its text ends the program, without
    // the wait for Enter.
    const std::optional<ProgramStop>& k7n_stop() const { return k7n_stop_; }

  private:
    RunFlow open_instruction_file();
    RunFlow run_vnx_file();
    RunFlow run_instruction_file();
    [[nodiscard]] std::optional<std::string> read_command();
    RunFlow run_one_command(const std::string& command);
    void start_command(const std::string& description);
    void finish();

    const std::vector<std::string>& args_;
    // What the run may take of the machine, decided at start-up: the threads
    // its work is shared by (HARVO_THREADS) and the memory it may hold.
    ThreadCount threads_ = ThreadCount::of_hardware();
    const MemoryBudget memory_ = MemoryBudget::of_process();
    // What the run holds, booked before it is made.
    MemoryLedger ledger_{memory_};
    std::string cmdline_;  // the argument line
    std::string fileins_;  // the instruction file given with "-fil"
    std::ifstream ins_;    // the instruction file, open from start-up in file mode
    OutputFile log_;       // harvo.log
    RunSettings settings_;
    RunFiles files_;
    // Reads the run files, the calibration tables and the K7N scans.
    ReaderProcess reader_{ReaderSettings{reader_beside_this_program(), memory_}, ledger_};
    float start_time_ = 0.0f;
    bool first_command_ = true;
    int processed_lines_ = 0;  // lines of the instruction file read, continuations included
    int command_line_ = 0;     // the line of the instruction file where the current command starts
    std::optional<ProgramStop> k7n_stop_;
};

void ProgramRun::run() {
    RunFlow flow = RunFlow::go_on;
    if (index(fileins_, ".vnx") > 0)
        flow = run_vnx_file();
    else if (!fileins_.empty())
        flow = run_instruction_file();
    else {
        start_command("the command: " + cmdline_);
        flow = run_one_command(cmdline_);
    }
    if (flow == RunFlow::go_on) finish();
}

RunFlow ProgramRun::start_up() {
    set_compress_program(settings_);
    // The argument line: the arguments after the program name, joined by blanks.
    for (std::size_t i = 1; i < args_.size(); ++i) cmdline_ += (i > 1 ? " " : "") + args_[i];
    cmdline_ = trim(adjustl(fixlen(cmdline_, kCmdLineLen)));

    fwrite(std::cout, "(A)", "  ");
    // A thread setting that cannot be honoured stops the program before anything else.
    const char* setting = std::getenv("HARVO_THREADS");
    const std::optional<ThreadCount> threads = ThreadCount::from_setting(setting);
    if (!threads) return stop_with_error(thread_setting_refusal(setting));
    threads_ = *threads;
    if (cmdline_.empty()) {
        manual();
        return RunFlow::stop;
    }
    start_time_ = cpu_seconds();
    if (const auto gt = cmdline_.find('>'); gt != std::string::npos) cmdline_ = trim(cmdline_.substr(0, gt));
    if (cmdline_.find("-fil") != std::string::npos && open_instruction_file() == RunFlow::stop) return RunFlow::stop;

    // The log would empty the instruction file before its lines are read.
    if (const Outcome free = files_.inputs.check_output("harvo.log", "log"); !free)
        return stop_with_error(free.failure().message);
    // A log that cannot be written is reported once on the console; the run goes on without it.
    if (!log_.open("harvo.log", [](const std::string& message) { error_message(message); }))
        return stop_with_error(
            with_reason(" Problems creating the log file harvo.log in the current directory!", log_.reason()));
    fwrite(std::cout, "(/,A,/)", " => PROGRAM  Harvo_nxs running ... ");
    write_banner(log_, cmdline_);
    return RunFlow::go_on;
}

RunFlow ProgramRun::open_instruction_file() {
    // The file name is the second argument, wherever "-fil" stands.
    fileins_ = args_.size() > 2 ? trim(adjustl(fixlen(args_[2], kFileNameLen))) : std::string();
    if (fileins_.empty()) return stop_with_error(" Need the name of the file for Instructions!!");
    const FileKind kind = file_kind(fileins_);
    if (kind == FileKind::missing) return stop_with_error(" File with instructions to run the program not found!");
    // A FIFO or a device would hold the run waiting for ever.
    if (kind == FileKind::other)
        return stop_with_error(" File with instructions to run the program is not a regular file!");
    if (kind == FileKind::regular) ins_.open(fileins_);
    if (!ins_.is_open())
        return stop_with_error(" Problems when try to open the file with instructions to run the program!");
    files_.inputs.add(fileins_, index(fileins_, ".vnx") > 0 ? "VNX file" : "instruction file");
    return RunFlow::go_on;
}

// A VNX file of K7N is the K7N run. Of another instrument (or none), the file
// is read into the VNX record and the settings it gives become one command;
// a file that cannot be read stops the run with the reader's message.
RunFlow ProgramRun::run_vnx_file() {
    const std::string machine = scan_vnx_file(ins_);
    ins_.close();
    VnxK7n vnx;
    if (trim(machine) == "k7n") {
        // The reader readies itself while the VNX and instrument files are read.
        reader_.launch();
        set_interrupted_task("the K7N run of " + fileins_);
        k7n_stop_ = integrate_k7n_data(reader_, ledger_, fileins_, machine, vnx, std::cout, &log_, threads_);
        if (k7n_stop_) return RunFlow::stop;
        if (err_vorn.flag) return stop_with_error(err_msg());
        return RunFlow::go_on;
    }
    // An instrument file that the VNX file names is read and listed; the command has no use for it.
    read_vnx_k7n(fileins_, vnx, std::cout);
    if (err_vorn.ierr != 0) return stop_with_error(err_msg());
    clear_error();
    const std::string command = vnx_to_commands(vnx, kCmdLineLen);
    fwrite(std::cout, "(A)", trim(command));
    start_command("the command of " + fileins_ + ": " + trim(command));
    return run_one_command(command);
}

// Every command of the instruction file, up to its end or a comment line.
RunFlow ProgramRun::run_instruction_file() {
    for (;;) {
        const std::optional<std::string> command = read_command();
        if (!command) return RunFlow::stop;
        if (command->empty()) {
            fwrite(std::cout, "(A,I2)", " => Number of processed lines: ", processed_lines_);
            fwrite(std::cout, "(A)", " => No more lines in " + fileins_ + " to process");
            return RunFlow::go_on;
        }
        fwrite(std::cout, "(A)", fixlen(*command, kCmdLineLen));
        start_command("the command of line " + std::to_string(command_line_) + ": " + *command);
        if (run_one_command(*command) == RunFlow::stop) return RunFlow::stop;
        first_command_ = false;
    }
}

// The next command of the instruction file: a line, and the lines after it
// while each ends in "&". Empty at the end of the instructions: the end of
// the file, or a comment line, which drops an unfinished command with it.
// Nothing when the first command cannot be read (reported; the run stops).
std::optional<std::string> ProgramRun::read_command() {
    std::string command;
    std::string cm_line;
    command_line_ = processed_lines_ + 1;
    for (;;) {
        if (!read_line(ins_, cm_line)) {
            if (first_command_) {
                error_message(" Problems reading the instructions to run the program!");
                ins_.close();
                return std::nullopt;
            }
            return std::string();
        }
        cm_line = adjustl(cm_line);
        if (cm_line[0] == '!' || cm_line[0] == '#') return std::string();
        ++processed_lines_;
        const int amp = index(cm_line, "&");
        const bool continued = amp > 0;
        const std::string text = continued ? trim(cm_line.substr(0, static_cast<std::size_t>(amp - 1))) : trim(cm_line);
        command = trim(adjustl(fixlen(command + " " + text, kCmdLineLen)));
        if (!continued) return command;
    }
}

// One option line: parsed (a rejected line ends the run with the help text)
// and run.
RunFlow ProgramRun::run_one_command(const std::string& command) {
    fwrite(log_, "(A)", " => Final command line: ");
    fwrite(log_, "(A)", "   " + command);
    const float command_start = cpu_seconds();
    const std::optional<LineOptions> opt = process_cmdline(command, settings_);
    if (!opt) {
        manual();
        fwrite(std::cout, "(A)", " => The input cmdline was: " + command);
        return RunFlow::stop;
    }
    return run_command(*opt, settings_, files_, reader_, ledger_, command_start, threads_, log_);
}

// The command about to run, as an interrupt and a pattern file written
// again name it.
void ProgramRun::start_command(const std::string& description) {
    files_.start_command(description);
    set_interrupted_task(description);
}

void ProgramRun::finish() {
    const float total = cpu_seconds() - start_time_;
    fwrite(std::cout, "(/,A)", " => Program Harvo finished normally, look at the file: harvo.log for details");
    fwrite(std::cout, "(A,F8.2,A)", " => Total CPU-time: ", total, " seconds");
    fwrite(log_, "(/,A)", " => Program Harvo finished normally");
    fwrite(log_, "(A,F8.2,A)", " => Total CPU-time: ", total, " seconds");
    log_.close();
}

}  // namespace

namespace {

// The directory entry that an output written under the name replaces: its
// links and "." and ".." resolved. A new file takes that entry each time, so
// the entry, not the file, is what two names of one output share.
std::string output_entry(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path absolute = fs::absolute(name, ec);
    if (ec) return name;
    const fs::path entry = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : entry.string();
}

}  // namespace

std::string RunFiles::earlier_writer(const std::string& name) const {
    const auto found = patterns_.find(output_entry(name));
    return found == patterns_.end() ? std::string() : found->second;
}

void RunFiles::note_pattern(const std::string& name) { patterns_.try_emplace(output_entry(name), command_); }

bool open_run_output(ReplacementFile& file, const std::string& name, std::string_view what, const RunFiles& files,
                     std::ostream& log) {
    const auto report = [&log](const std::string& message) {
        error_message(message);
        error_message(message, &log);
    };
    if (const Outcome free = files.inputs.check_output(name, what); !free) {
        report(free.failure().message);
        return false;
    }
    if (file.open(name, report)) return true;
    report(file.error());
    return false;
}

void run_harvo(const std::vector<std::string>& args) {
    // Every console line is seen when it is written, also through a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // Under a limit of the address space (ulimit -v), one heap for every
    // thread: the allocator would otherwise give each worker thread a heap of
    // its own, reserving 64 MiB of address space for each, so that the limit
    // could stop a run on 8 threads that 1 thread finishes. Without such a
    // limit the reservations cost nothing, and a heap of its own spares each
    // thread the wait for the others' (a tenth of the virtual detector's time).
    if (rlimit space{}; getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
    // Blocks of megabytes are mapped apart and given back to the system when
    // freed (the allocator would otherwise raise that bound as large blocks
    // come and go, and keep what they held): what the run's ledger gives back
    // is given back to the system too.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // Before any other thread starts: the signals are handled on this one.
    handle_interrupts();
    std::optional<ProgramStop> k7n_stop;
    bool memory_to_start = true;
    {
        std::optional<ProgramRun> run;
        RunFlow flow = RunFlow::stop;
        // Under a limit of the address space barely above what the program
        // maps, the heap may refuse what the run's objects and its start-up
        // take: the program stops then, once what it made is gone.
        try {
            run.emplace(args);
            flow = run->start_up();
        } catch (const std::bad_alloc&) {
            memory_to_start = false;
        }
        if (flow == RunFlow::go_on) {
            run->run();
            k7n_stop = run->k7n_stop();
        }
    }  // the run's files are closed here, before the process ends
    if (!memory_to_start) stop_without_memory_to_start();
    if (k7n_stop) {
        std::cout << k7n_stop->console;
        exit_process();
    }
    set_interrupted_task("the wait for Enter at the end of the run");
    wait_enter_and_exit();
}

}  // namespace harvo
