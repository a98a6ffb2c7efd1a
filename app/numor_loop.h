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
#include "nexus/reader.h"
#include "nexus/reader_process.h"

namespace harvo {

// What a command's runs take of memory, as they are read: for the stop of the
// command for want of memory, which says what the whole command needs.
struct CommandMemory {
    PartsForecast parts;       // the run numbers the command selects, and what those read take
    std::size_t read = 0;      // the numors read and held
    double largest_numor = 0;  // values (counts and frame values) of the largest numor read
    int cells = 0;             // and its cells
    int frames = 0;            // and its frames
    LikeRuns like = {};        // what taking in the NeXus runs read (or refused) needed, for those not yet read

    // What converting a group of the command's numors takes beside them
    // (the adder's tables or sum, the pattern), from the largest numor read.
    void forecast_patterns(const LineOptions& opt);
};

// How many run numbers the option line selects.
long long selected_runs(const LineOptions& opt);

// The command's stop for want of memory for `what`, which needs `need` bytes
// beside what the run holds.
[[nodiscard]] Failure command_memory_stop(const std::string& what, double need, const LineOptions& opt,
                                          const CommandMemory& memory, const MemoryLedger& ledger);

// Reads the numors asked for by the parsed option line into pnum (entries
// 1..count, in the order of their run numbers) and returns count; NeXus
// numors are read by `reader` and their counts decoded by `threads`. Missing
// and unreadable numors are reported and left out; every numor file read
// (the compressed file of a decompressed one) joins the inputs of the run. In
// information mode the information file is written and closed; the run ends
// after it. What the command holds of each numor is booked in `ledger`, the
// run's (`held`, one booking for as long as the numors are kept: their
// records in pnum among it); `memory` learns what
// they take. A numor that cannot be held beside what the run holds stops the
// command: the failure says what the run holds, what the numor needs, what
// the whole command needs and what to do. The reader is ended once the
// command's files are read.
[[nodiscard]] Result<int> read_numors(const LineOptions& opt, const RunSettings& run, RunFiles& files,
                                      ReaderProcess& reader, MemoryLedger& ledger, Array1<PowderNumor>& pnum,
                                      MemoryLedger::Booking& held, CommandMemory& memory, ThreadCount threads,
                                      std::ostream& log);

}  // namespace harvo
