#include "nexus/values_decoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "nexus/chunk_checks.h"
#include "nexus/chunk_filters.h"
#include "nexus/stored_numbers.h"

namespace harvo {

namespace {

using Kind = ReadProblem::Kind;
using Detail = ReadProblem::Detail;

// Values of a dataset kept in one piece converted as one part.
constexpr std::uint64_t kWholePart = std::uint64_t{1} << 18;
// The fletcher32 filter appends its checksum to the bytes it was given.
constexpr std::size_t kChecksumBytes = 4;

// Lowers `at_most` to `value` unless another thread has lowered it further.
void lower_to(std::atomic<std::size_t>& at_most, std::size_t value) {
    std::size_t now = at_most.load();
    while (value < now) {
        // A failed exchange leaves in `now` what another thread put there.
        if (at_most.compare_exchange_weak(now, value)) return;
    }
}

// What each thread keeps from one chunk to the next.
struct Worker {
    Inflater inflater;
    Scratch a, b;                        // the stages' outputs, in turn
    std::vector<std::size_t> count, at;  // values of the chunk inside the extents; a row's place
    std::vector<std::uint64_t> offset;   // the chunk's first value
};

// Decodes the values of one dataset into out.
template <class T>
class Decoder {
  public:
    Decoder(const StoredValues& s, std::span<T> out) : s_(s), out_(out), convert_(converter<T>(s.type)) {}

    // Lays out the work: the parts to decode, and for chunks their grid and the stages to undo (both checked already).
    void prepare() {
        if (s_.layout == StoredValues::Layout::whole) {
            parts_ = static_cast<std::size_t>((s_.values() + kWholePart - 1) / kWholePart);
            return;
        }
        (void)chunk_grid_of(s_, grid_);
        (void)undone_stages(s_, stages_);
        parts_ = s_.chunks.size();
        const std::size_t rank = grid_.rank;
        stride_.assign(rank, 1);
        chunk_stride_.assign(rank, 1);
        cells_.resize(rank);
        for (std::size_t d = 0; d < rank; ++d)
            cells_[d] = s_.dims[d] / s_.chunk_dims[d] + (s_.dims[d] % s_.chunk_dims[d] != 0);
        for (std::size_t d = rank - 1; d-- > 0;) {
            stride_[d] = stride_[d + 1] * static_cast<std::size_t>(s_.dims[d + 1]);
            chunk_stride_[d] = chunk_stride_[d + 1] * static_cast<std::size_t>(s_.chunk_dims[d + 1]);
        }
        rows_span_ = true;
        for (std::size_t d = 1; d < rank; ++d) rows_span_ = rows_span_ && s_.chunk_dims[d] == s_.dims[d];
    }

    std::size_t parts() const { return parts_; }

    // Takes parts in turn until none is left, or none before the first failure found.
    void work(Found& found) {
        Worker w;
        for (std::size_t i = next_++; i < parts_ && i < stop_.load(); i = next_++) {
            Problem problem;
            try {
                problem = s_.layout == StoredValues::Layout::whole ? whole_part(i, found) : chunk(i, w, found);
            } catch (const std::bad_alloc&) {
                problem = s_.layout == StoredValues::Layout::whole
                              ? ReadProblem{Kind::no_memory, Detail::convert}
                              : ReadProblem{Kind::no_memory, Detail::undo_chunk}.at(chunk_place(s_, i));
            }
            if (!problem) continue;
            if (i < found.part) {
                found.part = i;
                found.problem = std::move(problem);
            }
            // The parts after it need not be done: the first failure is reported.
            lower_to(stop_, i);
        }
    }

  private:
    Problem whole_part(std::size_t i, Found& found) {
        const std::uint64_t first = i * kWholePart;
        const auto n = static_cast<std::size_t>(std::min(kWholePart, s_.values() - first));
        T* to = out_.data() + first;
        make_present(to, n * sizeof(T));
        convert_(s_.bytes.view().data() + first * s_.type.size, to, n, first, found);
        return std::nullopt;
    }

