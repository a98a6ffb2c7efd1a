// The reader process's reads of numbers: a dataset's values taken as the
// file stores them (the library reads the bytes of a dataset stored in one
// piece, and the raw bytes of each chunk with its place in the chunk table)
// and decoded by harvo's own code (nexus/values_decoder.h). No chunk goes
// through the library's filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nexus/read_problem.h"
#include "nexus/stored_values.h"
#include "reader/h5_read.h"
#include "reader/recording_driver.h"

namespace harvo::h5 {

// Called between library calls that read a file: the reader's sign of life.
using Progress = std::function<void()>;

// What the library's failures tell: how many there were (and values found
// damaged beside them), and whether one was for want of memory. The library
// reports to it from listen() on, and prints nothing; it must outlive that.
class LibraryFailures {
  public:
    void listen();
    std::uint64_t count() const { return count_; }
    // Values whose storage disagrees with their extents count as a failure.
    void note_damage() { ++count_; }
    // Whether one was for want of memory since the last call.
    bool memory_failed() { return std::exchange(memory_, false); }

  private:
    static herr_t on_failure(hid_t stack, void* self);
    std::uint64_t count_ = 0;
    bool memory_ = false;
};

// Notes the first item that is in the file but that the library fails on (or
// whose storage disagrees with its extents): a damaged item is not an absent
// one, and the run is not read as if it were whole.
class DamageWatch {
  public:
    // The file, the failures its library reports, and the log of its raw reads.
    DamageWatch(const File& file, LibraryFailures& failures, RawReadLog& reads)
        : file_(file), failures_(failures), reads_(reads), access_(refusing_external_links(external_)) {}
    // Runs `read`, which opens and reads the item at `path`, and notes the
    // path when a failure came meanwhile while the file links that path.
    template <class F>
    auto operator()(const std::string& path, F&& read) {
        const std::uint64_t before = failures_.count();
        auto result = read();
        if (failures_.count() != before && first_.empty() && linked(path)) first_ = path;
        return result;
    }
    // The dataset at path, opened under watch; an item the file does not
    // link is not asked of the library (whose failures cost far more than
    // the question).
    Dataset open(const std::string& path) {
        if (!linked(path)) return Dataset();
        return (*this)(path, [&] { return std::move(lookup(file_, path, access_, external_).dataset); });
    }
    // Whether the file links every part of the path; the groups found on
    // the way are kept, as the items of a run share most of them.
    bool linked(const std::string& path);
    const File& file() const { return file_; }
    LibraryFailures& failures() { return failures_; }
    RawReadLog& reads() { return reads_; }
    const std::string& first_damaged() const { return first_; }

  private:
    const File& file_;
    LibraryFailures& failures_;
    RawReadLog& reads_;
    int external_ = 0;  // external links met, which are not followed
    PropList access_;
    std::string first_;
    std::vector<std::string> groups_;  // linked, in the order found
};

// How a dataset's values are stored, without their bytes.
struct Survey {
    StoredValues stored;  // bytes empty
    // Why they cannot be taken (outside the file, never written, not
    // numbers, ...).
    Problem problem;
    bool damaged = false;  // the problem: stored bytes that disagree with the extents
    // The bytes fetch_values writes; 0 when there is nothing to fetch (a
    // table that cannot be whole, beyond the allowance).
    std::uint64_t fetch_bytes = 0;
    bool held_back = false;  // not to be fetched: beyond the allowance
    std::uint64_t need = 0;  // held back: the allowance that would fetch them
};

// Looks at the storage of ds in `file`: its extents, number type, layout,
// and for chunks the pipeline and the chunk table, walked over the chunk
// grid by coordinate (each cell looked up once; addresses and masks come
// with the bytes) up to the first cell without a chunk, so that the walk is
// bounded by the chunks the file holds: a grid with cells the table does
// not fill was never written, whatever its size, and is refused at once. A
// grid of more cells than the file has bytes cannot be whole and is not
// walked. Values whose bytes and chunk table (protocol::kChunkTableBytes a
// chunk) would take more than `allowance` are described, not fetched; a table
// beyond it is not even walked.
[[nodiscard]] Survey survey_values(const File& file, const Dataset& ds, std::uint64_t allowance,
                                   const Progress& progress);

// Where fetch_values puts the bytes it reads: for each piece of them (a
// chunk, or a slab of values in one piece), a room for its bytes, which hold
// them once it has been told they were written.
class ValuesOut {
  public:
    virtual ~ValuesOut() = default;
    // Room for the `n` bytes from byte `at` of the values on; empty when there is none.
    virtual std::span<std::byte> room(std::uint64_t at, std::uint64_t n) = 0;
    // The room given last holds its bytes; false when they cannot be kept.
    virtual bool written() { return true; }
};

// The bytes put in place, in `bytes`.
class ValuesInPlace : public ValuesOut {
  public:
    explicit ValuesInPlace(std::span<std::byte> bytes) : bytes_(bytes) {}
    std::span<std::byte> room(std::uint64_t at, std::uint64_t n) override {
        return at <= bytes_.size() && n <= bytes_.size() - at ? bytes_.subspan(at, n) : std::span<std::byte>();
    }

  private:
    std::span<std::byte> bytes_;
};

// Reads what the survey found into out (fetch_bytes in all): every value of
// a dataset stored in one piece, or each chunk at its `at`, whose address
// (from `reads`, whose access the file was opened with) and filter mask it
// notes in the survey's table. Or why not.
[[nodiscard]] Problem fetch_values(const Dataset& ds, Survey& survey, ValuesOut& out, RawReadLog& reads,
                                   const Progress& progress);

// The whole dataset decoded into T (std::int32_t or float) when its extents
// are exactly `expected` and its values can be read; nullopt otherwise.
template <class T>
[[nodiscard]] std::optional<std::vector<T>> read_values(DamageWatch& watch, const Dataset& ds, const Extents& expected);
// The whole dataset when it holds exactly n values, whatever its rank.
template <class T>
[[nodiscard]] std::optional<std::vector<T>> read_count(DamageWatch& watch, const Dataset& ds, std::size_t n);
// The one value of a scalar or one-element dataset.
template <class T>
[[nodiscard]] std::optional<T> read_scalar(DamageWatch& watch, const Dataset& ds);

}  // namespace harvo::h5
