// Checks of stored structures that the HDF5 library follows without checking
// them itself. Given bad bytes there, the library reads outside its buffers,
// loops allocating memory until the machine runs out of it, or fails half-way
// and leaves what it took behind (memory, and objects that keep the library
// from closing). Each check reads the few bytes it needs straight from the
// open file and answers whether the library may go ahead; what it cannot look
// at (another file driver, a newer header format) it leaves to the library.
//
// Objects are found link by link from the root: each group on the way is
// looked at, then opened once and kept, so that a file's datasets, which
// share most of their groups, cost one name lookup each. No object header
// reaches the library before its chunks have been checked to lie in the file
// and its messages to tile them.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <memory>
#include <string>

namespace harvo::h5 {

// What the checks learn of one open file, kept while it stays open: the bytes
// the checks read, the groups on the way to the objects already looked at
// (open), and the object headers already walked.
class FileChecks {
  public:
    // The file must stay open while the checks are used.
    explicit FileChecks(hid_t file);
    ~FileChecks();
    FileChecks(const FileChecks&) = delete;
    FileChecks& operator=(const FileChecks&) = delete;

    // How the path to an object stands: every group on the way there and
    // sound and the object found (`sound`); a name missing, or a link the
    // reader does not follow (`missing`, so that nothing below it opens);
    // structures the library would misread (`damaged`); the object, or a
    // group on the way, kept in another file (`outside`).
    enum class Way { sound, missing, damaged, outside };

    // Where a dataset's values are kept when they are not in the file.
    enum class Elsewhere { none, external_link, virtual_dataset, external_storage };

    // The kind of object a header describes, when the checks could walk it.
    enum class Kind { unknown, group, dataset, other };

    struct Found {
        Way way = Way::missing;
        haddr_t header = HADDR_UNDEF;  // the object's header, when found
        Elsewhere elsewhere = Elsewhere::none;
        Kind kind = Kind::unknown;
        // A sound dataset's layout, when its header was walked (else H5D_LAYOUT_ERROR).
        H5D_layout_t layout = H5D_LAYOUT_ERROR;
    };

    // The object at `path` (absolute, without a leading "/"), any kind: its
    // header address when every group on the way and its own header are
    // sound. Soft links are followed within the file; an external link
    // anywhere on the way makes it `outside`. A local heap of a group on the
    // way is sound when it lies in the file and its free list ends: the
    // library follows a looping free list for ever, allocating on each step,
    // and makes room for a heap's data as large as the heap says.
    [[nodiscard]] Found find(const std::string& path);

    // The dataset at `path`, ready to be opened by its header address. Not
    // found (`missing`) also when the object is no dataset, or holds neither
    // numbers nor strings: for other types (enum, compound, array, ...)
    // opening the dataset makes the library build member tables as the stored
    // type says, and copy them by sizes that a damaged type does not keep in
    // step with. `damaged` when it has no layout the library can take in
    // (opening it then fails half-way, keeping what it took); `outside` for a
    // virtual dataset or one whose values lie in external files.
    [[nodiscard]] Found find_dataset(const std::string& path);

    // Whether the n variable-length strings stored in `dataset` (of this
    // file) refer to objects of the file's global heap that exist and hold
    // exactly the length stated for each string. The library reads whatever
    // the references point at into buffers sized by the stated lengths.
    [[nodiscard]] bool string_references_hold(hid_t dataset, hsize_t n);

    // The first path that find or find_dataset called damaged; empty while none.
    [[nodiscard]] const std::string& first_damaged() const;

    // The file's size in bytes past its base address (the room its addresses
    // can name); 0 when it cannot be had.
    [[nodiscard]] std::uint64_t room() const;

  private:
    Found dataset_state(const std::string& path);
    struct State;
    std::unique_ptr<State> state_;
};

// Whether the structures the library takes in when it opens the file at
// `path` can be taken in: the superblock's driver-information block (read at
// the size it states), the superblock extension and the root group's header.
// A file the library will refuse on its own (no superblock, a format not
// known here) passes.
[[nodiscard]] bool opening_sound(const std::string& path);

// The same check for a dataset of any file.
[[nodiscard]] bool string_references_hold(hid_t dataset, hsize_t n);

}  // namespace harvo::h5
