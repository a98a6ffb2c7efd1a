/*
 * Surveys an HDF5 dataset and reads its values into a caller's buffer. survey checks the extents,
 * type and layout, and through survey_chunks the chunk table, then picks a Path. none means
 * nothing is read, library means H5Dread, chunks_in_place means chunks are decoded straight into
 * the output, and chunks_converted means they are decoded in the stored type and converted
 * afterwards. The chunk paths run fetch, which reads each chunk's stored bytes, then place, which
 * inflates or copies the chunks into the image on several threads. read, fetch and inflate each
 * return first any problem the survey recorded.
 */
#include "nexus/chunked_read.h"

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "nexus/h5_file_checks.h"

namespace harvo::h5 {

namespace {

// Deflate writes at least two bits for a match of at most 258 bytes: no
// stream inflates to more than this many bytes per byte of its own.
constexpr std::uint64_t kMostInflation = 1032;

// The result is cached on first use. When the system reports no page count or page size, the
// largest uint64 is returned, so survey's memory check then never refuses.
std::uint64_t physical_memory() {
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
        if (pages <= 0 || page <= 0) return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    }();
    return bytes;
}

unsigned hardware_threads() {
    // hardware_concurrency may report 0 when it is not known, so at least one thread is counted.
    static const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    return n;
}

std::string place_text(const std::vector<hsize_t>& offset) {
    std::string s = "(";
    // An offset {0, 64} gives "(0, 64)", and an empty one gives "()".
    for (std::size_t d = 0; d < offset.size(); ++d) s += (d ? ", " : "") + std::to_string(offset[d]);
    return s + ")";
}

std::string bytes_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// Owns a libdeflate decompressor.
struct Decompressor {
    // The allocation may fail and leave d null. place checks d and reports no memory for each
    // chunk instead of decompressing.
    Decompressor() : d(libdeflate_alloc_decompressor()) {}
    ~Decompressor() { libdeflate_free_decompressor(d); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    libdeflate_decompressor* d;
};

// The number of chunks along each extent, and in all.
std::uint64_t chunk_count(const Extents& dims, const Extents& chunk) {
    // Chunks along each extent round up, so a partial chunk at the edge counts. dims {10, 7} with
    // chunk {4, 7} give 3 * 1 = 3. Every chunk extent must be nonzero, which survey_chunks checks
    // first.
    std::uint64_t n = 1;
    for (std::size_t d = 0; d < dims.size(); ++d) n *= (dims[d] + chunk[d] - 1) / chunk[d];
    return n;
}

}  // namespace

// The two figures are left zero; the beyond_memory and beyond_chunks problems carry figures and
// are built directly.
ReadProblem StoredValues::fail(ReadFault fault, std::string detail) const { return {fault, std::move(detail), 0, 0}; }

// memory is the limit on the bytes held for the read, and 0 takes the physical memory.
StoredValues StoredValues::survey(const Dataset& ds, const Extents& dims, hid_t memtype, std::uint64_t memory) {
    StoredValues s;
    s.dims_ = dims;
    s.memtype_ = memtype;
    s.mem_size_ = H5Tget_size(memtype);
    // refuse records the problem and clears the path, so each refusal is a single return of s.
    const auto refuse = [&s](ReadFault fault, std::string detail) {
        s.problem_ = s.fail(fault, std::move(detail));
        s.path_ = Path::none;
        return s;
    };
    const auto n = Dataset::element_count(dims);
    const Datatype type = ds.type();
    if (!n || !type.is_number() || s.mem_size_ == 0 || ds.extents() != dims)
        return refuse(ReadFault::unreadable, "extents or type not as expected");
    s.values_ = *n;
    s.stored_size_ = type.size();
    const PropList dcpl(H5Dget_create_plist(ds.id()));
    if (!dcpl) return refuse(ReadFault::unreadable, "no creation properties");
    const H5D_layout_t layout = H5Pget_layout(dcpl.id());
    if (layout == H5D_VIRTUAL) return refuse(ReadFault::outside, "a virtual dataset");
    if (H5Pget_external_count(dcpl.id()) != 0) return refuse(ReadFault::outside, "external raw storage");
    // With no values there is nothing to read, so the layout is not examined and the memory check
    // is not made.
    if (s.values_ == 0) return s;

    switch (layout) {
        case H5D_COMPACT:
        case H5D_CONTIGUOUS: {
            H5D_space_status_t status{};
            if (H5Dget_space_status(ds.id(), &status) < 0) return refuse(ReadFault::unreadable, "no storage status");
            // A dataset whose storage was never allocated is never_written, not unreadable.
            if (status == H5D_SPACE_STATUS_NOT_ALLOCATED) return refuse(ReadFault::never_written, "no storage");
            // Stored in one piece: exactly the bytes the extents call for.
            if (H5Dget_storage_size(ds.id()) != s.values_ * s.stored_size_)
                return refuse(ReadFault::unreadable, "stored bytes not as many as the values take");
            s.path_ = Path::library;
            break;
        }
        case H5D_CHUNKED:
            s.survey_chunks(ds, dcpl.id());
            if (s.problem_) return s;
            break;
        default:
            return refuse(ReadFault::unreadable, "an unknown layout");
    }

    // The limit applies to the bytes held at once: the output, plus on the converting path an
    // image wide enough for either type. For example, 1e6 values stored in 2 bytes and converted
    // to 8 need 8e6 + 8e6 bytes.
    const std::uint64_t limit = memory != 0 ? memory : physical_memory();
    std::uint64_t needed = s.values_ * s.mem_size_;
    if (s.path_ == Path::chunks_converted) needed += s.values_ * std::max(s.mem_size_, s.stored_size_);
    if (needed > limit) {
        s.problem_ = {ReadFault::beyond_memory, "", s.values_ * s.mem_size_, limit};
        s.path_ = Path::none;
    }
    return s;
}

// Reads the chunk shape, the filter pipeline and the chunk table, refusing at the first
// inconsistency. On success, path_ is library for any pipeline other than none or a lone deflate,
// and otherwise one of the chunk paths.
void StoredValues::survey_chunks(const Dataset& ds, hid_t dcpl) {
    // Unlike survey's refuse, this one also drops the chunks gathered so far, so a refused survey
    // keeps no partial table.
    const auto refuse = [this](ReadFault fault, std::string detail) {
        problem_ = fail(fault, std::move(detail));
        path_ = Path::none;
        chunks_.clear();
    };
    const std::size_t rank = dims_.size();
    chunk_dims_.assign(rank, 0);
    if (rank == 0 || H5Pget_chunk(dcpl, static_cast<int>(rank), chunk_dims_.data()) != static_cast<int>(rank))
        return refuse(ReadFault::unreadable, "no chunk shape");
    // chunk_bytes is the stored size of one whole chunk. Each multiplication is checked first to
    // keep it within 32 bits: 4-byte values in a 1024 x 1024 chunk give 4 MiB.
    std::uint64_t chunk_bytes = stored_size_;
    for (const hsize_t c : chunk_dims_) {
        if (c == 0 || chunk_bytes > std::numeric_limits<std::uint32_t>::max() / c)
            return refuse(ReadFault::unreadable, "a chunk shape the library does not take");
        chunk_bytes *= c;
    }
    const int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters < 0) return refuse(ReadFault::unreadable, "no filter pipeline");
    // Only a pipeline of exactly one filter is examined. deflated_ is set when that filter is
    // deflate, so any two filters go to the library.
    if (nfilters == 1) {
        unsigned flags = 0, config = 0;
        std::size_t nvalues = 0;
        char name[64] = {};
        deflated_ =
            H5Pget_filter2(dcpl, 0, &flags, &nvalues, nullptr, sizeof name, name, &config) == H5Z_FILTER_DEFLATE;
    }
    const bool own_read = nfilters == 0 || deflated_;
    // There is one mask bit per stage, set when that stage was skipped for the chunk; 3 filters
    // give 0b111.
    const std::uint32_t all_filters = nfilters >= 32 ? ~0u : (1u << nfilters) - 1;

