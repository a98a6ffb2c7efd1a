// Bytes that the reader process wrote into a memory file, taken once the
// file is sealed against any change, or kept from a message; held by every
// copy of the holder, freed with the last (or kept for the next file's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/memory_ledger.h"

namespace harvo {

// Blocks that held the stored bytes of earlier files, kept for the next:
// memory fresh from the system is made page by page as it is first written,
// which costs more than reading the bytes into it. A few blocks of `most`
// bytes together at most (what the run's ledger granted them); a block is
// taken again only for bytes of at least half its size.
class BlockPool {
  public:
    explicit BlockPool(std::size_t most) : most_(most) {}
    // A block of at least n bytes, given back to the pool when the last holder goes.
    std::shared_ptr<std::byte[]> take(std::size_t n);
    // Keeps nothing from now on.
    void keep_none();
    // What it keeps is booked in `kept` from now on: a block is kept only when
    // its bytes can stay booked.
    void book_kept(MemoryLedger::Booking kept);
    std::size_t kept() const;
    // The most it keeps: no block is made for more.
    std::size_t most() const;

  private:
    struct Free {
        std::size_t size;
        std::unique_ptr<std::byte[]> block;
    };
    static constexpr std::size_t kMostBlocks = 12;
    void give_back(std::byte* p, std::size_t size) noexcept;

    mutable std::mutex mutex_;
    std::size_t most_;
    std::vector<Free> free_;
    std::size_t kept_ = 0;
    std::optional<MemoryLedger::Booking> booked_;
    std::weak_ptr<BlockPool> self_;
    friend std::shared_ptr<BlockPool> make_block_pool(std::size_t most);
};

// A pool of blocks keeping at most `most` bytes.
std::shared_ptr<BlockPool> make_block_pool(std::size_t most);

// Its bytes are freed when the last holder goes.
class SharedBytes {
  public:
    SharedBytes() = default;

    // Why the bytes of a memory file were not taken.
    enum class Refusal {
        none,
        not_sealed,  // it cannot be sealed against shrinking, growing and writing: no memory file, or still written
        too_short,   // it holds fewer bytes than it is said to
        no_memory,   // no memory to hold them
    };
    struct Taken;
    // Seals the memory file `fd` against any change, then takes its first
    // `size` bytes; closes fd. Bytes a block of `pool` can take are read into
    // one (reading them costs less than mapping them, page by page); more
    // are mapped, read-only, so that they are held once, not twice. Sealed,
    // the file can no longer be changed by the other process.
    static Taken take_sealed(int fd, std::uint64_t size, BlockPool& pool);
    // Whether bytes of `size` taken from a memory file into `pool` are the
    // file's own pages (mapped), not a copy.
    static bool mapped(std::uint64_t size, const BlockPool& pool) { return size > pool.most(); }
    // These bytes, taken over.
    static SharedBytes adopt(std::vector<std::byte>&& bytes);

    std::span<const std::byte> view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

  private:
    std::shared_ptr<const void> hold_;  // unmaps or frees
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

struct SharedBytes::Taken {
    SharedBytes bytes;
    Refusal refusal = Refusal::none;
};

}  // namespace harvo
