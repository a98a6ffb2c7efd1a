/*
 * Derives sizes and chunk layout for a dataset's stored values. Counts and byte totals stop at the
 * largest uint64 instead of wrapping. It also builds the checked chunk grid, places each chunk in
 * the dataset and in the handed-over bytes, and lists the filter stages to undo. chunk_grid_of and
 * undone_stages return problems rather than throwing. chunk_place tolerates zero extents that
 * chunk_grid_of would refuse.
 */
#include "nexus/stored_values.h"

#include <algorithm>
#include <limits>

namespace harvo {

namespace {

// The largest chunk the file format describes.
constexpr std::uint64_t kMostChunkBytes = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

ReadProblem table_problem(ReadProblem::Detail detail) { return {ReadProblem::Kind::chunk_table, detail}; }

}  // namespace

std::uint64_t saturated_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p = 0;
    return __builtin_mul_overflow(a, b, &p) ? kAll : p;
}

// Written as a > kAll - b so the overflow test cannot itself overflow.
std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) { return a > kAll - b ? kAll : a + b; }

std::uint64_t StoredValues::values() const {
    std::uint64_t n = 1;
    // No extents give 1; any zero extent gives 0.
    for (const std::uint64_t d : dims) n = saturated_product(n, d);
    return n;
}

std::uint64_t StoredValues::stored_bytes() const {
    // Chunked bytes are what the table lists, which after filtering can differ from what the
    // values need.
    if (layout == Layout::whole) return saturated_product(values(), type.size);
    std::uint64_t stored = 0;
    for (const ChunkEntry& c : chunks) stored = saturated_sum(stored, c.size);
    return stored;
}

Problem chunk_grid_of(const StoredValues& s, ChunkGrid& g) {
    using D = ReadProblem::Detail;
    g.rank = s.dims.size();
    // Accumulates into g's own starting values, so g must arrive with chunk_values and cells at 1.
    if (g.rank == 0 || s.chunk_dims.size() != g.rank)
        return table_problem(D::shape_rank).figures(s.chunk_dims.size(), g.rank);
    for (std::size_t d = 0; d < g.rank; ++d) {
        if (s.chunk_dims[d] == 0) return table_problem(D::shape_empty).at(s.chunk_dims);
        g.chunk_values = saturated_product(g.chunk_values, s.chunk_dims[d]);
        // Cells round up: an extent of 10 with chunks of 4 gives 3 cells.
        g.cells = saturated_product(g.cells, s.dims[d] / s.chunk_dims[d] + (s.dims[d] % s.chunk_dims[d] != 0));
    }
    g.chunk_bytes = saturated_product(g.chunk_values, s.type.size);
    // The test runs on the saturated product, so an overflowing chunk shape is refused too.
    if (g.chunk_bytes > kMostChunkBytes)
        return table_problem(D::shape_too_large).at(s.chunk_dims).figures(kMostChunkBytes);
    return std::nullopt;
}

std::vector<std::uint64_t> chunk_place(const StoredValues& s, std::uint64_t cell) {
    const std::size_t rank = std::min(s.dims.size(), s.chunk_dims.size());
    std::vector<std::uint64_t> place(rank, 0);
    // Example: dims {10,10} and chunks {4,4} give 3 cells per extent. Cell 4 yields 4%3*4 = 4,
    // then 1*4 = 4, so {4,4}. A zero chunk extent or zero cells stops the loop, leaving slower
    // coordinates at 0.
    for (std::size_t d = rank; d-- > 0;) {
        if (s.chunk_dims[d] == 0) break;
        const std::uint64_t cells = s.dims[d] / s.chunk_dims[d] + (s.dims[d] % s.chunk_dims[d] != 0);
        if (cells == 0) break;
        place[d] = cell % cells * s.chunk_dims[d];
        cell /= cells;
    }
    return place;
}

void lay_out_chunks(StoredValues& s) {
    std::uint64_t at = 0;
    // Sizes 5, 0 and 7 are laid out at 0, 5 and 5.
    for (ChunkEntry& c : s.chunks) {
        c.at = at;
        at = saturated_sum(at, c.size);
    }
}

Problem undone_stages(const StoredValues& s, std::vector<Stage>& stages) {
    // Holds one bit per filter id. Ids are limited to 1 to 3 before any shift.
    unsigned seen = 0;
    for (const FilterStage& f : s.pipeline) {
        const auto refused = [&f](ReadProblem::Detail detail) {
            return ReadProblem{ReadProblem::Kind::filter, detail}.naming(f.name).figures(
                static_cast<std::uint32_t>(f.id));
        };
        if (f.id != kFilterDeflate && f.id != kFilterShuffle && f.id != kFilterFletcher32)
            return refused(ReadProblem::Detail::none);
        if ((seen & (1u << f.id)) != 0) return refused(ReadProblem::Detail::filter_twice);
        seen |= 1u << f.id;
        // A filter without client values takes the stored type's size as its value size.
        stages.push_back({f.id, f.values.empty() ? std::size_t{s.type.size} : f.values[0]});
    }
    return std::nullopt;
}

}  // namespace harvo
