#include "core/memory_ledger.h"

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
    if (!budget_.limited() || apart(use)) return ~std::uint64_t{0};
    const std::uint64_t figure = budget_.bytes();
    const std::uint64_t taken = held_against_locked(use);
    return figure > taken ? figure - taken : 0;
}

bool MemoryLedger::change(Use use, std::uint64_t from, std::uint64_t to) {
    const std::lock_guard lock(mutex_);
    if (to > from && to - from > room_locked(use)) return false;
    held_[index_of(use)] = held_[index_of(use)] - from + to;
    return true;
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

void MemoryLedger::Booking::release() {
    if (ledger_) (void)ledger_->change(use_, bytes_, 0);
    ledger_ = nullptr;
    bytes_ = 0;
}

std::string memory_stop_text(std::string_view next, double need, std::string_view holds, const MemoryLedger& ledger,
                             std::string_view split) {
    using Use = MemoryLedger::Use;
    const MemoryBudget& budget = ledger.budget();
    // What counts against the same figure as the counts: under a limit of
    // the address space, not the reader's grants, which count against its own.
    const double held = static_cast<double>(ledger.held_against(Use::counts));
    double reading = 0.0;
    for (const Use use : {Use::next_file, Use::read_ahead, Use::reader, Use::kept_blocks})
        if (!ledger.apart(use)) reading += static_cast<double>(ledger.held(use));
    std::string text = "Not enough memory for " + std::string(next) + ": it needs " + megabytes(need) + " beside the " +
                       megabytes(held) + " the run holds";
    if (!holds.empty()) text += " (" + std::string(holds) + ", and " + megabytes(reading) + " to read the files)";
    text += "; " + budget.text() + ". ";
    // The machine's memory cannot be raised from the command line.
    if (budget.bound() == MemoryBudget::Bound::machine) {
        std::string what(split);
        if (!what.empty()) what[0] = static_cast<char>(what[0] - 'a' + 'A');
        return text + what + ".";
    }
    return text + "Raise that limit, or " + std::string(split) + ".";
}

}  // namespace harvo
