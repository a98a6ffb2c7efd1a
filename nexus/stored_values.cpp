#include "nexus/stored_values.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "core/workers.h"

namespace harvo {

namespace {

// Deflate writes at least two bits for a match of at most 258 bytes: no
// stream inflates to more than this many bytes per byte of its own.
constexpr std::uint64_t kMostInflation = 1032;
// The fletcher32 filter appends its checksum to the bytes it was given.
constexpr std::size_t kChecksumBytes = 4;
// The largest chunk the file format describes.
constexpr std::uint64_t kMostChunkBytes = std::numeric_limits<std::uint32_t>::max();
// Values of a dataset kept in one piece converted as one part.
constexpr std::uint64_t kWholePart = std::uint64_t{1} << 18;
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    std::uint64_t p = 0;
    return __builtin_mul_overflow(a, b, &p) ? kAll : p;
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > kAll - b ? kAll : a + b; }

std::string place_text(const std::vector<std::uint64_t>& at) {
    std::string s = "(";
    for (std::size_t d = 0; d < at.size(); ++d) s += (d ? ", " : "") + std::to_string(at[d]);
    return s + ")";
}

std::string chunk_text(const ChunkEntry& c) { return "the chunk at " + place_text(c.offset); }

std::string bytes_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

bool type_known(const NumberType& t) {
    if (t.kind == NumberType::Kind::ieee_float) return t.size == 4 || t.size == 8;
    return t.size == 1 || t.size == 2 || t.size == 4 || t.size == 8;
}

// Whether values of type t are stored as this machine holds a T.
template <class T>
bool is_native(const NumberType& t) {
    const auto kind = std::is_floating_point_v<T> ? NumberType::Kind::ieee_float : NumberType::Kind::signed_integer;
    return t == NumberType{kind, sizeof(T), std::endian::native == std::endian::big};
}

// A stage of the pipeline as harvo undoes it.
struct Stage {
    int id = 0;
    std::size_t value_size = 0;  // shuffle: the bytes of one value
};

std::string filter_text(const FilterStage& f) {
    return "the filter " + (f.name.empty() ? std::string() : "\"" + f.name + "\" (") + std::to_string(f.id) +
           (f.name.empty() ? "" : ")");
}

// The stages of a pipeline whose every filter harvo undoes, each once.
Outcome read_pipeline(const StoredValues& s, std::vector<Stage>& stages, const ValueNames& names) {
    unsigned seen = 0;
    for (const FilterStage& f : s.pipeline) {
        if (f.id != kFilterDeflate && f.id != kFilterShuffle && f.id != kFilterFletcher32)
            return names.filter(filter_text(f));
        if ((seen & (1u << f.id)) != 0) return names.filter(filter_text(f) + " twice");
        seen |= 1u << f.id;
        stages.push_back({f.id, f.values.empty() ? std::size_t{s.type.size} : f.values[0]});
    }
    return {};
}

// Whether stage i of the pipeline was applied to a chunk of this mask.
bool applied(std::uint32_t mask, std::size_t i) { return i >= 32 || (mask >> i & 1u) == 0; }

// The chunk grid of a chunked dataset.
struct Grid {
    std::size_t rank = 0;
    std::uint64_t chunk_values = 1, chunk_bytes = 0;  // the bytes in the stored type
    std::uint64_t cells = 1;                          // chunks the grid holds
};

Outcome read_grid(const StoredValues& s, Grid& g, const ValueNames& names) {
    g.rank = s.dims.size();
    if (g.rank == 0 || s.chunk_dims.size() != g.rank)
        return names.chunk_table("a chunk shape of rank " + std::to_string(s.chunk_dims.size()) +
                                 " for extents of rank " + std::to_string(g.rank));
    for (std::size_t d = 0; d < g.rank; ++d) {
        if (s.chunk_dims[d] == 0)
            return names.chunk_table("the chunk shape " + place_text(s.chunk_dims) + " holds no value");
        g.chunk_values = times(g.chunk_values, s.chunk_dims[d]);
        g.cells = times(g.cells, s.dims[d] / s.chunk_dims[d] + (s.dims[d] % s.chunk_dims[d] != 0));
    }
    g.chunk_bytes = times(g.chunk_values, s.type.size);
    if (g.chunk_bytes > kMostChunkBytes)
        return names.chunk_table("chunks of " + place_text(s.chunk_dims) + " values take more than " +
                                 bytes_text(kMostChunkBytes));
    return {};
}

// Each chunk on the grid inside the extents, in the grid's order, in bytes
// of its own inside the file, through stages of the pipeline; none missing.
Outcome check_table(const StoredValues& s, const Grid& g, const ValueNames& names) {
    const std::uint32_t stages =
        s.pipeline.size() >= 32 ? ~0u : static_cast<std::uint32_t>((1u << s.pipeline.size()) - 1);
    if (s.chunks.size() > g.cells) return names.chunk_table("more chunks than the extents hold");
    const ChunkEntry* before = nullptr;
    for (const ChunkEntry& c : s.chunks) {
        if (c.offset.size() != g.rank)
            return names.chunk_table("a chunk at " + place_text(c.offset) + ", of another rank");
        for (std::size_t d = 0; d < g.rank; ++d)
            if (c.offset[d] % s.chunk_dims[d] != 0 || c.offset[d] >= s.dims[d])
                return names.chunk_table("a chunk at " + place_text(c.offset) + ", off the chunk grid");
        if (before && !(before->offset < c.offset)) return names.chunk_table(chunk_text(c) + " listed out of order");
        before = &c;
        if (c.size == 0) return names.chunk_table(chunk_text(c) + " is empty (0 bytes stored)");
        // Larger than the file wherever it lies.
        if (c.size > s.file_size) return names.chunk_table(chunk_text(c) + " stored outside the file");
        if ((c.filter_mask & ~stages) != 0)
            return names.chunk_table(chunk_text(c) + " passed through filters the dataset does not have");
    }
    const std::uint64_t present = s.chunks.size();
    const std::uint64_t missing = std::max(s.missing, g.cells - present);
    if (missing > 0)
        return names.never_written(present == 0 ? "no chunk stored"
                                                : std::to_string(missing) + " of " +
                                                      std::to_string(plus(present, missing)) + " chunks missing");
    // Chunks in bytes of their own fit in the file together.
    std::uint64_t total = 0;
    for (const ChunkEntry& c : s.chunks) total = plus(total, c.size);
    if (total > s.file_size)
        return names.chunk_table("its chunks take " + bytes_text(total) + ", more than the file's " +
                                 bytes_text(s.file_size));
    // Where each chunk lies is known once its bytes were read.
    if (s.bytes.empty()) return {};
    for (const ChunkEntry& c : s.chunks)
        if (c.address > s.file_size || c.size > s.file_size - c.address)
            return names.chunk_table(chunk_text(c) + " stored outside the file");
    // No two chunks share stored bytes.
    std::vector<std::size_t> order(s.chunks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return s.chunks[a].address < s.chunks[b].address; });
    for (std::size_t i = 1; i < order.size(); ++i) {
        const ChunkEntry &a = s.chunks[order[i - 1]], &b = s.chunks[order[i]];
        if (a.address + a.size > b.address) {
            const std::size_t first = std::min(order[i - 1], order[i]), second = std::max(order[i - 1], order[i]);
            return names.chunk_table("the chunks at " + place_text(s.chunks[first].offset) + " and " +
                                     place_text(s.chunks[second].offset) + " stored in the same bytes");
        }
    }
    return {};
}

