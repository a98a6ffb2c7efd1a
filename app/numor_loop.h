// The numor loop of a command: every run number of the requested blocks,
// read from the data directory (decompressing ".Z" files), and the
// information file of information mode.
#pragma once

#include <ostream>

#include "app/option_line.h"
#include "core/farray.h"
#include "instrument/numor_records.h"

namespace harvo {

// Reads the numors asked for by the parsed option line into pnum (entries
// 1..count, in the order of their run numbers) and returns count. Missing and
// unreadable numors are reported and left out. In information mode the
// information file is written and the run stops here.
int read_numors(const LineOptions& opt, const RunSettings& run, Array1<PowderNumor>& pnum, std::ostream& log);

}  // namespace harvo
