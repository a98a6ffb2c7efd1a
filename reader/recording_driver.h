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
#include <vector>

namespace harvo::h5 {

// A read of raw values: where it began in the file, and its bytes.
struct RawRead {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};

// File access properties that open a file through the recording driver;
// an invalid identifier when the driver cannot be registered.
hid_t recording_access();

// The raw reads noted since the last call (the reader reads one file at a time, on one thread).
std::vector<RawRead> take_raw_reads();

}  // namespace harvo::h5
