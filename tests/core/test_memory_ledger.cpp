// The run's ledger: bookings made only where they fit, given back when they
// go, resized and moved between uses; the reader's grants apart under a limit
// of the address space; and the one stop for want of memory, said whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "core/memory_ledger.h"

namespace harvo {
namespace {

using Use = MemoryLedger::Use;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(MemoryLedger, BooksWhatFitsAndGivesItBackWhenTheBookingGoes) {
    MemoryLedger ledger(MemoryBudget::of_bytes(100 * kMiB));
    std::optional<MemoryLedger::Booking> counts = ledger.book(Use::counts, 60 * kMiB);
    ASSERT_TRUE(counts);
    EXPECT_EQ(ledger.room(Use::next_file), 40 * kMiB);
    EXPECT_FALSE(ledger.book(Use::next_file, 40 * kMiB + 1));
    EXPECT_EQ(ledger.held(), 60 * kMiB);  // a refused booking holds nothing
    {
        std::optional<MemoryLedger::Booking> next = ledger.book(Use::next_file, 40 * kMiB);
        ASSERT_TRUE(next);
        EXPECT_EQ(ledger.room(Use::counts), 0u);
        EXPECT_EQ(ledger.held(Use::next_file), 40 * kMiB);
    }
    EXPECT_EQ(ledger.held(), 60 * kMiB);
    // Moved, a booking is given back once, by its new holder.
    MemoryLedger::Booking moved = std::move(*counts);
    counts.reset();
    EXPECT_EQ(ledger.held(Use::counts), 60 * kMiB);
    moved = MemoryLedger::Booking();
    EXPECT_EQ(ledger.held(), 0u);
}

TEST(MemoryLedger, ResizedAndMovedWithinWhatFits) {
    MemoryLedger ledger(MemoryBudget::of_bytes(100 * kMiB));
    MemoryLedger::Booking others = *ledger.book(Use::numors, 50 * kMiB);
    MemoryLedger::Booking b = *ledger.book(Use::next_file, 30 * kMiB);
    EXPECT_FALSE(b.resize(71 * kMiB));
    EXPECT_EQ(b.bytes(), 30 * kMiB);  // unchanged when refused
    EXPECT_TRUE(b.resize(50 * kMiB));
    EXPECT_TRUE(b.resize(10 * kMiB));
    EXPECT_EQ(ledger.held(), 60 * kMiB);
    // The counts of a file taken in stay booked as counts held, though nothing is left beside them.
    EXPECT_TRUE(b.resize(50 * kMiB));
    EXPECT_TRUE(b.move_to(Use::counts));
    EXPECT_EQ(ledger.held(Use::next_file), 0u);
    EXPECT_EQ(ledger.held(Use::counts), 50 * kMiB);
    b.release();
    b.release();
    EXPECT_EQ(ledger.held(), 50 * kMiB);
}

// Under the machine's memory or a control group's limit everything counts
// against one figure; under ulimit -v the reader's grants are its own
// address space's, and count against nothing of harvo's.
TEST(MemoryLedger, TheReadersGrantsApartOnlyUnderALimitOfTheAddressSpace) {
    for (const MemoryBudget::Bound bound : {MemoryBudget::Bound::control_group, MemoryBudget::Bound::address_space}) {
        SCOPED_TRACE(static_cast<int>(bound));
        const MemoryBudget budget = bound == MemoryBudget::Bound::control_group
                                        ? MemoryBudget::least(std::nullopt, 100 * kMiB, std::nullopt)
                                        : MemoryBudget::least(std::nullopt, std::nullopt, 100 * kMiB);
        MemoryLedger ledger(budget);
        const bool apart = bound == MemoryBudget::Bound::address_space;
        std::optional<MemoryLedger::Booking> reader = ledger.book(Use::reader, 80 * kMiB);
        std::optional<MemoryLedger::Booking> ahead = ledger.book(Use::read_ahead, 80 * kMiB);
        EXPECT_TRUE(reader);
        EXPECT_EQ(static_cast<bool>(ahead), apart);
        EXPECT_EQ(ledger.room(Use::counts), apart ? 100 * kMiB : 20 * kMiB);
        EXPECT_EQ(ledger.held_against(Use::counts), apart ? 0u : 80 * kMiB);
        EXPECT_EQ(ledger.apart(Use::reader), apart);
        EXPECT_FALSE(ledger.apart(Use::kept_blocks));
    }
    MemoryLedger unlimited(MemoryBudget::unlimited());
    EXPECT_TRUE(unlimited.book(Use::counts, ~std::uint64_t{0} / 2));
}

TEST(MemoryLedger, TheStopSaysWhatTheRunHoldsWhatItNeedsAndWhatToDo) {
    struct Case {
        MemoryBudget budget;
        std::string said;
    };
    const Case cases[] = {
        {MemoryBudget::least(std::nullopt, 120 * kMiB, std::nullopt, 26 * kMiB),
         "Not enough memory for scan 3 (data/000103.nxs): it needs 38 MB beside the 70 MB the run holds (the counts "
         "of 2 scans, and 30 MB to read the files); the control group of the process allows 120 MB, 26 MB of it kept "
         "for harvo and its reader. Raise that limit, or split the scans among runs."},
        {MemoryBudget::least(std::nullopt, std::nullopt, 300 * kMiB, 0, 20 * kMiB),
         "Not enough memory for scan 3 (data/000103.nxs): it needs 38 MB beside the 50 MB the run holds (the counts "
         "of 2 scans, and 10 MB to read the files); the address space of the process is limited to 300 MB (ulimit "
         "-v), 20 MB of it taken by harvo itself. Raise that limit, or split the scans among runs."},
        {MemoryBudget::least(100 * kMiB, std::nullopt, std::nullopt, 26 * kMiB),
         "Not enough memory for scan 3 (data/000103.nxs): it needs 38 MB beside the 70 MB the run holds (the counts "
         "of 2 scans, and 30 MB to read the files); this machine has 100 MB, 26 MB of it kept for harvo and its "
         "reader. Split the scans among runs."},
    };
    for (const Case& c : cases) {
        MemoryLedger ledger(c.budget);
        const MemoryLedger::Booking counts = *ledger.book(Use::counts, 40 * kMiB);
        const MemoryLedger::Booking reader = *ledger.book(Use::reader, 20 * kMiB);
        const MemoryLedger::Booking blocks = *ledger.book(Use::kept_blocks, 10 * kMiB);
        EXPECT_EQ(memory_stop_text("scan 3 (data/000103.nxs)", 38.0 * kMiB, "the counts of 2 scans", ledger,
                                   "split the scans among runs"),
                  c.said);
    }
}

}  // namespace
}  // namespace harvo
