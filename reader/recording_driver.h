// A file driver of the HDF5 library that reads through the library's own
// POSIX driver and notes where in the file each read of raw values lands.
//
// The chunk table of a dataset can be asked for a chunk's size and filter
// mask by its place in O(log n), but this version of the library gives a
// chunk's address only through calls that walk the table from its start (a
// run of 100,000 chunks would take minutes). Reading a chunk raw reads its
// bytes where the table puts them: noting that read gives the address, for
// every chunk, at no cost of its own.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace harvo::h5 {

// A read of raw values: where it began in the file, and its bytes.
struct RawRead {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

// The raw reads of the files opened with its access properties, noted as
// they come. It must outlive those files.
class RawReadLog {
  public:
    RawReadLog();
    RawReadLog(const RawReadLog&) = delete;
    RawReadLog& operator=(const RawReadLog&) = delete;
    ~RawReadLog();
    // File access properties that open a file through the recording driver
    // into this log; invalid when the driver cannot be had.
    hid_t access() const { return access_; }
    // The raw reads noted since the last call.
    std::vector<RawRead> take() { return std::exchange(reads_, {}); }

  private:
    std::vector<RawRead> reads_;
    hid_t access_ = H5I_INVALID_HID;
};

}  // namespace harvo::h5
