#include "nexus/reader_grants.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "core/memory_limit.h"

namespace harvo {

namespace {

using Use = MemoryLedger::Use;

// Bytes of the file, looked at, not opened (a FIFO would wait for a writer); 0 when it cannot be.
std::uint64_t file_bytes(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// The reader's sign of life after an answer is waited for, before the answer
// is taken in, only when the grant it frees is worth the wait: otherwise it
// is taken as any sign of life later, the grant booked until the answer is in.
constexpr std::uint64_t kWaitForGivenBack = std::uint64_t{1} << 20;

}  // namespace

std::uint64_t ReaderGrants::first_estimate(const std::string& file) {
    const std::uint64_t bytes = file_bytes(file);
    return saturated_sum(bytes, bytes / 8);
}

double ReaderGrants::taking_need(const StoredValues& s, double made) {
    return taking_need(static_cast<double>(protocol::stored_bound(s)), static_cast<double>(protocol::table_bytes(s)),
                       made);
}

double ReaderGrants::taking_need(double stored, double table, double made) {
    const double entries = table / static_cast<double>(protocol::kChunkTableBytes) * sizeof(ChunkEntry);
    // Stored bytes few enough are copied by harvo into a block of its own.
    const double copy = std::min(stored, static_cast<double>(kMostKept));
    // The reader's grant, with room beside it for the answer to come in
    // (book: half of the room at hand, up to kAnswerRoom); values few
    // enough to travel in the answer held three times as it comes in (the
    // reader's encoding, harvo's message and the values decoded from it);
    // else harvo's message and table in the reader's stead (beside the
    // reader's own where that is small: harvo then does not wait for it to
    // be given back); then the table, the stored bytes and a copy of them,
    // then the counts made of them.
    const double values = stored + table;
    const double granted = values + std::min(values, static_cast<double>(kAnswerRoom));
    const double in_answer = values <= static_cast<double>(protocol::kMostInAnswer) ? 3.0 * values : 0.0;
    const double beside = std::min(table, static_cast<double>(kWaitForGivenBack));
    return std::max({granted, in_answer, stored + std::max(table + beside, entries + std::max(copy, made))});
}

double ReaderGrants::apart_need(const MemoryLedger& ledger) {
    if (!ledger.apart(Use::reader)) return 0.0;
    const double reader = static_cast<double>(reader_address_space() + standing(ledger) + kAnswerRoom);
    return std::max(reader - static_cast<double>(ledger.budget().kept()), 0.0);
}

ReaderGrants::ReaderGrants(MemoryLedger& ledger, std::function<void()> drop_ahead)
    : ledger_(ledger), drop_ahead_(std::move(drop_ahead)), pool_(make_block_pool(0)) {
    ledger_.give_way_with([this] { pool_->keep_none(); });
}

ReaderGrants::~ReaderGrants() {
    ledger_.give_way_with({});
    end();
}

std::uint64_t ReaderGrants::standing(const MemoryLedger& ledger) {
    // Under a limit of the address space the reader's own is its own figure's
    // (the ledger keeps it back of it); else its heap is the run's.
    const std::uint64_t own = ledger.apart(Use::reader) ? 0 : reader_memory();
    return saturated_sum(own, saturated_sum(protocol::kLibraryRoom, protocol::kMostInAnswer));
}

std::uint64_t ReaderGrants::holding(const MemoryLedger& ledger) {
    return ledger.apart(Use::reader) ? 0 : standing(ledger);
}

Problem ReaderGrants::start() {
    end();
    const std::uint64_t standing = ReaderGrants::standing(ledger_);
    std::optional<MemoryLedger::Booking> booked = ledger_.book(Use::reader, standing);
    if (!booked) return ReadProblem{ReadProblem::Kind::beyond_memory, ReadProblem::Detail::reader}.figures(standing);
    standing_ = std::move(*booked);
    pool_ = make_block_pool(static_cast<std::size_t>(kMostKept));
    if (std::optional<MemoryLedger::Booking> kept = ledger_.book(Use::kept_blocks, std::uint64_t{0}))
        pool_->book_kept(std::move(*kept));
    return std::nullopt;
}

void ReaderGrants::end() {
    standing_.release();
    // Blocks still held by values taken are freed when they go, not kept.
    pool_->keep_none();
}

std::optional<MemoryLedger::Booking> ReaderGrants::book(std::uint64_t bytes, Use use, std::uint64_t within) {
    // Beside the grant, room for harvo to take the answer in: a file's
    // record and chunk table as the reader sends them (what a request needs
    // of them is said again with its values held back).
    if (ledger_.budget().limited() && saturated_sum(bytes, std::min(within / 2, kAnswerRoom)) > within)
        return std::nullopt;
    return ledger_.book(use, bytes);
}

bool ReaderGrants::grant(std::uint64_t bytes, Grant& grant) {
    (void)make_room(Use::reader, saturated_sum(bytes, kAnswerRoom));
    std::optional<MemoryLedger::Booking> booked = book(bytes, Use::reader, ledger_.room(Use::reader));
    if (!booked) return false;
    grant.values = bytes;
    request_ = std::move(*booked);
    sent_ = grant;
    return true;
}

void ReaderGrants::grant_description(Grant& grant) {
    grant.values = 0;
    request_.release();
    sent_ = grant;
}

std::optional<MemoryLedger::Booking> ReaderGrants::grant_ahead(std::uint64_t bytes, Grant& grant) {
    // Half of what is left stays for the file at hand.
    std::optional<MemoryLedger::Booking> booked = book(bytes, Use::read_ahead, ledger_.room(Use::read_ahead) / 2);
    if (booked) grant.values = bytes;
    return booked;
}

void ReaderGrants::take_up(MemoryLedger::Booking granted, const Grant& grant) {
    request_ = std::move(granted);
    sent_ = grant;
}

std::uint64_t ReaderGrants::freed_by_answer(std::uint64_t message, std::uint64_t passed) const {
    const std::uint64_t held = saturated_sum(message, passed);
    return request_.bytes() - std::min(request_.bytes(), held);
}

void ReaderGrants::answer_came(std::uint64_t message, std::uint64_t passed) {
    (void)request_.resize(request_.bytes() - freed_by_answer(message, passed));
}

bool ReaderGrants::worth_waiting(std::uint64_t passed) const {
    return request_.bytes() > saturated_sum(passed, kWaitForGivenBack);
}

void ReaderGrants::given_back(std::uint64_t passed) { (void)request_.resize(std::min(request_.bytes(), passed)); }

bool ReaderGrants::make_room(Use use, std::uint64_t bytes) {
    if (ledger_.fits(use, bytes)) return true;
    if (drop_ahead_) drop_ahead_();
    if (ledger_.fits(use, bytes)) return true;
    pool_->keep_none();
    return ledger_.fits(use, bytes);
}

}  // namespace harvo
