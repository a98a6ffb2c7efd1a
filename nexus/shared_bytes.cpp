#include "nexus/shared_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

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
        bytes = std::make_shared_for_overwrite<std::byte[]>(n);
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
