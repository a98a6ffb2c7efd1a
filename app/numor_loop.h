// The numor loop of a command: every run number of the requested blocks,
// read from the data directory (decompressing ".Z" files), and the
// information file of information mode.
#pragma once

#include <ostream>
#include <vector>

#include "app/driver.h"
#include "app/option_line.h"
#include "core/farray.h"
#include "core/memory_ledger.h"
#include "core/outcome.h"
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
// after it. What the command holds of each numor is booked in the reader's
// ledger, the run's (`held`, for as long as the numors are kept); a numor
// that would not fit beside what the run holds stops the command: the
// failure says what the run holds, what the numor needs and what to do.
[[nodiscard]] Result<int> read_numors(const LineOptions& opt, const RunSettings& run, RunFiles& files,
                                      ReaderProcess& reader, Array1<PowderNumor>& pnum,
                                      std::vector<MemoryLedger::Booking>& held, ThreadCount threads, std::ostream& log);

}  // namespace harvo