    // The chunk in cell i of the grid.
    Problem chunk(std::size_t i, Worker& w, Found& found) {
        const std::size_t rank = grid_.rank;
        w.count.resize(rank);
        w.at.assign(rank, 0);
        w.offset.resize(rank);
        std::uint64_t cell = i;
        for (std::size_t d = rank; d-- > 0;) {
            w.offset[d] = cell % cells_[d] * s_.chunk_dims[d];
            cell /= cells_[d];
        }
        bool whole = true;
        std::size_t first = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            w.count[d] = static_cast<std::size_t>(std::min(s_.chunk_dims[d], s_.dims[d] - w.offset[d]));
            whole = whole && w.count[d] == s_.chunk_dims[d];
            first += static_cast<std::size_t>(w.offset[d]) * stride_[d];
        }
        // A whole chunk whose rows span the dataset's lies in one piece of out.
        const bool in_one_piece = whole && rows_span_;
        const auto chunk_values = static_cast<std::size_t>(grid_.chunk_values);
        if (in_one_piece) make_present(out_.data() + first, chunk_values * sizeof(T));
        if (in_one_piece && stored_as_held<T>(s_.type))
            return undo(i, w, reinterpret_cast<std::byte*>(out_.data() + first), nullptr);
        const std::byte* values = nullptr;
        if (Problem p = undo(i, w, nullptr, &values)) return p;
        if (in_one_piece) {
            convert_(values, out_.data() + first, chunk_values, first, found);
            return std::nullopt;
        }
        // The part inside the extents, one row (along the fastest extent) at a time.
        const std::size_t row = w.count[rank - 1];
        while (true) {
            std::size_t from = 0, to = first;
            for (std::size_t d = 0; d + 1 < rank; ++d) {
                from += w.at[d] * chunk_stride_[d];
                to += w.at[d] * stride_[d];
            }
            convert_(values + from * s_.type.size, out_.data() + to, row, to, found);
            std::size_t d = rank - 1;
            while (d-- > 0 && ++w.at[d] == w.count[d]) w.at[d] = 0;
            if (d == static_cast<std::size_t>(-1)) break;
        }
        return std::nullopt;
    }

    // Undoes the stages applied to chunk c, the last applied first, each to
    // its exact length: into dest (the chunk's bytes long) when given, else
    // into scratch, whose bytes *values then points at.
    Problem undo(std::size_t i, Worker& w, std::byte* dest, const std::byte** values) const {
        const ChunkEntry& c = s_.chunks[i];
        const std::size_t chunk_bytes = static_cast<std::size_t>(grid_.chunk_bytes);
        std::array<const Stage*, 3> todo{};
        std::size_t m = 0;
        for (std::size_t i = 0; i < stages_.size(); ++i)
            if (applied(c.filter_mask, i)) todo[m++] = &stages_[i];
        // The length after each stage: known up to the deflate stage from the
        // chunk's own, after it from the stored bytes back.
        const auto checksum = [&](std::size_t j) { return todo[j]->id == kFilterFletcher32 ? kChecksumBytes : 0; };
        std::array<std::size_t, 4> length{};
        length[0] = chunk_bytes;
        std::size_t k = 0;
        for (; k < m && todo[k]->id != kFilterDeflate; ++k) length[k + 1] = length[k] + checksum(k);
        if (k == m && length[m] != c.size)  // nothing inflates: the table's check holds
            return stream(Detail::raw_size, i).figures(c.size, length[m]);
        if (k < m) {
            length[m] = static_cast<std::size_t>(c.size);
            for (std::size_t j = m; j-- > k + 1;) {
                if (length[j + 1] < checksum(j)) return stream(Detail::shorter_than_checksum, i);
                length[j] = length[j + 1] - checksum(j);
            }
        }

        const std::byte* cur = s_.bytes.view().data() + c.at;
        for (std::size_t j = m; j-- > 0;) {
            const Stage& stage = *todo[j];
            if (stage.id == kFilterFletcher32) {
                if (Problem p = check_sum(i, cur, length[j])) return p;
                continue;  // the values are the bytes before the checksum
            }
            if (stage.id == kFilterShuffle && stage.value_size <= 1) continue;
            std::byte* to = j == 0 && dest ? dest : (w.a.holds(cur) ? w.b : w.a).get(length[j]);
            if (stage.id == kFilterShuffle) {
                unshuffle(cur, to, length[j], stage.value_size);
            } else if (Problem p = inflate(i, w, cur, length[j + 1], to, length[j])) {
                return p;
            }
            cur = to;
        }
        if (dest && cur != dest) std::memcpy(dest, cur, chunk_bytes);
        if (values) *values = cur;
        return std::nullopt;
    }