// The stored bytes a chunk is due when nothing inflates it: its values and
// the checksum of each fletcher32 stage applied; 0 when a deflate stage
// applies, whose stream may take any length.
std::uint64_t uninflated_bytes(const std::vector<Stage>& stages, const ChunkEntry& c, const Grid& g) {
    std::uint64_t due = g.chunk_bytes;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (!applied(c.filter_mask, i)) continue;
        if (stages[i].id == kFilterDeflate) return 0;
        if (stages[i].id == kFilterFletcher32) due += kChecksumBytes;
    }
    return due;
}

// The bytes of the values that the stored chunks can hold at most, or a
// chunk stored without deflate in other than its due bytes.
Outcome chunk_capacity(const StoredValues& s, const std::vector<Stage>& stages, const Grid& g, std::uint64_t& capacity,
                       const ValueNames& names) {
    capacity = 0;
    for (const ChunkEntry& c : s.chunks) {
        const std::uint64_t due = uninflated_bytes(stages, c, g);
        if (due != 0 && c.size != due)
            return names.chunk_stream(chunk_text(c) + " is stored raw in " + bytes_text(c.size) + " where " +
                                      bytes_text(due) + " are due");
        capacity =
            plus(capacity, due != 0 ? g.chunk_bytes : std::min(g.chunk_bytes, times(c.size + 1, kMostInflation)));
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// The messages of a failure.

namespace {

// A sentence about the values, `text`, said by their operation; the message
// `unreadable` when nothing names them.
Failure said(const ValueNames& names, const std::string& text, bool memory = false) {
    return {names.subject.empty() ? names.unreadable : names.operation + ": " + text, memory};
}

}  // namespace

Failure ValueNames::outside(const std::string& how) const {
    return said(*this, subject + " are stored outside the file (" + how + ").");
}

Failure ValueNames::never_written(const std::string& what) const {
    return said(*this, subject + " were never written (" + what + ").");
}

Failure ValueNames::chunk_table(const std::string& what) const {
    return said(*this, "the chunk table of " + subject + " is damaged: " + what + ".");
}

Failure ValueNames::chunk_stream(const std::string& what) const {
    return said(*this, subject + " cannot be read: " + what + ".");
}

Failure ValueNames::filter(const std::string& which) const {
    return said(*this, subject + " are stored through " + which + ", which harvo does not read.");
}

Failure ValueNames::not_counts(const std::string& which) const {
    return said(*this, subject + " hold values that are no counts: " + which + ".");
}

Failure ValueNames::beyond_chunks(std::uint64_t declared, std::uint64_t held) const {
    return said(*this, subject + " declare " + std::to_string(declared) +
                           " bytes, more than their stored chunks can hold (" + std::to_string(held) + " bytes).");
}

Failure ValueNames::beyond_memory(std::uint64_t declared, std::uint64_t allowed) const {
    return said(*this,
                subject + " declare " + std::to_string(declared) + " bytes, more than the memory allowed (" +
                    std::to_string(allowed) + " bytes).",
                true);
}

Failure ValueNames::no_memory(const std::string& what) const {
    return said(*this, "not enough memory to read " + subject + " (" + what + ").", true);
}

// ---------------------------------------------------------------------------
// Bytes shared with another process, or a private copy.

SharedBytes SharedBytes::map_file(int fd, std::uint64_t size) {
    SharedBytes s;
    if (fd < 0) return s;
    // Sealed against shrinking where the memory file allows it: pages cut
    // away under the mapping would end this process when read.
    (void)fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK);
    struct stat st {};
    const bool whole = fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<std::uint64_t>(st.st_size) >= size;
    if (whole && size != 0 && size <= std::numeric_limits<std::size_t>::max()) {
        const auto n = static_cast<std::size_t>(size);
        void* p = mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            try {
                s.hold_ = std::shared_ptr<const void>(p, [n](const void* q) { munmap(const_cast<void*>(q), n); });
                s.data_ = static_cast<const std::byte*>(p);
                s.size_ = n;
            } catch (const std::bad_alloc&) {
                // The holder unmapped it: nothing is shared.
            }
        }
    }
    close(fd);
    return s;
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

std::uint64_t StoredValues::values() const {
    std::uint64_t n = 1;
    for (const std::uint64_t d : dims) n = times(n, d);
    return n;
}

// ---------------------------------------------------------------------------
// Checks.

Outcome check_stored(const StoredValues& s, std::size_t value_size, std::uint64_t memory, const ValueNames& names) {
    if (!type_known(s.type)) return names.cannot_read();  // numbers of a kind harvo does not read
    const std::uint64_t n = s.values();
    const std::uint64_t stored = times(n, s.type.size);
    if (s.layout == StoredValues::Layout::chunked) {
        Grid g;
        std::vector<Stage> stages;
        std::uint64_t capacity = 0;
        if (Outcome grid = read_grid(s, g, names); !grid) return grid;
        if (Outcome table = check_table(s, g, names); !table) return table;
        if (Outcome pipeline = read_pipeline(s, stages, names); !pipeline) return pipeline;
        if (Outcome chunks = chunk_capacity(s, stages, g, capacity, names); !chunks) return chunks;
        if (stored > capacity) return names.beyond_chunks(stored, capacity);
    }
    const std::uint64_t declared = times(n, value_size);
    if (memory != 0 && declared > memory) return names.beyond_memory(declared, memory);

    // The bytes handed over against the table.
    const std::uint64_t held = s.bytes.size();
    if (s.layout == StoredValues::Layout::whole) return held == stored ? Outcome{} : names.cannot_read();
    for (const ChunkEntry& c : s.chunks)
        if (c.at > held || c.size > held - c.at) return names.cannot_read();
    return {};
}

// ---------------------------------------------------------------------------
// Decoding.

namespace {

// Owns a libdeflate decompressor.
struct Decompressor {
    Decompressor() = default;
    ~Decompressor() {
        if (d) libdeflate_free_decompressor(d);
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    libdeflate_decompressor* d = nullptr;
};

// A buffer that grows to the largest size asked of it; its bytes are not cleared.
class Scratch {
  public:
    std::byte* get(std::size_t n) {
        if (n > size_) {
            data_.reset();
            size_ = 0;
            data_ = std::make_unique_for_overwrite<std::byte[]>(n);
            size_ = n;
        }
        return data_.get();
    }
    bool holds(const std::byte* p) const { return p != nullptr && p == data_.get(); }

  private:
    std::unique_ptr<std::byte[]> data_;
    std::size_t size_ = 0;
};

// Makes the whole pages of [at, at + size) present and writable in one call,
// before they are written: the values land in memory fresh from the system,
// whose first write to each page would otherwise stop for the page to be
// made, page after page. Where the system cannot, the writes make them.
void make_present(void* at, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    static const std::uintptr_t page = [] {
        const long p = sysconf(_SC_PAGE_SIZE);
        return p > 0 ? static_cast<std::uintptr_t>(p) : 0;
    }();
    if (page == 0) return;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(at) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(at) + size) / page * page;
    if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
    (void)at;
    (void)size;
#endif
}

// The fletcher32 sum of the filter: over big-endian 16-bit words, a last odd
// byte as the high byte of a word, both sums folded to 16 bits.
std::uint32_t fletcher32(const std::byte* p, std::size_t n) {
    std::uint32_t sum1 = 0, sum2 = 0;
    const auto fold = [](std::uint32_t s) { return (s & 0xffff) + (s >> 16); };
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
    if (n % 2 != 0) {
        sum1 += std::to_integer<std::uint32_t>(p[0]) << 8;
        sum2 += sum1;
        sum1 = fold(sum1);
        sum2 = fold(sum2);
    }
    return fold(sum2) << 16 | fold(sum1);
}

// Undoes shuffle: byte j of value i was stored at j * values + i; bytes
// after the last whole value are stored as they are.
template <std::size_t Size>
void unshuffle_values(const std::byte* in, std::byte* out, std::size_t values) {
    for (std::size_t i = 0; i < values; ++i)
        for (std::size_t j = 0; j < Size; ++j) out[i * Size + j] = in[j * values + i];
}

void unshuffle(const std::byte* in, std::byte* out, std::size_t n, std::size_t size) {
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
        default:
            for (std::size_t j = 0; j < size; ++j)
                for (std::size_t i = 0; i < values; ++i) out[i * size + j] = in[j * values + i];
    }
    std::memcpy(out + values * size, in + values * size, n - values * size);
}

// What one thread found: the first problem among the parts it took (in the
// parts' order, as it takes them in that order) and the values that are no
// counts, with the first of them in the dataset's order.
struct Found {
    std::size_t part = std::numeric_limits<std::size_t>::max();
    std::optional<Failure> failure;
    std::uint64_t bad = 0;
    std::uint64_t first = kAll;  // position in the dataset, counted along the fastest extent
    std::array<std::byte, 8> value{};

    void note(std::uint64_t at, const std::byte* v, std::size_t size) {
        ++bad;
        if (at >= first) return;
        first = at;
        std::memcpy(value.data(), v, size);
    }
};

// One stored value of type S, in the byte order that Swap says is not this machine's.
template <class S, bool Swap>
S load(const std::byte* p) {
    using Bits =
        std::conditional_t<sizeof(S) == 1, std::uint8_t,
                           std::conditional_t<sizeof(S) == 2, std::uint16_t,
                                              std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>>;
    Bits b;
    std::memcpy(&b, p, sizeof b);
    if constexpr (Swap && sizeof(S) == 2) b = __builtin_bswap16(b);
    if constexpr (Swap && sizeof(S) == 4) b = __builtin_bswap32(b);
    if constexpr (Swap && sizeof(S) == 8) b = __builtin_bswap64(b);
    return std::bit_cast<S>(b);
}

// Converts n stored values into dst; at: the dataset position of the first.
template <class T>
using Convert = void (*)(const std::byte* src, T* dst, std::size_t n, std::uint64_t at, Found& found);

template <class T>
void copy_values(const std::byte* src, T* dst, std::size_t n, std::uint64_t, Found&) {
    std::memcpy(dst, src, n * sizeof(T));
}

// Counts: integers in the 32-bit range as they are, reals cut towards zero;
// anything else is no count.
template <class S, bool Swap>
void to_counts(const std::byte* src, std::int32_t* dst, std::size_t n, std::uint64_t at, Found& found) {
    for (std::size_t i = 0; i < n; ++i) {
        const S v = load<S, Swap>(src + i * sizeof(S));
        bool count = false;
        if constexpr (std::is_floating_point_v<S>)
            count = static_cast<double>(v) > -2147483649.0 && static_cast<double>(v) < 2147483648.0;
        else
            count = std::in_range<std::int32_t>(v);
        dst[i] = count ? static_cast<std::int32_t>(v) : 0;
        if (!count) found.note(at + i, src + i * sizeof(S), sizeof(S));
    }
}

template <class S, bool Swap>
void to_reals(const std::byte* src, float* dst, std::size_t n, std::uint64_t, Found&) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(load<S, Swap>(src + i * sizeof(S)));
}

