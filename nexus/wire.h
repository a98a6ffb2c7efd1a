// What harvo and its reader process say to each other: a request names a file
// and what to read, the answer carries the run record (or the table) and the
// stored values, whose bytes travel apart in a memory file.
//
// Everything is a plain length-prefixed encoding in the machine's own byte
// order (both ends are the same build). A decoder trusts nothing: a length
// beyond what is left, a count beyond what the bytes can hold, or bytes left
// over make the whole message malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nexus/run_record.h"
#include "nexus/stored_values.h"

namespace harvo {

// Appends values to a message.
class WireWriter {
  public:
    void u8(std::uint8_t v) { raw(&v, 1); }
    void u32(std::uint32_t v) { raw(&v, sizeof v); }
    void u64(std::uint64_t v) { raw(&v, sizeof v); }
    void i32(std::int32_t v) { raw(&v, sizeof v); }
    void i64(std::int64_t v) { raw(&v, sizeof v); }
    void f32(float v) { raw(&v, sizeof v); }
    void flag(bool v) { u8(v ? 1 : 0); }
    void text(const std::string& s);
    void raw(const void* p, std::size_t n);
    const std::vector<std::byte>& bytes() const { return bytes_; }

  private:
    std::vector<std::byte> bytes_;
};

// Takes values from a message in the order they were written. The first
// value that is not there makes it bad(), and every value after it reads as
// zero or empty.
class WireReader {
  public:
    explicit WireReader(std::span<const std::byte> bytes) : rest_(bytes) {}
    std::uint8_t u8() { return value<std::uint8_t>(); }
    std::uint32_t u32() { return value<std::uint32_t>(); }
    std::uint64_t u64() { return value<std::uint64_t>(); }
    std::int32_t i32() { return value<std::int32_t>(); }
    std::int64_t i64() { return value<std::int64_t>(); }
    float f32() { return value<float>(); }
    bool flag();
    std::string text();
    // A count of items of at least `item_bytes` bytes each still to come;
    // larger than the bytes left can hold is bad.
    std::size_t count(std::size_t item_bytes);
    // Whether n items of `item_bytes` bytes each can still come; bad when not.
    bool room_for(std::uint64_t n, std::size_t item_bytes);
    void fail() { bad_ = true; }
    bool bad() const { return bad_; }
    // Whether every byte was taken and nothing was missing.
    bool done() const { return !bad_ && rest_.empty(); }

  private:
    template <class T>
    T value() {
        T v;
        take(&v, sizeof v);
        return v;
    }
    bool take(void* p, std::size_t n);
    std::span<const std::byte> rest_;
    bool bad_ = false;
};

// What the reader is asked to read.
struct ReadRequest {
    enum class Kind : std::uint8_t { run, table };
    Kind kind = Kind::run;
    std::string file;
    bool raw = false;          // run: the raw counts dataset
    std::string dataset;       // table: its path in the file
    std::uint64_t memory = 0;  // the most bytes the values may take (0: no limit); larger are not fetched
    friend bool operator==(const ReadRequest&, const ReadRequest&) = default;
};

// A table (a Mantid calibration workspace) as read, or why not.
enum class TableFailure : std::uint8_t { none, not_opened, no_dataset, no_extents, outside, unreadable };

// The answer to a request. The stored values' bytes come in the memory file
// sent with the message, or, when they are few, in the message itself.
struct ReadAnswer {
    // Run: the record without its counts; the reader's failure (its
    // message, or empty), and whether that failure came after the counts
    // were found (a problem of the counts then takes its place).
    NexusRun run;
    std::string failure;
    bool failure_after_counts = false;
    bool failure_memory = false;  // for want of memory, not for what the file holds
    // Run: the counts' storage, when the read got that far. Table: the values.
    bool has_values = false;
    StoredValues values;
    std::uint64_t values_bytes = 0;  // bytes of the memory file that carries them
    // Or the bytes themselves, when they are few: a memory file costs more
    // to make and map than they take to copy.
    std::vector<std::byte> values_inline;
    bool values_held_back = false;  // not fetched: beyond the memory allowed
    // Table: its extents (slowest first), known also when its values cannot be read.
    TableFailure table_failure = TableFailure::none;
    std::vector<std::uint64_t> table_dims;
};

std::vector<std::byte> encode(const ReadRequest& request);
std::optional<ReadRequest> decode_request(std::span<const std::byte> bytes);
std::vector<std::byte> encode(const ReadAnswer& answer);
// The answer without its values' bytes (values.bytes empty); nothing when malformed.
std::optional<ReadAnswer> decode_answer(std::span<const std::byte> bytes);

}  // namespace harvo
