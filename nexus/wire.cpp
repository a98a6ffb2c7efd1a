/*
 * Implements the byte-level parts of WireWriter and WireReader. The writer appends raw bytes, or
 * in counting mode only adds up their length. The reader copies bytes off the front of what is
 * left and turns bad at the first shortfall or refused value. Each float array goes as its
 * allocation flag, then its lower bound or two extents, then its float bytes; the reader checks
 * every count against the bytes left and the memory budget before allocating.
 */
#include "nexus/wire.h"

#include <cstring>

namespace harvo {

// Counting stores nothing, so a sizing pass and a writing pass over the same values give the same
// size().
void WireWriter::raw(const void* p, std::size_t n) {
    if (counting_) {
        counted_ += n;
        return;
    }
    const auto* b = static_cast<const std::byte*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
}

void WireWriter::put(const Array1<float>& a) {
    (*this)(a.allocated());
    (*this)(static_cast<std::int64_t>(a.lbound()));
    count(static_cast<std::uint64_t>(a.size()));
    raw(a.data(), static_cast<std::size_t>(a.size()) * sizeof(float));
}

void WireWriter::put(const Array2<float>& a) {
    (*this)(a.allocated());
    (*this)(static_cast<std::uint64_t>(a.extent(1)));
    (*this)(static_cast<std::uint64_t>(a.extent(2)));
    raw(a.span().data(), a.span().size_bytes());
}

bool WireReader::take(void* p, std::size_t n) {
    if (bad_ || n > rest_.size()) {
        bad_ = true;
        // The destination is zeroed, so every value after the first bad one reads as zero.
        if (n != 0) std::memset(p, 0, n);
        return false;
    }
    if (n != 0) std::memcpy(p, rest_.data(), n);
    rest_ = rest_.subspan(n);
    return true;
}

bool WireReader::room_for(std::uint64_t n, std::size_t item_bytes) {
    // Division keeps n times item_bytes from overflowing: with 100 bytes left, 4-byte items allow
    // n up to 25.
    if (!bad_ && (item_bytes == 0 || n <= rest_.size() / item_bytes)) return true;
    bad_ = true;
    return false;
}

bool WireReader::memory_for(std::uint64_t n, std::size_t memory_bytes) {
    if (!bad_ && (memory_bytes == 0 || n <= memory_ / memory_bytes)) {
        memory_ -= n * memory_bytes;
        return true;
    }
    // Set only when memory is the first cause; a reader already bad from missing bytes keeps it
    // false.
    short_of_memory_ = short_of_memory_ || !bad_;
    bad_ = true;
    return false;
}

std::size_t WireReader::count(std::size_t item_bytes, std::size_t memory_bytes) {
    std::uint64_t n = 0;
    take(&n, sizeof n);
    return room_for(n, item_bytes) && memory_for(n, memory_bytes) ? static_cast<std::size_t>(n) : 0;
}

void WireReader::get(Array1<float>& a) {
    bool allocated = false;
    std::int64_t lb = 0;
    (*this)(allocated);
    (*this)(lb);
    const std::size_t n = count(sizeof(float), sizeof(float));
    // Freed before any check, so a bad message leaves the array unallocated.
    a.deallocate();
    // A lower bound far from 1 cannot come from a record.
    constexpr std::int64_t kFar = std::int64_t{1} << 40;
    if (lb < -kFar || lb > kFar) fail();
    if (bad_ || !allocated) return;
    // Bounds run from lb to lb+n-1: lb 1 and n 3 give 1..3.
    a.allocate_bounds(static_cast<long>(lb), static_cast<long>(lb) + static_cast<long>(n) - 1);
    take(a.data(), n * sizeof(float));
}

void WireReader::get(Array2<float>& a) {
    bool allocated = false;
    std::uint64_t n1 = 0, n2 = 0;
    (*this)(allocated);
    (*this)(n1);
    (*this)(n2);
    a.deallocate();
    // Each extent within what the bytes left can hold, so that their product cannot overflow.
    if (!room_for(n1, sizeof(float)) || !room_for(n2, sizeof(float)) || !room_for(n1 * n2, sizeof(float)) ||
        !memory_for(n1 * n2, sizeof(float)) || !allocated)
        return;
    a.allocate(static_cast<long>(n1), static_cast<long>(n2));
    take(a.span().data(), a.span().size_bytes());
}

}  // namespace harvo
