// The program: start-up, instruction sources, the command loop and its stops.
//
// A command is one option line. After process_cmdline has accepted it, its
// numors are read (read_numors) and turned into pattern files
// (write_patterns). Every way out of the program goes through stop_program.
#pragma once

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "core/farray.h"
#include "instrument/vorn_zeb_numors.h"

namespace harvo {

// Runs harvo on the process's arguments (args[0] is the program name).
[[noreturn]] void run_harvo(const std::vector<std::string>& args);

// The console prompt " => Press <enter> to finish ", one line of standard
// input (its end ends the wait as well), then exit with status 0. Every open
// output stream is flushed and closed on the way out.
[[noreturn]] void stop_program();

// Output files open during a run. They live until the process ends, so that a
// stop in the middle of a command still leaves them complete on disk.
struct harvo_streams_type {
    std::ofstream log;     // harvo.log
    std::ofstream info;    // info_data_<inst>.inf
    std::ofstream buffer;  // <codfil>.buf
};
harvo_streams_type& harvo_streams();

// Process CPU time in seconds.
float cpu_seconds();

// Reads the numors asked for by the parsed option line into pnum (entries
// 1..count, in the order of their run numbers) and returns count. Missing and
// unreadable numors are reported and left out. In information mode the
// information file is written and the run stops here.
int read_numors(Array1<powder_numor_type>& pnum, std::ostream& log);

// Groups the numors read, converts each group into a pattern and writes it.
// command_start: the CPU time taken before the option line was parsed.
void write_patterns(const Array1<powder_numor_type>& pnum, int count, float command_start, std::ostream& log);

}  // namespace harvo
