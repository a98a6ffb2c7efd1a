// The protocol between harvo and its reader process, harvo-reader: the one
// place that says what each message holds. Both executables include it.
//
// harvo starts the reader with an argument vector
//     harvo-reader VERSION MEMORY_BYTES PARENT_PID    (MEMORY_BYTES "none": no limit of its own)
// and its end of a stream socket as descriptor kLinkDescriptor. A reader of
// another VERSION says hello with its own and ends (Exit::refused), as does
// one of an earlier build, which takes other arguments. Every message
// on the socket is its kind (one byte), its length (8 bytes) and that many
// bytes; a memory file's descriptor may ride on the first of them
// (SCM_RIGHTS). The reader says hello first; then harvo sends requests and
// the reader answers each in the order asked, with signs of life between.
// Each request has a number of its own, which the reader names when it takes
// the request up (before it opens the file) and again in the answer; a run's
// record names the file it was read from. A sign of life follows every
// answer at once: the reader has given back what it held for it, but for the
// memory file that went with it.
//
// | kind              | sent by | fields, in order                                                       |
// |-------------------|---------|------------------------------------------------------------------------|
// | 'H' Hello         | reader  | version (u32), once, before anything else                              |
// | 'R' RunRequest    | harvo   | number (u64), file (text), raw (flag), grant (Grant)                   |
// | 'T' TableRequest  | harvo   | number (u64), file (text), dataset (text), grant (Grant)               |
// | 'U' TakenUp       | reader  | request (u64): the number of the request it now reads                  |
// | 'P' progress      | reader  | nothing: a sign of life, after real progress toward the answer         |
// | 'A' RunAnswer     | reader  | request (u64), record (NexusRun without its counts), problem           |
// |                   |         | (optional), counts (optional StoredValues without bytes), handover,    |
// |                   |         | library_failed (flag)                                                  |
// | 'B' TableAnswer   | reader  | request (u64), problem (optional), dims (list of u64), values          |
// |                   |         | (optional StoredValues without bytes), handover, library_failed (flag) |
//
// The fields of each record are the `fields` lists below, which serve both
// the encoding and the decoding (nexus/wire.h). Numbers travel as the machine
// holds them (both ends are one build: the hello's version says so), a flag
// as one byte 0 or 1, an enumeration as its number (checked against its
// last value), a text or a list as its count (8 bytes) and its items, an
// optional value as a flag and the value.
// The bytes of the values follow the answer's handover: in the answer itself
// when few, else in a memory file that rides on the answer, sealed by harvo
// against any change before it takes them in.
//
// Memory: the reader holds what it maps at start (its code, libraries and
// first heap, kept back of the run's budget with harvo's own), and beyond it
// only what harvo grants: the room of the library's work (kLibraryRoom) and
// the room it keeps for values few enough to travel in an answer
// (kMostInAnswer), and with each request what that file's values and chunk
// table may take (`values`: its memory file, the table and its encoding).
// Its address space is held to that; values and a table beyond `values` are
// described, not fetched, with the `values` that would do (Handover::need).
// It gives its chunk table back before it sends the table's encoding, so
// that harvo takes the answer in within the request's grant (its own copy
// of the encoding beside the reader's, then its table in the reader's
// stead). harvo books every grant in the run's ledger, and takes nothing
// from an answer beyond it.
//
// Change a field, and kVersion with it: a reader of another build then
// refuses to serve, in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "nexus/read_problem.h"
#include "nexus/run_record.h"
#include "nexus/stored_values.h"

