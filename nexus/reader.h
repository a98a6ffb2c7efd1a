// Reader of the facility's NeXus run files (items under "entry0/").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nexus/run_record.h"

namespace harvo {

// How the counts of a run are read.
struct NexusReadOptions {
    unsigned threads = 0;      // threads inflating the counts' chunks; 0: the hardware's count
    std::uint64_t memory = 0;  // the most bytes the counts may take; 0: the machine's physical memory
};

// Reads one facility run file (layout under "entry0/") into nxs, replacing it
// completely. source defaults to "zeb"; raw reads the raw counts dataset.
// Success or failure: nexus_error, cleared on entry. The counts are the same
// for any number of threads.
void read_nexus(std::string_view filename, NexusRun& nxs, std::optional<std::string_view> source = std::nullopt,
                bool raw = false, const NexusReadOptions& options = {});
// The detector pixel ordering built from the words found in text.
std::string set_data_ordering(std::string_view text);

}  // namespace harvo