    // The bytes before the last four of [at, at + n + 4) against the checksum
    // in those four (little-endian). Early writers of the format stored the
    // checksum with the two bytes of each half swapped: it is taken too.
    Problem check_sum(std::size_t i, const std::byte* at, std::size_t n) const {
        const std::uint32_t sum = fletcher32(at, n);
        std::uint32_t stored = 0;
        for (std::size_t k = kChecksumBytes; k-- > 0;) stored = stored << 8 | std::to_integer<std::uint32_t>(at[n + k]);
        const std::uint32_t swapped = (sum & 0xff00ff00u) >> 8 | (sum & 0x00ff00ffu) << 8;
        if (stored == sum || stored == swapped) return std::nullopt;
        return stream(Detail::checksum, i);
    }

    Problem inflate(std::size_t i, Worker& w, const std::byte* in, std::size_t in_size, std::byte* out,
                    std::size_t out_size) const {
        std::size_t got = 0;
        switch (w.inflater.inflate(in, in_size, out, out_size, got)) {
            case Inflater::Result::done:
                return std::nullopt;
            case Inflater::Result::no_memory:
                return ReadProblem{Kind::no_memory, Detail::inflate_chunk}.at(chunk_place(s_, i));
            case Inflater::Result::too_long:
                return stream(Detail::deflate_long, i).figures(out_size);
            case Inflater::Result::corrupt:
                return stream(Detail::deflate_corrupt, i);
            case Inflater::Result::short_by:
                break;
        }
        return stream(Detail::deflate_short, i).figures(got, out_size);
    }

    ReadProblem stream(Detail detail, std::size_t i) const {
        return ReadProblem{Kind::chunk_stream, detail}.at(chunk_place(s_, i));
    }

    const StoredValues& s_;
    std::span<T> out_;
    Convert<T> convert_;
    ChunkGrid grid_;
    std::vector<Stage> stages_;
    std::vector<std::size_t> stride_, chunk_stride_;  // values between neighbours, in out and in a chunk
    std::vector<std::uint64_t> cells_;                // cells of the grid along each extent
    bool rows_span_ = false;
    std::size_t parts_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> stop_{std::numeric_limits<std::size_t>::max()};  // no part after it is needed
};

template <class T>
Problem decode(const StoredValues& s, std::span<T> out, ThreadCount count, const std::function<void()>& meanwhile) {
    const unsigned threads = count.count();
    const auto refuse = [&](ReadProblem problem) -> Problem {
        if (meanwhile) meanwhile();
        std::fill(out.begin(), out.end(), T{});
        return problem;
    };
    if (Problem p = check_handed_over(s)) return refuse(std::move(*p));
    if (out.size() != s.values()) return refuse(ReadProblem{Kind::unreadable});  // a buffer of another size
    std::vector<Found> found;
    Decoder<T> decoder(s, out);
    try {
        decoder.prepare();
        found.resize(std::min<std::size_t>(threads, decoder.parts()));
    } catch (const std::bad_alloc&) {
        return refuse(ReadProblem{Kind::no_memory, Detail::decode});
    }
    const auto work = [&](std::size_t t) { decoder.work(found[t]); };
    if (meanwhile)
        run_parts_meanwhile(found.size(), threads, work, meanwhile);
    else
        run_parts(found.size(), static_cast<unsigned>(found.size()), work);

    // The first problem in the parts' order, whichever thread met it; else
    // the values that are no counts, the first in the dataset's order.
    const Found* first_problem = nullptr;
    const Found* first_bad = nullptr;
    std::uint64_t bad = 0;
    for (const Found& f : found) {
        if (f.problem && (!first_problem || f.part < first_problem->part)) first_problem = &f;
        bad += f.bad;
        if (f.bad != 0 && (!first_bad || f.first < first_bad->first)) first_bad = &f;
    }
    Problem decoded;
    if (first_problem)
        decoded = first_problem->problem;
    else if (first_bad)
        decoded = ReadProblem{Kind::not_counts}
                      .at(position_of(first_bad->first, s.dims))
                      .figures(bad)
                      .naming(value_text(s.type, first_bad->value));
    if (decoded) std::fill(out.begin(), out.end(), T{});
    return decoded;
}

}  // namespace

Problem decode_counts(const StoredValues& stored, std::span<std::int32_t> out, ThreadCount threads,
                      const std::function<void()>& meanwhile) {
    return decode(stored, out, threads, meanwhile);
}

Problem decode_reals(const StoredValues& stored, std::span<float> out, ThreadCount threads) {
    return decode(stored, out, threads, {});
}

}  // namespace harvo
