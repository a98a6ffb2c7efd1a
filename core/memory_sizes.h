// What each thing a run holds takes in memory, in bytes: the rules by which
// the run's ledger (core/memory_ledger.h) books them, in one place. Figures,
// not counts: a size worked out of a damaged file may be beyond counting, and
// the ledger refuses such a figure. (What the reader is granted to read a
// file, its chunk table among it, is the protocol's to say, for both of its
// ends: nexus/reader_protocol.h, nexus/reader_grants.h.)
#pragma once

namespace harvo::memory_size {

// A real, a count as a run keeps it (a 32-bit integer), one value of a pattern.
inline constexpr double kValue = 4.0;

// A numor: its counts and its per-frame values, as reals.
inline double numor(double counts, double frame_values) { return (counts + frame_values) * kValue; }

// The counts of a run or scan as the run keeps them.
inline double counts(double values) { return values * kValue; }

// The counts of a file being decoded and the copies made of them as they are
// taken in (`copies` bytes a count: a numor's reals take 4).
inline double decoded(double values, double copies) { return values * (kValue + copies); }

// A pattern of `points` points: its abscissae, values and sigmas, the two
// auxiliary values, the status and the contributions of each point.
inline double pattern(double points) { return points * 7.0 * kValue; }

// The virtual detector of rows x columns pixels while it is built: per pixel
// its value, variance and sample count, the placing of the samples and the
// sums of the bands being averaged; per column the points of its pattern.
inline double virtual_detector_build(double rows, double columns) { return rows * columns * 32.0 + columns * 32.0; }

// The virtual detector once built: per pixel its value, variance and sample
// count; per column the points of its pattern.
inline double virtual_detector(double rows, double columns) { return rows * columns * 3.0 * kValue + columns * 32.0; }

// The vertical sums of the 128 tubes over `frames` frames: each tube's sums
// (8 bytes a frame) and its pattern (7 values of 4 bytes a point, one point
// a frame), and a little more.
inline double vertical_sums(double frames) { return 128.0 * frames * 40.0; }

// The room of the HDF5 library's own work while it writes a NeXus file in
// memory (its caches, lists and buffers), measured beside the file itself.
inline constexpr double kWriterLibrary = 2.0 * 1048576.0;

// A NeXus file of `counts` counts written in memory: the record of its
// counts, their compressed chunks (each as large as the compressor's bound
// for it, about the counts' size), the file's image as the library grows it
// (in steps of a megabyte) and the copy written out, and the library's work.
inline double nexus_file(double counts) {
    const double bytes = counts * kValue;
    return bytes + 2.0 * bytes + 1048576.0 + kWriterLibrary;
}

}  // namespace harvo::memory_size
