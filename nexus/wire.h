// The encoding of the messages between harvo and its reader process: one
// engine that walks a record's `fields` list (nexus/reader_protocol.h), to
// write its values or to read them back in the same order.
//
// A decoder trusts nothing: a length beyond what is left, a count beyond
// what the bytes can hold (each item takes at least its own encoding's
// bytes), a flag other than 0 or 1, an enumeration beyond its last value, or
// bytes left over make the whole message malformed; nothing is allocated for
// more than the bytes received can hold, nor beyond the memory the decoding
// is allowed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/farray.h"
#include "nexus/reader_protocol.h"

namespace harvo {

namespace wire_detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
}  // namespace wire_detail

// The fewest bytes a value of type T takes in a message: its numbers, and
// the count of each text or list.
template <class T>
std::size_t least_wire_bytes();

// Writes the values of a record, field after field; counting only, it
// finds how many bytes they take.
class WireWriter {
  public:
    WireWriter() = default;
    explicit WireWriter(std::size_t reserve) { bytes_.reserve(reserve); }
    static WireWriter counting() {
        WireWriter w;
        w.counting_ = true;
        return w;
    }
    template <class T>
    void operator()(const T& v) {
        using namespace wire_detail;
        if constexpr (std::is_same_v<T, bool>) {
            const std::uint8_t b = v ? 1 : 0;
            raw(&b, 1);
        } else if constexpr (std::is_enum_v<T>) {
            (*this)(static_cast<std::underlying_type_t<T>>(v));
        } else if constexpr (std::is_arithmetic_v<T>) {
            raw(&v, sizeof v);
        } else if constexpr (std::is_same_v<T, std::string>) {
            count(v.size());
            raw(v.data(), v.size());
        } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
            count(v.size());
            raw(v.data(), v.size());
        } else if constexpr (is_vector<T>::value) {
            count(v.size());
            for (const auto& x : v) (*this)(x);
        } else if constexpr (is_array<T>::value) {
            for (const auto& x : v) (*this)(x);
        } else if constexpr (is_optional<T>::value) {
            (*this)(v.has_value());
            if (v) (*this)(*v);
        } else {
            put(v);
        }
    }
    const std::vector<std::byte>& bytes() const { return bytes_; }
    std::vector<std::byte>& bytes() { return bytes_; }
    std::size_t size() const { return counting_ ? counted_ : bytes_.size(); }

  private:
    void count(std::uint64_t n) { raw(&n, sizeof n); }
    void raw(const void* p, std::size_t n);
    // The values with an encoding of their own; records by their lists.
    void put(const Array1<float>& a);
    void put(const Array2<float>& a);
    template <class R>
    void put(const R& record) {
        fields(*this, record);
    }
    std::vector<std::byte> bytes_;
    bool counting_ = false;
    std::size_t counted_ = 0;
};

// Reads the values of a record back in the order they were written. The
// first value that is not there, or not allowed, makes it bad(), and every
// value after it reads as zero or empty.
class WireReader {
  public:
    // `memory`: the most the decoded values may take in memory.
    explicit WireReader(std::span<const std::byte> bytes, std::uint64_t memory = ~std::uint64_t{0})
        : rest_(bytes), memory_(memory) {}
    template <class T>
    void operator()(T& v) {
        using namespace wire_detail;
        if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t b = 0;
            take(&b, 1);
            if (b > 1) fail();
            v = b == 1;
        } else if constexpr (std::is_enum_v<T>) {
            std::underlying_type_t<T> n{};
            (*this)(n);
            if (n > static_cast<std::underlying_type_t<T>>(last(T{}))) fail();
            v = bad_ ? T{} : static_cast<T>(n);
        } else if constexpr (std::is_arithmetic_v<T>) {
            take(&v, sizeof v);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::byte>>) {
            v.resize(count(1, 1));
            take(v.data(), v.size());
        } else if constexpr (is_vector<T>::value) {
            using Item = typename T::value_type;
            v.resize(count(least_wire_bytes<Item>(), sizeof(Item)));
            for (auto& x : v) (*this)(x);
        } else if constexpr (is_array<T>::value) {
            for (auto& x : v) (*this)(x);
        } else if constexpr (is_optional<T>::value) {
            bool present = false;
            (*this)(present);
            v.reset();
            if (present && !bad_) (*this)(v.emplace());
        } else {
            get(v);
        }
    }
    void fail() { bad_ = true; }
    bool bad() const { return bad_; }
    // Whether it went bad for want of the memory its values would take.
    bool short_of_memory() const { return short_of_memory_; }
    // Whether every byte was taken and nothing was missing.
    bool done() const { return !bad_ && rest_.empty(); }

  private:
    bool take(void* p, std::size_t n);
    // A count of items of at least `item_bytes` bytes each still to come,
    // each of `memory_bytes` in memory; larger than the bytes left can hold,
    // or than the memory left, is bad.
    std::size_t count(std::size_t item_bytes, std::size_t memory_bytes);
    bool room_for(std::uint64_t n, std::size_t item_bytes);
    bool memory_for(std::uint64_t n, std::size_t memory_bytes);
    void get(Array1<float>& a);
    void get(Array2<float>& a);
    template <class R>
    void get(R& record) {
        fields(*this, record);
    }
    std::span<const std::byte> rest_;
    std::uint64_t memory_;
    bool bad_ = false;
    bool short_of_memory_ = false;
};

template <class T>
std::size_t least_wire_bytes() {
    using namespace wire_detail;
    if constexpr (std::is_same_v<T, bool>)
        return 1;
    else if constexpr (std::is_enum_v<T>)
        return sizeof(std::underlying_type_t<T>);
    else if constexpr (std::is_arithmetic_v<T>)
        return sizeof(T);
    else if constexpr (is_optional<T>::value)
        return 1;
    else if constexpr (std::is_same_v<T, std::string> || is_vector<T>::value)
        return sizeof(std::uint64_t);
    else {
        // A record: what its fields take at their emptiest.
        WireWriter w = WireWriter::counting();
        w(T{});
        return w.size();
    }
}

// A record's message bytes, made in one piece.
template <class M>
std::vector<std::byte> encode(const M& message) {
    WireWriter sized = WireWriter::counting();
    fields(sized, message);
    WireWriter w(sized.size());
    fields(w, message);
    return std::move(w.bytes());
}

// The record those bytes hold; nothing when they are malformed, or when it
// would take more than `memory` bytes (then *short_of_memory is set, when given).
template <class M>
std::optional<M> decode(std::span<const std::byte> bytes, std::uint64_t memory = ~std::uint64_t{0},
                        bool* short_of_memory = nullptr) {
    WireReader r(bytes, memory);
    M message{};
    fields(r, message);
    if (short_of_memory) *short_of_memory = r.short_of_memory();
    if (!r.done()) return std::nullopt;
    return message;
}

}  // namespace harvo
