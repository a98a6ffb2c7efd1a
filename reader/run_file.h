// What the reader process reads of one file: a facility run (items under
// "entry0/") or a calibration table, with the HDF5 library. The values of the
// counts, or of the table, are handed over as the file stores them; harvo
// checks and decodes them (nexus/values_decoder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "nexus/reader_protocol.h"
#include "reader/h5_values.h"

namespace harvo {

// Where the bytes of the values handed over, n bytes in all, are put; none
// when there is no room for them.
using MakeRoom = std::function<h5::ValuesOut*(std::uint64_t n)>;

// Answers a request: the run record (named for the file read), or the
// table, and the values' storage with their bytes in the room made for them
// (the handover says `memory_file` for bytes put there). Values beyond the
// request's grant are described, not fetched, with the grant that would do.
// Problems are in the answer; nothing is printed. The library reports its failures to
// `failures`, and the answer says whether it failed.
[[nodiscard]] RunAnswer read_run(const RunRequest& request, h5::LibraryFailures& failures, const h5::Progress& progress,
                                 const MakeRoom& room);
[[nodiscard]] TableAnswer read_table(const TableRequest& request, h5::LibraryFailures& failures,
                                     const h5::Progress& progress, const MakeRoom& room);

}  // namespace harvo
