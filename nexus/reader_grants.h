// What a reader process is granted of the run's memory, booked in the run's
// ledger while it runs: its own memory and the room of the library's work
// (standing, from its start to its end), the values room it keeps from one
// file to the next (as it keeps it), the grant of each request, and the
// blocks harvo keeps for the stored bytes of the next file (as it keeps
// them). Everything goes back when the reader ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/memory_ledger.h"
#include "nexus/reader_protocol.h"
#include "nexus/read_problem.h"
#include "nexus/shared_bytes.h"

namespace harvo {

class ReaderGrants {
  public:
    // The most the reader keeps of its values room, and harvo of blocks for
    // stored bytes: stored bytes beyond it are the reader's memory file's
    // own pages, mapped, not copied.
    static constexpr std::uint64_t kMostKept = std::uint64_t{16} << 20;

    explicit ReaderGrants(MemoryLedger& ledger);
    ~ReaderGrants() { end(); }
    ReaderGrants(const ReaderGrants&) = delete;
    ReaderGrants& operator=(const ReaderGrants&) = delete;

    // What a reader takes from its start to its end (its own memory and the
    // room of the library's work), against `ledger`'s figure.
    static std::uint64_t standing(const MemoryLedger& ledger);
    // What a running reader holds against the run's figure: that, its values
    // room and the blocks kept for the next file; at least what one takes
    // when none runs.
    static std::uint64_t holding(const MemoryLedger& ledger);

    // What a file's values and chunk table take at first guess: no more than
    // its bytes, and a table of a few chunks. A file of many small chunks
    // says what it needs, and is asked for again with that.
    static std::uint64_t first_estimate(const std::string& file);

    // Books what a reader about to start takes from its start to its end:
    // its own memory and the room of the library's work; and readies the
    // blocks kept for the stored bytes of the files it reads. beyond_memory,
    // with what it needs, when that does not fit.
    [[nodiscard]] Problem start();
    // Gives back everything the reader was granted: it has ended.
    void end();
    bool started() const { return standing_.bytes() > 0; }

    // The grant of a request whose values and table would take `bytes`,
    // booked for `use` (the request at hand, or one asked ahead): as much of
    // it as the ledger has room for, and what the reader's values room may
    // grow by. None when not even that fits.
    [[nodiscard]] std::optional<MemoryLedger::Booking> grant(std::uint64_t bytes, MemoryLedger::Use use, Grant& grant);
    // An answer to a request of grant `sent` came with its values handed
    // over as `h`: what the reader keeps of its values room from now on is
    // booked with its standing, out of the request's booking `granted`.
    void answered(const Grant& sent, const Handover& h, MemoryLedger::Booking& granted);

    // The blocks the stored bytes of answers are taken into.
    BlockPool& pool() { return *pool_; }
    // Empties the blocks kept: the run needs the room.
    void drop_kept_blocks() { pool_->keep_none(); }

  private:
    // Room left beside a grant for the answer to come in: a megabyte at most.
    static constexpr std::uint64_t kAnswerRoom = std::uint64_t{1} << 20;
    // What the reader keeps of a request's values when they are `n` bytes
    // and it may keep `keep`: its room holds them when they are few.
    static bool kept_in_room(std::uint64_t n, std::uint64_t keep) { return n <= keep || n <= protocol::kMostInAnswer; }

    MemoryLedger& ledger_;
    MemoryLedger::Booking standing_;   // its own memory, the library's room and the values room it keeps
    std::uint64_t keep_ = 0;           // what it may keep from one file to the next
    std::uint64_t room_ = 0;           // what it keeps now: its values room
    std::shared_ptr<BlockPool> pool_;  // booked as it keeps blocks
};

}  // namespace harvo
