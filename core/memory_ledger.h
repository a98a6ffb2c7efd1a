// What a run holds, booked before anything large is made: the counts it
// keeps, the numors of a command, the next file's stored bytes and counts,
// the files asked ahead, what the reader process is granted, the blocks kept
// for the next file, the virtual detector, the patterns and the NeXus
// writer's work. A control group does not refuse an allocation: its kernel
// ends a process that goes beyond its limit. So the run asks the ledger
// first, and stops in words when what it needs would not fit beside what it
// holds; it never leans on an allocation failing. What is booked is what is
// held: a booking goes when what it stands for goes.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
        reader,            // the reader process: its own memory, its grants, its memory files
        kept_blocks,       // blocks kept for the stored bytes of the next file
        virtual_detector,  // the K7N virtual detector
        patterns,          // patterns and their sums
        writer,            // the NeXus file being written: its chunks, its image, the library's work
    };
    // How many there are: the last use above, and one.
    static constexpr std::size_t kUses = static_cast<std::size_t>(Use::writer) + 1;

    class Booking;

    // A ledger against `budget`. Under the machine's memory or a control
    // group's limit, which harvo and its reader share and which the system
    // holds by ending processes, everything counts against one figure. Under
    // a limit of the address space, which each process has for itself and
    // which the system holds by refusing what goes beyond it, the reader's
    // grants are booked apart, against the reader's own address space (the
    // limit less what it maps at start), and harvo's bookings count against
    // harvo's.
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
    // The same for bytes worked out as a figure: one that is no number, or
    // beyond counting in bytes, never fits.
    [[nodiscard]] std::optional<Booking> book_figure(Use use, double bytes);

    // Whether `use` is booked apart from the others, against the reader's
    // own address space: the reader's grants under a limit of the address
    // space.
    bool apart(Use use) const {
        return (use == Use::reader || use == Use::read_ahead) && budget_.bound() == MemoryBudget::Bound::address_space;
    }

    // The blocks kept for the next file are kept only to spare work: they
    // give way to any other booking against their figure that would not fit
    // beside them. `give_way` gives them up, and their booking with them;
    // the booking is then tried again. Called on the thread that books,
    // outside the ledger's lock; none, nothing gives way.
    void give_way_with(std::function<void()> give_way);

  private:
    friend class Booking;
    std::uint64_t room_locked(Use use) const;
    std::uint64_t held_against_locked(Use use) const;
    bool change(Use use, std::uint64_t from, std::uint64_t to);
    bool change_locked(Use use, std::uint64_t from, std::uint64_t to);
    bool relabel(Use from, Use to, std::uint64_t bytes);

    MemoryBudget budget_;
    mutable std::mutex mutex_;
    std::array<std::uint64_t, kUses> held_{};
    std::function<void()> give_way_;
};

// A figure of bytes as a count; none for one that is no number, or beyond
// counting in bytes.
std::optional<std::uint64_t> whole_bytes(double bytes);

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
    // Takes over the bytes of `other`, booked in the same ledger for the
    // same use (or none): one booking for both, the ledger unchanged.
    void join(Booking&& other);
    void release();

  private:
    friend class MemoryLedger;
    Booking(MemoryLedger* ledger, Use use, std::uint64_t bytes) : ledger_(ledger), use_(use), bytes_(bytes) {}
    MemoryLedger* ledger_ = nullptr;
    Use use_ = Use::counts;
    std::uint64_t bytes_ = 0;
};

// What a run of like parts (the scans of a K7N run, the runs of a command)
// needs at its peak, from what the parts read so far took: each part keeps
// `per_part` once read; reading the largest takes `reading` beside the parts
// kept (its file, and the reader that reads it); what is made of the parts
// at the end takes `after` beside them, and `after_per_part` more for each
// part (the vertical sums grow with the frames). `kept` is what the
// processes take themselves. In bytes, as the limit that lets the run
// through: the same whatever the limit it was learnt under.
struct MemoryForecast {
    double kept = 0.0;
    double per_part = 0.0;
    double reading = 0.0;
    double after = 0.0;
    double after_per_part = 0.0;

    // The least limit that lets `parts` parts through.
    double in_all(double parts) const;
    // The most parts a run may have within `limit` bytes; 0 when not one fits.
    long long most_parts(double limit) const;
};

