// Checks of stored structures that the HDF5 library follows without checking
// them itself. Given bad bytes there, the library reads outside its buffers,
// or loops allocating memory until the machine runs out of it. Each check
// reads the few bytes it needs straight from the open file and answers whether
// the library may go ahead; what it cannot look at (another file driver, a
// layout without a place in the file, a newer header format) it leaves to the
// library, as before.
#pragma once

#include <hdf5.h>

#include <memory>
#include <string>

namespace harvo::h5 {

// What the checks learn of one open file, kept while it stays open (the
// bytes the checks read, and the groups on the way to the datasets already
// looked at): a file's datasets share most of their groups.
class FileChecks {
  public:
    // The file must stay open while the checks are used.
    explicit FileChecks(hid_t file);
    ~FileChecks();
    FileChecks(const FileChecks&) = delete;
    FileChecks& operator=(const FileChecks&) = delete;

    // The groups that lead to a path (the root first, then every group
    // named on the way): all there with sound local heaps, one missing (or
    // not a group, so that nothing below it opens), or one damaged. A local
    // heap is sound when it lies in the file and its free list ends. The
    // library follows a looping free list for ever, allocating on each step,
    // and makes room for a heap's data as large as the heap says.
    enum class Way { sound, missing, damaged };
    [[nodiscard]] Way way_to(const std::string& path);

    // Whether the dataset at `path` holds numbers or strings (fixed or
    // variable-length), the only types the readers read. For other types
    // (enum, compound, array, ...) opening the dataset makes the library
    // build member tables as the stored type says, and copy them by sizes
    // that a damaged type does not keep in step with.
    [[nodiscard]] bool type_is_read(const std::string& path);

    // Whether the n variable-length strings stored in `dataset` (of this
    // file) refer to objects of the file's global heap that exist and hold
    // exactly the length stated for each string. The library reads whatever
    // the references point at into buffers sized by the stated lengths.
    [[nodiscard]] bool string_references_hold(hid_t dataset, hsize_t n);

  private:
    Way group_state(const std::string& group);
    struct State;
    std::unique_ptr<State> state_;
};

// The same check for a dataset of any file.
[[nodiscard]] bool string_references_hold(hid_t dataset, hsize_t n);

}  // namespace harvo::h5