template <class T, bool Swap>
Convert<T> converter_of(const NumberType& t) {
    using K = NumberType::Kind;
    const auto pick = [&]<class S>(S*) -> Convert<T> {
        if constexpr (std::is_same_v<T, std::int32_t>)
            return &to_counts<S, Swap>;
        else
            return &to_reals<S, Swap>;
    };
    if (t.kind == K::ieee_float)
        return t.size == 4 ? pick(static_cast<float*>(nullptr)) : pick(static_cast<double*>(nullptr));
    const bool sign = t.kind == K::signed_integer;
    switch (t.size) {
        case 1:
            return sign ? pick(static_cast<std::int8_t*>(nullptr)) : pick(static_cast<std::uint8_t*>(nullptr));
        case 2:
            return sign ? pick(static_cast<std::int16_t*>(nullptr)) : pick(static_cast<std::uint16_t*>(nullptr));
        case 4:
            return sign ? pick(static_cast<std::int32_t*>(nullptr)) : pick(static_cast<std::uint32_t*>(nullptr));
        default:
            return sign ? pick(static_cast<std::int64_t*>(nullptr)) : pick(static_cast<std::uint64_t*>(nullptr));
    }
}

template <class T>
Convert<T> converter(const NumberType& t) {
    if (is_native<T>(t)) return &copy_values<T>;
    const bool swap = t.big_endian != (std::endian::native == std::endian::big);
    return swap ? converter_of<T, true>(t) : converter_of<T, false>(t);
}

