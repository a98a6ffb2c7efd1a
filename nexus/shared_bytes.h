// Bytes that the reader process wrote into a memory file, mapped read-only
// once sealed against any change, or a private copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace harvo {

// Move-only; unmapped or freed when the last holder goes.
class SharedBytes {
  public:
    SharedBytes() = default;

    // Why a memory file was not mapped.
    enum class Refusal {
        none,
        not_sealed,  // it cannot be sealed against shrinking, growing and writing: no memory file, or still written
        too_short,   // it holds fewer bytes than it is said to
        no_memory,   // no address space for the mapping
    };
    struct Mapped;
    // Seals the memory file `fd` against any change, then maps its first
    // `size` bytes read-only; closes fd. A file that another process may
    // still shrink would end this one when its pages are read.
    static Mapped map_sealed(int fd, std::uint64_t size);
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

struct SharedBytes::Mapped {
    SharedBytes bytes;
    Refusal refusal = Refusal::none;
};

}  // namespace harvo
