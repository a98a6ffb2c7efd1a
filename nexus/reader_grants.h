// What a reader process is granted of the run's memory, booked in the run's
// ledger while it runs: its own memory, the room of the library's work and
// the room it keeps for values few enough to travel in an answer (standing,
// from its start to its end), the grant of the request being answered (as
// the reader gives it back) and of each request asked ahead, and the blocks
// harvo keeps for the stored bytes of the next file (as it keeps them, and
// only while nothing else the run books wants their room: they give way). A
// request's grant is what its file needs, from the file alone, whatever the
// ledger holds: where the ledger has no room for it, it is not made; room
// is made for it where the room is booked (make_room). Everything goes back
// when the reader ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/memory_ledger.h"
#include "nexus/reader_protocol.h"
#include "nexus/read_problem.h"
#include "nexus/shared_bytes.h"
#include "nexus/stored_values.h"

namespace harvo {

class ReaderGrants {
  public:
    // The most harvo keeps of blocks for stored bytes: stored bytes beyond
    // it are the reader's memory file's own pages, mapped, not copied.
    static constexpr std::uint64_t kMostKept = std::uint64_t{16} << 20;

    // Grants booked in `ledger`; `drop_ahead` ends the reader's work on the
    // files asked ahead (and so their grants), for make_room.
    ReaderGrants(MemoryLedger& ledger, std::function<void()> drop_ahead);
    ~ReaderGrants();
    ReaderGrants(const ReaderGrants&) = delete;
    ReaderGrants& operator=(const ReaderGrants&) = delete;

    // What a reader takes from its start to its end (its own memory, the
    // room of the library's work and its values room), against `ledger`'s figure.
    static std::uint64_t standing(const MemoryLedger& ledger);
    // What a reader holds against the run's figure while the files are read,
    // beside what each file's taking needs (taking_need, its grant among
    // it): its standing, where its grants count against the run's figure;
    // nothing where they are booked apart (apart_need). The blocks kept for
    // the next file are not among it: they give way to whatever the run needs.
    static std::uint64_t holding(const MemoryLedger& ledger);

    // What a file's values and chunk table take at first guess, from its
    // size: no more than its bytes, and a table of a few chunks. A file of
    // many small chunks says what it needs, and is asked for again with that.
    static std::uint64_t first_estimate(const std::string& file);
    // What taking in values stored as `s` needs at its peak, beside what the
    // run holds otherwise (the reader's standing among it): the reader's
    // grant (with room beside it for the answer to come in), or harvo's
    // message and table in its stead (and beside it, where harvo does not
    // wait for it to be given back), or the table, the stored bytes (and
    // harvo's copy of them) and what the run makes of the counts (`made`
    // bytes). From the file alone: the stored bytes of a chunk table are
    // counted at the file's size. The same whatever the ledger holds.
    static double taking_need(const StoredValues& s, double made);
    // The same for `stored` bytes with a chunk table of `table` bytes.
    static double taking_need(double stored, double table, double made);
    // What a figure for the run's limit needs beside taking_need where the
    // reader's grants are booked apart, against its own address space (a
    // limit of the address space is each process's): what the reader maps
    // at start, the room of the library's work and room for its answer to
    // come in, beyond what harvo keeps back for itself. 0 otherwise.
    static double apart_need(const MemoryLedger& ledger);
    // The ledger the grants are booked in.
    const MemoryLedger& ledger() const { return ledger_; }

    // Books what a reader about to start takes from its start to its end
    // (standing), and readies the blocks kept for the stored bytes of the
    // files it reads; beyond_memory, with what it needs, when that does not fit.
    [[nodiscard]] Problem start();
    // Gives back everything the reader was granted: it has ended.
    void end();

    // The grant of a request whose values and table take `bytes`, booked
    // for the request at hand, room made for it first (make_room): the
    // whole of it or nothing (false).
    [[nodiscard]] bool grant(std::uint64_t bytes, Grant& grant);
    // A grant of no values: the reader describes the file, and what it would need.
    void grant_description(Grant& grant);
    // The grant of a file asked ahead, whose values and table take `bytes`:
    // when it fits beside half of what is left (the rest stays for the file
    // at hand, and nothing is dropped for it), booked apart until the file
    // is asked for (take_up).
    [[nodiscard]] std::optional<MemoryLedger::Booking> grant_ahead(std::uint64_t bytes, Grant& grant);
    // The request at hand is one asked ahead, granted `granted` as `grant`.
    void take_up(MemoryLedger::Booking granted, const Grant& grant);
    // What the request at hand was granted, as it was sent.
    const Grant& sent() const { return sent_; }

    // What of the request's grant the reader no longer holds as it sends an
    // answer of `message` bytes with a memory file of `passed` bytes: it
    // gives back its chunk table before it sends the table's encoding, and
    // holds only that and the memory file. harvo takes the answer in there.
    std::uint64_t freed_by_answer(std::uint64_t message, std::uint64_t passed) const;
    // The answer came: what the reader holds of the grant is booked so from now on.
    void answer_came(std::uint64_t message, std::uint64_t passed);
    // Whether the reader's sign of life after the answer is worth waiting
    // for: it frees much of the grant beside its memory file of `passed` bytes.
    bool worth_waiting(std::uint64_t passed) const;
    // The reader's sign of life after the answer: it holds of its grant only
    // its memory file of `passed` bytes.
    void given_back(std::uint64_t passed);
    // The grant of the request at hand, as booked: the memory file's among it.
    MemoryLedger::Booking& request() { return request_; }
    // The request at hand is over: its memory file is closed, or it goes with the reader.
    void request_done() { request_.release(); }

    // Drops the files asked ahead, then the blocks kept for the next file,
    // each when `bytes` more would not fit in the ledger for `use` beside
    // what is left; whether they fit now.
    bool make_room(MemoryLedger::Use use, std::uint64_t bytes);

    // The blocks the stored bytes of answers are taken into.
    BlockPool& pool() { return *pool_; }

  private:
    // Room left beside a grant for the answer to come in: a megabyte at most.
    static constexpr std::uint64_t kAnswerRoom = std::uint64_t{1} << 20;
    // The booking of a grant of `bytes` for `use`, when it fits in `within` beside room for the answer.
    std::optional<MemoryLedger::Booking> book(std::uint64_t bytes, MemoryLedger::Use use, std::uint64_t within);

    MemoryLedger& ledger_;
    std::function<void()> drop_ahead_;
    MemoryLedger::Booking standing_;   // its own memory, the library's room and its values room
    MemoryLedger::Booking request_;    // the grant of the request at hand
    Grant sent_;                       // as it was sent
    std::shared_ptr<BlockPool> pool_;  // booked as it keeps blocks
};

}  // namespace harvo