    // This version of the library takes no H5S_ALL for the chunk queries: the dataset's own space.
    const Dataspace space = ds.space();
    hsize_t present = 0;
    if (!space || H5Dget_num_chunks(ds.id(), space.id(), &present) < 0)
        return refuse(ReadFault::unreadable, "no chunk count");
    const std::uint64_t expected = chunk_count(dims_, chunk_dims_);
    // Every listed chunk lies on the grid inside the extents, after the one
    // before it (the table is kept in order): so there are at most as many
    // as expected, each once.
    if (present > expected) return refuse(ReadFault::chunk_table, "more chunks than the extents hold");
    const std::shared_ptr<FileChecks>& checks = ds.file_checks();
    // With no file checks, room stays 0 and chunk addresses are not bounded by the file.
    const std::uint64_t room = checks ? checks->room() : 0;
    std::uint64_t capacity = 0;
    std::vector<std::pair<haddr_t, hsize_t>> places;  // stored bytes of each chunk
    chunks_.reserve(static_cast<std::size_t>(present));
    for (hsize_t i = 0; i < present; ++i) {
        Chunk c{std::vector<hsize_t>(rank), 0, 0};
        unsigned mask = 0;
        haddr_t addr = HADDR_UNDEF;
        if (H5Dget_chunk_info(ds.id(), space.id(), i, c.offset.data(), &mask, &addr, &c.size) < 0)
            return refuse(ReadFault::unreadable, "a chunk the table cannot give");
        c.filter_mask = mask;
        // Each coordinate must be a multiple of the chunk extent and inside the dataset: chunk 4
        // along an extent of 10 allows 0, 4 and 8.
        for (std::size_t d = 0; d < rank; ++d)
            if (c.offset[d] % chunk_dims_[d] != 0 || c.offset[d] >= dims_[d])
                return refuse(ReadFault::chunk_table, "a chunk at " + place_text(c.offset) + ", off the chunk grid");
        // Vector comparison is lexicographic, so an offset equal to the one before it fails too.
        if (!chunks_.empty() && !(chunks_.back().offset < c.offset))
            return refuse(ReadFault::chunk_table, "the chunk at " + place_text(c.offset) + " listed out of order");
        // The size is tested against room - addr, so addr + size is never formed and cannot
        // overflow.
        if (addr == HADDR_UNDEF || c.size == 0 || (room != 0 && (addr > room || c.size > room - addr)))
            return refuse(ReadFault::chunk_table, "the chunk at " + place_text(c.offset) + " stored outside the file");
        if ((mask & ~all_filters) != 0)
            return refuse(ReadFault::chunk_table,
                          "the chunk at " + place_text(c.offset) + " passed through filters the dataset does not have");
        // raw means every stage was skipped, so the stored bytes are the values themselves and
        // must be exactly chunk_bytes.
        const bool raw = (mask & all_filters) == all_filters;
        if (raw && c.size != chunk_bytes)
            return refuse(ReadFault::chunk_stream, "the chunk at " + place_text(c.offset) + " is stored raw in " +
                                                       bytes_text(c.size) + " where " + bytes_text(chunk_bytes) +
                                                       " are due");
        // capacity bounds the values' bytes the stored chunks can yield. A deflated chunk adds no
        // more than its inflation limit: a 10-byte stream adds at most min(chunk_bytes, 11 * 1032
        // = 11352).
        capacity +=
            raw || !deflated_ ? chunk_bytes : std::min<std::uint64_t>(chunk_bytes, (c.size + 1) * kMostInflation);
        places.emplace_back(addr, c.size);
        chunks_.push_back(std::move(c));
    }
    // No two chunks share stored bytes.
    std::sort(places.begin(), places.end());
    for (std::size_t i = 1; i < places.size(); ++i)
        if (places[i - 1].first + places[i - 1].second > places[i].first)
            return refuse(ReadFault::chunk_table, "two chunks stored in the same bytes");
    if (present < expected)
        return refuse(ReadFault::never_written, present == 0 ? "no chunk stored"
                                                             : std::to_string(expected - present) + " of " +
                                                                   std::to_string(expected) + " chunks missing");
    // Chunks too small to yield the declared values, such as deflate streams too short to inflate
    // to them, refuse the values before any chunk is read.
    if (values_ * stored_size_ > capacity) {
        problem_ = {ReadFault::beyond_chunks, "", values_ * stored_size_, capacity};
        path_ = Path::none;
        chunks_.clear();
        return;
    }
    if (!own_read) {
        path_ = Path::library;
        return;
    }
    const Datatype type = ds.type();
    // Chunks decode straight into the output only when the memory type equals the stored one;
    // otherwise they are decoded in the stored type and then converted.
    path_ = H5Tequal(type.id(), memtype_) > 0 ? Path::chunks_in_place : Path::chunks_converted;
}

