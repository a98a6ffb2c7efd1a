/*
 * Picks, for a stored number type, a function that turns runs of stored values into 32-bit counts
 * or floats, and renders single stored values and flat positions for reports. converter returns a
 * plain copy when the stored layout already matches a T on this machine, else a per-type loop
 * built for the needed byte order. The count loops note each out-of-range value in a Found, which
 * keeps the lowest position and its raw bytes; value_text and position_of later turn those into
 * words and coordinates.
 */
#include "nexus/stored_numbers.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

namespace harvo {

// Every call counts one bad value, but only a position lower than any seen so far replaces the
// kept one. The result is therefore the same whatever order the values were met in. size is at
// most 8, the size of value.
void Found::note(std::uint64_t at, const std::byte* v, std::size_t size) {
    ++bad;
    if (at >= first) return;
    first = at;
    std::memcpy(value.data(), v, size);
}

namespace {

// One stored value of type S, in the byte order that Swap says is not this machine's.
template <class S, bool Swap>
S load(const std::byte* p) {
    using Bits =
        std::conditional_t<sizeof(S) == 1, std::uint8_t,
                           std::conditional_t<sizeof(S) == 2, std::uint16_t,
                                              std::conditional_t<sizeof(S) == 4, std::uint32_t, std::uint64_t>>>;
    // Reads through an unsigned integer of the same width, so unaligned bytes are fine and the
    // swap works on floats too. One-byte values are never swapped.
    Bits b;
    std::memcpy(&b, p, sizeof b);
    if constexpr (Swap && sizeof(S) == 2) b = __builtin_bswap16(b);
    if constexpr (Swap && sizeof(S) == 4) b = __builtin_bswap32(b);
    if constexpr (Swap && sizeof(S) == 8) b = __builtin_bswap64(b);
    return std::bit_cast<S>(b);
}

// Chosen only when stored_as_held holds, so the stored bytes already are Ts. No value can fail,
// which is why at and found go unused.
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
        // The bounds are one past the 32-bit range on each side. So -2147483648.9 still counts and
        // is cut to -2147483648, while 2147483648.0 does not count. NaN fails both tests.
        if constexpr (std::is_floating_point_v<S>)
            count = static_cast<double>(v) > -2147483649.0 && static_cast<double>(v) < 2147483648.0;
        else
            count = std::in_range<std::int32_t>(v);
        dst[i] = count ? static_cast<std::int32_t>(v) : 0;
        // The noted position is at + i, the value's own place in the dataset.
        if (!count) found.note(at + i, src + i * sizeof(S), sizeof(S));
    }
}

// Never notes anything: every stored value is converted to a float, possibly rounded.
template <class S, bool Swap>
void to_reals(const std::byte* src, float* dst, std::size_t n, std::uint64_t, Found&) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<float>(load<S, Swap>(src + i * sizeof(S)));
}

template <class T, bool Swap>
Convert<T> converter_of(const NumberType& t) {
    using K = NumberType::Kind;
    // Takes the source type from a typed null pointer and returns its loop for the target T:
    // counts for int32_t, reals otherwise.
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
        // Any size other than 1, 2 or 4 is loaded as 8 bytes.
        default:
            return sign ? pick(static_cast<std::int64_t*>(nullptr)) : pick(static_cast<std::uint64_t*>(nullptr));
    }
}

}  // namespace

template <class T>
bool stored_as_held(const NumberType& t) {
    // The held layout is a native-order IEEE float for float, or a native-order signed integer for
    // int32_t, each of sizeof(T) bytes. Any other kind, size or order needs a conversion.
    const auto kind = std::is_floating_point_v<T> ? NumberType::Kind::ieee_float : NumberType::Kind::signed_integer;
    return t == NumberType{kind, sizeof(T), std::endian::native == std::endian::big};
}

template <class T>
Convert<T> converter(const NumberType& t) {
    if (stored_as_held<T>(t)) return &copy_values<T>;
    // Each byte order has its own instantiation, so the swap is decided once here rather than per
    // value.
    const bool swap = t.big_endian != (std::endian::native == std::endian::big);
    return swap ? converter_of<T, true>(t) : converter_of<T, false>(t);
}

template Convert<std::int32_t> converter<std::int32_t>(const NumberType&);
template Convert<float> converter<float>(const NumberType&);
template bool stored_as_held<std::int32_t>(const NumberType&);
template bool stored_as_held<float>(const NumberType&);

std::string value_text(const NumberType& t, const std::array<std::byte, 8>& raw) {
    const bool swap = t.big_endian != (std::endian::native == std::endian::big);
    const auto real = [&]<class S>(S v) -> std::string {
        if (std::isnan(v)) return "NaN";
        if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
        // Whole numbers in full (the shortest form would round them), others as short as they read back.
        char text[64];
        // For example, 1e16 prints as 10000000000000000, while 0.1 prints as 0.1.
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
        // For a 2-byte little-endian value, k=0 takes byte 1 and k=1 takes byte 0. So the bytes
        // 0x34 0x12 give 0x1234.
        const std::size_t from = t.big_endian ? k : t.size - 1 - k;  // most significant first
        bits = bits << 8 | std::to_integer<std::uint64_t>(p[from]);
    }
    if (t.kind == NumberType::Kind::unsigned_integer) return std::to_string(bits);
    // Shifting the value to the top and arithmetically back extends its sign. For a 1-byte 0xFF,
    // spare is 56 and the result is -1.
    const unsigned spare = 64 - 8 * t.size;
    return std::to_string(static_cast<std::int64_t>(bits << spare) >> spare);
}

std::vector<std::uint64_t> position_of(std::uint64_t at, const std::vector<std::uint64_t>& dims) {
    std::vector<std::uint64_t> place(dims.size());
    // Peels coordinates from the fastest extent. At 5 in dims {2,3}: place[1] = 5%3 = 2 and at
    // becomes 1, then place[0] = 1. A zero extent gives 0 there and at every slower extent.
    for (std::size_t d = dims.size(); d-- > 0;) {
        place[d] = dims[d] == 0 ? 0 : at % dims[d];
        at = dims[d] == 0 ? 0 : at / dims[d];
    }
    return place;
}

}  // namespace harvo
