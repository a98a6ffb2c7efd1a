// The second half of a command: the numors read are put into groups, every
// group is converted into a pattern and written under its output name.
#pragma once

#include <ostream>

#include "app/driver.h"
#include "app/numor_loop.h"
#include "app/option_line.h"
#include "core/farray.h"
#include "instrument/numor_records.h"
#include "nexus/reader_process.h"

namespace harvo {

// Groups the numors read, converts each group into a pattern and writes it.
// The run ends (stop) when a numor lies in no temperature window. No output
// is written over a file of files.inputs (an error for that output); a
// pattern file written before in the run, by an earlier command or by this
// one, is written again with a warning. What a group's conversion makes is
// booked in `ledger` while it is made and written: a group that cannot be
// held beside the numors stops the run with the command's memory stop
// (`memory`: what the numor loop learnt of the command's runs).
// command_start: the CPU time taken before the option line was parsed.
RunFlow write_patterns(const LineOptions& opt, const RunSettings& run, RunFiles& files, ReaderProcess& reader,
                       MemoryLedger& ledger, const CommandMemory& memory, const Array1<PowderNumor>& pnum, int count,
                       float command_start, std::ostream& log);

}  // namespace harvo
