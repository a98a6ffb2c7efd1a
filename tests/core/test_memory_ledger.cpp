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
// against one figure; under ulimit -v the reader's grants count against the
// reader's own address space (the limit less what it maps at start), and
// nothing of harvo's.
TEST(MemoryLedger, TheReadersGrantsApartOnlyUnderALimitOfTheAddressSpace) {
    const std::uint64_t reader_own = reader_address_space();
    for (const MemoryBudget::Bound bound : {MemoryBudget::Bound::control_group, MemoryBudget::Bound::address_space}) {
        SCOPED_TRACE(static_cast<int>(bound));
        const MemoryBudget budget = bound == MemoryBudget::Bound::control_group
                                        ? MemoryBudget::least(std::nullopt, 100 * kMiB, std::nullopt)
                                        : MemoryBudget::least(std::nullopt, std::nullopt, 100 * kMiB);
        MemoryLedger ledger(budget);
        const bool apart = bound == MemoryBudget::Bound::address_space;
        std::optional<MemoryLedger::Booking> reader = ledger.book(Use::reader, 60 * kMiB);
        ASSERT_TRUE(reader);
        EXPECT_EQ(ledger.room(Use::read_ahead), apart ? 100 * kMiB - reader_own - 60 * kMiB : 40 * kMiB);
        EXPECT_FALSE(ledger.book(Use::read_ahead, ledger.room(Use::read_ahead) + 1));
        EXPECT_EQ(ledger.room(Use::counts), apart ? 100 * kMiB : 40 * kMiB);
        EXPECT_EQ(ledger.held_against(Use::counts), apart ? 0u : 60 * kMiB);
        EXPECT_EQ(ledger.apart(Use::reader), apart);
        EXPECT_FALSE(ledger.apart(Use::kept_blocks));
    }
    MemoryLedger unlimited(MemoryBudget::unlimited());
    EXPECT_TRUE(unlimited.book(Use::counts, ~std::uint64_t{0} / 2));
}

