// Stored values decoded without the HDF5 library: each chunk undone
// (deflate, shuffle, fletcher32) to its exact length, straight into the
// caller's buffer at its place, on the worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/workers.h"
#include "nexus/read_problem.h"
#include "nexus/stored_values.h"

namespace harvo {

// Decodes every value (checked first, nexus/chunk_checks.h) into out,
// exactly values() long: counts as 32-bit integers, refusing values that are
// no counts (not a finite number, or beyond the 32-bit range; a real is cut
// towards zero), or reals as 32-bit floats converted as C converts them.
// Chunks are undone on up to `threads` threads; the values, and the
// problem, are the same for any number. With `meanwhile`, the calling thread
// runs it (the read of the next run, say) while the other threads decode,
// and helps them once it returns; it runs also when the values cannot be
// decoded. After a problem (the first in the chunks' order), out holds zeros.
[[nodiscard]] Problem decode_counts(const StoredValues& stored, std::span<std::int32_t> out, ThreadCount threads,
                                    const std::function<void()>& meanwhile = {});
[[nodiscard]] Problem decode_reals(const StoredValues& stored, std::span<float> out, ThreadCount threads);

}  // namespace harvo
