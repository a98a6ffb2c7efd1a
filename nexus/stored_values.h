// The values of one dataset as its file stores them, handed over by the
// reader process (nexus/reader_process.h): in one piece, or as the chunk
// table with every chunk's raw bytes. Checking and decoding them makes no
// HDF5 call: the table is checked against the extents and the file, and the
// chunks are undone here (deflate, shuffle, fletcher32), each to its exact
// length, straight into the caller's buffer at its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/outcome.h"
#include "core/workers.h"

namespace harvo {

// How the messages of a failure name the values, built where each problem
// is found: "read_nexus_zeb: the counts of RUN cannot be read: ...". Values
// named by no subject (a calibration table, an item of the run record) fail
// in the one message `unreadable`, whatever happened to them.
struct ValueNames {
    std::string operation;   // whose message it is: "read_nexus_zeb"
    std::string subject;     // the values, as a plural noun: "the counts of RUN"
    std::string unreadable;  // the whole message when the library or the hand-over fails them

    // What was found, in a sentence about the values.
    Failure outside(const std::string& how) const;         // kept outside the file
    Failure never_written(const std::string& what) const;  // no storage, or chunks missing
    Failure chunk_table(const std::string& what) const;    // a table that disagrees with the extents or the file
    Failure chunk_stream(const std::string& what) const;   // a chunk that does not undo, or fails its checksum
    Failure filter(const std::string& which) const;        // a filter harvo does not undo
    Failure not_counts(const std::string& which) const;    // values that are no counts
    // More bytes declared than the stored chunks can hold.
    Failure beyond_chunks(std::uint64_t declared, std::uint64_t held) const;
    // For want of memory: more bytes declared than allowed; memory not had.
    Failure beyond_memory(std::uint64_t declared, std::uint64_t allowed) const;
    Failure no_memory(const std::string& what) const;
    // The library refused a query or the read, the bytes were not all handed
    // over, or they are numbers of a kind harvo does not read.
    Failure cannot_read() const { return {unreadable}; }
};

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

// One stored chunk.
struct ChunkEntry {
    std::vector<std::uint64_t> offset;  // of its first value, slowest first
    std::uint32_t filter_mask = 0;      // bit i set: stage i was not applied
    std::uint64_t address = 0;          // of its bytes in the file
    std::uint64_t size = 0;             // stored bytes
    std::uint64_t at = 0;               // where its bytes start in StoredValues::bytes
    friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

// Bytes that another process wrote into a memory file, mapped read-only, or
// a private copy. Move-only; unmapped when the last holder goes.
class SharedBytes {
  public:
    SharedBytes() = default;
    // Maps the first `size` bytes of the memory file `fd` read-only, and
    // closes fd. Empty when it cannot be mapped.
    static SharedBytes map_file(int fd, std::uint64_t size);
    // A private copy of these bytes.
    static SharedBytes copy_of(std::span<const std::byte> bytes);
    // These bytes, taken over.
    static SharedBytes adopt(std::vector<std::byte>&& bytes);

    std::span<const std::byte> view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    std::shared_ptr<const void> hold_;  // unmaps or frees
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// How a dataset's values are stored, and (when they could be fetched) their bytes.
struct StoredValues {
    enum class Layout : std::uint8_t { whole, chunked };
    std::vector<std::uint64_t> dims;  // extents, slowest first
    NumberType type;
    Layout layout = Layout::whole;
    // Chunked: the chunk shape, the pipeline and every chunk present, in
    // the order of the chunk grid; `missing` grid cells hold no chunk.
    std::vector<std::uint64_t> chunk_dims;
    std::vector<FilterStage> pipeline;
    std::vector<ChunkEntry> chunks;
    std::uint64_t missing = 0;
    std::uint64_t file_size = 0;  // bytes the chunk addresses may name
    // Whole: every value in `type`, slowest extent first. Chunked: each
    // chunk's stored bytes at its `at`. Empty when they were not fetched
    // (a table that cannot be whole, or beyond the memory allowed).
    SharedBytes bytes;

    // Values the extents declare (their product).
    std::uint64_t values() const;
};

// Whether the values can be read into memory of `value_size` bytes per
// value within `memory` bytes (0: no limit), or why not in the words of
// `names`: the chunk table against the extents and the file (each chunk on
// the grid, inside the extents, in order, none missing, inside the file, in
// bytes of its own, a filter mask within the pipeline, not empty), the
// pipeline (filters harvo undoes, each once), the declared bytes against what
// the stored bytes can hold and against the memory, and the bytes fetched
// against the table.
[[nodiscard]] Outcome check_stored(const StoredValues& stored, std::size_t value_size, std::uint64_t memory,
                                   const ValueNames& names);

// Decodes every value (checked first) into out, exactly values() long: counts
// as 32-bit integers, refusing values that are no counts (not a finite
// number, or beyond the 32-bit range; a real is cut towards zero), or reals
// as 32-bit floats converted as C converts them. Chunks are undone on up to
// `threads` threads; the values, and the failure, are the same for any
// number. With `beside`, the calling thread runs it (the read of the next
// run, say) while the other threads decode, and helps them once it returns;
// it runs also when the values cannot be decoded. After a failure, in the
// words of `names` (the first problem in the chunks' order), out holds zeros.
[[nodiscard]] Outcome decode_counts(const StoredValues& stored, std::span<std::int32_t> out, ThreadCount threads,
                                    const ValueNames& names, const std::function<void()>& beside = {});
[[nodiscard]] Outcome decode_reals(const StoredValues& stored, std::span<float> out, ThreadCount threads,
                                   const ValueNames& names);

}  // namespace harvo