// A stored value in words: the number, NaN or (-)Infinity.
std::string value_text(const NumberType& t, const std::array<std::byte, 8>& raw) {
    const bool swap = t.big_endian != (std::endian::native == std::endian::big);
    const auto real = [&]<class S>(S v) -> std::string {
        if (std::isnan(v)) return "NaN";
        if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
        // Whole numbers in full (the shortest form would round them), others as short as they read back.
        char text[64];
        const bool whole = std::trunc(v) == v && std::fabs(v) < S(1e17);
        const auto end = (whole ? std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 0)
                                : std::to_chars(text, text + sizeof text, v))
                             .ptr;
        return std::string(text, end);
    };
    const std::byte* p = raw.data();
    if (t.kind == NumberType::Kind::ieee_float) {
        if (t.size == 4) return real(swap ? load<float, true>(p) : load<float, false>(p));
        return real(swap ? load<double, true>(p) : load<double, false>(p));
    }
    // Widened to 64 bits in the stored byte order, sign-extended when signed.
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < t.size; ++k) {
        const std::size_t from = t.big_endian ? k : t.size - 1 - k;  // most significant first
        bits = bits << 8 | std::to_integer<std::uint64_t>(p[from]);
    }
    if (t.kind == NumberType::Kind::unsigned_integer) return std::to_string(bits);
    const unsigned spare = 64 - 8 * t.size;
    return std::to_string(static_cast<std::int64_t>(bits << spare) >> spare);
}

