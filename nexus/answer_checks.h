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

// What an answer must hold beyond its encoding (counts of the record's
// extents, values of the table's), with its values taken in.
[[nodiscard]] Problem check_answer(RunAnswer& a, Descriptor& passed, Taking& t);
[[nodiscard]] Problem check_answer(TableAnswer& a, Descriptor& passed, Taking& t);

}  // namespace harvo
