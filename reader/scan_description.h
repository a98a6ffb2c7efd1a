// The scan-description step of the run-file read.
#pragma once

#include <string>

#include "reader/h5_read.h"
#include "reader/h5_values.h"
#include "nexus/run_record.h"

namespace harvo::run_file {

// Fills the motor angles, per-frame monitor, time and total counts and the
// scan description from the scanned-variables table under grp's run, or, for a
// file without that table, the virtual-detector items. Reports nothing.
// Returns whether the file held a scanned-variables table.
// Items the library fails on are noted in `watch`.
[[nodiscard]] bool read_scan_description(h5::DamageWatch& watch, const std::string& grp, NexusRun& nxs);

// Texts of fixed-width work buffers: the content up to the first NUL; a
// buffer without a NUL gives an empty text.
std::string text_before_nul(const std::string& buffer);

}  // namespace harvo::run_file