// Position `at` (counted along the fastest extent) as its coordinates.
std::string position_text(std::uint64_t at, const std::vector<std::uint64_t>& dims) {
    std::vector<std::uint64_t> place(dims.size());
    for (std::size_t d = dims.size(); d-- > 0;) {
        place[d] = at % dims[d];
        at /= dims[d];
    }
    return place_text(place);
}

// What each thread keeps from one chunk to the next.
struct Worker {
    Decompressor inflater;
    Scratch a, b;                        // the stages' outputs, in turn
    std::vector<std::size_t> count, at;  // values of the chunk inside the extents; a row's place
};

// Decodes the values of one dataset into out.
template <class T>
class Decoder {
  public:
    Decoder(const StoredValues& s, std::span<T> out, const ValueNames& names)
        : s_(s), out_(out), names_(names), convert_(converter<T>(s.type)) {}

    // Reads the pipeline and the grid (both checked already).
    void prepare() {
        if (s_.layout == StoredValues::Layout::whole) {
            parts_ = static_cast<std::size_t>((s_.values() + kWholePart - 1) / kWholePart);
            return;
        }
        (void)read_grid(s_, grid_, names_);
        (void)read_pipeline(s_, stages_, names_);
        parts_ = s_.chunks.size();
        const std::size_t rank = grid_.rank;
        stride_.assign(rank, 1);
        chunk_stride_.assign(rank, 1);
        for (std::size_t d = rank - 1; d-- > 0;) {
            stride_[d] = stride_[d + 1] * static_cast<std::size_t>(s_.dims[d + 1]);
            chunk_stride_[d] = chunk_stride_[d + 1] * static_cast<std::size_t>(s_.chunk_dims[d + 1]);
        }
        rows_span_ = true;
        for (std::size_t d = 1; d < rank; ++d) rows_span_ = rows_span_ && s_.chunk_dims[d] == s_.dims[d];
    }

