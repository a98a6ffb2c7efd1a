// Writers of virtual-detector NeXus files, laid out like the facility's run
// files so that the reader takes them back through its virtual-detector path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/farray.h"
#include "core/messages.h"
#include "core/workers.h"
#include "nexus/run_record.h"

namespace harvo {

// What a writer did: the file is written, or it is not (nexus_error says
// why; short_of_memory when memory was wanting), or the program must stop
// because it cannot write compressed files at all (the stop holds what to
// tell the user).
struct [[nodiscard]] NexusWriteOutcome {
    bool written = false;
    std::optional<ProgramStop> stop;
    bool short_of_memory = false;
    explicit operator bool() const { return written; }
};

// Virtual-detector files. The instrument name and data ordering are the
// record's own, or those of current_instrm when the record's are blank.
// scan_vars writes the scanned-variables table (names holding "22") in place
// of the virtual pixel size; raw names the counts as raw data. Without a
// usable deflate filter: a stop. Not written, with nexus_error set and no
// file left behind, when the record cannot be written or any HDF5 step fails.
// The chunks of the counts are compressed by `threads`. What the writer
// takes while it writes (core/memory_sizes.h: nexus_file) is the caller's to
// book before.
NexusWriteOutcome write_simple_nexus(std::string_view filename, const NexusRun& nxs, bool scan_vars = false,
                                     bool raw = false, ThreadCount threads = ThreadCount::of(1));
// The older writer: one frame of counts (nz, nx) with the given detector
// angles; wavelength and virtual_cgap from the record, instrument name and
// data ordering from current_instrm.
NexusWriteOutcome write_vnexus(std::string_view filename, float gamma, float nu, const Array2<std::int32_t>& counts,
                               const NexusRun& nxs);

}  // namespace harvo
