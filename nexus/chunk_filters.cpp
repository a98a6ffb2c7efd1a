/*
 * Carries out the steps that undo a stored chunk's filters. An Inflater wraps a libdeflate
 * decompressor that is made on its first inflate call and freed with the object. Scratch hands out
 * a buffer that is reused between calls. make_present populates pages before they are written,
 * fletcher32 computes the filter's checksum and unshuffle reverses the byte shuffle.
 */
#include "nexus/chunk_filters.h"

#include <libdeflate.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace harvo {

Inflater::~Inflater() {
    if (d_) libdeflate_free_decompressor(d_);
}

Inflater::Result Inflater::inflate(const std::byte* in, std::size_t in_size, std::byte* out, std::size_t out_size,
                                   std::size_t& got) {
    // The decompressor is made on the first call and kept. If it cannot be made, no_memory is
    // returned, d_ stays null and a later call tries again.
    if (!d_ && !(d_ = libdeflate_alloc_decompressor())) return Result::no_memory;
    got = 0;
    const libdeflate_result r = libdeflate_zlib_decompress(d_, in, in_size, out, out_size, &got);
    // Success with fewer bytes than out_size is short_by, with got holding the count. libdeflate's
    // insufficient-space result (a stream yielding more than out_size) is too_long, and every
    // other failure is corrupt.
    if (r == LIBDEFLATE_SUCCESS) return got == out_size ? Result::done : Result::short_by;
    return r == LIBDEFLATE_INSUFFICIENT_SPACE ? Result::too_long : Result::corrupt;
}

std::byte* Scratch::get(std::size_t n) {
    // The buffer only grows, and a request no larger than the current size gets the old bytes
    // back. The old buffer is released and size_ zeroed before the new allocation, so if it
    // throws, the Scratch is left empty rather than claiming a freed size.
    if (n > size_) {
        data_.reset();
        size_ = 0;
        data_ = std::make_unique_for_overwrite<std::byte[]>(n);
        size_ = n;
    }
    return data_.get();
}

void make_present(void* at, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    static const std::uintptr_t page = [] {
        const long p = sysconf(_SC_PAGE_SIZE);
        return p > 0 ? static_cast<std::uintptr_t>(p) : 0;
    }();
    if (page == 0) return;
    // The start is rounded up and the end rounded down to page boundaries, so only pages wholly
    // inside the range are touched. With 4096-byte pages, at=100 and size=10000 give first=4096
    // and end=8192: one page.
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(at) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(at) + size) / page * page;
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)at;
    (void)size;
#endif
}

std::uint32_t fletcher32(const std::byte* p, std::size_t n) {
    std::uint32_t sum1 = 0, sum2 = 0;
    const auto fold = [](std::uint32_t s) { return (s & 0xffff) + (s >> 16); };
    // Each pass takes up to 360 whole words off the remaining count, then folds both sums back
    // toward 16 bits before the next pass.
    for (std::size_t words = n / 2; words > 0;) {
        // 360 words is the most that cannot overflow the sums between folds.
        std::size_t block = std::min<std::size_t>(words, 360);
        words -= block;
        for (; block > 0; --block, p += 2) {
            sum1 += std::to_integer<std::uint32_t>(p[0]) << 8 | std::to_integer<std::uint32_t>(p[1]);
            sum2 += sum1;
        }
        sum1 = fold(sum1);
        sum2 = fold(sum2);
    }
    // After the word loop, p already points at the trailing byte, whose low half is taken as zero.
    if (n % 2 != 0) {
        sum1 += std::to_integer<std::uint32_t>(p[0]) << 8;
        sum2 += sum1;
        sum1 = fold(sum1);
        sum2 = fold(sum2);
    }
    // A fold can still leave a 17-bit value, so each sum is folded once more before sum2 becomes
    // the high half.
    return fold(sum2) << 16 | fold(sum1);
}

namespace {

// The same gather as the default case of unshuffle, with the value size fixed at compile time.
template <std::size_t Size>
void unshuffle_values(const std::byte* in, std::byte* out, std::size_t values) {
    for (std::size_t i = 0; i < values; ++i)
        for (std::size_t j = 0; j < Size; ++j) out[i * Size + j] = in[j * values + i];
}

}  // namespace

void unshuffle(const std::byte* in, std::byte* out, std::size_t n, std::size_t size) {
    // Only whole values are counted, and size must be nonzero. With n=10 and size=4 there are 2
    // values: bytes 0 to 7 are unshuffled and the last 2 are copied by the memcpy below.
    const std::size_t values = n / size;
    switch (size) {
        case 2:
            unshuffle_values<2>(in, out, values);
            break;
        case 4:
            unshuffle_values<4>(in, out, values);
            break;
        case 8:
            unshuffle_values<8>(in, out, values);
            break;
        // Other sizes, 1 among them (where in and out hold the same bytes), take the loop with the
        // size known only at run time.
        default:
            for (std::size_t j = 0; j < size; ++j)
                for (std::size_t i = 0; i < values; ++i) out[i * size + j] = in[j * values + i];
    }
    std::memcpy(out + values * size, in + values * size, n - values * size);
}

}  // namespace harvo