    std::size_t parts() const { return parts_; }

    // Takes parts in turn until none is left, or none before the first failure found.
    void work(Found& found) {
        Worker w;
        for (std::size_t i = next_++; i < parts_ && i < stop_.load(); i = next_++) {
            Outcome done;
            try {
                done = s_.layout == StoredValues::Layout::whole ? whole_part(i, found) : chunk(s_.chunks[i], w, found);
            } catch (const std::bad_alloc&) {
                done = names_.no_memory(s_.layout == StoredValues::Layout::whole
                                            ? "no memory to convert the values"
                                            : "no memory to undo " + chunk_text(s_.chunks[i]));
            }
            if (done) continue;
            if (i < found.part) {
                found.part = i;
                found.failure = done.failure();
            }
            // The parts after it need not be done: the first failure is reported.
            for (std::size_t stop = stop_.load(); i < stop && !stop_.compare_exchange_weak(stop, i);) {
            }
        }
    }

  private:
    Outcome whole_part(std::size_t i, Found& found) {
        const std::uint64_t first = i * kWholePart;
        const auto n = static_cast<std::size_t>(std::min(kWholePart, s_.values() - first));
        T* to = out_.data() + first;
        make_present(to, n * sizeof(T));
        convert_(s_.bytes.view().data() + first * s_.type.size, to, n, first, found);
        return {};
    }

