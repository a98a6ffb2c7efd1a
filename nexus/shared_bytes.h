// Bytes that the reader process wrote into a memory file, taken once the
// file is sealed against any change, or kept from a message; held by every
// copy of the holder, freed with the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace harvo {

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
    // Seals the memory file `fd` against any change, then reads its first
    // `size` bytes into memory of this process's own; closes fd. (Reading
    // them costs less than mapping them, page by page; and what is read can
    // no longer be changed by the other process.)
    static Taken take_sealed(int fd, std::uint64_t size);
    // A private copy of these bytes.
    static SharedBytes copy_of(std::span<const std::byte> bytes);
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
