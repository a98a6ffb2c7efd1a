#include "nexus/reader_grants.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/memory_limit.h"

namespace harvo {

namespace {

// The most a reader keeps from one file to the next (the room of the values
// of files no larger), and the most harvo keeps of blocks for stored bytes:
// a sixteenth of what the run may use, kMostKept at most.
std::uint64_t kept_part(const MemoryLedger& ledger, MemoryLedger::Use use) {
    return std::min<std::uint64_t>(ReaderGrants::kMostKept, ledger.room(use) / 16);
}

// Bytes of the file, looked at, not opened (a FIFO would wait for a writer); 0 when it cannot be.
std::uint64_t file_bytes(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

std::uint64_t ReaderGrants::first_estimate(const std::string& file) {
    const std::uint64_t bytes = file_bytes(file);
    return saturated_sum(bytes, bytes / 8);
}

ReaderGrants::ReaderGrants(MemoryLedger& ledger) : ledger_(ledger), pool_(make_block_pool(0)) {}

std::uint64_t ReaderGrants::standing(const MemoryLedger& ledger) {
    // Under a limit of the address space the reader's own is its own figure's
    // (the ledger keeps it back of it); else its heap is the run's.
    const std::uint64_t own = ledger.apart(MemoryLedger::Use::reader) ? 0 : reader_memory();
    return saturated_sum(own, protocol::kLibraryRoom);
}

std::uint64_t ReaderGrants::holding(const MemoryLedger& ledger) {
    using Use = MemoryLedger::Use;
    std::uint64_t held = 0;
    for (const Use use : {Use::reader, Use::kept_blocks})
        if (!ledger.apart(use)) held = saturated_sum(held, ledger.held(use));
    return std::max(held, ledger.apart(Use::reader) ? 0 : standing(ledger));
}

Problem ReaderGrants::start() {
    using Use = MemoryLedger::Use;
    end();
    const std::uint64_t standing = ReaderGrants::standing(ledger_);
    std::optional<MemoryLedger::Booking> booked = ledger_.book(Use::reader, standing);
    if (!booked) return ReadProblem{ReadProblem::Kind::beyond_memory, ReadProblem::Detail::reader}.figures(standing);
    standing_ = std::move(*booked);
    keep_ = kept_part(ledger_, Use::reader);
    room_ = 0;
    pool_ = make_block_pool(static_cast<std::size_t>(kept_part(ledger_, Use::kept_blocks)));
    if (std::optional<MemoryLedger::Booking> kept = ledger_.book(Use::kept_blocks, std::uint64_t{0}))
        pool_->book_kept(std::move(*kept));
    return std::nullopt;
}

void ReaderGrants::end() {
    standing_.release();
    room_ = 0;
    // Blocks still held by values taken are freed when they go, not kept.
    pool_->keep_none();
}

std::optional<MemoryLedger::Booking> ReaderGrants::grant(std::uint64_t bytes, MemoryLedger::Use use, Grant& grant) {
    // As much of what the file can need as the ledger has room for, and no
    // more, limit or none: a damaged file that makes the library allocate
    // without end meets the reader's limit soon. Beside it, what the values
    // room may grow by: the values go there when they are few.
    const auto growth = [this](std::uint64_t values) {
        const std::uint64_t room = std::min(values, std::max(keep_, protocol::kMostInAnswer));
        return room > room_ ? room - room_ : 0;
    };
    // Beside the grant, room for harvo to take the answer in: a file's
    // record and chunk table as the reader sends them (what a request needs
    // of them is said again with its values held back).
    const std::uint64_t all = ledger_.room(use);
    const std::uint64_t room = all - std::min(all / 2, kAnswerRoom);
    std::uint64_t values = std::min(bytes, room);
    if (saturated_sum(values, growth(values)) > room) values = room > growth(values) ? room - growth(values) : 0;
    grant.values = values;
    grant.keep = keep_;
    return ledger_.book(use, saturated_sum(values, growth(values)));
}

void ReaderGrants::answered(const Grant& sent, const Handover& h, MemoryLedger::Booking& granted) {
    // The reader gave back a room larger than it may keep before it read.
    std::uint64_t room = room_ > sent.keep ? 0 : room_;
    const bool read = h.way == Handover::Way::in_answer || h.way == Handover::Way::memory_file;
    if (read && kept_in_room(h.bytes, sent.keep)) room = std::max(room, h.bytes);
    if (room > room_) {
        // What the room grew by was granted with the request: it stays, with the reader.
        const std::uint64_t grown = room - room_;
        (void)granted.resize(granted.bytes() - std::min(granted.bytes(), grown));
        (void)standing_.resize(saturated_sum(standing_.bytes(), grown));
    } else {
        (void)standing_.resize(standing_.bytes() - (room_ - room));
    }
    room_ = room;
}

}  // namespace harvo
