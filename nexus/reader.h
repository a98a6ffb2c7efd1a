// Reader of the facility's NeXus run files (items under "entry0/"). The
// reader process reads the file (nexus/reader_process.h); harvo checks the
// counts as stored and decodes them here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_ledger.h"
#include "core/memory_limit.h"
#include "core/outcome.h"
#include "core/workers.h"
#include "nexus/reader_process.h"
#include "nexus/run_record.h"
#include "nexus/read_problem.h"
#include "nexus/stored_values.h"

namespace harvo {

// What the run makes of a run's counts as it takes them in: booked in the
// run's ledger with the counts (4 bytes each), their stored bytes and their
// chunk table before anything is decoded.
struct CountsHolding {
    std::uint64_t per_count = 0;  // bytes of copies for each count (a numor's reals: 4)
};

// What taking in a run not yet read needs, from the runs read (or refused)
// before it: counts like theirs, as many and in a chunk table as large,
// stored in its file, whose size bounds their stored bytes.
struct LikeRuns {
    double table = 0.0;  // the bytes of the chunk table
    double made = 0.0;   // the counts and what the run makes of them
    double apart = 0.0;  // the reader's own, where its grants are booked apart
    bool known = false;  // whether a run has shown them

    // The most of these and `other`'s.
    void widen(const LikeRuns& other);
    // What taking in such a run from a file of `file_bytes` bytes needs, as
    // FetchedRun::need() says it; 0 when no run has shown what it is like.
    double need(std::uint64_t file_bytes) const;
};

// A run read from its file whose counts are still as the file stores them:
// decoding them makes no HDF5 call, so it may run on any thread, for
// instance while the reader reads the next run.
class FetchedRun {
  public:
    FetchedRun() = default;
    // Why the run cannot be read, known before its counts are decoded
    // (a problem of the counts, found by decoding them, would come first).
    bool failed_early() const { return early_.has_value(); }
    // Bytes the stored counts hold now (or would, when held back), and the
    // counts take decoded (also once they are).
    std::uint64_t stored_bytes() const;
    std::uint64_t counts_bytes() const;
    // What decoding books beside what is held of the file: the counts and
    // the copies the run makes of them as they are taken in.
    double decoded_bytes() const;
    // Whether the reader held its stored counts back: beyond what it could be granted.
    bool held_back() const { return held_back_; }
    // Whether memory was wanting to take it in, before its counts.
    bool short_of_memory() const { return early_ && early_->of_memory(); }
    // Whether no reader could be started to read it (ReaderProcess::unavailable()).
    bool unserved() const { return unserved_; }
    // What the run needs to take this run in at the peak of it, beside what
    // the ledger holds of other files (ReaderGrants::taking_need: the
    // reader's grant, its stored bytes and chunk table, its counts and the
    // copies the run makes of them), from the file alone: the same whatever
    // the limit. 0 before that is known.
    double need() const { return need_; }
    // What it shows of the runs not yet read: their counts like its own.
    LikeRuns like() const { return {table_, decoded_bytes(), apart_, need_ > 0.0}; }

    // The run with its counts, decoded by `threads`; with `meanwhile`, the
    // calling thread runs it meanwhile and helps once it returns (it runs
    // also when there is nothing to decode). Or why the run cannot be read,
    // in the words read_nexus puts in nexus_error: for want of memory
    // (beyond_memory, with need()) when the counts and the copies the run
    // makes of them would not fit in the ledger beside what it holds. The run
    // is taken out; after a failure record() holds what was read. What the
    // run holds of it is then booked in held(): the counts and those copies.
    [[nodiscard]] Result<NexusRun> decode(ThreadCount threads, const std::function<void()>& meanwhile = {});
    const NexusRun& record() const { return run_; }
    MemoryLedger::Booking& held() { return held_; }

  private:
    friend FetchedRun fetch_nexus(ReaderProcess&, std::string_view, bool, const CountsHolding&);
    // Whether the counts, as declared, can be held; before anything is decoded.
    Problem check_holding();
    // What taking in its counts, stored as `s`, needs (need()).
    void note_need(const StoredValues& s);
    Failure worded(const ReadProblem& problem) const;

    std::string file_;
    CountsHolding holding_;
    NexusRun run_;   // the record, its counts not yet made
    Problem early_;  // a problem before the counts, or of the counts
    Problem late_;   // a problem after them
    std::optional<StoredValues> counts_;
    std::uint64_t values_ = 0;  // the counts declared
    bool held_back_ = false;    // the reader did not fetch the counts: beyond what it could be granted
    bool unserved_ = false;     // no reader could be started to read it
    double apart_ = 0.0;        // beside what taking it in needs: the reader's own, where it is booked apart
    double need_ = 0.0;
    double table_ = 0.0;          // the bytes of its chunk table, once need_ is known
    std::uint64_t made_ = 0;      // the counts and what the run makes of them
    MemoryLedger::Booking held_;  // what harvo holds of the run
};

// Asks the reader for one facility run file: the record and its counts as
// stored, fetched within what the run's ledger, in which the reader books,
// has room for; `holding` says what the run makes of the counts.
[[nodiscard]] FetchedRun fetch_nexus(ReaderProcess& reader, std::string_view filename, bool raw = false,
                                     const CountsHolding& holding = {});

// Has the reader read that file while harvo works on the runs before it:
// the fetch_nexus of the same file, next, takes its answer. Whether it was
// asked (it was not of a reader that has as many waiting as it may keep,
// without room for it, or when the file is none).
bool fetch_nexus_ahead(ReaderProcess& reader, std::string_view filename, bool raw = false);

// How the counts of a run are read.
struct NexusReadOptions {
    ThreadCount threads = ThreadCount::of_hardware();  // decoding the counts
    CountsHolding holding = {};                        // what the run holds of them
    // The files the reader is to read next, in their order, while this one's
    // counts are decoded and used.
    std::vector<std::string> next = {};
};

// Reads one facility run file (layout under "entry0/") into nxs, replacing it
// completely, what it holds booked in the reader's ledger while it is read.
// source defaults to "zeb"; raw reads the raw counts dataset. Success or
// failure: nexus_error, cleared on entry. The counts are the same for any
// number of threads.
void read_nexus(ReaderProcess& reader, std::string_view filename, NexusRun& nxs,
                std::optional<std::string_view> source = std::nullopt, bool raw = false,
                const NexusReadOptions& options = {});

// The detector pixel ordering built from the words found in text.
std::string set_data_ordering(std::string_view text);

}  // namespace harvo
