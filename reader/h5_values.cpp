#include "reader/h5_values.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "nexus/reader_protocol.h"
#include "nexus/values_decoder.h"

namespace harvo::h5 {

namespace {

// Chunk cells looked up between two signs of life.
constexpr std::uint64_t kCellsPerProgress = 4096;
// Bytes of a dataset stored in one piece read by one library call.
constexpr std::uint64_t kSlabBytes = std::uint64_t{64} << 20;
// Client values and name of a filter, as much as is kept of them.
constexpr std::size_t kFilterValues = 32;
constexpr std::size_t kFilterName = 256;

using Kind = ReadProblem::Kind;
using Detail = ReadProblem::Detail;

// The stored number type, when it is one harvo decodes.
std::optional<NumberType> number_type(const Datatype& t) {
    const H5T_class_t cls = t.type_class();
    const H5T_order_t order = H5Tget_order(t.id());
    if (order != H5T_ORDER_LE && order != H5T_ORDER_BE) return std::nullopt;
    NumberType n;
    n.big_endian = order == H5T_ORDER_BE;
    const std::size_t size = t.size();
    if (cls == H5T_INTEGER) {
        // Every bit of the bytes is the value's: no padding, no offset.
        if ((size != 1 && size != 2 && size != 4 && size != 8) || H5Tget_precision(t.id()) != 8 * size ||
            H5Tget_offset(t.id()) != 0)
            return std::nullopt;
        const H5T_sign_t sign = H5Tget_sign(t.id());
        if (sign != H5T_SGN_NONE && sign != H5T_SGN_2) return std::nullopt;
        n.kind = sign == H5T_SGN_2 ? NumberType::Kind::signed_integer : NumberType::Kind::unsigned_integer;
        n.size = static_cast<std::uint8_t>(size);
        return n;
    }
    if (cls == H5T_FLOAT) {
        const hid_t ieee = n.big_endian ? (size == 4 ? H5T_IEEE_F32BE : H5T_IEEE_F64BE)
                                        : (size == 4 ? H5T_IEEE_F32LE : H5T_IEEE_F64LE);
        if ((size != 4 && size != 8) || H5Tequal(t.id(), ieee) <= 0) return std::nullopt;
        n.kind = NumberType::Kind::ieee_float;
        n.size = static_cast<std::uint8_t>(size);
        return n;
    }
    return std::nullopt;
}

// The pipeline of a chunked dataset, in the order its filters were applied.
std::optional<std::vector<FilterStage>> pipeline_of(hid_t dcpl) {
    const int n = H5Pget_nfilters(dcpl);
    if (n < 0) return std::nullopt;
    std::vector<FilterStage> stages;
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0, config = 0;
        std::size_t nvalues = kFilterValues;
        unsigned values[kFilterValues] = {};
        char name[kFilterName] = {};
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values, sizeof name, name, &config);
        if (id < 0) return std::nullopt;
        FilterStage f;
        f.id = static_cast<int>(id);
        f.name.assign(name, ::strnlen(name, sizeof name));
        f.values.assign(values, values + std::min(nvalues, kFilterValues));
        stages.push_back(std::move(f));
    }
    return stages;
}