namespace harvo::protocol {

inline constexpr std::uint32_t kVersion = 5;

// The descriptor the reader finds its end of the link on.
inline constexpr int kLinkDescriptor = 3;

// The kinds of message.
enum class Message : std::uint8_t {
    hello = 'H',
    run_request = 'R',
    table_request = 'T',
    taken_up = 'U',
    progress = 'P',
    run_answer = 'A',
    table_answer = 'B',
};

// The longest message either end sends: an answer's record and chunk table
// are far smaller; its values' bytes travel apart when they are many.
inline constexpr std::uint64_t kMostMessageBytes = std::uint64_t{1} << 30;
// Values of at most this many bytes travel in the answer itself: a memory
// file costs more to make and map than they take to copy. The reader reads
// them into a room of that size that it keeps from one file to the next
// (its pages are made once, not for every file); more go into a memory file
// of their own, in pieces no larger than the room gathered there and
// written a roomful at a time, larger ones read straight into it.
inline constexpr std::uint64_t kMostInAnswer = std::uint64_t{64} << 10;

// The library's work on a file is bounded by what the reader sets, not by
// what the file holds: its cache of the file's structures holds
// kStructureCache of their bytes in the file and is never resized (a
// structure takes at most about twenty times its bytes in memory: a chunk
// index's node holds its keys at the library's greatest rank, a version 1
// B-tree node of 3 KB takes 26 KB), it keeps no cache of chunks, its buffer
// for converting values is its default (1 MiB), and its free lists keep
// what h5::open_library allows (nexus/h5_handles.h). Beside those it holds
// only its record of the file's cache (half a megabyte) and what it works
// on at once: the path through a chunk index and the headers of the few
// items open, each of a few kilobytes in a sound file whatever its size.
// That, and what the reader's heap keeps of what was freed for the next
// file, is kLibraryRoom, granted with every request whatever the file's
// size, chunk count or kind of index. Measured (the reader's address space
// beyond what it maps at start, its chunk table, the table's encoding and
// the values): at most 1.9 MB for a file read alone (the benchmarks' runs
// and scans, the damaged files on which the library does not fail, runs of
// 12,800 and 25,600 chunks under a version 1 B-tree and of a million under
// a fixed array, an extensible array and a version 2 B-tree), and at most
// 2.9 MB (the most the process had mapped so far) for a file read after
// others; the room is twice the first. A file on which the library needs more than the room is damaged
// beyond what any sound file of any size holds: a structure declared far
// larger than the file, or a loop of them.
inline constexpr std::uint64_t kStructureCache = std::uint64_t{64} << 10;
inline constexpr std::uint64_t kLibraryRoom = std::uint64_t{4} << 20;
// What one chunk of a table takes in the reader, and again in harvo: its
// entry and its encoding.
inline constexpr std::uint64_t kChunkTableBytes = sizeof(ChunkEntry) + 20;

// What the chunk table of values stored as `s` takes, in the reader and
// again in harvo: kChunkTableBytes a cell of its chunk grid (none for values
// in one piece, or a grid of no shape).
inline std::uint64_t table_bytes(const StoredValues& s) {
    ChunkGrid grid;
    if (s.layout != StoredValues::Layout::chunked || chunk_grid_of(s, grid)) return 0;
    return saturated_product(grid.cells, kChunkTableBytes);
}
// Their stored bytes as the file alone bounds them: in one piece, exactly
// what the values take; in chunks, at most the file's bytes.
inline std::uint64_t stored_bound(const StoredValues& s) {
    return s.layout == StoredValues::Layout::chunked ? s.file_size : saturated_product(s.values(), s.type.size);
}
// The `values` of a grant that fetches them (what the reader says it needs
// when it holds them back): their table and stored bytes.
inline std::uint64_t values_need(const StoredValues& s) { return saturated_sum(table_bytes(s), stored_bound(s)); }

// How the reader ended, when it ends of itself.
enum class Exit : int {
    done = 0,         // the link closed: harvo wants no more
    parent_gone = 1,  // the harvo that started it is gone
    refused = 2,      // arguments or a message outside the protocol
    no_memory = 3,    // no memory even to say what it read
    no_library = 4,   // the HDF5 library could not be opened
};

}  // namespace harvo::protocol