// The stop says what could not be had and what it needs beside what the run
// holds and what is kept, which passes the limit it names (the limit rounded
// down, the others up); what the whole run needs, from the forecast, never
// less than what it needs now beside what it must hold, nor than the limit;
// and to split the parts only where one fits
// alone and there is more than one. Figures in MB: bookings of 40 (counts),
// 20 (reader) and 10 (kept blocks); a forecast of 6 kept, 20 a part, 30 to
// read one and 10 after the parts: 36 + 20 n for n parts.
TEST(MemoryLedger, TheStopSaysWhatTheRunNeedsNowAndInAllAndWhatToDo) {
    const MemoryForecast forecast{
        .kept = 6.0 * kMiB, .per_part = 20.0 * kMiB, .reading = 30.0 * kMiB, .after = 10.0 * kMiB};
    const MemoryStop scans{.next = "scan 3 (data/000103.nxs)",
                           .need = 45.0 * kMiB,
                           .holds = "the counts of 2 scans",
                           .part = "scan",
                           .parts = 5,
                           .split_into = "runs",
                           .whole = "this run",
                           .forecast = forecast};
    MemoryStop one = scans;
    one.parts = 1;
    MemoryStop none_fits = scans;
    none_fits.forecast.reading = 200.0 * kMiB;
    MemoryStop runs = scans;
    runs.next = "run 000009 (data/000009.nxs)";
    runs.holds = "8 runs read";
    runs.part = "run";
    runs.parts = 10;
    runs.split_into = "commands";
    runs.whole = "this command";
    runs.sums_of_their_own = true;
    runs.forecast.per_part = 10.0 * kMiB;
    MemoryStop beside = scans;
    beside.need = 240.0 * kMiB;
    MemoryStop refused = scans;
    refused.need = 1.0 * kMiB;  // refused by the system, with room in the ledger
    const MemoryBudget group = MemoryBudget::least(std::nullopt, 120 * kMiB, std::nullopt, 6 * kMiB);
    const std::string in_group =
        ": it needs 45 MB beside the 70 MB the run holds (the counts of 2 scans, and 30 MB to read the files) and "
        "the 6 MB kept for harvo itself, more than the 120 MB the control group of the process allows. ";
    struct Case {
        MemoryBudget budget;
        const MemoryStop& stop;
        std::string said;
    };
    const Case cases[] = {
        {group, scans,
         "Not enough memory for scan 3 (data/000103.nxs)" + in_group +
             "The 5 scans of this run need about 136 MB in all: raise that limit to 136 MB, or split the scans "
             "among runs of at most 4 scans."},
        {group, one,
         "Not enough memory for scan 3 (data/000103.nxs)" + in_group +
             "The one scan of this run needs about 121 MB in all: raise that limit to 121 MB."},
        {group, none_fits,
         "Not enough memory for scan 3 (data/000103.nxs)" + in_group +
             "The 5 scans of this run need about 306 MB in all: raise that limit to 306 MB."},
        {group, runs,
         "Not enough memory for run 000009 (data/000009.nxs): it needs 45 MB beside the 70 MB the run holds (8 runs "
         "read, and 30 MB to read the files) and the 6 MB kept for harvo itself, more than the 120 MB the control "
         "group of the process allows. The 10 runs of this command need about 136 MB in all: raise that limit to "
         "136 MB, or split the runs among commands of at most 8 runs, each of which then writes a sum of its own."},
        {group, refused,
         "Not enough memory for scan 3 (data/000103.nxs): it needs 45 MB beside the 70 MB the run holds (the counts "
         "of 2 scans, and 30 MB to read the files) and the 6 MB kept for harvo itself, more than the 120 MB the "
         "control group of the process allows. The 5 scans of this run need about 136 MB in all: raise that limit "
         "to 136 MB, or split the scans among runs of at most 4 scans."},
        {MemoryBudget::least(100 * kMiB, std::nullopt, std::nullopt, 6 * kMiB), scans,
         "Not enough memory for scan 3 (data/000103.nxs): it needs 45 MB beside the 70 MB the run holds (the counts "
         "of 2 scans, and 30 MB to read the files) and the 6 MB kept for harvo itself, more than the 100 MB this "
         "machine has. The 5 scans of this run need about 136 MB in all, more than this machine has: split the "
         "scans among runs of at most 3 scans."},
        // Under ulimit -v the reader's grants are its own: the run holds the counts and the kept blocks, which
        // give way to what it needs (240 + 40 + 20 MB, more than the limit).
        {MemoryBudget::least(std::nullopt, std::nullopt, 300 * kMiB, 0, 20 * kMiB), beside,
         "Not enough memory for scan 3 (data/000103.nxs): it needs 240 MB beside the 50 MB the run holds (the "
         "counts of 2 scans, and 10 MB to read the files) and the 20 MB taken by harvo itself, more than the 300 MB "
         "of address space the process may map (ulimit -v). The 5 scans of this run need about 301 MB in all: "
         "raise that limit to 301 MB."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        MemoryLedger ledger(c.budget);
        const MemoryLedger::Booking counts = *ledger.book(Use::counts, 40 * kMiB);
        const MemoryLedger::Booking reader = *ledger.book(Use::reader, 20 * kMiB);
        const MemoryLedger::Booking blocks = *ledger.book(Use::kept_blocks, 10 * kMiB);
        MemoryStop stop = c.stop;
        stop.forecast.kept = static_cast<double>(c.budget.kept());
        // A refusal of the ledger needs more than is left.
        if (&c.stop != &refused) {
            EXPECT_GT(stop.need, static_cast<double>(ledger.room(Use::counts)));
        }
        EXPECT_EQ(memory_stop_text(stop, ledger), c.said);
    }
}

// The most parts within a limit: the largest count whose forecast fits, the
// vertical sums growing with the parts.
TEST(MemoryLedger, TheMostPartsWithinALimit) {
    const MemoryForecast f{.kept = 4.0, .per_part = 10.0, .reading = 20.0, .after = 5.0, .after_per_part = 3.0};
    EXPECT_EQ(f.in_all(2.0), 4.0 + 20.0 + 20.0);
    EXPECT_EQ(f.in_all(10.0), 4.0 + 100.0 + 35.0);
    EXPECT_EQ(f.most_parts(33.0), 0);
    EXPECT_EQ(f.most_parts(34.0), 1);
    EXPECT_EQ(f.most_parts(139.0), 10);
    EXPECT_EQ(f.most_parts(138.9), 9);
    EXPECT_EQ(MemoryForecast{}.most_parts(1.0), 1LL << 40);
}

// The blocks kept for the next file give way to any booking against their
// figure that would not fit beside them, and to nothing else: not to more
// blocks, not where the booking fits, not to the reader's grants where they
// are booked apart, against its own address space.
TEST(MemoryLedger, TheKeptBlocksGiveWayToWhatTheRunNeeds) {
    MemoryLedger ledger(MemoryBudget::of_bytes(100 * kMiB));
    std::optional<MemoryLedger::Booking> blocks = ledger.book(Use::kept_blocks, 30 * kMiB);
    int given_way = 0;
    ledger.give_way_with([&] {
        ++given_way;
        blocks.reset();
    });
    MemoryLedger::Booking counts = *ledger.book(Use::counts, 60 * kMiB);
    EXPECT_FALSE(ledger.book(Use::kept_blocks, 11 * kMiB));
    EXPECT_EQ(given_way, 0);
    EXPECT_TRUE(counts.resize(counts.bytes() + 20 * kMiB));
    EXPECT_EQ(given_way, 1);
    EXPECT_EQ(ledger.held(Use::kept_blocks), 0u);
    EXPECT_EQ(ledger.held(Use::counts), 80 * kMiB);
    // Once they are gone, a booking beyond what is left is refused as ever.
    EXPECT_FALSE(ledger.book(Use::next_file, 21 * kMiB));
    EXPECT_EQ(given_way, 1);

    MemoryLedger space(MemoryBudget::least(std::nullopt, std::nullopt, 100 * kMiB + reader_address_space()));
    std::optional<MemoryLedger::Booking> kept = space.book(Use::kept_blocks, 30 * kMiB);
    space.give_way_with([&] { kept.reset(); });
    EXPECT_FALSE(space.book(Use::reader, 100 * kMiB + 1));
    EXPECT_EQ(space.held(Use::kept_blocks), 30 * kMiB);
}

// A run's parts learnt one by one: each keeps the most one kept, reading
// takes beside them the most one took, what is made after them the most that
// was shown; the lists' share is added to each part. Before a part is read,
// a run of several parts needs at least what the forecast says, and so does
// one of a part not yet seen.
TEST(MemoryLedger, PartsLearntOneByOne) {
    PartsForecast parts(3, 1.0);
    EXPECT_TRUE(parts.at_least());
    parts.learn(10.0, 25.0, false);
    // A part not yet read, which may take more to read, keeps what the parts learnt keep.
    parts.learn_unread(40.0);
    EXPECT_TRUE(parts.at_least());
    EXPECT_FALSE(parts.any_read());
    parts.learn(8.0, 30.0, true);
    parts.learn_after(7.0, 2.0);
    parts.learn_after(5.0, 3.0);
    EXPECT_FALSE(parts.at_least());
    const MemoryForecast f = parts.forecast(4.0);
    EXPECT_EQ(f.kept, 4.0);
    EXPECT_EQ(f.per_part, 11.0);
    EXPECT_EQ(f.reading, 30.0);
    EXPECT_EQ(f.after, 7.0);
    EXPECT_EQ(f.after_per_part, 3.0);
    // One part alone is known whole from the part at hand, once it is.
    PartsForecast one(1);
    one.learn_unread(20.0);
    EXPECT_TRUE(one.at_least());
    one.learn(10.0, 25.0, false);
    EXPECT_FALSE(one.at_least());
}

// A list booked as it grows: twice as large each time up to the parts the
// run may have, the old room and the new booked while the records move, the
// new alone after; refused, unchanged, with what it needs, where that does
// not fit; given back when cleared. Bookings joined are one.
TEST(MemoryLedger, AListIsBookedAsItGrows) {
    MemoryLedger ledger(MemoryBudget::of_bytes(10 * sizeof(std::uint64_t)));
    {
        BookedList<std::uint64_t> list(ledger, Use::numors, 3);
        double need = 0.0;
        ASSERT_TRUE(list.make_room(need));
        list.push_back(1);
        EXPECT_EQ(ledger.held(), 1 * sizeof(std::uint64_t));
        ASSERT_TRUE(list.make_room(need));
        list.push_back(2);
        EXPECT_EQ(ledger.held(), 2 * sizeof(std::uint64_t));
        // Up to the parts the run may have: 3, not 4.
        ASSERT_TRUE(list.make_room(need));
        list.push_back(3);
        EXPECT_EQ(list.items().capacity(), 3u);
        EXPECT_EQ(ledger.held(), 3 * sizeof(std::uint64_t));
        // Beyond them by doubling: 3 + 6 while the records move, more than is left beside 2.
        const MemoryLedger::Booking other = *ledger.book(Use::counts, 2 * sizeof(std::uint64_t));
        EXPECT_FALSE(list.make_room(need));
        EXPECT_EQ(need, 6.0 * sizeof(std::uint64_t));
        EXPECT_EQ(list.items().capacity(), 3u);
        EXPECT_EQ(ledger.held(Use::numors), 3 * sizeof(std::uint64_t));
        list.clear();
        EXPECT_EQ(ledger.held(Use::numors), 0u);
    }
    MemoryLedger::Booking all = *ledger.book(Use::numors, 2);
    all.join(*ledger.book(Use::numors, 3));
    all.join(*ledger.book(Use::next_file, 4));
    EXPECT_EQ(all.bytes(), 9u);
    EXPECT_EQ(ledger.held(Use::numors), 9u);
    EXPECT_EQ(ledger.held(Use::next_file), 0u);
    all.release();
    EXPECT_EQ(ledger.held(), 0u);
}

}  // namespace
}  // namespace harvo