// The chunk table, cell by cell over the grid in its order, each cell looked
// up by its place; the addresses come when the chunks are read. The walk
// stops at the first cell that holds nothing, so that it goes over no more
// cells than the file holds chunks: whether the others were never written
// or the index lists chunks the grid cannot find, the index tells (one walk
// of what it holds).
Problem walk_chunks(const Dataset& ds, StoredValues& s, const Progress& progress) {
    const std::size_t rank = s.dims.size();
    std::vector<std::uint64_t> cells(rank);
    std::uint64_t total = 1;
    for (std::size_t d = 0; d < rank; ++d) {
        cells[d] = (s.dims[d] + s.chunk_dims[d] - 1) / s.chunk_dims[d];
        if (cells[d] != 0 && total > std::numeric_limits<std::uint64_t>::max() / cells[d])
            return ReadProblem{Kind::never_written, Detail::grid_uncountable};
        total *= cells[d];
    }
    if (total == 0) return std::nullopt;
    // Each stored chunk takes at least one byte of the file, and its entry in the table more.
    if (total > s.file_size)
        return ReadProblem{Kind::never_written, Detail::grid_beyond_file}.figures(total, s.file_size);
    std::vector<hsize_t> offset(rank, 0);
    std::vector<std::uint64_t> at(rank, 0);
    std::uint64_t next_at = 0;
    for (std::uint64_t cell = 0; cell < total; ++cell) {
        for (std::size_t d = 0; d < rank; ++d) offset[d] = at[d] * s.chunk_dims[d];
        // The library fails the lookup of a chunk never written (and of one
        // its table cannot find), or gives no bytes when none was ever
        // written (or the chunk is listed empty).
        hsize_t size = 0;
        if (H5Dget_chunk_storage_size(ds.id(), offset.data(), &size) < 0 || size == 0) {
            const Dataspace space = ds.space();
            hsize_t listed = 0;
            if (!space || H5Dget_num_chunks(ds.id(), space.id(), &listed) < 0) return ReadProblem{Kind::unreadable};
            s.missing = total - std::min<std::uint64_t>(listed, total);
            if (listed == 0) return ReadProblem{Kind::never_written, Detail::no_chunk_stored};
            if (listed < total)
                return ReadProblem{Kind::never_written, Detail::chunks_missing}.figures(total - listed, total);
            const std::vector<std::uint64_t> place(offset.begin(), offset.end());
            if (size == 0 && H5Dget_chunk_storage_size(ds.id(), offset.data(), &size) >= 0)
                return ReadProblem{Kind::chunk_table, Detail::empty_chunk}.at(place);
            return ReadProblem{Kind::chunk_table, Detail::listed_off_grid}.at(place).figures(listed, total);
        }
        s.chunks.push_back(ChunkEntry{.address = 0, .size = size, .at = next_at});
        next_at += size;
        if ((cell + 1) % kCellsPerProgress == 0 && progress) progress();
        for (std::size_t d = rank; d-- > 0;) {
            if (++at[d] < cells[d]) break;
            at[d] = 0;
        }
    }
    return std::nullopt;
}

herr_t note_resource(unsigned, const H5E_error2_t* e, void* found) {
    if (e->maj_num == H5E_RESOURCE || e->min_num == H5E_CANTALLOC || e->min_num == H5E_NOSPACE)
        *static_cast<bool*>(found) = true;
    return 0;
}

}  // namespace

void LibraryFailures::listen() { H5Eset_auto2(H5E_DEFAULT, on_failure, this); }

herr_t LibraryFailures::on_failure(hid_t stack, void* self) {
    auto* f = static_cast<LibraryFailures*>(self);
    ++f->count_;
    H5Ewalk2(stack, H5E_WALK_DOWNWARD, note_resource, &f->memory_);
    return 0;
}

bool DamageWatch::linked(const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string group = path.substr(0, slash);
        if (std::find(groups_.begin(), groups_.end(), group) != groups_.end()) continue;
        // An external link on the way is not followed: the item is not this file's.
        if (H5Lexists(file_.id(), group.c_str(), access_.id()) <= 0) return false;
        groups_.push_back(group);
    }
    return H5Lexists(file_.id(), path.c_str(), access_.id()) > 0;
}

namespace {

// The chunked storage of ds: its chunk shape, pipeline and table, and the
// bytes to fetch when the table can be whole and it and its bytes fit in
// `allowance`; a table that would not is not walked.
Problem survey_chunks(const Dataset& ds, const PropList& dcpl, std::uint64_t allowance, Survey& r,
                      const Progress& progress) {
    StoredValues& s = r.stored;
    s.layout = StoredValues::Layout::chunked;
    const std::size_t rank = s.dims.size();
    std::vector<hsize_t> chunk(rank, 0);
    if (rank == 0 || H5Pget_chunk(dcpl.id(), static_cast<int>(rank), chunk.data()) != static_cast<int>(rank))
        return ReadProblem{Kind::unreadable};
    if (std::find(chunk.begin(), chunk.end(), hsize_t{0}) != chunk.end())
        return ReadProblem{Kind::unreadable};  // a chunk shape of no values
    s.chunk_dims.assign(chunk.begin(), chunk.end());
    auto stages = pipeline_of(dcpl.id());
    if (!stages) return ReadProblem{Kind::unreadable};
    s.pipeline = std::move(*stages);
    // The table of a grid the file can hold (walk_chunks refuses the others)
    // is held only within the allowance: beyond it, the table and at most
    // the file's bytes would do.
    ChunkGrid grid;
    const std::uint64_t table = chunk_grid_of(s, grid) || grid.cells > s.file_size ? 0 : protocol::table_bytes(s);
    if (table > allowance) {
        r.held_back = true;
        r.need = protocol::values_need(s);
        return std::nullopt;
    }
    if (table != 0) s.chunks.reserve(static_cast<std::size_t>(grid.cells));
    if (Problem p = walk_chunks(ds, s, progress)) return p;
    // Bytes only for a table that can be whole and within the allowance.
    std::uint64_t stored = 0;
    bool whole = s.missing == 0;
    for (const ChunkEntry& c : s.chunks) {
        whole = whole && c.size != 0 && c.size <= s.file_size - std::min(stored, s.file_size);
        stored += c.size;
    }
    if (!whole) return std::nullopt;
    if (saturated_sum(table, stored) <= allowance) {
        r.fetch_bytes = stored;
    } else {
        // The same need as before the walk: what the file alone says.
        r.held_back = true;
        r.need = protocol::values_need(s);
    }
    return std::nullopt;
}

}  // namespace