    Outcome chunk(const ChunkEntry& c, Worker& w, Found& found) {
        const std::size_t rank = grid_.rank;
        w.count.resize(rank);
        w.at.assign(rank, 0);
        bool whole = true;
        std::size_t first = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            w.count[d] = static_cast<std::size_t>(std::min(s_.chunk_dims[d], s_.dims[d] - c.offset[d]));
            whole = whole && w.count[d] == s_.chunk_dims[d];
            first += static_cast<std::size_t>(c.offset[d]) * stride_[d];
        }
        // A whole chunk whose rows span the dataset's lies in one piece of out.
        const bool in_one_piece = whole && rows_span_;
        const auto chunk_values = static_cast<std::size_t>(grid_.chunk_values);
        if (in_one_piece) make_present(out_.data() + first, chunk_values * sizeof(T));
        if (in_one_piece && convert_ == &copy_values<T>)
            return undo(c, w, reinterpret_cast<std::byte*>(out_.data() + first), nullptr);
        const std::byte* values = nullptr;
        if (Outcome undone = undo(c, w, nullptr, &values); !undone) return undone;
        if (in_one_piece) {
            convert_(values, out_.data() + first, chunk_values, first, found);
            return {};
        }
        // The part inside the extents, one row (along the fastest extent) at a time.
        const std::size_t row = w.count[rank - 1];
        while (true) {
            std::size_t from = 0, to = first;
            for (std::size_t d = 0; d + 1 < rank; ++d) {
                from += w.at[d] * chunk_stride_[d];
                to += w.at[d] * stride_[d];
            }
            convert_(values + from * s_.type.size, out_.data() + to, row, to, found);
            std::size_t d = rank - 1;
            while (d-- > 0 && ++w.at[d] == w.count[d]) w.at[d] = 0;
            if (d == static_cast<std::size_t>(-1)) break;
        }
        return {};
    }

    // Undoes the stages applied to chunk c, the last applied first, each to
    // its exact length: into dest (the chunk's bytes long) when given, else
    // into scratch, whose bytes *values then points at.
    Outcome undo(const ChunkEntry& c, Worker& w, std::byte* dest, const std::byte** values) const {
        const std::size_t chunk_bytes = static_cast<std::size_t>(grid_.chunk_bytes);
        std::array<const Stage*, 3> todo{};
        std::size_t m = 0;
        for (std::size_t i = 0; i < stages_.size(); ++i)
            if (applied(c.filter_mask, i)) todo[m++] = &stages_[i];
        // The length after each stage: known up to the deflate stage from the
        // chunk's own, after it from the stored bytes back.
        const auto checksum = [&](std::size_t j) { return todo[j]->id == kFilterFletcher32 ? kChecksumBytes : 0; };
        std::array<std::size_t, 4> length{};
        length[0] = chunk_bytes;
        std::size_t k = 0;
        for (; k < m && todo[k]->id != kFilterDeflate; ++k) length[k + 1] = length[k] + checksum(k);
        if (k == m && length[m] != c.size)  // nothing inflates: the table's check holds
            return names_.chunk_stream(chunk_text(c) + " is stored raw in " + bytes_text(c.size) + " where " +
                                       bytes_text(length[m]) + " are due");
        if (k < m) {
            length[m] = static_cast<std::size_t>(c.size);
            for (std::size_t j = m; j-- > k + 1;) {
                if (length[j + 1] < checksum(j))
                    return names_.chunk_stream(chunk_text(c) + " is shorter than its checksum");
                length[j] = length[j + 1] - checksum(j);
            }
        }

        const std::byte* cur = s_.bytes.view().data() + c.at;
        for (std::size_t j = m; j-- > 0;) {
            const Stage& stage = *todo[j];
            if (stage.id == kFilterFletcher32) {
                if (Outcome summed = check_sum(c, cur, length[j]); !summed) return summed;
                continue;  // the values are the bytes before the checksum
            }
            if (stage.id == kFilterShuffle && stage.value_size <= 1) continue;
            std::byte* to = j == 0 && dest ? dest : (w.a.holds(cur) ? w.b : w.a).get(length[j]);
            if (stage.id == kFilterShuffle) {
                unshuffle(cur, to, length[j], stage.value_size);
            } else if (Outcome inflated = inflate(c, w, cur, length[j + 1], to, length[j]); !inflated) {
                return inflated;
            }
            cur = to;
        }
        if (dest && cur != dest) std::memcpy(dest, cur, chunk_bytes);
        if (values) *values = cur;
        return {};
    }

    // The bytes before the last four of [at, at + n + 4) against the checksum
    // in those four (little-endian). Early writers of the format stored the
    // checksum with the two bytes of each half swapped: it is taken too.
    Outcome check_sum(const ChunkEntry& c, const std::byte* at, std::size_t n) const {
        const std::uint32_t sum = fletcher32(at, n);
        std::uint32_t stored = 0;
        for (std::size_t k = kChecksumBytes; k-- > 0;) stored = stored << 8 | std::to_integer<std::uint32_t>(at[n + k]);
        const std::uint32_t swapped = (sum & 0xff00ff00u) >> 8 | (sum & 0x00ff00ffu) << 8;
        if (stored == sum || stored == swapped) return {};
        return names_.chunk_stream(chunk_text(c) + " fails its fletcher32 checksum");
    }

    Outcome inflate(const ChunkEntry& c, Worker& w, const std::byte* in, std::size_t in_size, std::byte* out,
                    std::size_t out_size) const {
        if (!w.inflater.d && !(w.inflater.d = libdeflate_alloc_decompressor()))
            return names_.no_memory("no memory to inflate " + chunk_text(c));
        std::size_t got = 0;
        const libdeflate_result r = libdeflate_zlib_decompress(w.inflater.d, in, in_size, out, out_size, &got);
        if (r == LIBDEFLATE_SUCCESS && got == out_size) return {};
        const std::string where = "the deflate stream of " + chunk_text(c);
        if (r == LIBDEFLATE_INSUFFICIENT_SPACE)
            return names_.chunk_stream(where + " holds more than its " + bytes_text(out_size));
        if (r != LIBDEFLATE_SUCCESS) return names_.chunk_stream(where + " is corrupt");
        return names_.chunk_stream(where + " ends after " + std::to_string(got) + " of its " + bytes_text(out_size));
    }

    const StoredValues& s_;
    std::span<T> out_;
    const ValueNames& names_;
    Convert<T> convert_;
    Grid grid_;
    std::vector<Stage> stages_;
    std::vector<std::size_t> stride_, chunk_stride_;  // values between neighbours, in out and in a chunk
    bool rows_span_ = false;
    std::size_t parts_ = 0;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> stop_{std::numeric_limits<std::size_t>::max()};  // no part after it is needed
};

