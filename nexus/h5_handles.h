// A thin RAII layer over the HDF5 C library: its handles, and what harvo
// needs to write its own files (the virtual detector).
//
// One owning type per HDF5 object kind closes its identifier when it goes out
// of scope. Paths are absolute within the file and written without a leading
// "/". The layer prints nothing.
//
// Nothing here opens or reads a file: the files harvo is given are read by
// the library only in the reader process, whose half of the layer is
// reader/h5_read.h.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace harvo::h5 {

using Extents = std::vector<hsize_t>;

// Owns one identifier and closes it with the function of its kind.
template <herr_t (*Close)(hid_t)>
class Handle {
  public:
    Handle() = default;
    explicit Handle(hid_t id) : id_(id) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            close();
            id_ = std::exchange(other.id_, H5I_INVALID_HID);
        }
        return *this;
    }
    ~Handle() { close(); }

    bool valid() const { return id_ >= 0; }
    explicit operator bool() const { return valid(); }
    hid_t id() const { return id_; }
    // Closes the object now; false when the library reports a failure.
    bool close() {
        if (id_ < 0) return true;
        const herr_t status = Close(std::exchange(id_, H5I_INVALID_HID));
        return status >= 0;
    }

  private:
    hid_t id_ = H5I_INVALID_HID;
};

// Opens the library; false when it cannot be initialised.
[[nodiscard]] bool open_library();

// Switches the library's automatic error printing off on the default error stack.
bool silence_errors();

// Automatic error printing off for the lifetime of the guard; the previous
// setting comes back when the guard ends.
class ErrorSilencer {
  public:
    ErrorSilencer();
    ~ErrorSilencer();
    ErrorSilencer(const ErrorSilencer&) = delete;
    ErrorSilencer& operator=(const ErrorSilencer&) = delete;

  private:
    H5E_auto2_t func_ = nullptr;
    void* data_ = nullptr;
    bool saved_ = false;
};

class Dataspace : public Handle<H5Sclose> {
  public:
    using Handle::Handle;
    // A simple dataspace of these extents (slowest first); an empty list gives a scalar.
    static Dataspace simple(const Extents& dims);
    // The extents of a simple or scalar dataspace (a scalar has none); nullopt otherwise.
    [[nodiscard]] std::optional<Extents> extents() const;
};

class Datatype : public Handle<H5Tclose> {
  public:
    using Handle::Handle;
    // A C string type of n characters, blank-padded (n >= 1).
    static Datatype fixed_string(std::size_t n);
    // A variable-length C string type, NUL-padded.
    static Datatype vlen_string();
    H5T_class_t type_class() const;
    std::size_t size() const;
    bool is_variable_string() const;
};

class PropList : public Handle<H5Pclose> {
  public:
    using Handle::Handle;
    // Dataset creation: chunks of this shape (slowest first) compressed with deflate.
    static PropList chunked_deflate(const Extents& chunk, unsigned level);
};

class File : public Handle<H5Fclose> {
  public:
    using Handle::Handle;
    // Creates the file, replacing an existing one.
    static File create(const std::string& path);
    // Creates a file that lives in memory only; image() gives its bytes.
    static File create_in_memory(const std::string& name);
    // The bytes of the whole file as it stands (flushed first).
    [[nodiscard]] std::optional<std::vector<char>> image() const;
    // Bytes of the file on disk; 0 when it cannot be had.
    [[nodiscard]] std::uint64_t size() const;
};

class Group : public Handle<H5Gclose> {
  public:
    using Handle::Handle;
    static Group create(const File& file, const std::string& path);
};

// Memory types of the numbers the system reads and writes.
template <class T>
hid_t native_type() {
    if constexpr (std::is_same_v<T, std::int32_t>)
        return H5T_NATIVE_INT32;
    else if constexpr (std::is_same_v<T, float>)
        return H5T_NATIVE_FLOAT;
    else if constexpr (std::is_same_v<T, double>)
        return H5T_NATIVE_DOUBLE;
    else
        static_assert(sizeof(T) == 0, "no HDF5 memory type for this element type");
}

class Dataset : public Handle<H5Dclose> {
  public:
    using Handle::Handle;
    static Dataset create(const File& file, const std::string& path, const Datatype& type, const Dataspace& space,
                          const PropList* dcpl = nullptr);
    static Dataset create(const File& file, const std::string& path, hid_t type, const Dataspace& space,
                          const PropList* dcpl = nullptr);

    Dataspace space() const;
    Datatype type() const;
    // Extents of the dataset (slowest first); nullopt when they cannot be had.
    [[nodiscard]] std::optional<Extents> extents() const;

    template <class T>
    [[nodiscard]] bool write(std::span<const T> values) const {
        return write_raw(values.data(), values.size(), native_type<T>());
    }
    // One fixed-length string through the dataset's own type.
    [[nodiscard]] bool write_string(std::string_view text) const;
    [[nodiscard]] bool write_vlen_strings(const std::vector<std::string>& texts) const;

    // The number of values of a dataset of these extents; nullopt beyond
    // kMaxElements, which no array of the system may exceed.
    static std::optional<std::size_t> element_count(const Extents& dims);
    static constexpr std::size_t kMaxElements = 0x7fffffff;

  private:
    // Writes the whole dataset when it has exactly `count` elements.
    [[nodiscard]] bool write_raw(const void* values, std::size_t count, hid_t memtype) const;
};

// Whole-dataset writers: create the dataset at path (its group must exist)
// and write every value; false on any failure.
template <class T>
[[nodiscard]] bool write_dataset(const File& file, const std::string& path, const Extents& dims,
                                 std::span<const T> values, const PropList* dcpl = nullptr) {
    return Dataset::create(file, path, native_type<T>(), Dataspace::simple(dims), dcpl).write(values);
}
// One fixed-length string of exactly these bytes, shape [1].
[[nodiscard]] bool write_text_dataset(const File& file, const std::string& path, std::string_view bytes);
// Variable-length strings, shape [n].
[[nodiscard]] bool write_vlen_text_dataset(const File& file, const std::string& path,
                                           const std::vector<std::string>& texts);

}  // namespace harvo::h5