// What the parts of a run take, learnt as they are read (or refused), and
// the forecast of the whole run made of it: each part keeps the most one part
// read kept, and its reading takes beside the parts kept the most one took.
class PartsForecast {
  public:
    // A run of `parts` parts, each of which takes `listed` bytes in the run's
    // lists beside what it keeps.
    explicit PartsForecast(long long parts = 0, double listed = 0.0) : parts_(parts), listed_(listed) {}

    long long parts() const { return parts_; }
    // A part read (`read`), or one refused: what it keeps once read, and
    // what reading it took in all, what it keeps among it.
    void learn(double kept, double reading, bool read);
    // A part not yet read whose reading may take up to `reading` in all,
    // what it keeps among it as the parts learnt keep theirs.
    void learn_unread(double reading);
    // What is made of the parts at the end, beside them, as the parts learnt
    // show it: `after`, and `after_per_part` more for each part (the most
    // that was shown of each).
    void learn_after(double after, double after_per_part = 0.0);
    // Whether a part was read. Before that the forecast rests on the part at
    // hand alone, and the whole run needs at least what it says, where it
    // has more than that part or none was learnt.
    bool any_read() const { return read_ > 0; }
    bool at_least() const { return read_ == 0 && (parts_ > 1 || !learnt_any_); }
    // The forecast, `kept` bytes kept for the processes themselves.
    MemoryForecast forecast(double kept) const;

  private:
    long long parts_ = 0;
    double listed_ = 0.0;
    long long read_ = 0;
    bool learnt_any_ = false;  // a part read or refused
    MemoryForecast learnt_ = {};
};

// The records of the parts a run keeps (its numors), in a list whose room is
// booked in the run's ledger as it grows: twice as large each time, up to
// `most` (the parts the run may have), with the old room and the new booked
// while the records move, then the new alone.
template <class T>
class BookedList {
  public:
    BookedList(MemoryLedger& ledger, MemoryLedger::Use use, std::size_t most)
        : room_(*ledger.book(use, 0)), most_(most) {}

    // Room for one more record; when it would not fit beside what the run
    // holds, false, nothing changed, with what it needs in `need`.
    [[nodiscard]] bool make_room(double& need) {
        const std::size_t now = items_.capacity();
        if (items_.size() < now) return true;
        const std::size_t grown = std::max(now < most_ ? std::min(2 * now, most_) : 2 * now, now + 1);
        const std::uint64_t moving = (now + grown) * sizeof(T);
        if (!room_.resize(moving)) {
            need = static_cast<double>(moving - room_.bytes());
            return false;
        }
        items_.reserve(grown);
        (void)room_.resize(grown * sizeof(T));
        return true;
    }
    void push_back(T&& item) { items_.push_back(std::move(item)); }
    std::vector<T>& items() { return items_; }
    // Empty, its room given back.
    void clear() {
        items_ = std::vector<T>();
        room_.release();
    }

  private:
    MemoryLedger::Booking room_;
    std::size_t most_;
    std::vector<T> items_;
};

// The stop of a run for want of memory, said once and whole: what could not
// be had and what it needs beside what the run holds and what is kept, the
// limit it passes and what sets it, what the whole run needs and what to do.
struct MemoryStop {
    std::string next;   // what could not be had: "scan 3 (data/000103.nxs)"
    double need = 0.0;  // bytes it needs beside what the run holds
    std::string holds;  // what the run holds: "the counts of 2 scans", "9 runs read"
    // The parts of the run, as they are counted ("scan", "run"), how many it
    // has, what one is asked to split them among ("runs", "commands") and
    // what the run is ("this run", "this command").
    std::string part;
    long long parts = 0;
    std::string split_into;
    std::string whole;
    // Whether splitting the parts gives each share an output of its own (a
    // command that adds its runs).
    bool sums_of_their_own = false;
    MemoryForecast forecast = {};
    // No part was read: the forecast knows only what the part at hand needs,
    // and the whole run needs at least what it says.
    bool at_least = false;
};

// The stop's text. What it says it needs beside what is held and what is
// kept always passes the limit it names; the figure it gives for the whole
// run, used as the limit, lets the run through (it is never less than what
// the part at hand needs now), or is said to be the least it needs when no
// part was read; it advises to split the parts only where one part fits
// alone and the run has more than one.
std::string memory_stop_text(const MemoryStop& stop, const MemoryLedger& ledger);

}  // namespace harvo
