// Writers of virtual-detector NeXus files, laid out like the facility's run
// files so that the reader takes them back through its virtual-detector path.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/farray.h"
#include "nexus/run_record.h"

namespace harvo {

// Virtual-detector files. The instrument name and data ordering are the
// record's own, or those of current_instrm when the record's are blank.
// scan_vars writes the scanned-variables table (names holding "22") in place
// of the virtual pixel size; raw names the counts as raw data. Without a
// usable deflate filter the process ends (status 0). Returns false, with
// err_nexus and err_nexus_mess set and no file left behind, when the record
// cannot be written or any HDF5 step fails.
bool write_simple_nexus(std::string_view filename, const NexusRun& nxs, bool scan_vars = false, bool raw = false);
// The older writer: one frame of counts (nz, nx) with the given detector
// angles; wavelength and virtual_cgap from the record, instrument name and
// data ordering from current_instrm.
bool write_vnexus(std::string_view filename, float gamma, float nu, const Array2<std::int32_t>& counts,
                  const NexusRun& nxs);

}  // namespace harvo
