// Reader of the facility's NeXus run files (items under "entry0/").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nexus/run_record.h"

namespace harvo {

// Reads one facility run file (layout under "entry0/") into nxs, replacing it
// completely. source defaults to "zeb"; raw reads the raw counts dataset.
// Success or failure: nexus_error, cleared on entry.
void read_nexus(std::string_view filename, NexusRun& nxs, std::optional<std::string_view> source = std::nullopt,
                bool raw = false);
// The detector pixel ordering built from the words found in text.
std::string set_data_ordering(std::string_view text);

}  // namespace harvo
