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

// What the heap takes beside a block it gives: its header, and the rounding
// of the block to its steps of 16 bytes (on average).
inline constexpr double kBlock = 16.0;

// A numor: its counts and its per-frame values, as reals, and what the heap
// takes around them: its texts, the headers of its blocks, its file among
// the run's inputs and the room the heap leaves between the blocks of the
// numors it keeps and those it gives back as each is read (measured on
// commands of 100 to 3000 numors: 0.6 KB a numor). (Its record, of fixed
// size, is in the command's list: listed().)
inline constexpr double kNumorHeap = 640.0;
inline double numor(double counts, double frame_values) { return (counts + frame_values) * kValue + kNumorHeap; }

// What the record of a run or scan of `frames` frames holds beside its
// counts and its fixed part: its texts (eleven blocks of the heap) and per
// frame its monitor, time, total counts and eight angles.
inline double run_record(double frames) { return 11.0 * 48.0 + 16.0 * kBlock + frames * 11.0 * kValue; }

// A list of the records of a command's numors, of `record` bytes each,
// which grows by doubling as they are read: as it grows, its old room is
// held beside the new, three records for each held; once all are read, its
// room, at most two records for each, is held beside the array they are
// moved into, one more. What one numor takes in it at the most.
inline double listed(double record) { return 3.0 * record; }

// What a command's groups take for each of its numors: its group and its
// temperature, the windows it is tried in, its place in its group's list and
// the adder's row of the values of a cell.
inline constexpr double kGroupEntry = 64.0;

// A pattern file the run has written, as it keeps it to warn of a later
// command's file of the same name: its path and the command that wrote it.
inline constexpr double kWrittenPattern = 320.0;

// The tables of the scanning adder for the numors of a group, as it books
// them: for each count of each member (its frames up to the group's most, its
// cells), its angle, its count and the spline's second derivative; for each
// cell of each member, its angular range.
inline double scan_tables(double counts, double cells) { return (3.0 * counts + 2.0 * cells) * kValue; }

// The tables of the nine-bank adder for the numors of a group: for each count
// of each member (64 cells of 9 banks), its angle and count as read and as
// packed, and the spline's second derivative.
inline double bank_tables(double counts) { return 5.0 * counts * kValue; }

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
