// What undoing the filters of a stored chunk takes, apart from the order
// they are undone in (nexus/values_decoder.cpp): inflating, unshuffling and
// fletcher32 sums, and the buffers the stages write into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct libdeflate_decompressor;

namespace harvo {

// Owns a libdeflate decompressor, made on first use.
class Inflater {
  public:
    Inflater() = default;
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    enum class Result { done, no_memory, corrupt, too_long, short_by };
    // Inflates the zlib stream [in, in + in_size) into exactly out_size
    // bytes at out; `got` tells how many came when it ends short.
    Result inflate(const std::byte* in, std::size_t in_size, std::byte* out, std::size_t out_size, std::size_t& got);

  private:
    libdeflate_decompressor* d_ = nullptr;
};

// A buffer that grows to the largest size asked of it; its bytes are not cleared.
class Scratch {
  public:
    std::byte* get(std::size_t n);
    bool holds(const std::byte* p) const { return p != nullptr && p == data_.get(); }

  private:
    std::unique_ptr<std::byte[]> data_;
    std::size_t size_ = 0;
};

// Makes the whole pages of [at, at + size) present and writable in one call,
// before they are written: the values land in memory fresh from the system,
// whose first write to each page would otherwise stop for the page to be
// made, page after page. Where the system cannot, the writes make them.
void make_present(void* at, std::size_t size);

// The fletcher32 sum of the filter: over big-endian 16-bit words, a last odd
// byte as the high byte of a word, both sums folded to 16 bits.
std::uint32_t fletcher32(const std::byte* p, std::size_t n);

// Undoes shuffle: byte j of value i was stored at j * values + i; bytes
// after the last whole value are stored as they are.
void unshuffle(const std::byte* in, std::byte* out, std::size_t n, std::size_t value_size);

}  // namespace harvo