ReadProblem StoredValues::read(const Dataset& ds, std::span<std::byte> out, unsigned workers) const {
    if (problem_) return problem_;
    if (out.size() != bytes()) return fail(ReadFault::unreadable, "a buffer of another size");
    switch (path_) {
        case Path::none:
            return {};
        case Path::library:
            // A failed library read zeroes the whole buffer, so no partial values are left in it.
            if (H5Dread(ds.id(), memtype_, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) {
                std::fill(out.begin(), out.end(), std::byte{0});
                return fail(ReadFault::unreadable, "the library's read failed");
            }
            return {};
        case Path::chunks_in_place: {
            std::vector<RawChunk> chunks;
            // fetch holds every chunk's stored bytes at once before they are placed.
            if (ReadProblem p = fetch(ds, chunks)) return p;
            return inflate(chunks, out, workers);
        }
        case Path::chunks_converted:
            return read_converted(ds, out, workers);
    }
    return {};
}

// Reads each listed chunk's stored bytes in table order. On any failure, chunks is emptied, so a
// caller never holds a partial set.
ReadProblem StoredValues::fetch(const Dataset& ds, std::vector<RawChunk>& chunks) const {
    chunks.clear();
    if (problem_) return problem_;
    if (path_ != Path::chunks_in_place && path_ != Path::chunks_converted)
        return fail(ReadFault::unreadable, "values not read chunk by chunk");
    try {
        chunks.reserve(chunks_.size());
        for (const Chunk& c : chunks_) {
            // The read finds the chunk by its place again: it must be the one listed.
            hsize_t size = 0;
            // The size looked up by offset must equal the surveyed one, as a check that the chunk
            // found is the one listed.
            if (H5Dget_chunk_storage_size(ds.id(), c.offset.data(), &size) < 0 || size != c.size) {
                chunks.clear();
                return fail(ReadFault::chunk_table,
                            "the chunk at " + place_text(c.offset) + " found elsewhere than the table lists it");
            }
            // Filled whole by the read: not cleared first.
            RawChunk raw{c.offset, 0, std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(size)),
                         static_cast<std::size_t>(size)};
            // The filter mask read back must match the surveyed one too, or the bytes would be
            // undone through other stages.
            if (H5Dread_chunk(ds.id(), H5P_DEFAULT, c.offset.data(), &raw.filter_mask, raw.bytes.get()) < 0 ||
                raw.filter_mask != c.filter_mask) {
                chunks.clear();
                return fail(ReadFault::unreadable, "the chunk at " + place_text(c.offset) + " cannot be read");
            }
            chunks.push_back(std::move(raw));
        }
    } catch (const std::bad_alloc&) {
        chunks.clear();
        return fail(ReadFault::unreadable, "no memory for the stored chunks");
    }
    return {};
}

