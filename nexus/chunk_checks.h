// The checks of values as stored, before anything is decoded from them: a
// damaged chunk table makes the library read duplicated or foreign bytes
// without failing, and counts from them would be wrong.
#pragma once

#include "nexus/read_problem.h"
#include "nexus/stored_values.h"

namespace harvo {

// Whether the values as stored can be decoded, or why not, as far as that is
// known without their bytes: numbers of a kind harvo reads; for chunks, the
// table against the extents and the file (a chunk for each cell of the grid,
// none more, a filter mask within the pipeline, not empty, all of them
// together no larger than the file), the pipeline
// (filters harvo undoes, each once) and the declared bytes against what the
// stored bytes can hold.
[[nodiscard]] Problem check_described(const StoredValues& stored);

// check_described, and the bytes handed over against the storage: each chunk
// read where it lies inside the file, in bytes of its own.
[[nodiscard]] Problem check_handed_over(const StoredValues& stored);

}  // namespace harvo
