// What a run holds, booked before anything large is made: the counts it
// keeps, the numors of a command, the next file's stored bytes and counts,
// the files asked ahead, what the reader process is granted, the blocks kept
// for the next file, the virtual detector and the patterns. A control group
// does not refuse an allocation: its kernel ends a process that goes beyond
// its limit. So the run asks the ledger first, and stops in words when what
// it needs would not fit beside what it holds; it never leans on an
// allocation failing.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/memory_limit.h"

namespace harvo {

class MemoryLedger {
  public:
    // What a booking holds.
    enum class Use : std::uint8_t {
        counts,            // the counts of the scans a run keeps
        numors,            // the numors a command keeps
        next_file,         // the file being taken in: its stored bytes, chunk table and counts
        read_ahead,        // files asked ahead, until their answers are taken
        reader,            // what the reader process is granted: its work, its room, its memory files
        kept_blocks,       // blocks kept for the stored bytes of the next file
        virtual_detector,  // the K7N virtual detector
        patterns,          // patterns and their sums
    };
    static constexpr std::size_t kUses = 8;

    class Booking;

    // A ledger against `budget`. Under the machine's memory or a control
    // group's limit, which harvo and its reader share and which the system
    // holds by ending processes, everything counts against one figure. Under
    // a limit of the address space, which each process has for itself and
    // which the system holds by refusing what goes beyond it, the reader's
    // grants are booked apart, against nothing: the reader meets its own
    // limit, and harvo's bookings count against harvo's.
    explicit MemoryLedger(MemoryBudget budget) : budget_(budget) {}
    MemoryLedger(const MemoryLedger&) = delete;
    MemoryLedger& operator=(const MemoryLedger&) = delete;

    const MemoryBudget& budget() const { return budget_; }

    // Bytes booked in all, and for one use.
    std::uint64_t held() const;
    std::uint64_t held(Use use) const;
    // Bytes booked against the figure that `use` counts against.
    std::uint64_t held_against(Use use) const;
    // What a booking for `use` may take beside what is booked.
    std::uint64_t room(Use use) const;
    [[nodiscard]] bool fits(Use use, std::uint64_t bytes) const { return bytes <= room(use); }

    // `bytes` booked for `use` when they fit; none otherwise.
    [[nodiscard]] std::optional<Booking> book(Use use, std::uint64_t bytes);

    // Whether `use` is booked apart from the others, against nothing: the
    // reader's grants under a limit of the address space.
    bool apart(Use use) const {
        return (use == Use::reader || use == Use::read_ahead) && budget_.bound() == MemoryBudget::Bound::address_space;
    }

  private:
    friend class Booking;
    std::uint64_t room_locked(Use use) const;
    std::uint64_t held_against_locked(Use use) const;
    bool change(Use use, std::uint64_t from, std::uint64_t to);
    bool relabel(Use from, Use to, std::uint64_t bytes);

    MemoryBudget budget_;
    mutable std::mutex mutex_;
    std::array<std::uint64_t, kUses> held_{};
};

// Bytes booked in a ledger for one use, given back when it goes.
class MemoryLedger::Booking {
  public:
    Booking() = default;
    Booking(Booking&& other) noexcept;
    Booking& operator=(Booking&& other) noexcept;
    Booking(const Booking&) = delete;
    Booking& operator=(const Booking&) = delete;
    ~Booking() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Grows to `bytes` when they fit, or shrinks; false, unchanged, when
    // they would not fit.
    [[nodiscard]] bool resize(std::uint64_t bytes);
    // The same bytes, booked for another use instead; false, unchanged,
    // when they would not fit there.
    [[nodiscard]] bool move_to(Use use);
    void release();

  private:
    friend class MemoryLedger;
    Booking(MemoryLedger* ledger, Use use, std::uint64_t bytes) : ledger_(ledger), use_(use), bytes_(bytes) {}
    MemoryLedger* ledger_ = nullptr;
    Use use_ = Use::counts;
    std::uint64_t bytes_ = 0;
};

// The stop of a run for want of memory, said once and whole: what could not
// be had (`next`, "scan 3 (data/000103.nxs)") and what it needs, what the run
// holds (`holds`, "the counts of 2 scans", and what it holds to read the
// files), the limit and what sets it, and what to do (`split`, "split the
// scans among runs").
std::string memory_stop_text(std::string_view next, double need, std::string_view holds, const MemoryLedger& ledger,
                             std::string_view split);

}  // namespace harvo
