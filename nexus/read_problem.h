// What kept a file, or the values of one of its items, from being read: a
// kind with what it concerns (an item, a chunk's place, the figures its
// message states), found by the reader process or by harvo's own checks of
// the values as stored. Problems travel as they are, over the link too, and
// are worded in one place only (nexus/read_messages.h), where the file is
// known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harvo {

struct ReadProblem {
    // What harvo does about it follows from the kind.
    enum class Kind : std::uint8_t {
        // The file and its items.
        file_missing,   // no file of that name
        not_opened,     // no HDF5 file that opens
        no_instrument,  // the instrument's name is missing or cannot be read
        item_missing,   // the counts (a table: its dataset) are not in the file
        item_damaged,   // the file links `name` but the library fails on it
        no_frames,      // counts of no frame
        no_scan_table,  // a banana detector's run without its scanned variables
        // The values of an item.
        unreadable,     // the library refused their query or read, or numbers of a kind harvo does not read
        outside,        // kept outside the file
        never_written,  // no storage, or chunks missing
        chunk_table,    // a table that disagrees with the extents or the file
        chunk_stream,   // a chunk that does not undo, or fails its checksum
        filter,         // a filter harvo does not undo (`figure` its id, `name` its name)
        not_counts,     // `figure` values that are no counts, the first `name` at `place`
        beyond_chunks,  // `figure` bytes declared, more than the stored chunks can hold (`against`)
        beyond_memory,  // `figure` bytes the run would hold of them, beside the `against` it holds: more than the memory allowed
        no_memory,  // memory not had, by harvo, the reader or the library
        // The reader process: it ended, stopped or misbehaved.
        reader_failed,
    };
    // Which form of the kind, and what its figures are.
    enum class Detail : std::uint8_t {
        none,
        // outside
        virtual_dataset,
        external_storage,
        external_link,
        // never_written
        no_storage,
        grid_uncountable,
        grid_beyond_file,  // `figure` cells in a file of `against` bytes
        no_chunk_stored,
        chunks_missing,  // `figure` of `against`
        // chunk_table
        listed_off_grid,     // `figure` listed for a grid of `against` cells, none found at `place`
        not_read_as_listed,  // the chunk at `place`
        shape_rank,          // a chunk shape of rank `figure` for extents of rank `against`
        shape_empty,         // the chunk shape `place`
        shape_too_large,     // chunks of `place` values take more than `figure` bytes
        more_than_cells,
        empty_chunk,      // the chunk at `place`
        outside_file,     // the chunk at `place`
        foreign_filters,  // the chunk at `place`
        beyond_file,      // chunks of `figure` bytes in a file of `against`
        shared_bytes,     // the chunks at `place` and `other_place`
        // chunk_stream, each of the chunk at `place`
        raw_size,  // stored raw in `figure` bytes where `against` are due
        shorter_than_checksum,
        checksum,
        deflate_long,     // holds more than its `figure` bytes
        deflate_corrupt,  //
        deflate_short,    // ends after `figure` of its `against` bytes
        // filter
        filter_twice,
        // unreadable
        library,  // the library ran out of memory on the file, within what the file can need
        // beyond_memory
        reader,  // what the reader process would need for its work (`figure` bytes)
        // no_memory
        stored_bytes,  // the reader's, for the stored bytes
        counts,        // harvo's, for the counts
        convert,
        undo_chunk,     // the chunk at `place`
        inflate_chunk,  // the chunk at `place`
        decode,
        hold_values,  // harvo's, to hold the stored bytes handed over and their counts (`figure` bytes)
        answer,       // harvo's, to take in the reader's answer (of `figure` bytes)
        // reader_failed
        signal,        // ended by signal `figure`
        exit,          // ended with exit status `figure`
        busy,          // `figure` s of work without a sign of life: the library looping
        silent,        // `figure` s without a sign of life, and without work
        malformed,     // it sent what the protocol does not allow: `name` says what
        not_started,   // `name`, the program, cannot be started (errno `figure`)
        start_signal,  // started twice, each time ended before its hello, the last by signal `figure`
        start_exit,    // started twice, each time ended before its hello, the last with exit status `figure`
        other_build,   // its protocol is version `figure`
        lost,
    };

    ReadProblem() = default;
    ReadProblem(Kind k, Detail d = Detail::none) : kind(k), detail(d) {}

    // What each detail holds in these, its comment above says: what the
    // message names, the place it is about (and a second one), the figure it
    // states and the one that figure is held against.
    Kind kind = Kind::unreadable;
    Detail detail = Detail::none;
    std::string name;                        // an item's path, a filter's name, a value, what a reader sent
    std::vector<std::uint64_t> place;        // a chunk's (or a value's) coordinates, slowest first
    std::vector<std::uint64_t> other_place;  // a second chunk's
    std::uint64_t figure = 0;                // a count, bytes, a signal, seconds, a version
    std::uint64_t against = 0;               // what `figure` is held against: a total, the bytes there are

    // Whether memory was wanting, not what the file holds.
    bool of_memory() const { return kind == Kind::no_memory || kind == Kind::beyond_memory; }

    ReadProblem at(std::vector<std::uint64_t> where) && {
        place = std::move(where);
        return std::move(*this);
    }
    ReadProblem figures(std::uint64_t stated, std::uint64_t held_against = 0) && {
        figure = stated;
        against = held_against;
        return std::move(*this);
    }
    ReadProblem naming(std::string what) && {
        name = std::move(what);
        return std::move(*this);
    }
    friend bool operator==(const ReadProblem&, const ReadProblem&) = default;
};

// A problem, or none: what a check or a read that gives nothing else returns.
using Problem = std::optional<ReadProblem>;

}  // namespace harvo
