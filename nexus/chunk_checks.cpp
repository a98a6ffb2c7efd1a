#include "nexus/chunk_checks.h"

#include <algorithm>
#include <vector>

namespace harvo {

namespace {

using Kind = ReadProblem::Kind;
using Detail = ReadProblem::Detail;

// Deflate writes at least two bits for a match of at most 258 bytes: no
// stream inflates to more than this many bytes per byte of its own.
constexpr std::uint64_t kMostInflation = 1032;
// The fletcher32 filter appends its checksum to the bytes it was given.
constexpr std::uint64_t kChecksumBytes = 4;

// A problem of the chunk in cell i of the grid.
ReadProblem table(Detail detail, const StoredValues& s, std::size_t i) {
    return ReadProblem{Kind::chunk_table, detail}.at(chunk_place(s, i));
}

bool type_known(const NumberType& t) {
    if (t.kind == NumberType::Kind::ieee_float) return t.size == 4 || t.size == 8;
    return t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8;
}

// No more chunks than cells (each chunk's place is its cell), each through
// stages of the pipeline, not empty, no larger than the file.
Problem check_entries(const StoredValues& s, const ChunkGrid& g) {
    const std::uint32_t stages =
        s.pipeline.size() >= 32 ? ~0u : static_cast<std::uint32_t>((1u << s.pipeline.size()) - 1);
    if (s.chunks.size() > g.cells) return ReadProblem{Kind::chunk_table, Detail::more_than_cells};
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
        const ChunkEntry& c = s.chunks[i];
        if (c.size == 0) return table(Detail::empty_chunk, s, i);
        // Larger than the file wherever it lies.
        if (c.size > s.file_size) return table(Detail::outside_file, s, i);
        if ((c.filter_mask & ~stages) != 0) return table(Detail::foreign_filters, s, i);
    }
    return std::nullopt;
}

// None missing, and all of them together in the file.
Problem check_count(const StoredValues& s, const ChunkGrid& g) {
    const std::uint64_t present = s.chunks.size();
    const std::uint64_t missing = std::max(s.missing, g.cells - present);
    if (missing > 0)
        return present == 0 ? ReadProblem{Kind::never_written, Detail::no_chunk_stored}
                            : ReadProblem{Kind::never_written, Detail::chunks_missing}.figures(
                                  missing, saturated_sum(present, missing));
    std::uint64_t total = 0;
    for (const ChunkEntry& c : s.chunks) total = saturated_sum(total, c.size);
    if (total > s.file_size) return ReadProblem{Kind::chunk_table, Detail::beyond_file}.figures(total, s.file_size);
    return std::nullopt;
}

// Each chunk read where it lies inside the file, in bytes of its own (where
// a chunk lies is known once its bytes were read).
Problem check_places(const StoredValues& s) {
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
        const ChunkEntry& c = s.chunks[i];
        if (c.address > s.file_size || c.size > s.file_size - c.address) return table(Detail::outside_file, s, i);
    }
    std::vector<std::size_t> order(s.chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return s.chunks[a].address < s.chunks[b].address; });
    for (std::size_t i = 1; i < order.size(); ++i) {
        const ChunkEntry &a = s.chunks[order[i - 1]], &b = s.chunks[order[i]];
        if (a.address + a.size > b.address) {
            const std::size_t first = std::min(order[i - 1], order[i]), second = std::max(order[i - 1], order[i]);
            ReadProblem shared = table(Detail::shared_bytes, s, first);
            shared.other_place = chunk_place(s, second);
            return shared;
        }
    }
    return std::nullopt;
}

// The stored bytes a chunk is due when nothing inflates it: its values and
// the checksum of each fletcher32 stage applied; 0 when a deflate stage
// applies, whose stream may take any length.
std::uint64_t uninflated_bytes(const std::vector<Stage>& stages, const ChunkEntry& c, const ChunkGrid& g) {
    std::uint64_t due = g.chunk_bytes;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (!applied(c.filter_mask, i)) continue;
        if (stages[i].id == kFilterDeflate) return 0;
        if (stages[i].id == kFilterFletcher32) due += kChecksumBytes;
    }
    return due;
}

// The bytes of the values that the stored chunks can hold at most, or a
// chunk stored without deflate in other than its due bytes.
Problem chunk_capacity(const StoredValues& s, const std::vector<Stage>& stages, const ChunkGrid& g,
                       std::uint64_t& capacity) {
    capacity = 0;
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
        const ChunkEntry& c = s.chunks[i];
        const std::uint64_t due = uninflated_bytes(stages, c, g);
        if (due != 0 && c.size != due)
            return ReadProblem{Kind::chunk_stream, Detail::raw_size}.at(chunk_place(s, i)).figures(c.size, due);
        capacity =
            saturated_sum(capacity, due != 0 ? g.chunk_bytes
                                             : std::min(g.chunk_bytes, saturated_product(c.size + 1, kMostInflation)));
    }
    return std::nullopt;
}

}  // namespace

Problem check_described(const StoredValues& s) {
    if (!type_known(s.type)) return ReadProblem{Kind::unreadable};  // numbers of a kind harvo does not read
    if (s.layout == StoredValues::Layout::whole) return std::nullopt;
    ChunkGrid g;
    std::vector<Stage> stages;
    std::uint64_t capacity = 0;
    if (Problem p = chunk_grid_of(s, g)) return p;
    if (Problem p = check_entries(s, g)) return p;
    if (Problem p = check_count(s, g)) return p;
    if (Problem p = undone_stages(s, stages)) return p;
    if (Problem p = chunk_capacity(s, stages, g, capacity)) return p;
    if (const std::uint64_t stored = saturated_product(s.values(), s.type.size); stored > capacity)
        return ReadProblem{Kind::beyond_chunks}.figures(stored, capacity);
    return std::nullopt;
}

Problem check_handed_over(const StoredValues& s) {
    if (Problem p = check_described(s)) return p;
    const std::uint64_t held = s.bytes.size();
    // The bytes handed over are the values', or each chunk's at its place.
    if (s.layout == StoredValues::Layout::whole)
        return held == saturated_product(s.values(), s.type.size) ? Problem{} : ReadProblem{Kind::unreadable};
    for (const ChunkEntry& c : s.chunks)
        if (c.at > held || c.size > held - c.at) return ReadProblem{Kind::unreadable};
    return check_places(s);
}

}  // namespace harvo
