/*
 * Provides a pool of reusable byte blocks and a way to take a sealed memory file's bytes
 * read-only. BlockPool hands out blocks as shared pointers whose deleter returns them to the pool
 * while the pool still lives, reaching it through the weak self pointer that make_block_pool sets.
 * The pool keeps at most `most` bytes in at most kMostBlocks blocks, and can book what it keeps in
 * a MemoryLedger. SharedBytes::take_sealed seals the descriptor, checks its size, then either maps
 * it or copies it into a pool block, as mapped() decides; adopt wraps an owned vector.
 */
#include "nexus/shared_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <algorithm>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace harvo {

namespace {

// Owns the descriptor it is given.
struct Closing {
    // Closes only non-negative descriptors, so take_sealed closes fd on every return, success
    // included; a mapping made from it stays valid after the close.
    int fd;
    ~Closing() {
        if (fd >= 0) close(fd);
    }
};

// Forbids shrinking, growing and writing, so the bytes checked and then mapped or copied cannot
// change afterwards.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

}  // namespace

std::shared_ptr<BlockPool> make_block_pool(std::size_t most) {
    auto pool = std::make_shared<BlockPool>(most);
    // self_ must be set before any take. A pool built any other way has an empty self_, and its
    // blocks are simply freed when released.
    pool->self_ = pool;
    return pool;
}

std::shared_ptr<std::byte[]> BlockPool::take(std::size_t n) {
    std::unique_ptr<std::byte[]> block;
    std::size_t size = n;
    {
        const std::lock_guard lock(mutex_);
        // Best fit among the blocks no smaller than n and no more than about twice n. For n =
        // 1000, a block of 1500 or 2001 qualifies but 2002 does not (2002 / 2 = 1001), and the
        // smallest that qualifies wins.
        auto best = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it)
            if (it->size >= n && it->size / 2 <= n && (best == free_.end() || it->size < best->size)) best = it;
        if (best != free_.end()) {
            size = best->size;
            block = std::move(best->block);
            kept_ -= size;
            free_.erase(best);
            // The booking only shrinks here, so its result is ignored.
            if (booked_) (void)booked_->resize(kept_);
        }
    }
    // With no fit, a fresh block of exactly n is made and left uninitialized; this may throw
    // bad_alloc, which take_sealed catches.
    if (!block) block = std::make_unique_for_overwrite<std::byte[]>(n);
    std::byte* at = block.release();
    // The pool is given the block back while it lives; else the block is freed.
    return std::shared_ptr<std::byte[]>(at, [pool = self_, size](std::byte* p) {
        if (const std::shared_ptr<BlockPool> alive = pool.lock())
            alive->give_back(p, size);
        else
            delete[] p;
    });
}

void BlockPool::give_back(std::byte* p, std::size_t size) noexcept {
    std::unique_ptr<std::byte[]> block(p);
    const std::lock_guard lock(mutex_);
    // A block is refused when it exceeds the room left under most_ (the min guards the unsigned
    // subtraction) or when the list is full. A refused block is freed as `block` leaves scope.
    if (size > most_ - std::min(kept_, most_) || free_.size() >= kMostBlocks) return;
    // The ledger is grown before the block is kept; if it refuses, the block is freed.
    if (booked_ && !booked_->resize(kept_ + size)) return;
    try {
        free_.push_back({size, std::move(block)});
        kept_ += size;
    } catch (const std::bad_alloc&) {
        // Not kept: freed.
        if (booked_) (void)booked_->resize(kept_);
    }
}

// With most_ at 0, every later give_back frees its block.
void BlockPool::keep_none() {
    const std::lock_guard lock(mutex_);
    most_ = 0;
    free_.clear();
    kept_ = 0;
    booked_.reset();
}

void BlockPool::book_kept(MemoryLedger::Booking kept) {
    const std::lock_guard lock(mutex_);
    // The booking is sized to what is already kept before it is adopted; if that fails, the pool
    // stays unbooked.
    if (!kept.resize(kept_)) return;
    booked_ = std::move(kept);
}

std::size_t BlockPool::kept() const {
    const std::lock_guard lock(mutex_);
    return kept_;
}

std::size_t BlockPool::most() const {
    const std::lock_guard lock(mutex_);
    return most_;
}

SharedBytes::Taken SharedBytes::take_sealed(int fd, std::uint64_t size, BlockPool& pool) {
    const Closing closing{fd};
    Taken t;
    // Sealing fails on anything but a memory file made to be sealed, and on
    // one that a writable mapping still shares; the seals then hold for
    // every holder of the file.
    if (fd < 0 || fcntl(fd, F_ADD_SEALS, kSeals) != 0 || (fcntl(fd, F_GET_SEALS) & kSeals) != kSeals) {
        t.refusal = Refusal::not_sealed;
        return t;
    }
    struct stat st {};
    // A size of zero, a file shorter than size, or a size beyond size_t is refused as too_short.
    if (size == 0 || fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size ||
        size > std::numeric_limits<std::size_t>::max()) {
        t.refusal = Refusal::too_short;
        return t;
    }
    const auto n = static_cast<std::size_t>(size);
    if (mapped(size, pool)) {
        void* at = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
        if (at == MAP_FAILED) {
            t.refusal = Refusal::no_memory;
            return t;
        }
        t.bytes.data_ = static_cast<const std::byte*>(at);
        t.bytes.size_ = n;
        // The mapping lasts until the last copy of these bytes is dropped.
        t.bytes.hold_ = std::shared_ptr<const void>(at, [n](const void* p) { munmap(const_cast<void*>(p), n); });
        return t;
    }
    std::shared_ptr<std::byte[]> bytes;
    try {
        bytes = pool.take(n);
    } catch (const std::bad_alloc&) {
        t.refusal = Refusal::no_memory;
        return t;
    }
    // Loops over short reads and EINTR. A read of 0 before n bytes means the file ended early; on
    // that return the block goes back to the pool.
    for (std::size_t done = 0; done < n;) {
        const ssize_t k = pread(fd, bytes.get() + done, n - done, static_cast<off_t>(done));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            t.refusal = Refusal::too_short;
            return t;
        }
        done += static_cast<std::size_t>(k);
    }
    t.bytes.data_ = bytes.get();
    t.bytes.size_ = n;
    // The aliasing constructor makes hold_ own the pool block while pointing at its data.
    t.bytes.hold_ = std::shared_ptr<const void>(std::move(bytes), t.bytes.data_);
    return t;
}

SharedBytes SharedBytes::adopt(std::vector<std::byte>&& bytes) {
    SharedBytes s;
    // An empty vector gives empty bytes with no holder.
    if (bytes.empty()) return s;
    auto held = std::make_shared<std::vector<std::byte>>(std::move(bytes));
    s.data_ = held->data();
    s.size_ = held->size();
    s.hold_ = std::move(held);
    return s;
}

}  // namespace harvo