// Places chunks that were fetched earlier, on the in-place path only, and they must be as many as
// were surveyed. On failure, the output is zeroed.
ReadProblem StoredValues::inflate(const std::vector<RawChunk>& chunks, std::span<std::byte> out,
                                  unsigned workers) const {
    if (problem_) return problem_;
    if (path_ != Path::chunks_in_place || out.size() != bytes() || chunks.size() != chunks_.size())
        return fail(ReadFault::unreadable, "chunks or buffer not of these values");
    ReadProblem p = place(chunks, out, mem_size_, workers);
    if (p) std::fill(out.begin(), out.end(), std::byte{0});
    return p;
}

ReadProblem StoredValues::read_converted(const Dataset& ds, std::span<std::byte> out, unsigned workers) const {
    std::vector<RawChunk> chunks;
    if (ReadProblem p = fetch(ds, chunks)) return p;
    try {
        // The stored values in their own type, then converted where they lie.
        std::vector<std::byte> image(static_cast<std::size_t>(values_ * std::max(mem_size_, stored_size_)));
        const std::span<std::byte> stored(image.data(), static_cast<std::size_t>(values_ * stored_size_));
        if (ReadProblem p = place(chunks, stored, stored_size_, workers)) return p;
        // The stored chunks are released before the conversion, lowering the peak of memory held.
        chunks.clear();
        const Datatype type = ds.type();
        if (!type ||
            H5Tconvert(type.id(), memtype_, static_cast<std::size_t>(values_), image.data(), nullptr, H5P_DEFAULT) < 0)
            return fail(ReadFault::unreadable, "the values cannot be converted");
        std::memcpy(out.data(), image.data(), out.size());
    } catch (const std::bad_alloc&) {
        return fail(ReadFault::unreadable, "no memory to convert the values");
    }
    return {};
}

