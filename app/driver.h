// The program: start-up, instruction sources, the command loop and its stops.
//
// A command is one option line. After process_cmdline has accepted it, its
// numors are read (app/numor_loop.h) and turned into pattern files
// (app/pattern_output.h). Every way out of the program goes through
// stop_program, or end_program for a stop that a library operation returned.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/output_file.h"

namespace harvo {

// Runs harvo on the process's arguments (args[0] is the program name).
[[noreturn]] void run_harvo(const std::vector<std::string>& args);

// The console prompt " => Press <enter> to finish ", one line of standard
// input (its end ends the wait as well), then exit with status 0. Every open
// output stream is flushed and closed on the way out.
[[noreturn]] void stop_program();
// The stop's text on the console, then exit with status 0 without waiting;
// the output streams are flushed and closed on the way out.
[[noreturn]] void end_program(const ProgramStop& stop);

// Output files open during a run. Each line reaches its file when it is
// written, so that a run stopped or killed midway leaves them as far as it
// got. A file that cannot be written whole is reported and removed.
struct HarvoStreams {
    OutputFile log;     // harvo.log
    OutputFile info;    // info_data_<inst>.inf
    OutputFile buffer;  // <codfil>.buf
};
HarvoStreams& harvo_streams();

// Creates or replaces an output of the run other than the log, with its
// failures reported on the console and in the log. False when it cannot be
// created (reported as well).
[[nodiscard]] bool open_run_output(OutputFile& file, const std::string& name);

// Process CPU time in seconds.
float cpu_seconds();

}  // namespace harvo
