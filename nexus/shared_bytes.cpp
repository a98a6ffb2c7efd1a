#include "nexus/shared_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace harvo {

namespace {

// Owns the descriptor it is given.
struct Closing {
    int fd;
    ~Closing() {
        if (fd >= 0) close(fd);
    }
};

constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// Blocks that held the stored bytes of earlier files, kept for the next:
// memory fresh from the system is made page by page as it is first
// written, which costs more than reading the bytes into it. A few blocks of
// a few megabytes at most, so that they stay out of the run's memory
// budget's way; a block is taken again only for bytes of at least half its
// size.
class BlockPool {
  public:
    std::shared_ptr<std::byte[]> take(std::size_t n) {
        std::unique_ptr<std::byte[]> block;
        std::size_t size = n;
        {
            const std::lock_guard lock(mutex_);
            auto best = free_.end();
            for (auto it = free_.begin(); it != free_.end(); ++it)
                if (it->size >= n && it->size / 2 <= n && (best == free_.end() || it->size < best->size)) best = it;
            if (best != free_.end()) {
                size = best->size;
                block = std::move(best->block);
                kept_ -= size;
                free_.erase(best);
            }
        }
        if (!block) block = std::make_unique_for_overwrite<std::byte[]>(n);
        std::byte* at = block.release();
        return std::shared_ptr<std::byte[]>(at, [this, size](std::byte* p) { give_back(p, size); });
    }

  private:
    struct Free {
        std::size_t size;
        std::unique_ptr<std::byte[]> block;
    };
    static constexpr std::size_t kMostKept = std::size_t{16} << 20;
    static constexpr std::size_t kMostBlocks = 12;

    void give_back(std::byte* p, std::size_t size) noexcept {
        std::unique_ptr<std::byte[]> block(p);
        const std::lock_guard lock(mutex_);
        if (size > kMostKept - kept_ || free_.size() >= kMostBlocks) return;
        try {
            free_.push_back({size, std::move(block)});
            kept_ += size;
        } catch (const std::bad_alloc&) {
            // Not kept: freed.
        }
    }

    std::mutex mutex_;
    std::vector<Free> free_;
    std::size_t kept_ = 0;
};

BlockPool& block_pool() {
    static BlockPool pool;
    return pool;
}

}  // namespace

SharedBytes::Taken SharedBytes::take_sealed(int fd, std::uint64_t size) {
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
    if (size == 0 || fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size ||
        size > std::numeric_limits<std::size_t>::max()) {
        t.refusal = Refusal::too_short;
        return t;
    }
    const auto n = static_cast<std::size_t>(size);
    std::shared_ptr<std::byte[]> bytes;
    try {
        bytes = block_pool().take(n);
    } catch (const std::bad_alloc&) {
        t.refusal = Refusal::no_memory;
        return t;
    }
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
    t.bytes.hold_ = std::shared_ptr<const void>(std::move(bytes), t.bytes.data_);
    return t;
}

SharedBytes SharedBytes::copy_of(std::span<const std::byte> bytes) {
    SharedBytes s;
    if (bytes.empty()) return s;
    std::shared_ptr<std::byte[]> copy = std::make_shared_for_overwrite<std::byte[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    s.data_ = copy.get();
    s.size_ = bytes.size();
    s.hold_ = std::shared_ptr<const void>(std::move(copy), s.data_);
    return s;
}

SharedBytes SharedBytes::adopt(std::vector<std::byte>&& bytes) {
    SharedBytes s;
    if (bytes.empty()) return s;
    auto held = std::make_shared<std::vector<std::byte>>(std::move(bytes));
    s.data_ = held->data();
    s.size_ = held->size();
    s.hold_ = std::move(held);
    return s;
}

}  // namespace harvo
