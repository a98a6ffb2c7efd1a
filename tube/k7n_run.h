// The K7N run: one VNX instruction file from start to end. The VNX file is
// read with the instrument it names, the tube calibration installed in that
// instrument, every NeXus scan read (and, on request, each integrated on its
// own), then either the virtual detector is built from all scans, written as
// a NeXus file and integrated along 2theta arcs, or the tubes are integrated
// along vertical straight windows; the final pattern is written as
// "<combine>.xys".
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "core/memory_ledger.h"
#include "core/memory_limit.h"
#include "core/messages.h"
#include "nexus/reader_process.h"
#include "core/workers.h"
#include "tube/vnx_file.h"

namespace harvo {

// Runs the VNX file `fileins` whose instrument line named `instrm`, filling
// `vnx`; the scans and calibration tables are read by `reader`; what the run
// says goes to `console`, the header and the scans read to `log` too when it
// is given (may be null). Its work is shared by `threads`. What the run
// holds (the counts of the scans, the virtual detector and its file, the
// sums) is booked in `ledger`, the run's, in which the reader books too: a
// run whose next part would not fit beside what it holds stops before
// reading or making it, with a message saying what it holds, what it needs,
// what the whole run needs and what to do; and so does a run for which the
// system has less memory than that. The reader is ended once every scan is
// read.
// The run's instrument, with its calibration, becomes the instrument the
// program holds once the calibration is installed.
// Returns nothing when the run went to its end, with err_vorn's flag set
// when the final pattern could not be written. Every other failure of the run
// ends it early and returns the stop: its message and the CPU time, for the
// caller to write on the console once it has closed its files (the driver
// then ends the program without waiting).
[[nodiscard]] std::optional<ProgramStop> integrate_k7n_data(ReaderProcess& reader, MemoryLedger& ledger,
                                                            std::string_view fileins, std::string_view instrm,
                                                            VnxK7n& vnx, std::ostream& console, std::ostream* log,
                                                            ThreadCount threads);

// The five lines of the run header.
void write_header(std::ostream& os);

// " => K7N_int stopped!: " and err_vorn's message, then the CPU seconds since t_ini.
void write_error_message(std::ostream& os, float t_ini);

}  // namespace harvo
