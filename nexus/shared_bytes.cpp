#include "nexus/shared_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

SharedBytes::Mapped SharedBytes::map_sealed(int fd, std::uint64_t size) {
    const Closing closing{fd};
    Mapped m;
    // Sealing fails on anything but a memory file made to be sealed, and on
    // one that a writable mapping still shares; the seals then hold for
    // every holder of the file.
    if (fd < 0 || fcntl(fd, F_ADD_SEALS, kSeals) != 0 || (fcntl(fd, F_GET_SEALS) & kSeals) != kSeals) {
        m.refusal = Refusal::not_sealed;
        return m;
    }
    struct stat st {};
    if (size == 0 || fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < size ||
        size > std::numeric_limits<std::size_t>::max()) {
        m.refusal = Refusal::too_short;
        return m;
    }
    const auto n = static_cast<std::size_t>(size);
    // The pages are there already: mapped at once rather than one fault at a time.
    void* p = mmap(nullptr, n, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
        m.refusal = Refusal::no_memory;
        return m;
    }
    try {
        m.bytes.hold_ = std::shared_ptr<const void>(p, [n](const void* q) { munmap(const_cast<void*>(q), n); });
    } catch (const std::bad_alloc&) {
        // The holder unmapped it.
        m.refusal = Refusal::no_memory;
        return m;
    }
    m.bytes.data_ = static_cast<const std::byte*>(p);
    m.bytes.size_ = n;
    return m;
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
