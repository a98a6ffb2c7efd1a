// Checks of stored structures that the HDF5 library follows without checking
// them itself. Given bad bytes there, the library reads outside its buffers,
// or loops allocating memory until the machine runs out of it. Each check
// reads the few bytes it needs straight from the open file and answers whether
// the library may go ahead; what it cannot look at (another file driver, a
// layout without a place in the file, a newer header format) it leaves to the
// library, as before.
#pragma once

#include <hdf5.h>

#include <string>

namespace harvo::h5 {

// Whether the local heaps of the groups that lead to `path` (the root first,
// then every group named on the way) lie in the file and have free lists that
// end. The library follows a looping free list for ever, allocating on each
// step, and makes room for a heap's data as large as the heap says.
[[nodiscard]] bool group_heaps_sound(hid_t file, const std::string& path);

// Whether the dataset at `path` holds numbers or strings (fixed or
// variable-length), the only types the readers read. For other types (enum,
// compound, array, ...) opening the dataset makes the library build member
// tables as the stored type says, and copy them by sizes that a damaged type
// does not keep in step with.
[[nodiscard]] bool type_is_read(hid_t file, const std::string& path);

// Whether the n variable-length strings stored in `dataset` refer to objects
// of the file's global heap that exist and hold exactly the length stated for
// each string. The library reads whatever the references point at into buffers
// sized by the stated lengths.
[[nodiscard]] bool string_references_hold(hid_t dataset, hsize_t n);

}  // namespace harvo::h5
