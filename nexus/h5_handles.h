// A thin RAII layer over the HDF5 C library.
//
// One owning type per HDF5 object kind closes its identifier when it goes out
// of scope. Reads check the dataset before any buffer is filled: its rank and
// extents, its type class, and for texts its kind and size. A dataset that
// does not match gives no value (std::nullopt or false), never a partial or
// overrun buffer; every read fills a fresh buffer. Paths are absolute within
// the file and written without a leading "/". The layer prints nothing.
//
// harvo itself opens with this layer only the files it writes; the files it
// is given are read in the reader process (nexus/reader_process.h).
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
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
    // An integer or floating-point type whose value bits lie inside its bytes,
    // of at most kMaxNumberSize bytes.
    bool is_number() const;
    static constexpr std::size_t kMaxNumberSize = 16;
};

class PropList : public Handle<H5Pclose> {
  public:
    using Handle::Handle;
    // Dataset creation: chunks of this shape (slowest first) compressed with deflate.
    static PropList chunked_deflate(const Extents& chunk, unsigned level);
    // Dataset access that follows no external link, counting in `met` those
    // it meets (which must outlive the list).
    static PropList refusing_external_links(int& met);
};

class File : public Handle<H5Fclose> {
  public:
    using Handle::Handle;
    // Opens an existing regular file (with these access properties); anything else gives an invalid file.
    static File open_readonly(const std::string& path, hid_t access = H5P_DEFAULT);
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
    static Group open(const File& file, const std::string& path);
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

// A dataset looked up by path: opened, or why not.
struct DatasetLookup;

class Dataset : public Handle<H5Dclose> {
  public:
    using Handle::Handle;
    // An invalid handle when no dataset of that path opens, or when it holds
    // neither numbers nor texts. Soft links are followed; an external link on
    // the way is not (the values would come from another file).
    static Dataset open(const File& file, const std::string& path);
    // The same, with the reason when none opens.
    static DatasetLookup lookup(const File& file, const std::string& path);
    // The same through an access list of refusing_external_links(met).
    static DatasetLookup lookup(const File& file, const std::string& path, const PropList& access, const int& met);
    // Whether a dataset of that path exists, whatever it holds; it is not opened.
    static bool exists(const File& file, const std::string& path);
    // Whether the file has links of every part of the path (the object they
    // lead to may be damaged).
    static bool linked(const File& file, const std::string& path);
    static Dataset create(const File& file, const std::string& path, const Datatype& type, const Dataspace& space,
                          const PropList* dcpl = nullptr);
    static Dataset create(const File& file, const std::string& path, hid_t type, const Dataspace& space,
                          const PropList* dcpl = nullptr);

    Dataspace space() const;
    Datatype type() const;
    // Extents of the dataset (slowest first); nullopt when they cannot be had.
    [[nodiscard]] std::optional<Extents> extents() const;

    // Reads the whole dataset into out, converted to T, when its extents are
    // exactly `expected`, its values are numbers and out has room for them all.
    template <class T>
    [[nodiscard]] bool read_into(std::span<T> out, const Extents& expected) const {
        return read_numbers(out.data(), out.size(), native_type<T>(), expected);
    }
    // The whole dataset converted to T, when its extents are exactly `expected`;
    // nullopt also when there is no memory for the values.
    template <class T>
    [[nodiscard]] std::optional<std::vector<T>> read(const Extents& expected) const {
        const auto n = element_count(expected);
        if (!n || !holds_numbers(expected)) return std::nullopt;
        try {
            std::vector<T> values(*n);
            if (!read_into(std::span<T>(values), expected)) return std::nullopt;
            return values;
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    }
    // The whole dataset when it holds exactly n values, whatever its rank.
    template <class T>
    [[nodiscard]] std::optional<std::vector<T>> read_count(std::size_t n) const {
        const auto dims = extents();
        if (!dims || element_count(*dims) != n) return std::nullopt;
        return read<T>(*dims);
    }
    // The one value of a scalar or one-element dataset.
    template <class T>
    [[nodiscard]] std::optional<T> read_scalar() const {
        auto v = read_count<T>(1);
        if (!v) return std::nullopt;
        return v->front();
    }
    // One fixed-length string of at most `width` characters, read with its own
    // type into a fresh buffer of `width` NUL characters; the whole buffer is returned.
    [[nodiscard]] std::optional<std::string> read_fixed_string(std::size_t width) const;
    // A one-dimensional dataset of n variable-length strings.
    [[nodiscard]] std::optional<std::vector<std::string>> read_vlen_strings(hsize_t n) const;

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

    // Whether the dataset holds numbers (integer or floating point) with
    // exactly these extents, and its stored bytes are as many as they take.
    bool holds_numbers(const Extents& expected) const;

  private:
    // Whether the values are stored in the file: exactly the bytes n
    // elements of element_size take when stored in one piece (a smaller
    // storage would be read past its end); chunks are looked at by the
    // reader process, never read through here.
    [[nodiscard]] bool stores(std::size_t n, std::size_t element_size) const;
    [[nodiscard]] bool read_numbers(void* out, std::size_t capacity, hid_t memtype, const Extents& expected) const;
    // Writes the whole dataset when it has exactly `count` elements.
    [[nodiscard]] bool write_raw(const void* values, std::size_t count, hid_t memtype) const;
};

struct DatasetLookup {
    enum class Way { found, missing, outside };
    Dataset dataset;
    Way way = Way::missing;  // outside: an external link on the way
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