template <class T>
Outcome decode(const StoredValues& s, std::span<T> out, ThreadCount count, const ValueNames& names,
               const std::function<void()>& beside) {
    const unsigned threads = count.count();
    const auto refuse = [&](Outcome failed) {
        if (beside) beside();
        std::fill(out.begin(), out.end(), T{});
        return failed;
    };
    if (Outcome checked = check_stored(s, sizeof(T), 0, names); !checked) return refuse(std::move(checked));
    if (out.size() != s.values()) return refuse(names.cannot_read());  // a buffer of another size
    std::vector<Found> found;
    Decoder<T> decoder(s, out, names);
    try {
        decoder.prepare();
        found.resize(std::min<std::size_t>(threads, decoder.parts()));
    } catch (const std::bad_alloc&) {
        return refuse(names.no_memory("no memory to decode the values"));
    }
    const auto work = [&](std::size_t t) { decoder.work(found[t]); };
    if (beside)
        run_parts_beside(found.size(), threads, work, beside);
    else
        run_parts(found.size(), static_cast<unsigned>(found.size()), work);

    // The first failure in the parts' order, whichever thread met it; else
    // the values that are no counts, the first in the dataset's order.
    const Found* first_failure = nullptr;
    const Found* first_bad = nullptr;
    std::uint64_t bad = 0;
    for (const Found& f : found) {
        if (f.failure && (!first_failure || f.part < first_failure->part)) first_failure = &f;
        bad += f.bad;
        if (f.bad != 0 && (!first_bad || f.first < first_bad->first)) first_bad = &f;
    }
    Outcome decoded;
    if (first_failure) {
        decoded = *first_failure->failure;
    } else if (first_bad) {
        const std::string where =
            value_text(s.type, first_bad->value) + " at " + position_text(first_bad->first, s.dims);
        decoded =
            names.not_counts(bad == 1 ? "1 value, " + where : std::to_string(bad) + " values, the first " + where);
    }
    if (!decoded) std::fill(out.begin(), out.end(), T{});
    return decoded;
}

}  // namespace

Outcome decode_counts(const StoredValues& stored, std::span<std::int32_t> out, ThreadCount threads,
                      const ValueNames& names, const std::function<void()>& beside) {
    return decode(stored, out, threads, names, beside);
}

Outcome decode_reals(const StoredValues& stored, std::span<float> out, ThreadCount threads, const ValueNames& names) {
    return decode(stored, out, threads, names, {});
}

}  // namespace harvo
