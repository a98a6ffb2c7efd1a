#include "core/memory_ledger.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace harvo {

namespace {

std::size_t index_of(MemoryLedger::Use use) { return static_cast<std::size_t>(use); }

}  // namespace

std::uint64_t MemoryLedger::held() const {
    const std::lock_guard lock(mutex_);
    std::uint64_t all = 0;
    for (const std::uint64_t h : held_) all += h;
    return all;
}

std::uint64_t MemoryLedger::held(Use use) const {
    const std::lock_guard lock(mutex_);
    return held_[index_of(use)];
}

std::uint64_t MemoryLedger::held_against(Use use) const {
    const std::lock_guard lock(mutex_);
    return held_against_locked(use);
}

std::uint64_t MemoryLedger::held_against_locked(Use use) const {
    std::uint64_t taken = 0;
    for (std::size_t u = 0; u < kUses; ++u)
        if (apart(static_cast<Use>(u)) == apart(use)) taken += held_[u];
    return taken;
}

std::uint64_t MemoryLedger::room(Use use) const {
    const std::lock_guard lock(mutex_);
    return room_locked(use);
}

std::uint64_t MemoryLedger::room_locked(Use use) const {
    if (!budget_.limited()) return ~std::uint64_t{0};
    const std::uint64_t space = budget_.limit(), reader = reader_address_space();
    const std::uint64_t figure = apart(use) ? (space > reader ? space - reader : 0) : budget_.bytes();
    const std::uint64_t taken = held_against_locked(use);
    return figure > taken ? figure - taken : 0;
}

bool MemoryLedger::change_locked(Use use, std::uint64_t from, std::uint64_t to) {
    if (to > from && to - from > room_locked(use)) return false;
    held_[index_of(use)] = held_[index_of(use)] - from + to;
    return true;
}

bool MemoryLedger::change(Use use, std::uint64_t from, std::uint64_t to) {
    std::function<void()> give_way;
    {
        const std::lock_guard lock(mutex_);
        if (change_locked(use, from, to)) return true;
        // The kept blocks give way, where they count against the same figure.
        if (use == Use::kept_blocks || apart(use) || held_[index_of(Use::kept_blocks)] == 0 || !give_way_) return false;
        give_way = give_way_;
    }
    give_way();
    const std::lock_guard lock(mutex_);
    return change_locked(use, from, to);
}

void MemoryLedger::give_way_with(std::function<void()> give_way) {
    const std::lock_guard lock(mutex_);
    give_way_ = std::move(give_way);
}

bool MemoryLedger::relabel(Use from, Use to, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    // Against the same figure the bytes are held already; against another they must fit there.
    if (apart(from) != apart(to) && bytes > room_locked(to)) return false;
    held_[index_of(from)] -= bytes;
    held_[index_of(to)] += bytes;
    return true;
}

std::optional<MemoryLedger::Booking> MemoryLedger::book(Use use, std::uint64_t bytes) {
    if (!change(use, 0, bytes)) return std::nullopt;
    return Booking(this, use, bytes);
}

std::optional<std::uint64_t> whole_bytes(double bytes) {
    // 2^64 and beyond, and what is no number, are no count of bytes.
    if (!(bytes >= 0.0 && bytes < 18446744073709551616.0)) return std::nullopt;
    return static_cast<std::uint64_t>(bytes);
}

std::optional<MemoryLedger::Booking> MemoryLedger::book_figure(Use use, double bytes) {
    const std::optional<std::uint64_t> count = whole_bytes(bytes);
    if (!count) return std::nullopt;
    return book(use, *count);
}

