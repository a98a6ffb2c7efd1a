// The K7N run: one VNX instruction file from start to end. The VNX file is
// read, the tube calibration installed in the current instrument, every
// NeXus scan read (and, on request, each integrated on its own), then either
// the virtual detector is built from all scans, written as a NeXus file and
// integrated along 2theta arcs, or the tubes are integrated along vertical
// straight windows; the final pattern is written as "<combine>.xys".
#pragma once

#include <ostream>
#include <string_view>

#include "tube/vnx_file.h"

namespace harvo {

// Runs the VNX file `fileins` whose instrument line named `instrm`, filling
// `vnx`; the header and the scans read go to `log` too when it is given.
// Returns normally, with err_vorn's flag set when the final pattern could not
// be written; every other failure of the run writes its message and the CPU
// time on the console and ends the process (status 0, no wait).
void integrate_k7n_data(std::string_view fileins, std::string_view instrm, VnxK7n& vnx, std::ostream* log = nullptr);

// The five lines of the run header, on the console when no stream is given.
void write_header(std::ostream* os = nullptr);

// " => K7N_int stopped!: " and err_vorn's message, then the CPU seconds since t_ini.
void write_error_message(std::ostream& os, float t_ini);

// " => Warning!: " and war_k7n_mess.
void write_warning_message(std::ostream& os);

// write_error_message on the console, then the end of the process (status 0, no wait).
[[noreturn]] void finish(float t_ini);

}  // namespace harvo