namespace harvo {

struct Hello {
    std::uint32_t version = protocol::kVersion;
};

// What the reader may hold for one request beyond what it maps at start:
// kLibraryRoom, the room of kMostInAnswer and `values`. Unlimited: no bound at all.
struct Grant {
    std::uint64_t values = kUnlimited;  // this file's values, their memory file and its chunk table
    static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
    bool unlimited() const { return values == kUnlimited; }
    // The whole of it, beyond what the reader maps at start.
    std::uint64_t total() const {
        return unlimited() ? kUnlimited
                           : saturated_sum(values, saturated_sum(protocol::kLibraryRoom, protocol::kMostInAnswer));
    }
    friend bool operator==(const Grant&, const Grant&) = default;
};

// Read this run file (its items under "entry0/"): raw, the raw counts dataset.
struct RunRequest {
    std::string file;
    bool raw = false;
    Grant grant;
    std::uint64_t number = 0;  // its own, named back by the reader
    friend bool operator==(const RunRequest&, const RunRequest&) = default;
};

// Read the two-dimensional dataset at `dataset` of this file (a calibration table).
struct TableRequest {
    std::string file;
    std::string dataset;
    Grant grant;
    std::uint64_t number = 0;  // its own, named back by the reader
};

// The reader takes up the request of this number: it opens the file now.
struct TakenUp {
    std::uint64_t request = 0;
};

// How the bytes of the values come.
struct Handover {
    enum class Way : std::uint8_t {
        none,         // nothing fetched: the storage shows why, or there was a problem first
        in_answer,    // `in_answer`, `bytes` long
        memory_file,  // the memory file that rides on the answer, at least `bytes` long
        held_back,    // beyond the request's grant: a grant of `need` values would do
    };
    Way way = Way::none;
    std::uint64_t bytes = 0;  // of the values handed over, or held back (0 when not yet known)
    std::uint64_t need = 0;   // held back: the grant's `values` that would fetch them
    std::vector<std::byte> in_answer;
};

struct RunAnswer {
    std::uint64_t request = 0;  // the number of the request it answers
    NexusRun record;            // without its counts; its filename is the file read
    // Why the run cannot be read: found after the counts were described when
    // `counts` is there (a problem of the counts, found by decoding them,
    // then comes first).
    Problem problem;
    std::optional<StoredValues> counts;  // their storage; the bytes as `handover` says
    Handover handover;
    // The library failed on the file: its state may be damaged, and the
    // next file is read by a fresh reader.
    bool library_failed = false;
};

struct TableAnswer {
    std::uint64_t request = 0;  // as in RunAnswer
    Problem problem;
    std::vector<std::uint64_t> dims;  // the extents (slowest first), known also when the values cannot be read
    std::optional<StoredValues> values;
    Handover handover;
    bool library_failed = false;  // as in RunAnswer
};

// The last value of each enumeration that travels.
constexpr ReadProblem::Kind last(ReadProblem::Kind) { return ReadProblem::Kind::reader_failed; }
constexpr ReadProblem::Detail last(ReadProblem::Detail) { return ReadProblem::Detail::lost; }
constexpr NumberType::Kind last(NumberType::Kind) { return NumberType::Kind::ieee_float; }
constexpr StoredValues::Layout last(StoredValues::Layout) { return StoredValues::Layout::chunked; }
constexpr Handover::Way last(Handover::Way) { return Handover::Way::held_back; }

// ---------------------------------------------------------------------------
// The fields of each record, in the order they travel. `v` is called on each
// (const for the encoding, not for the decoding); a record among them is
// visited through its own list.

template <class R, class T>
concept Record = std::is_same_v<std::remove_const_t<R>, T>;

template <class V, Record<Hello> R>
void fields(V& v, R& h) {
    v(h.version);
}

template <class V, Record<Grant> R>
void fields(V& v, R& g) {
    v(g.values);
}

template <class V, Record<RunRequest> R>
void fields(V& v, R& q) {
    v(q.number);
    v(q.file);
    v(q.raw);
    v(q.grant);
}

template <class V, Record<TableRequest> R>
void fields(V& v, R& q) {
    v(q.number);
    v(q.file);
    v(q.dataset);
    v(q.grant);
}

template <class V, Record<TakenUp> R>
void fields(V& v, R& t) {
    v(t.request);
}

template <class V, Record<Handover> R>
void fields(V& v, R& h) {
    v(h.way);
    v(h.bytes);
    v(h.need);
    v(h.in_answer);
}

template <class V, Record<RunAnswer> R>
void fields(V& v, R& a) {
    v(a.request);
    v(a.record);
    v(a.problem);
    v(a.counts);
    v(a.handover);
    v(a.library_failed);
}

template <class V, Record<TableAnswer> R>
void fields(V& v, R& a) {
    v(a.request);
    v(a.problem);
    v(a.dims);
    v(a.values);
    v(a.handover);
    v(a.library_failed);
}

template <class V, Record<ReadProblem> R>
void fields(V& v, R& p) {
    v(p.kind);
    v(p.detail);
    v(p.name);
    v(p.place);
    v(p.other_place);
    v(p.figure);
    v(p.against);
}

template <class V, Record<NumberType> R>
void fields(V& v, R& t) {
    v(t.kind);
    v(t.size);
    v(t.big_endian);
}

template <class V, Record<FilterStage> R>
void fields(V& v, R& f) {
    v(f.id);
    v(f.name);
    v(f.values);
}

// A chunk's place is its index in the table, and its bytes' place in the
// values follows from the sizes before it (lay_out_chunks).
template <class V, Record<ChunkEntry> R>
void fields(V& v, R& c) {
    v(c.address);
    v(c.size);
    v(c.filter_mask);
}

// The storage; its bytes travel as the handover says.
template <class V, Record<StoredValues> R>
void fields(V& v, R& s) {
    v(s.dims);
    v(s.type);
    v(s.layout);
    v(s.chunk_dims);
    v(s.pipeline);
    v(s.chunks);
    v(s.missing);
    v(s.file_size);
}

// The run record; its counts travel as stored values.
template <class V, Record<NexusRun> R>
void fields(V& v, R& n) {
    for (auto* i : {&n.manip, &n.nmoving, &n.npix, &n.nz, &n.nx, &n.nframes, &n.numor}) v(*i);
    for (auto* f : {&n.f_coupling, &n.mag_field, &n.reg_temp, &n.scan_start, &n.scan_step, &n.scan_width, &n.set_temp,
                    &n.temperature, &n.virtual_cgap, &n.wavelength})
        v(*f);
    v(n.hkl.v);
    v(n.ub.v);
    for (auto* a : {&n.monitor, &n.timef, &n.total_counts}) v(*a);
    v(n.angles);
    for (auto* s : {&n.data_ordering, &n.end_time, &n.experiment_id, &n.filcod, &n.filename, &n.geometry,
                    &n.instrument_name, &n.scan_type, &n.source, &n.user, &n.local_contact})
        v(*s);
    for (auto* b : {&n.is_canne, &n.is_chi, &n.is_gamma, &n.is_mode, &n.is_monitor, &n.is_nu, &n.is_omega, &n.is_phi,
                    &n.is_psi, &n.is_timef, &n.is_total_counts, &n.is_tth, &n.is_ub, &n.is_virtual})
        v(*b);
}

}  // namespace harvo