MemoryLedger::Booking::Booking(Booking&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)), use_(other.use_), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryLedger::Booking& MemoryLedger::Booking::operator=(Booking&& other) noexcept {
    if (this != &other) {
        release();
        ledger_ = std::exchange(other.ledger_, nullptr);
        use_ = other.use_;
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

bool MemoryLedger::Booking::resize(std::uint64_t bytes) {
    if (!ledger_) return bytes == 0;
    if (!ledger_->change(use_, bytes_, bytes)) return false;
    bytes_ = bytes;
    return true;
}

bool MemoryLedger::Booking::move_to(Use use) {
    if (!ledger_ || use == use_) return true;
    if (!ledger_->relabel(use_, use, bytes_)) return false;
    use_ = use;
    return true;
}

void MemoryLedger::Booking::join(Booking&& other) {
    if (!other.ledger_) return;
    if (!ledger_) {
        *this = std::move(other);
        return;
    }
    // Bytes of another use are booked for this one first (where they fit).
    if (other.use_ != use_ && !other.move_to(use_)) return;
    bytes_ += std::exchange(other.bytes_, 0);
    other.ledger_ = nullptr;
}

void MemoryLedger::Booking::release() {
    if (ledger_) (void)ledger_->change(use_, bytes_, 0);
    ledger_ = nullptr;
    bytes_ = 0;
}

namespace {

// Bytes as whole megabytes, rounded down: the figure of a limit, which what
// is said to pass it must pass as it is said.
std::string megabytes_down(double bytes) {
    return std::to_string(static_cast<unsigned long long>(std::floor(bytes / 1048576.0))) + " MB";
}

std::string counted(long long n, const std::string& part) {
    return std::to_string(n) + " " + part + (n == 1 ? "" : "s");
}

}  // namespace

double MemoryForecast::in_all(double parts) const {
    return kept + parts * per_part + std::max(reading, after + parts * after_per_part);
}

long long MemoryForecast::most_parts(double limit) const {
    const auto fits = [&](long long parts) { return in_all(static_cast<double>(parts)) <= limit; };
    if (!fits(1)) return 0;
    // What the parts need grows with them: the largest count within the
    // limit, by doubling and then halving (more than 2^40 parts are not counted).
    long long low = 1, high = 2;
    while (fits(high)) {
        low = high;
        if (high >= (1LL << 40)) return high;
        high *= 2;
    }
    while (high - low > 1) {
        const long long mid = low + (high - low) / 2;
        (fits(mid) ? low : high) = mid;
    }
    return low;
}

void PartsForecast::learn(double kept, double reading, bool read) {
    learnt_.per_part = std::max(learnt_.per_part, kept);
    learnt_.reading = std::max(learnt_.reading, std::max(reading - kept, 0.0));
    if (read) ++read_;
    learnt_any_ = true;
}

void PartsForecast::learn_unread(double reading) {
    learnt_.reading = std::max(learnt_.reading, std::max(reading - learnt_.per_part, 0.0));
}

void PartsForecast::learn_after(double after, double after_per_part) {
    learnt_.after = std::max(learnt_.after, after);
    learnt_.after_per_part = std::max(learnt_.after_per_part, after_per_part);
}

MemoryForecast PartsForecast::forecast(double kept) const {
    MemoryForecast f = learnt_;
    f.kept = kept;
    f.per_part += listed_;
    return f;
}

std::string memory_stop_text(const MemoryStop& stop, const MemoryLedger& ledger) {
    using Use = MemoryLedger::Use;
    const MemoryBudget& budget = ledger.budget();
    // What counts against the same figure as the counts: under a limit of
    // the address space, not the reader's grants, which count against its own.
    const double held = static_cast<double>(ledger.held_against(Use::counts));
    double reading = 0.0;
    for (const Use use : {Use::next_file, Use::read_ahead, Use::reader, Use::kept_blocks})
        if (!ledger.apart(use)) reading += static_cast<double>(ledger.held(use));
    const double kept = static_cast<double>(budget.kept());
    // What was refused needed more than was left, whatever else is known of it.
    const double need =
        budget.limited() ? std::max(stop.need, static_cast<double>(ledger.room(Use::counts)) + 1.0) : stop.need;
    std::string text = "Not enough memory for " + stop.next + ": it needs " + megabytes(need) + " beside the " +
                       megabytes(held) + " the run holds";
    // A command of text numors reads no file through a reader.
    if (!stop.holds.empty())
        text += " (" + stop.holds + (reading > 0.0 ? ", and " + megabytes(reading) + " to read the files)" : ")");
    if (kept > 0.0)
        text += " and the " + megabytes(kept) +
                (budget.bound() == MemoryBudget::Bound::address_space ? " taken by harvo itself"
                                                                      : " kept for harvo itself");
    text +=
        ", more than the " + megabytes_down(static_cast<double>(budget.figure())) + " " + budget.limit_words() + ".";
    if (stop.parts < 1) return text;

    // The whole run: its forecast, from what its parts take, the same under
    // any limit; never less than what it was refused needs beside what the
    // run must hold now, as the figures are said (each in whole megabytes
    // rounded up): not the files asked ahead and the blocks kept for the
    // next file, which give way to what the run needs. The run stopped at
    // the limit: more than that in any case.
    const auto whole_mb = [](double bytes) { return std::ceil(bytes / 1048576.0) * 1048576.0; };
    double must_hold = held;
    for (const Use use : {Use::read_ahead, Use::kept_blocks})
        if (!ledger.apart(use)) must_hold -= static_cast<double>(ledger.held(use));
    double in_all = std::max(stop.forecast.in_all(static_cast<double>(stop.parts)),
                             whole_mb(stop.need) + whole_mb(must_hold) + whole_mb(kept));
    if (budget.limited()) in_all = std::max(in_all, static_cast<double>(budget.figure()) + 1.0);
    std::string whole = stop.parts == 1 ? "The one " + stop.part + " of " + stop.whole + " needs"
                                        : "The " + counted(stop.parts, stop.part) + " of " + stop.whole + " need";
    text += " " + whole + (stop.at_least ? " at least " : " about ") + megabytes(in_all) + " in all";
    const long long most =
        stop.parts > 1 && !stop.at_least ? stop.forecast.most_parts(static_cast<double>(budget.figure())) : 0;
    std::string split;
    if (most >= 1 && most < stop.parts) {
        split = "split the " + stop.part + "s among " + stop.split_into + " of at most " + counted(most, stop.part);
        if (stop.sums_of_their_own) split += ", each of which then writes a sum of its own";
    }
    // The machine's memory cannot be raised from the command line.
    if (budget.bound() == MemoryBudget::Bound::machine)
        return text +
               (split.empty() ? ", more than this machine has." : ", more than this machine has: " + split + ".");
    text += ": raise that limit to " + megabytes(in_all) + (stop.at_least ? " or more" : "");
    return text + (split.empty() ? "." : ", or " + split + ".");
}

}  // namespace harvo
