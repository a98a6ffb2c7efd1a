// The values of one dataset as its file stores them, handed over by the
// reader process (nexus/reader_process.h): in one piece, or as the chunk
// table with every chunk's raw bytes. Checking them (nexus/chunk_checks.h)
// and decoding them (nexus/values_decoder.h) makes no HDF5 call; this is
// what both read of the storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nexus/read_problem.h"
#include "nexus/shared_bytes.h"

namespace harvo {

// A number as stored: integers of 1, 2, 4 or 8 bytes, IEEE floats of 4 or 8,
// either byte order.
struct NumberType {
    enum class Kind : std::uint8_t { signed_integer, unsigned_integer, ieee_float };
    Kind kind = Kind::signed_integer;
    std::uint8_t size = 0;  // bytes
    bool big_endian = false;
    friend bool operator==(const NumberType&, const NumberType&) = default;
};

// The filters of HDF5's pipeline that harvo undoes itself.
enum : int { kFilterDeflate = 1, kFilterShuffle = 2, kFilterFletcher32 = 3 };

// One stage of a chunked dataset's filter pipeline, in the order the writer
// applied them.
struct FilterStage {
    int id = 0;
    std::string name;                   // as the file names it (may be empty)
    std::vector<std::uint32_t> values;  // the filter's client values (shuffle: the value size)
    friend bool operator==(const FilterStage&, const FilterStage&) = default;
};

// One stored chunk. The table lists the cells of the chunk grid in its order
// (the fastest extent last), so that a chunk's place is its index in the
// table: an entry is a few numbers, whatever the rank, and a table of a
// million chunks takes a few tens of megabytes, not hundreds.
struct ChunkEntry {
    std::uint64_t address = 0;  // of its bytes in the file
    std::uint64_t size = 0;     // stored bytes
    std::uint64_t at = 0;       // where its bytes start in StoredValues::bytes (not sent: laid out by lay_out_chunks)
    std::uint32_t filter_mask = 0;  // bit i set: stage i was not applied
    friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

// How a dataset's values are stored, and (when they could be fetched) their bytes.
struct StoredValues {
    enum class Layout : std::uint8_t { whole, chunked };
    std::vector<std::uint64_t> dims;  // extents, slowest first
    NumberType type;
    Layout layout = Layout::whole;
    // Chunked: the chunk shape, the pipeline and the chunks of the grid's
    // first cells, in its order; `missing` grid cells hold no chunk (the
    // cells after those listed).
    std::vector<std::uint64_t> chunk_dims;
    std::vector<FilterStage> pipeline;
    std::vector<ChunkEntry> chunks;
    std::uint64_t missing = 0;
    std::uint64_t file_size = 0;  // bytes the chunk addresses may name
    // Whole: every value in `type`, slowest extent first. Chunked: each
    // chunk's stored bytes at its `at`. Empty when they were not fetched
    // (a table that cannot be whole, or beyond the memory allowed).
    SharedBytes bytes;

    // Values the extents declare (their product; the largest count when it
    // is beyond counting).
    std::uint64_t values() const;
    // Bytes the stored values hold, or would hold if they were fetched.
    std::uint64_t stored_bytes() const;
};

// Products and sums that stop at the largest count instead of wrapping.
std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b);
std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b);

// The chunk grid of a chunked dataset, as checked and decoded.
struct ChunkGrid {
    std::size_t rank = 0;
    std::uint64_t chunk_values = 1, chunk_bytes = 0;  // the bytes in the stored type
    std::uint64_t cells = 1;                          // chunks the grid holds
};

// The grid of s, or the problem of its chunk shape.
[[nodiscard]] Problem chunk_grid_of(const StoredValues& s, ChunkGrid& grid);

// The coordinates of the first value of the chunk in cell `cell` of the grid
// (slowest first): where the chunks[cell] lies.
std::vector<std::uint64_t> chunk_place(const StoredValues& s, std::uint64_t cell);

// Sets each chunk's `at`: the chunks' bytes one after the other, in the
// table's order, as they are handed over.
void lay_out_chunks(StoredValues& s);

// A stage of the pipeline as harvo undoes it.
struct Stage {
    int id = 0;
    std::size_t value_size = 0;  // shuffle: the bytes of one value
};

// The stages of a pipeline whose every filter harvo undoes, each once; or
// the filter it does not.
[[nodiscard]] Problem undone_stages(const StoredValues& s, std::vector<Stage>& stages);

// Whether stage i of the pipeline was applied to a chunk of this mask.
inline bool applied(std::uint32_t mask, std::size_t i) { return i >= 32 || (mask >> i & 1u) == 0; }

}  // namespace harvo