Survey survey_values(const File& file, const Dataset& ds, std::uint64_t allowance, const Progress& progress) {
    Survey r;
    StoredValues& s = r.stored;
    const auto refuse = [&r](ReadProblem problem) {
        r.problem = std::move(problem);
        return r;
    };
    const ReadProblem unreadable{Kind::unreadable};
    const auto dims = ds.extents();
    if (!dims) return refuse(unreadable);
    s.dims.assign(dims->begin(), dims->end());
    const Datatype type = ds.type();
    const auto number = number_type(type);
    if (!number) return refuse(unreadable);  // no number harvo reads
    s.type = *number;
    s.file_size = file.size();

    const PropList dcpl(H5Dget_create_plist(ds.id()));
    if (!dcpl) return refuse(unreadable);
    const H5D_layout_t layout = H5Pget_layout(dcpl.id());
    if (layout == H5D_VIRTUAL) return refuse({Kind::outside, Detail::virtual_dataset});
    if (H5Pget_external_count(dcpl.id()) != 0) return refuse({Kind::outside, Detail::external_storage});
    const std::uint64_t values = s.values();
    if (values != 0 && s.type.size > std::numeric_limits<std::uint64_t>::max() / values)
        return refuse(unreadable);  // more values than can be counted

    switch (layout) {
        case H5D_COMPACT:
        case H5D_CONTIGUOUS: {
            s.layout = StoredValues::Layout::whole;
            if (values == 0) return r;
            H5D_space_status_t status{};
            if (H5Dget_space_status(ds.id(), &status) < 0) return refuse(unreadable);
            if (status == H5D_SPACE_STATUS_NOT_ALLOCATED) return refuse({Kind::never_written, Detail::no_storage});
            // Stored in one piece: exactly the bytes the extents call for.
            if (H5Dget_storage_size(ds.id()) != values * s.type.size) {
                r.damaged = true;
                return refuse(unreadable);
            }
            if (values * s.type.size <= allowance) {
                r.fetch_bytes = values * s.type.size;
            } else {
                r.held_back = true;
                r.need = protocol::values_need(s);
            }
            return r;
        }
        case H5D_CHUNKED:
            if (Problem p = survey_chunks(ds, dcpl, allowance, r, progress)) return refuse(std::move(*p));
            return r;
        default:
            return refuse(unreadable);  // a layout of no kind harvo knows
    }
}

