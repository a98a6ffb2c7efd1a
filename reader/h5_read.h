// The read half of the HDF5 layer (the handles are nexus/h5_handles.h): only
// the reader process opens and reads the files harvo is given.
//
// Reads check the dataset before any buffer is filled: its rank and extents,
// its type class, and for texts its kind and size. A dataset that does not
// match gives no value (std::nullopt or false), never a partial or overrun
// buffer; every read fills a fresh buffer. Nothing is printed.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nexus/h5_handles.h"

namespace harvo::h5 {

// Opens an existing regular file (with these access properties); anything else gives an invalid file.
File open_readonly(const std::string& path, hid_t access = H5P_DEFAULT);

// Dataset access that follows no external link, counting in `met` those it
// meets (which must outlive the list).
PropList refusing_external_links(int& met);

// A dataset looked up by path: opened, or why not.
struct DatasetLookup {
    enum class Way { found, missing, outside };
    Dataset dataset;
    Way way = Way::missing;  // outside: an external link on the way
};

// The dataset at path, with the reason when none opens: an invalid handle
// when no dataset of that path opens, or when it holds neither numbers nor
// texts. Soft links are followed; an external link on the way is not (the
// values would come from another file).
DatasetLookup lookup(const File& file, const std::string& path);
// The same through an access list of refusing_external_links(met).
DatasetLookup lookup(const File& file, const std::string& path, const PropList& access, const int& met);
// The dataset of lookup(), or an invalid handle.
Dataset open_dataset(const File& file, const std::string& path);
// Whether a dataset of that path exists, whatever it holds; it is not opened.
bool exists(const File& file, const std::string& path);
// Whether the file has links of every part of the path (the object they
// lead to may be damaged).
bool linked(const File& file, const std::string& path);

// An integer or floating-point type whose value bits lie inside its bytes,
// of at most kMaxNumberSize bytes.
bool is_number(const Datatype& type);
inline constexpr std::size_t kMaxNumberSize = 16;

// Whether the dataset holds numbers (integer or floating point) with
// exactly these extents, and its stored bytes are as many as they take.
bool holds_numbers(const Dataset& ds, const Extents& expected);

// Reads the whole dataset into out (converted to the memory type) when its
// extents are exactly `expected`, its values are numbers and out has room
// for them all.
[[nodiscard]] bool read_numbers(const Dataset& ds, void* out, std::size_t capacity, hid_t memtype,
                                const Extents& expected);

// The whole dataset converted to T, when its extents are exactly `expected`;
// nullopt also when there is no memory for the values.
template <class T>
[[nodiscard]] std::optional<std::vector<T>> read(const Dataset& ds, const Extents& expected) {
    const auto n = Dataset::element_count(expected);
    if (!n || !holds_numbers(ds, expected)) return std::nullopt;
    try {
        std::vector<T> values(*n);
        if (!read_numbers(ds, values.data(), values.size(), native_type<T>(), expected)) return std::nullopt;
        return values;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// One fixed-length string of at most `width` characters, read with its own
// type into a fresh buffer of `width` NUL characters; the whole buffer is returned.
[[nodiscard]] std::optional<std::string> read_fixed_string(const Dataset& ds, std::size_t width);
// A one-dimensional dataset of n variable-length strings.
[[nodiscard]] std::optional<std::vector<std::string>> read_vlen_strings(const Dataset& ds, hsize_t n);

}  // namespace harvo::h5
