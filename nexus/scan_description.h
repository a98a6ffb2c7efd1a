// Internal to nexus/: the scan-description step of the facility reader.
#pragma once

#include <string>

#include "nexus/h5_handles.h"
#include "nexus/run_record.h"

namespace harvo::nexus_detail {

// Fills the motor angles, per-frame monitor, time and total counts and the
// scan description from the scanned-variables table under grp's run, or, for a
// file without that table, the virtual-detector items. Reports nothing.
// Returns whether the file held a scanned-variables table.
[[nodiscard]] bool read_scan_description(const h5::File& file, const std::string& grp, NexusRun& nxs);

// Texts of fixed-width work buffers: the content up to the first NUL; a
// buffer without a NUL gives an empty text.
std::string text_before_nul(const std::string& buffer);

}  // namespace harvo::nexus_detail
