// The numor loop of a command: every run number of the requested blocks,
// read from the data directory (decompressing ".Z" files), and the
// information file of information mode.
#pragma once

#include <ostream>

#include "app/driver.h"
#include "app/option_line.h"
#include "core/farray.h"
#include "core/workers.h"
#include "instrument/numor_records.h"
#include "nexus/reader_process.h"

namespace harvo {

// Reads the numors asked for by the parsed option line into pnum (entries
// 1..count, in the order of their run numbers) and returns count; NeXus
// numors are read by `reader` and their counts decoded by `threads`. Missing
// and unreadable numors are reported and left out; every numor file read
// (the compressed file of a decompressed one) joins the inputs of the run. In
// information mode the information file is written and closed; the run ends
// after it.
int read_numors(const LineOptions& opt, const RunSettings& run, RunFiles& files, ReaderProcess& reader,
                Array1<PowderNumor>& pnum, ThreadCount threads, std::ostream& log);

}  // namespace harvo
