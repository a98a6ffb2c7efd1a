/*
 * Turns the ReadProblem records returned by the reader process into the messages users see.
 * run_failure covers reading a run, table_failure covers calibration tables, and
 * reader_unavailable covers a reader that cannot serve at all. The helpers in the anonymous
 * namespace phrase the detail of a problem, taking its numbers from figure and against, its
 * positions from place and other_place, and its wording from name. Messages whose base text does
 * not name the file get it appended by naming.
 */
#include "nexus/read_messages.h"

#include <signal.h>

#include <cstdint>
#include <cstring>

#include "nexus/reader_protocol.h"

namespace harvo {

namespace {

using Kind = ReadProblem::Kind;
using Detail = ReadProblem::Detail;

// Plain decimal text of an unsigned count.
std::string number(std::uint64_t n) { return std::to_string(n); }

// Singular only for exactly 1: "1 byte", "0 bytes", "2 bytes".
std::string bytes_text(std::uint64_t n) { return number(n) + (n == 1 ? " byte" : " bytes"); }

// The problem's own place, for example "the chunk at (0, 64)".
std::string chunk_at(const ReadProblem& p) { return "the chunk at " + place_text(p.place); }

// The figure is a signal number; the common fatal signals are worded and any other shows as
// "signal N".
std::string signal_text(std::uint64_t sig) {
    switch (sig) {
        case SIGSEGV:
            return "segmentation fault";
        case SIGBUS:
            return "bus error";
        case SIGFPE:
            return "arithmetic exception";
        case SIGILL:
            return "illegal instruction";
        case SIGABRT:
            return "abort";
        case SIGKILL:
            return "killed";
        default:
            return "signal " + number(sig);
    }
}

// How the values are kept outside the file.
std::string outside_how(const ReadProblem& p) {
    // Any detail other than the two named ones is worded as an external link.
    switch (p.detail) {
        case Detail::virtual_dataset:
            return "a virtual dataset";
        case Detail::external_storage:
            return "external raw storage";
        default:
            return "an external link";
    }
}

// Why they were never written.
std::string never_written_what(const ReadProblem& p) {
    // Details not listed fall to "no chunk stored".
    switch (p.detail) {
        case Detail::no_storage:
            return "no storage";
        case Detail::grid_uncountable:
            return "a chunk grid beyond counting";
        case Detail::grid_beyond_file:
            // With figure 10 and against 4096 this reads "a grid of 10 chunks in a file of 4096
            // bytes".
            return "a grid of " + number(p.figure) + " chunks in a file of " + bytes_text(p.against);
        case Detail::chunks_missing:
            return number(p.figure) + " of " + number(p.against) + " chunks missing";
        default:
            return "no chunk stored";
    }
}

// What is wrong with the chunk table.
std::string chunk_table_what(const ReadProblem& p) {
    // figure and against change meaning per detail: chunk counts, ranks or byte sizes, as each
    // branch shows.
    switch (p.detail) {
        case Detail::listed_off_grid:
            // With figure 3, against 8 and place (2, 0): "it lists 3 chunks for the 8 cells of the
            // chunk grid, yet none is found at (2, 0)".
            return "it lists " + number(p.figure) + " chunks for the " + number(p.against) +
                   " cells of the chunk grid, yet none is "
                   "found at " +
                   place_text(p.place);
        case Detail::not_read_as_listed:
            return chunk_at(p) + " was not read as the table lists it";
        case Detail::shape_rank:
            return "a chunk shape of rank " + number(p.figure) + " for extents of rank " + number(p.against);
        case Detail::shape_empty:
            return "the chunk shape " + place_text(p.place) + " holds no value";
        case Detail::shape_too_large:
            return "chunks of " + place_text(p.place) + " values take more than " + bytes_text(p.figure);
        case Detail::more_than_cells:
            return "more chunks than the extents hold";
        case Detail::empty_chunk:
            return chunk_at(p) + " is empty (0 bytes stored)";
        case Detail::foreign_filters:
            return chunk_at(p) + " passed through filters the dataset does not have";
        case Detail::beyond_file:
            return "its chunks take " + bytes_text(p.figure) + ", more than the file's " + bytes_text(p.against);
        case Detail::shared_bytes:
            return "the chunks at " + place_text(p.place) + " and " + place_text(p.other_place) +
                   " stored in the same bytes";
        default:
            // The default covers a chunk stored outside the file and any detail not listed.
            return chunk_at(p) + " stored outside the file";
    }
}

// What keeps a chunk from undoing.
std::string chunk_stream_what(const ReadProblem& p) {
    // Built once and shared by the deflate branches and the default.
    const std::string stream = "the deflate stream of " + chunk_at(p);
    switch (p.detail) {
        case Detail::raw_size:
            // figure is the stored size and against the size expected: "… stored raw in 10 bytes
            // where 16 bytes are due".
            return chunk_at(p) + " is stored raw in " + bytes_text(p.figure) + " where " + bytes_text(p.against) +
                   " are due";
        case Detail::shorter_than_checksum:
            return chunk_at(p) + " is shorter than its checksum";
        case Detail::checksum:
            return chunk_at(p) + " fails its fletcher32 checksum";
        case Detail::deflate_long:
            return stream + " holds more than its " + bytes_text(p.figure);
        case Detail::deflate_short:
            return stream + " ends after " + number(p.figure) + " of its " + bytes_text(p.against);
        default:
            return stream + " is corrupt";
    }
}

std::string filter_which(const ReadProblem& p) {
    // The filter id is shown as a signed 32-bit number. A named filter shows as "the filter \"x\"
    // (5)"; filter_twice adds " twice".
    const std::string id = std::to_string(static_cast<std::int32_t>(p.figure));
    return "the filter " + (p.name.empty() ? id : "\"" + p.name + "\" (" + id + ")") +
           (p.detail == Detail::filter_twice ? " twice" : "");
}

std::string not_counts_which(const ReadProblem& p) {
    // With figure 1: "1 value, name at (…)"; with more: "N values, the first name at (…)".
    const std::string where = p.name + " at " + place_text(p.place);
    return p.figure == 1 ? "1 value, " + where : number(p.figure) + " values, the first " + where;
}

// How a reader that could not be started ended, twice in a row.
std::string start_how(const ReadProblem& p) {
    // figure is a signal for start_signal and an exit status otherwise; the no_library status gets
    // its own wording.
    const std::string twice = "as it started, twice in a row";
    if (p.detail == Detail::start_signal) return "it was ended " + twice + " (" + signal_text(p.figure) + ")";
    if (static_cast<protocol::Exit>(p.figure) == protocol::Exit::no_library)
        return "it ended " + twice + ": it cannot open the HDF5 library";
    return "it ended " + twice + ", with exit status " + number(p.figure);
}

// How the reader process failed, after "cannot be read: ".
std::string reader_how(const ReadProblem& p) {
    switch (p.detail) {
        case Detail::signal:
            // Only the system or a person sends it: the library does not fail so.
            if (p.figure == SIGKILL) return "the reader process was killed while it read it";
            // Any other signal is put down to the library having stopped on the file.
            return "the HDF5 library stopped on it (" + signal_text(p.figure) + ")";
        case Detail::exit:
            // figure holds the exit status; statuses the protocol does not name are shown as
            // numbers.
            switch (static_cast<protocol::Exit>(p.figure)) {
                case protocol::Exit::no_memory:
                    return "the reader process ran out of memory on it";
                case protocol::Exit::no_library:
                    return "the reader process cannot open the HDF5 library";
                case protocol::Exit::refused:
                    return "the reader process refused the request";
                default:
                    return "the reader process ended with exit status " + number(p.figure);
            }
        case Detail::start_signal:
        case Detail::start_exit:
            return "the reader process could not be started: " + start_how(p);
        case Detail::busy:
            // figure is the number of seconds spent without progress.
            return "the HDF5 library worked " + number(p.figure) + " s on it without progress";
        case Detail::silent:
            return "the reader process gave no sign of life for " + number(p.figure) + " s";
        case Detail::malformed:
            return "the reader process sent a malformed answer (" + p.name + ")";
        case Detail::not_started:
            // figure is taken as an errno value and worded by strerror; name holds the reader's
            // path.
            return "the reader process " + p.name + " cannot be started: " + std::strerror(static_cast<int>(p.figure));
        case Detail::other_build:
            return "the reader process is of another build";
        default:
            // Any detail not listed, for example a lost connection, is worded as a lost reader.
            return "the reader process was lost";
    }
}

// A message of the system's own that does not name the file: the file follows.
std::string naming(const std::string& message, const std::string& file) { return message + " (file " + file + ")"; }

}  // namespace

// Coordinates in parentheses separated by commas: {3, 0, 7} gives "(3, 0, 7)", and an empty place
// gives "()".
std::string place_text(const std::vector<std::uint64_t>& place) {
    std::string s = "(";
    for (std::size_t d = 0; d < place.size(); ++d) s += (d ? ", " : "") + number(place[d]);
    return s + ")";
}

// The shared prefix is used by the kinds that concern the counts dataset: outside, never_written,
// chunk_stream, filter, not_counts, beyond_chunks.
Failure run_failure(const ReadProblem& p, const std::string& file) {
    const std::string counts = "read_nexus_zeb: the counts of " + file;
    switch (p.kind) {
        case Kind::file_missing:
            return {"read_nexus: file " + file + " not found"};
        case Kind::not_opened:
            return {"read_nexus: error opening nexus file: " + file};
        case Kind::no_instrument:
            return {naming("read_nexus_zeb: error getting instrument name", file)};
        case Kind::item_missing:
            return {naming("read_nexus_zeb: data not found in nexus.", file)};
        case Kind::item_damaged:
            return {"read_nexus_zeb: the file " + file + " is damaged (" + p.name + " cannot be read)."};
        case Kind::no_frames:
            return {naming("read_nexus_zeb: no frames in nexus data.", file)};
        case Kind::no_scan_table:
            return {naming("read_nexus_zeb: scanned variables not found in nexus.", file)};
        case Kind::unreadable:
            // Only the library detail of unreadable points at damaged sizes or the memory limit;
            // otherwise the generic counts message is given.
            if (p.detail == Detail::library)
                return {"read_nexus: the file " + file +
                        " cannot be read: the HDF5 library ran out of memory on it (sizes it finds there are "
                        "damaged, or beyond the memory allowed)."};
            return {naming("read_nexus_zeb: error reading counts.", file)};
        case Kind::outside:
            return {counts + " are stored outside the file (" + outside_how(p) + ")."};
        case Kind::never_written:
            return {counts + " were never written (" + never_written_what(p) + ")."};
        case Kind::chunk_table:
            return {"read_nexus_zeb: the chunk table of the counts of " + file + " is damaged: " + chunk_table_what(p) +
                    "."};
        case Kind::chunk_stream:
            return {counts + " cannot be read: " + chunk_stream_what(p) + "."};
        case Kind::filter:
            return {counts + " are stored through " + filter_which(p) + ", which harvo does not read."};
        case Kind::not_counts:
            return {counts + " hold values that are no counts: " + not_counts_which(p) + "."};
        case Kind::beyond_chunks:
            return {counts + " declare " + number(p.figure) + " bytes, more than their stored chunks can hold (" +
                    number(p.against) + " bytes)."};
        // The run's stop says what it holds, what it needs and the limit.
        case Kind::beyond_memory:
        // Both memory kinds use Failure::of_memory.
        case Kind::no_memory:
            return Failure::of_memory("read_nexus_zeb: not enough memory to read the counts of " + file + ".");
        case Kind::reader_failed:
            return {"read_nexus: the file " + file + " cannot be read: " + reader_how(p) + "."};
    }
    // A kind value outside the listed enumerators gets the generic counts message.
    return {naming("read_nexus_zeb: error reading counts.", file)};
}

// Calibration tables tell apart fewer kinds than runs do; every other kind gets the generic
// calibration message, with the file appended.
Failure table_failure(const ReadProblem& p, const std::string& file) {
    switch (p.kind) {
        case Kind::file_missing:
            return {"read_calibration: file " + file + " not found"};
        case Kind::not_opened:
            return {"read_calibration: error opening nexus file: " + file};
        case Kind::item_missing:
            return {naming("read_calibration: wrong path.", file)};
        case Kind::outside:
            // Values from another file are not the calibration this file names.
            return {"read_calibration: the calibration data of " + file + " are stored outside the file."};
        case Kind::reader_failed:
            return {"read_calibration: the file " + file + " cannot be read: " + reader_how(p) + "."};
        case Kind::no_memory:
        case Kind::beyond_memory:
            return Failure::of_memory("read_calibration: not enough memory to read the calibration data of " + file +
                                      ".");
        default:
            return {naming("read_calibration: error reading calibration data.", file)};
    }
}

// other_build shows both protocol versions, and not_started adds why it failed and where it is
// looked for. A reader ended as it started gets no install hint; every other detail ends with it.
std::string reader_unavailable(const ReadProblem& p) {
    const std::string install =
        " Install harvo and harvo-reader together, in one folder (cmake --install puts both into its bin folder).";
    // figure holds the protocol version reported by the reader, compared against
    // protocol::kVersion.
    if (p.detail == Detail::other_build)
        return "The reader process " + p.name + " is of another build (its protocol is version " + number(p.figure) +
               ", harvo's " + number(protocol::kVersion) + "): install harvo and harvo-reader together.";
    if (p.detail == Detail::not_started)
        return "The reader process " + p.name + " cannot be started (" + std::strerror(static_cast<int>(p.figure)) +
               "): harvo reads NeXus files through it, and looks for it beside itself." + install;
    // Started, it was ended before it could serve: by the system, a limit of its processes or a person.
    if (p.detail == Detail::start_signal || p.detail == Detail::start_exit)
        return "The reader process could not be started: " + start_how(p) + ".";
    // Every remaining detail is phrased by reader_how, then followed by the install hint.
    return "The reader process cannot serve: " + reader_how(p) + "." + install;
}

}  // namespace harvo
