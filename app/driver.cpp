// Start-up, the instruction sources and the command loop of harvo.
#include "app/driver.h"

#include "app/numor_loop.h"
#include "app/pattern_output.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "app/option_line.h"
#include "app/help_text.h"
#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/messages.h"
#include "core/text_files.h"
#include "core/words.h"
#include "tube/k7n_run.h"
#include "tube/vnx_file.h"
#include "tube/vnx_commands.h"

namespace harvo {

namespace {

constexpr int kCmdLineLen = 2024;
constexpr int kInstructionLineLen = 512;
constexpr int kFileNameLen = 1024;
constexpr int kMachineLen = 6;

const char* const kRule = " --------------------------------------------- ";

// The instruction file, open for the whole run in file mode.
std::ifstream& instruction_stream() {
    static std::ifstream ins;
    return ins;
}

void stop_with_error(const std::string& message) {
    error_message(message);
    stop_program();
}

// One line of a text file, without the carriage return of a file written on
// another system, cut to the width of the driver's line.
bool read_line(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = fixlen(line, kInstructionLineLen);
    return true;
}

// The K7N run of a VNX file, through the tube-detector integration; a run
// that stopped, or ended with an error pending, stops here.
void run_k7n_file(const std::string& fileins, const std::string& machine, VnxK7n& vnx, std::ostream& log) {
    if (const std::optional<ProgramStop> stop = integrate_k7n_data(fileins, machine, vnx, &log)) end_program(*stop);
    if (err_vorn.flag) stop_with_error(err_msg());
}

// Scans a VNX file up to its instrument line ("instrm" and the code).
void scan_vnx_file(std::istream& ins, std::string& machine, bool& instrument_found) {
    std::string line;
    while (read_line(ins, line)) {
        line = adjustl(l_case(line));
        if (line.compare(0, 6, "instrm") == 0) {
            machine = fixlen(adjustl(substr(line, 7, kInstructionLineLen)), kMachineLen);
            instrument_found = true;
            return;
        }
    }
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

// The body of one accepted command.
void run_command(const LineOptions& opt, const RunSettings& run, float command_start, std::ostream& log) {
    if (time_normalisation_refused(opt)) return;
    Array1<PowderNumor> pnum;
    const int count = read_numors(opt, run, pnum, log);
    write_patterns(opt, run, pnum, count, command_start, log);
    if (harvo_streams().buffer.is_open()) harvo_streams().buffer.close();
}

// The option line of a VNX file that names another instrument (or none): the
// file is read into the record, and the settings it gives become the command.
// A file that cannot be read stops the run with the reader's message.
std::string vnx_command(const std::string& fileins, VnxK7n& vnx) {
    read_vnx_k7n(fileins, vnx);
    if (err_vorn.ierr != 0) stop_with_error(err_msg());
    clear_error();
    return vnx_to_commands(vnx, kCmdLineLen);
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

}  // namespace

HarvoStreams& harvo_streams() {
    static HarvoStreams streams;
    return streams;
}

bool open_run_output(OutputFile& file, const std::string& name) {
    std::ostream& log = harvo_streams().log;
    const auto report = [&log](const std::string& message) {
        error_message(message);
        error_message(message, &log);
    };
    if (file.open(name, report)) return true;
    report(file.error());
    return false;
}

float cpu_seconds() { return static_cast<float>(static_cast<double>(std::clock()) / CLOCKS_PER_SEC); }

void stop_program() {
    // wait_enter_and_exit ends the process normally: the streams above are
    // static, so their buffers are written and the files closed on the way out.
    harvo_streams().log.flush();
    wait_enter_and_exit();
}

void end_program(const ProgramStop& stop) {
    std::cout << stop.console;
    harvo_streams().log.flush();
    exit_process();
}

void run_harvo(const std::vector<std::string>& args) {
    // Every console line is seen when it is written, also through a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    // The settings that carry over from one option line to the next.
    RunSettings run;
    set_compress_program(run);

    // The argument line: the arguments after the program name, joined by blanks.
    std::string cmdline;
    for (std::size_t i = 1; i < args.size(); ++i) cmdline += (i > 1 ? " " : "") + args[i];
    cmdline = trim(adjustl(fixlen(cmdline, kCmdLineLen)));

    fwrite(std::cout, "(A)", "  ");
    if (cmdline.empty()) {
        manual();
        stop_program();
    }
    const float start_time = cpu_seconds();
    if (const auto gt = cmdline.find('>'); gt != std::string::npos) cmdline = trim(cmdline.substr(0, gt));

    std::string machine(kMachineLen, ' ');
    std::ifstream& ins = instruction_stream();
    bool file_mode = false;
    std::string fileins;  // the instruction file
    if (cmdline.find("-fil") != std::string::npos) {
        file_mode = true;
        // The file name is the second argument, wherever "-fil" stands.
        fileins = args.size() > 2 ? trim(adjustl(fixlen(args[2], kFileNameLen))) : std::string();
        if (fileins.empty()) stop_with_error(" Need the name of the file for Instructions!!");
        const FileKind kind = file_kind(fileins);
        if (kind == FileKind::missing) stop_with_error(" File with instructions to run the program not found!");
        // A FIFO or a device would hold the run waiting for ever.
        if (kind == FileKind::other)
            stop_with_error(" File with instructions to run the program is not a regular file!");
        if (kind == FileKind::regular) ins.open(fileins);
        if (!ins.is_open())
            stop_with_error(" Problems when try to open the file with instructions to run the program!");
    }

    OutputFile& log = harvo_streams().log;
    // A log that cannot be written is reported once on the console; the run goes on without it.
    if (!log.open("harvo.log", [](const std::string& message) { error_message(message); }))
        stop_with_error(" Problems creating the log file harvo.log in the current directory!");
    fwrite(std::cout, "(/,A,/)", " => PROGRAM  Harvo_nxs running ... ");
    write_banner(log, cmdline);

    if (file_mode) cmdline.clear();
    bool first_command = true;
    int processed_lines = 0;
    // The VNX record of the run, filled from the file by the K7N run or, for
    // another instrument, before its conversion into one option line.
    VnxK7n vnx;
    bool vnx_file = false;

    for (;;) {
        if (index(fileins, ".vnx") > 0) {
            file_mode = false;
            vnx_file = true;
            bool instrument_found = false;
            scan_vnx_file(ins, machine, instrument_found);
            if (instrument_found && trim(machine) == "k7n") {
                ins.close();
                run_k7n_file(fileins, machine, vnx, log);
                break;
            }
        }
        if (file_mode) {
            // One command: a line, and the lines after it while each ends in "&".
            std::string cm_line;
            for (;;) {
                if (!read_line(ins, cm_line)) {
                    if (first_command) {
                        error_message(" Problems reading the instructions to run the program!");
                        ins.close();
                        stop_program();
                    }
                    cmdline.clear();
                    break;
                }
                cm_line = adjustl(cm_line);
                if (cm_line[0] == '!' || cm_line[0] == '#') {
                    // A comment ends the instructions, with any unfinished command.
                    cmdline.clear();
                    break;
                }
                ++processed_lines;
                const int amp = index(cm_line, "&");
                const bool continued = amp > 0;
                const std::string text =
                    continued ? trim(cm_line.substr(0, static_cast<std::size_t>(amp - 1))) : trim(cm_line);
                cmdline = trim(adjustl(fixlen(cmdline + " " + text, kCmdLineLen)));
                if (!continued) break;
            }
            if (cmdline.empty()) {
                fwrite(std::cout, "(A,I2)", " => Number of processed lines: ", processed_lines);
                fwrite(std::cout, "(A)", " => No more lines in " + fileins + " to process");
                break;
            }
            fwrite(std::cout, "(A)", fixlen(cmdline, kCmdLineLen));
        }
        if (vnx_file) {
            ins.close();
            cmdline = vnx_command(fileins, vnx);
            fwrite(std::cout, "(A)", trim(cmdline));
        }

        fwrite(log, "(A)", " => Final command line: ");
        fwrite(log, "(A)", "   " + cmdline);
        const float command_start = cpu_seconds();
        const std::optional<LineOptions> opt = process_cmdline(cmdline, run);
        if (!opt) {
            manual();
            fwrite(std::cout, "(A)", " => The input cmdline was: " + cmdline);
            stop_program();
        }
        cmdline.clear();
        run_command(*opt, run, command_start, log);
        first_command = false;
        if (!file_mode) break;
    }

    const float total = cpu_seconds() - start_time;
    fwrite(std::cout, "(/,A)", " => Program Harvo finished normally, look at the file: harvo.log for details");
    fwrite(std::cout, "(A,F8.2,A)", " => Total CPU-time: ", total, " seconds");
    fwrite(log, "(/,A)", " => Program Harvo finished normally");
    fwrite(log, "(A,F8.2,A)", " => Total CPU-time: ", total, " seconds");
    log.close();
    stop_program();
}

}  // namespace harvo
