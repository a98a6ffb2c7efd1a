// What harvo checks of an answer of its reader process before it holds or
// uses any of it, and how it takes the values' bytes in: whatever the reader
// sends, nothing in it is allocated for beyond what the request was granted
// and the run's ledger booked, and anything the protocol does not allow is a
// malformed answer.
#pragma once

#include <optional>
#include <string>

#include "core/memory_ledger.h"
#include "nexus/read_problem.h"
#include "nexus/reader_link.h"
#include "nexus/reader_protocol.h"
#include "nexus/shared_bytes.h"

namespace harvo {

// The reader sent what the protocol does not allow: `what` says what.
ReadProblem malformed_answer(std::string what);

// The request whose answer is awaited, and what the reader said of it.
struct Awaited {
    std::uint64_t number = 0;    // the request's own
    std::string file;            // the file it names
    bool taken_up = false;       // the reader said it reads it now
    std::uint64_t answered = 0;  // the number of the request answered last (0: none)
};

// What harvo holds of an answer: its chunk table, and the values' bytes
// taken in (booked before they are).
struct Taking {
    const Grant& grant;              // what the request was granted
    MemoryLedger::Booking& granted;  // booked for it: the reader's memory file among it
    BlockPool& pool;                 // the blocks the bytes are taken into
    MemoryLedger::Booking& held;     // what harvo holds of the answer
};

// The values' bytes of an answer, as its handover says and the descriptor
// that came with it allows; the storage gets them. Anything the protocol
// does not allow is malformed, and nothing is allocated for it: the bytes
// must be those the storage describes and within what the request was
// granted, and they are booked before they are taken in.
[[nodiscard]] Problem take_values(std::optional<StoredValues>& values, Handover& h, Descriptor& passed, Taking& t);

// What an answer must hold beyond its encoding, with its values taken in:
// it answers the request awaited, which the reader had taken up (a run's
// record is of the file asked), and its counts are of the record's extents,
// its values of the table's. Nothing of an answer to another request is taken.
[[nodiscard]] Problem check_answer(RunAnswer& a, const Awaited& w, Descriptor& passed, Taking& t);
[[nodiscard]] Problem check_answer(TableAnswer& a, const Awaited& w, Descriptor& passed, Taking& t);

}  // namespace harvo