Problem fetch_values(const Dataset& ds, Survey& survey, ValuesOut& out, RawReadLog& reads, const Progress& progress) {
    StoredValues& s = survey.stored;
    const ReadProblem unreadable{Kind::unreadable};
    const std::uint64_t total = survey.fetch_bytes;
    if (total == 0) return std::nullopt;
    // Room for a piece of them, and its bytes kept once read.
    const auto room = [&](std::uint64_t at, std::uint64_t n) -> std::byte* {
        if (at > total || n > total - at) return nullptr;
        const std::span<std::byte> r = out.room(at, n);
        return r.size() == n ? r.data() : nullptr;
    };
    const ReadProblem no_room{Kind::no_memory, Detail::stored_bytes};
    if (s.layout == StoredValues::Layout::chunked) {
        reads.take();
        std::vector<hsize_t> offset;
        for (std::size_t i = 0; i < s.chunks.size(); ++i) {
            ChunkEntry& c = s.chunks[i];
            std::uint32_t mask = 0;
            const std::vector<std::uint64_t> place = chunk_place(s, i);
            offset.assign(place.begin(), place.end());
            std::byte* at = room(c.at, c.size);
            if (!at) return no_room;
            if (H5Dread_chunk(ds.id(), H5P_DEFAULT, offset.data(), &mask, at) < 0) return unreadable;
            if (!out.written()) return no_room;
            c.filter_mask = mask;
            // The library read the chunk's bytes where its table puts them, in one piece.
            const std::vector<RawRead> read = reads.take();
            if (read.size() != 1 || read[0].size != c.size)
                return ReadProblem{Kind::chunk_table, Detail::not_read_as_listed}.at(place);
            c.address = read[0].address;
            if (progress) progress();
        }
        return std::nullopt;
    }
    // In one piece: read with the file's own type, so that the bytes come as
    // stored, in slabs along the slowest extent.
    const Datatype type = ds.type();
    const std::size_t rank = s.dims.size();
    if (rank == 0 || total <= kSlabBytes) {
        std::byte* at = room(0, total);
        if (!at) return no_room;
        if (H5Dread(ds.id(), type.id(), H5S_ALL, H5S_ALL, H5P_DEFAULT, at) < 0) return unreadable;
        return out.written() ? Problem{} : Problem{no_room};
    }
    const std::uint64_t row_bytes = total / s.dims[0];
    const std::uint64_t rows = std::max<std::uint64_t>(1, kSlabBytes / std::max<std::uint64_t>(row_bytes, 1));
    const Dataspace file_space = ds.space();
    for (std::uint64_t first = 0; first < s.dims[0]; first += rows) {
        std::vector<hsize_t> start(rank, 0), count(s.dims.begin(), s.dims.end());
        start[0] = first;
        count[0] = std::min(rows, s.dims[0] - first);
        const Dataspace mem = Dataspace::simple(count);
        std::byte* at = room(first * row_bytes, count[0] * row_bytes);
        if (!at) return no_room;
        if (!file_space || !mem ||
            H5Sselect_hyperslab(file_space.id(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0 ||
            H5Dread(ds.id(), type.id(), mem.id(), file_space.id(), H5P_DEFAULT, at) < 0)
            return unreadable;
        if (!out.written()) return no_room;
        if (progress) progress();
    }
    return std::nullopt;
}

template <class T>
std::optional<std::vector<T>> read_values(DamageWatch& watch, const Dataset& ds, const Extents& expected) {
    try {
        // Values stored in one piece at a place of the file, as a run's few
        // values are: no filter stands between them and the library, which
        // reads and converts them at far less cost than taking them as stored.
        if (H5Dget_offset(ds.id()) != HADDR_UNDEF) {
            const auto n = Dataset::element_count(expected);
            const Datatype type = ds.type();
            if (!n || !is_number(type) || ds.extents() != expected) return std::nullopt;
            // Storage that does not hold exactly the values is damage, not absence.
            if (H5Dget_storage_size(ds.id()) != *n * type.size()) {
                watch.failures().note_damage();
                return std::nullopt;
            }
            std::vector<T> values(*n);
            if (*n != 0 && H5Dread(ds.id(), native_type<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
                return std::nullopt;
            return values;
        }
        // The caller hears only whether the values came.
        Survey survey = survey_values(watch.file(), ds, Grant::kUnlimited, {});
        if (survey.damaged) watch.failures().note_damage();
        if (survey.problem || survey.stored.dims != std::vector<std::uint64_t>(expected.begin(), expected.end()))
            return std::nullopt;
        std::vector<std::byte> bytes(static_cast<std::size_t>(survey.fetch_bytes));
        ValuesInPlace in_place(bytes);
        if (fetch_values(ds, survey, in_place, watch.reads(), {})) return std::nullopt;
        StoredValues stored = survey.stored;
        stored.bytes = SharedBytes::adopt(std::move(bytes));
        std::vector<T> values(static_cast<std::size_t>(stored.values()));
        Problem decoded;
        if constexpr (std::is_same_v<T, float>)
            decoded = decode_reals(stored, values, ThreadCount::of(1));
        else
            decoded = decode_counts(stored, values, ThreadCount::of(1));
        if (decoded) return std::nullopt;
        return values;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

template <class T>
std::optional<std::vector<T>> read_count(DamageWatch& watch, const Dataset& ds, std::size_t n) {
    const auto dims = ds.extents();
    if (!dims || Dataset::element_count(*dims) != n) return std::nullopt;
    return read_values<T>(watch, ds, *dims);
}

template <class T>
std::optional<T> read_scalar(DamageWatch& watch, const Dataset& ds) {
    auto v = read_count<T>(watch, ds, 1);
    if (!v) return std::nullopt;
    return v->front();
}

template std::optional<std::vector<float>> read_values<float>(DamageWatch&, const Dataset&, const Extents&);
template std::optional<std::vector<std::int32_t>> read_values<std::int32_t>(DamageWatch&, const Dataset&,
                                                                            const Extents&);
template std::optional<std::vector<float>> read_count<float>(DamageWatch&, const Dataset&, std::size_t);
template std::optional<std::vector<std::int32_t>> read_count<std::int32_t>(DamageWatch&, const Dataset&, std::size_t);
template std::optional<float> read_scalar<float>(DamageWatch&, const Dataset&);
template std::optional<std::int32_t> read_scalar<std::int32_t>(DamageWatch&, const Dataset&);

}  // namespace harvo::h5