// Writes each chunk's values at its place in the row-major image, value_size bytes per value.
ReadProblem StoredValues::place(const std::vector<RawChunk>& chunks, std::span<std::byte> image, std::size_t value_size,
                                unsigned workers) const {
    const std::size_t rank = dims_.size();
    std::size_t chunk_values = 1;
    for (const hsize_t c : chunk_dims_) chunk_values *= static_cast<std::size_t>(c);
    const std::size_t chunk_bytes = chunk_values * value_size;
    // Values between neighbours along each extent, in the image and in a chunk.
    std::vector<std::size_t> stride(rank, 1), chunk_stride(rank, 1);
    // The last extent is the fastest: dims {10, 6} give stride {6, 1}. With rank 1 the loop does
    // not run.
    for (std::size_t d = rank - 1; d-- > 0;) {
        stride[d] = stride[d + 1] * static_cast<std::size_t>(dims_[d + 1]);
        chunk_stride[d] = chunk_stride[d + 1] * static_cast<std::size_t>(chunk_dims_[d + 1]);
    }
    // A whole chunk whose rows span the image's lies in one piece of it.
    bool rows_span = true;
    // With chunk {4, 6} in dims {10, 6}, a whole chunk's rows are full image rows, so it lies in
    // one contiguous run starting at its first value.
    for (std::size_t d = 1; d < rank; ++d) rows_span = rows_span && chunk_dims_[d] == dims_[d];

    const auto one_chunk = [&](const RawChunk& c, libdeflate_decompressor* d,
                               std::vector<std::byte>& scratch) -> ReadProblem {
        std::vector<std::size_t> count(rank);
        bool whole = true;
        std::size_t first = 0;
        for (std::size_t k = 0; k < rank; ++k) {
            // Edge chunks are cut at the extents: offset 8 with chunk 4 along an extent of 10
            // gives 2.
            count[k] = static_cast<std::size_t>(std::min(chunk_dims_[k], dims_[k] - c.offset[k]));
            whole = whole && count[k] == chunk_dims_[k];
            first += static_cast<std::size_t>(c.offset[k]) * stride[k];
        }
        // Only a whole chunk with spanning rows decodes straight into the image. Any other chunk
        // goes to scratch first, because its rows are not adjacent in the image or it reaches past
        // the extents.
        const bool direct = whole && rows_span;
        if (!direct) scratch.resize(chunk_bytes);
        std::byte* dest = direct ? image.data() + first * value_size : scratch.data();
        // Bit 0 of the mask set means the deflate stage was skipped. With no deflate, every chunk
        // is raw.
        const bool raw = !deflated_ || (c.filter_mask & 1u) != 0;
        if (raw) {
            if (c.size != chunk_bytes)
                return fail(ReadFault::chunk_stream, "the chunk at " + place_text(c.offset) + " is stored raw in " +
                                                         bytes_text(c.size) + " where " + bytes_text(chunk_bytes) +
                                                         " are due");
            std::memcpy(dest, c.bytes.get(), chunk_bytes);
        } else {
            std::size_t got = 0;
            // The output is limited to chunk_bytes. A longer stream returns insufficient space,
            // and a shorter one returns success with got below chunk_bytes.
            const libdeflate_result r = libdeflate_zlib_decompress(d, c.bytes.get(), c.size, dest, chunk_bytes, &got);
            const std::string where = "the deflate stream of the chunk at " + place_text(c.offset);
            if (r == LIBDEFLATE_INSUFFICIENT_SPACE)
                return fail(ReadFault::chunk_stream, where + " holds more than its " + bytes_text(chunk_bytes));
            if (r != LIBDEFLATE_SUCCESS) return fail(ReadFault::chunk_stream, where + " is corrupt");
            if (got != chunk_bytes)
                return fail(ReadFault::chunk_stream,
                            where + " ends after " + std::to_string(got) + " of its " + bytes_text(chunk_bytes));
        }
        if (direct) return {};
        // The part inside the extents, one row (along the fastest extent) at a time.
        const std::size_t row = count[rank - 1] * value_size;
        // at counts over all extents but the last. from indexes the chunk's full rows, and to
        // indexes the image's rows starting at first.
        std::vector<std::size_t> at(rank, 0);
        while (true) {
            std::size_t from = 0, to = first;
            for (std::size_t k = 0; k + 1 < rank; ++k) {
                from += at[k] * chunk_stride[k];
                to += at[k] * stride[k];
            }
            std::memcpy(image.data() + to * value_size, scratch.data() + from * value_size, row);
            std::size_t k = rank - 1;
            while (k-- > 0 && ++at[k] == count[k]) at[k] = 0;
            if (k == static_cast<std::size_t>(-1)) break;
        }
        return {};
    };

    // One chunk per task; each task writes its own part of the image and its own result.
    std::vector<ReadProblem> results(chunks.size());
    // results has a slot per chunk, so no lock is needed, and next hands out chunk indices
    // atomically.
    std::atomic<std::size_t> next{0};
    const auto work = [&]() {
        // Each thread owns its own decompressor and scratch buffer.
        const Decompressor d;
        std::vector<std::byte> scratch;
        for (std::size_t i = next++; i < chunks.size(); i = next++) {
            try {
                results[i] = d.d ? one_chunk(chunks[i], d.d, scratch) : ReadProblem{ReadFault::unreadable, "no memory"};
            } catch (const std::bad_alloc&) {
                // An allocation failure marks only that chunk's result, leaving its detail empty.
                results[i].fault = ReadFault::unreadable;
            }
        }
    };
    // The thread count is workers, or the hardware count if workers is 0, but never more than the
    // chunks. The calling thread is one of them, so n - 1 threads are started.
    const unsigned n =
        static_cast<unsigned>(std::min<std::size_t>(workers != 0 ? workers : hardware_threads(), chunks.size()));
    {
        // The jthreads join at the end of this block, so every result is written before any is
        // read.
        std::vector<std::jthread> pool;
        for (unsigned k = 1; k < n; ++k) pool.emplace_back(work);
        work();
    }
    // The first problem in the chunks' order, whichever thread met it.
    for (ReadProblem& p : results)
        if (p) return std::move(p);
    return {};
}

}  // namespace harvo::h5
