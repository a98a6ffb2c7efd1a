// Whole-dataset reads that own their bytes: the storage is looked at before
// anything of the size the dataset declares is allocated, a chunked
// dataset's chunk table is checked against its extents and the file, and
// deflated chunks are read raw and inflated here (libdeflate), each to its
// exact length, straight into the caller's buffer at its place.
//
// The HDF5 library is not used for the chunks of a deflated or unfiltered
// chunked dataset: given a chunk flagged as stored without its filter, or a
// deflate stream shorter than its chunk, it copies a whole chunk out of a
// shorter buffer; given chunks missing, it reads fill values as if they had
// been stored. Other storage (contiguous, compact, chunks of other filters)
// is read by the library once the checks pass.
//
// Use in three steps: survey (HDF5 thread), allocate, then read (HDF5
// thread, inflating on worker threads). A caller that overlaps the reads of
// several datasets splits the read in two where inflated_in_place() holds:
// fetch (HDF5 thread) gives the raw chunks, inflate (any thread, no HDF5
// call) places them.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nexus/h5_handles.h"

namespace harvo::h5 {

enum class ReadFault {
    none,
    unreadable,     // the library refuses a query or the read
    outside,        // the values are kept outside the file (detail says how)
    never_written,  // no storage, or chunks missing (detail: how many)
    chunk_table,    // the chunk table does not agree with the extents or the file
    chunk_stream,   // a chunk does not inflate to its exact size
    beyond_chunks,  // declared bytes beyond what the stored chunks can hold
    beyond_memory,  // declared bytes beyond the memory allowed
};

struct ReadProblem {
    ReadFault fault = ReadFault::none;
    std::string detail;                     // what was found, in words
    std::uint64_t declared = 0, limit = 0;  // bytes, for the two size faults
    explicit operator bool() const { return fault != ReadFault::none; }
};

// One stored chunk, raw as the file holds it.
struct RawChunk {
    std::vector<hsize_t> offset;    // of its first value, slowest first
    std::uint32_t filter_mask = 0;  // bit i set: filter i was not applied
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;  // of bytes
};

// How a dataset's values are stored, looked at without reading them.
class StoredValues {
  public:
    // The storage of ds, whose extents (slowest first) must be `dims`, for a
    // read into memory of type `memtype`. `memory`: the most bytes the values
    // may take in memory (0: the machine's physical memory).
    static StoredValues survey(const Dataset& ds, const Extents& dims, hid_t memtype, std::uint64_t memory = 0);

    // Why the values cannot be read; empty when they can.
    const ReadProblem& problem() const { return problem_; }
    // Bytes of the values in memory.
    std::uint64_t bytes() const { return values_ * mem_size_; }

    // Reads every value into out (exactly bytes() long) on the calling
    // thread, with up to `workers` of the program's worker threads inflating
    // chunks (0: worker_count()). The values are the same bytes for any
    // number of workers. On a problem out holds no value of the dataset's,
    // only what it held before or zeros.
    ReadProblem read(const Dataset& ds, std::span<std::byte> out, unsigned workers = 0) const;

    // Whether the values come from chunks inflated (or copied) straight into
    // place: then fetch and inflate split read in two.
    bool inflated_in_place() const { return path_ == Path::chunks_in_place; }
    // Every chunk, raw (HDF5 thread); a problem leaves chunks empty.
    ReadProblem fetch(const Dataset& ds, std::vector<RawChunk>& chunks) const;
    // Places fetched chunks into out (exactly bytes() long) with up to
    // `workers` threads (0: worker_count()); makes no HDF5 call, so it may
    // run on any thread. With `beside`, the calling thread runs it (the HDF5
    // read of another dataset, say) while the other threads inflate, and
    // helps them once it returns.
    ReadProblem inflate(const std::vector<RawChunk>& chunks, std::span<std::byte> out, unsigned workers = 0,
                        const std::function<void()>& beside = {}) const;

  private:
    enum class Path { none, library, chunks_in_place, chunks_converted };
    struct Chunk {
        std::vector<hsize_t> offset;
        std::uint32_t filter_mask;
        hsize_t size;  // stored bytes
    };

    ReadProblem fail(ReadFault fault, std::string detail) const;
    void survey_chunks(const Dataset& ds, hid_t dcpl);
    ReadProblem read_converted(const Dataset& ds, std::span<std::byte> out, unsigned workers) const;
    // Places chunks whose values are `value_size` bytes each into image.
    ReadProblem place(const std::vector<RawChunk>& chunks, std::span<std::byte> image, std::size_t value_size,
                      unsigned workers, const std::function<void()>& beside = {}) const;

    ReadProblem problem_;
    Path path_ = Path::none;
    Extents dims_, chunk_dims_;
    std::uint64_t values_ = 0;
    std::size_t mem_size_ = 0, stored_size_ = 0;
    hid_t memtype_ = H5I_INVALID_HID;  // a predefined type, never closed
    bool deflated_ = false;            // the pipeline is deflate alone (else none)
    std::vector<Chunk> chunks_;
};

// Survey and read in one, for a dataset of exactly these extents.
template <class T>
[[nodiscard]] ReadProblem read_whole(const Dataset& ds, const Extents& dims, std::span<T> out, unsigned workers = 0) {
    const StoredValues stored = StoredValues::survey(ds, dims, native_type<T>());
    if (stored.problem()) return stored.problem();
    if (stored.bytes() != out.size_bytes()) return {ReadFault::unreadable, "buffer of another size", 0, 0};
    return stored.read(ds, std::as_writable_bytes(out), workers);
}

}  // namespace harvo::h5
