// Stored values checked and decoded without the HDF5 library. The library
// itself is the oracle: it writes small datasets (filters in several orders,
// edge chunks, every number type in both byte orders), the raw chunks are
// taken from it with their table, and the decoded values must be the bytes
// the library reads. Damaged tables, streams and checksums, filters harvo
// does not undo and values that are no counts are refused with a message
// saying what was found, the same for one thread or eight, leaving zeros.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hdf5.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "nexus/chunk_checks.h"
#include "nexus/h5_handles.h"
#include "nexus/read_messages.h"
#include "nexus/stored_values.h"
#include "nexus/values_decoder.h"
#include "support/nexus_writer.h"

using namespace harvo;

namespace {

constexpr int kShuffle = kFilterShuffle, kDeflate = kFilterDeflate, kFletcher = kFilterFletcher32;

// A problem in the words harvo says it of the counts of RUN; empty for none.
std::string said(const Problem& p) { return p ? run_failure(*p, "RUN").message : ""; }

// A dataset for the library to write: values i (in the dataset's order) of
// `value`, stored as file_type in chunks (none: in one piece) through these
// filters in this order.
struct Spec {
    const char* what;
    hid_t file_type;
    h5::Extents dims, chunk;
    std::vector<int> filters;
    std::function<double(std::size_t)> value;
};

// What the library wrote and reads: the table, each chunk's stored bytes
// (or the bytes in one piece), and the values as it converts them.
struct Written {
    StoredValues stored;  // without bytes
    std::vector<std::string> chunks;
    std::string whole;
    std::vector<std::int32_t> counts;
    std::vector<float> reals;
};

NumberType number_type(hid_t t) {
    NumberType n;
    n.kind = H5Tget_class(t) == H5T_FLOAT     ? NumberType::Kind::ieee_float
             : H5Tget_sign(t) == H5T_SGN_NONE ? NumberType::Kind::unsigned_integer
                                              : NumberType::Kind::signed_integer;
    n.size = static_cast<std::uint8_t>(H5Tget_size(t));
    n.big_endian = H5Tget_order(t) == H5T_ORDER_BE;
    return n;
}

std::vector<double> values_of(const Spec& spec) {
    std::size_t n = 1;
    for (const hsize_t d : spec.dims) n *= d;
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = spec.value(i);
    return v;
}

Written write_and_take(const Spec& spec, const std::vector<double>& values) {
    Written w;
    // Gone when closed: the next dataset may take the same name.
    const h5::File file = h5::File::create_in_memory("stored-values.h5");
    EXPECT_TRUE(file.valid());
    const h5::PropList dcpl(H5Pcreate(H5P_DATASET_CREATE));
    if (!spec.chunk.empty()) {
        EXPECT_GE(H5Pset_chunk(dcpl.id(), static_cast<int>(spec.chunk.size()), spec.chunk.data()), 0);
        for (const int f : spec.filters)
            EXPECT_GE(f == kShuffle   ? H5Pset_shuffle(dcpl.id())
                      : f == kDeflate ? H5Pset_deflate(dcpl.id(), 6)
                                      : H5Pset_fletcher32(dcpl.id()),
                      0);
    }
    // Chunks larger than an extent only where the extents may grow.
    h5::Extents most = spec.dims;
    for (std::size_t d = 0; d < spec.chunk.size(); ++d)
        if (spec.chunk[d] > spec.dims[d]) most[d] = H5S_UNLIMITED;
    const h5::Dataspace space(H5Screate_simple(static_cast<int>(spec.dims.size()), spec.dims.data(), most.data()));
    const h5::Dataset ds = h5::Dataset::create(file, "values", spec.file_type, space, &dcpl);
    EXPECT_TRUE(ds.valid());
    EXPECT_GE(H5Dwrite(ds.id(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    EXPECT_GE(H5Fflush(file.id(), H5F_SCOPE_GLOBAL), 0);

    StoredValues& s = w.stored;
    s.dims.assign(spec.dims.begin(), spec.dims.end());
    const h5::Datatype type = ds.type();
    s.type = number_type(type.id());
    hsize_t file_size = 0;
    EXPECT_GE(H5Fget_filesize(file.id(), &file_size), 0);
    s.file_size = file_size;
    if (spec.chunk.empty()) {
        s.layout = StoredValues::Layout::whole;
        w.whole.resize(values.size() * s.type.size);
        EXPECT_GE(H5Dread(ds.id(), type.id(), H5S_ALL, H5S_ALL, H5P_DEFAULT, w.whole.data()), 0);
    } else {
        s.layout = StoredValues::Layout::chunked;
        s.chunk_dims.assign(spec.chunk.begin(), spec.chunk.end());
        const h5::PropList created(H5Dget_create_plist(ds.id()));
        for (int i = 0; i < H5Pget_nfilters(created.id()); ++i) {
            unsigned flags = 0, config = 0, cd[8] = {};
            std::size_t ncd = 8;
            char name[64] = {};
            const int id =
                H5Pget_filter2(created.id(), static_cast<unsigned>(i), &flags, &ncd, cd, sizeof name, name, &config);
            s.pipeline.push_back({id, name, std::vector<std::uint32_t>(cd, cd + ncd)});
        }
        // Every cell of the chunk grid in its order.
        h5::Extents at(spec.dims.size(), 0);
        while (true) {
            unsigned mask = 0;
            haddr_t address = HADDR_UNDEF;
            hsize_t size = 0;
            EXPECT_GE(H5Dget_chunk_info_by_coord(ds.id(), at.data(), &mask, &address, &size), 0);
            if (address == HADDR_UNDEF) {
                ++s.missing;
            } else {
                std::string bytes(size, '\0');
                std::uint32_t filters = 0;
                EXPECT_GE(H5Dread_chunk(ds.id(), H5P_DEFAULT, at.data(), &filters, bytes.data()), 0);
                s.chunks.push_back({.address = address, .size = size, .at = 0, .filter_mask = mask});
                w.chunks.push_back(std::move(bytes));
            }
            std::size_t d = at.size();
            while (d-- > 0 && (at[d] += spec.chunk[d]) >= spec.dims[d]) at[d] = 0;
            if (d == static_cast<std::size_t>(-1)) break;
        }
    }
    w.counts.resize(values.size());
    w.reals.resize(values.size());
    EXPECT_GE(H5Dread(ds.id(), H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, w.counts.data()), 0);
    EXPECT_GE(H5Dread(ds.id(), H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, w.reals.data()), 0);
    return w;
}

Written write_and_take(const Spec& spec) { return write_and_take(spec, values_of(spec)); }

// The values as the reader process hands them over: the chunks' bytes one
// after the other. With `relaid`, chunks whose bytes a test changed are
// given addresses of their own, one after the other past `kBase`.
constexpr std::uint64_t kBase = 4096;

// Bytes handed over as a message holds them.
SharedBytes bytes_of(const std::string& text) {
    const auto* p = reinterpret_cast<const std::byte*>(text.data());
    return SharedBytes::adopt(std::vector<std::byte>(p, p + text.size()));
}

StoredValues hand_over(const Written& w, bool relaid = false) {
    StoredValues s = w.stored;
    std::string all = w.whole;
    for (std::size_t i = 0; i < w.chunks.size(); ++i) {
        s.chunks[i].at = all.size();
        s.chunks[i].size = w.chunks[i].size();
        if (relaid) s.chunks[i].address = kBase + all.size();
        all += w.chunks[i];
    }
    if (relaid) s.file_size = kBase + all.size();
    s.bytes = bytes_of(all);
    return s;
}

bool all_zero(std::span<const std::int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](std::int32_t x) { return x == 0; });
}

std::string frame_bytes(std::int32_t from, std::size_t n) {
    std::vector<std::int32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<std::int32_t>(i);
    return fixtures::int32_bytes(v);
}

// Small whole numbers of either sign, fitting every signed type.
double small(std::size_t i) { return static_cast<double>(i * 37 % 200) - 100.0; }
// Whole numbers over much of the 32-bit range, of either sign.
double wide(std::size_t i) { return static_cast<double>(i * 2654435761u % 4000000000u) - 2000000000.0; }

}  // namespace

// Every pipeline, type and shape the library writes decodes to the values it
// reads, as counts and as reals, with one thread or eight.
TEST(StoredValues, DecodeWhatTheLibraryReads) {
    const h5::Extents dims{5, 4, 7};
    const std::vector<Spec> specs = {
        {"int32, deflate, chunks crossing every edge", H5T_STD_I32LE, dims, {2, 3, 5}, {kDeflate}, wide},
        {"int32, deflate, one chunk per frame", H5T_STD_I32LE, dims, {1, 4, 7}, {kDeflate}, wide},
        {"int32, shuffle + deflate", H5T_STD_I32LE, dims, {2, 3, 5}, {kShuffle, kDeflate}, wide},
        {"int32, shuffle + deflate + fletcher32, rows spanning",
         H5T_STD_I32LE,
         dims,
         {2, 4, 7},
         {kShuffle, kDeflate, kFletcher},
         wide},
        {"big-endian int16, shuffle + deflate + fletcher32",
         H5T_STD_I16BE,
         dims,
         {2, 3, 5},
         {kShuffle, kDeflate, kFletcher},
         [](std::size_t i) { return small(i) * 300; }},
        {"bytes, fletcher32 over an odd length",
         H5T_STD_U8LE,
         dims,
         {1, 3, 5},
         {kFletcher},
         [](std::size_t i) { return static_cast<double>(i * 37 % 256); }},
        {"signed bytes, shuffle alone", H5T_STD_I8LE, dims, {2, 3, 5}, {kShuffle}, small},
        {"big-endian uint32, fletcher32 before shuffle and deflate",
         H5T_STD_U32BE,
         dims,
         {2, 3, 5},
         {kFletcher, kShuffle, kDeflate},
         [](std::size_t i) { return std::abs(wide(i)); }},
        {"big-endian int64, fletcher32 before shuffle: bytes past the last whole value",
         H5T_STD_I64BE,
         dims,
         {2, 3, 5},
         {kFletcher, kShuffle},
         wide},
        {"int64, no filter", H5T_STD_I64LE, dims, {2, 3, 5}, {}, wide},
        {"big-endian uint64, deflate",
         H5T_STD_U64BE,
         dims,
         {3, 2, 4},
         {kDeflate},
         [](std::size_t i) { return std::abs(wide(i)); }},
        {"big-endian float32, deflate then shuffle",
         H5T_IEEE_F32BE,
         dims,
         {3, 4, 7},
         {kDeflate, kShuffle},
         [](std::size_t i) { return small(i) / 8 + 0.3; }},
        {"float32, deflate, one chunk per frame",
         H5T_IEEE_F32LE,
         dims,
         {1, 4, 7},
         {kDeflate},
         [](std::size_t i) { return small(i) * 1e5 / 7; }},
        {"float64, shuffle + deflate, fractions that float rounds",
         H5T_IEEE_F64LE,
         dims,
         {2, 3, 5},
         {kShuffle, kDeflate},
         [](std::size_t i) { return wide(i) / 3; }},
        {"big-endian float64, fletcher32", H5T_IEEE_F64BE, dims, {5, 1, 7}, {kFletcher}, small},
        {"int32, one-value chunks", H5T_STD_I32LE, dims, {1, 1, 1}, {kDeflate}, wide},
        {"one chunk larger than the extents", H5T_STD_I32LE, dims, {8, 8, 8}, {kShuffle, kDeflate}, wide},
        {"int32 in one piece", H5T_STD_I32LE, dims, {}, {}, wide},
        {"big-endian int32 in one piece", H5T_STD_I32BE, dims, {}, {}, wide},
        {"uint16 in one piece, in several parts",
         H5T_STD_U16LE,
         {3, 100003},
         {},
         {},
         [](std::size_t i) { return static_cast<double>(i % 65536); }},
        {"float32 in one piece", H5T_IEEE_F32LE, dims, {}, {}, [](std::size_t i) { return wide(i) / 7; }},
    };
    for (const Spec& spec : specs) {
        SCOPED_TRACE(spec.what);
        const Written w = write_and_take(spec);
        const StoredValues s = hand_over(w);
        const Problem checked = check_handed_over(s);
        ASSERT_FALSE(checked) << said(checked);
        for (const unsigned threads : {1u, 8u}) {
            std::vector<std::int32_t> counts(w.counts.size(), -1);
            std::vector<float> reals(w.reals.size(), -1.0f);
            const Problem decoded_counts = decode_counts(s, counts, ThreadCount::of(threads));
            const Problem decoded_reals = decode_reals(s, reals, ThreadCount::of(threads));
            ASSERT_FALSE(decoded_counts) << said(decoded_counts);
            ASSERT_FALSE(decoded_reals) << said(decoded_reals);
            EXPECT_EQ(counts, w.counts) << threads << " threads";
            EXPECT_EQ(std::memcmp(reals.data(), w.reals.data(), reals.size() * sizeof(float)), 0)
                << threads << " threads";
        }
    }
}

// A chunk that skips a stage of the pipeline (its mask says so) is undone
// without that stage.
TEST(StoredValues, StagesSkippedByTheMaskAreNotUndone) {
    const h5::Extents dims{4, 4, 8}, chunk{1, 4, 8};
    const auto value = [](std::size_t i) { return static_cast<double>(i); };
    const Written both = write_and_take({"", H5T_STD_I32LE, dims, chunk, {kShuffle, kDeflate}, value});
    const Written shuffled = write_and_take({"", H5T_STD_I32LE, dims, chunk, {kShuffle}, value});
    const std::string frame1 = frame_bytes(32, 32);
    struct Case {
        const char* what;
        std::uint32_t mask;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"shuffled, not deflated", 2, shuffled.chunks[1]},
        {"deflated, not shuffled", 1, fixtures::zlib_stream(frame1)},
        {"neither", 3, frame1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Written w = both;
        w.stored.chunks[1].filter_mask = c.mask;
        w.chunks[1] = c.bytes;
        std::vector<std::int32_t> counts(w.counts.size());
        const Problem decoded = decode_counts(hand_over(w, true), counts, ThreadCount::of(2));
        EXPECT_FALSE(decoded) << said(decoded);
        EXPECT_EQ(counts, both.counts);
    }
}

// Early writers of the format stored the checksum with the two bytes of each
// half swapped: such chunks are read as the library reads them.
TEST(StoredValues, ChecksumsWithSwappedBytesAreTaken) {
    const Written w = write_and_take({"", H5T_STD_I32LE, {3, 4, 8}, {1, 4, 8}, {kShuffle, kDeflate, kFletcher}, wide});
    Written swapped = w;
    for (std::string& c : swapped.chunks) {
        std::swap(c[c.size() - 4], c[c.size() - 3]);
        std::swap(c[c.size() - 2], c[c.size() - 1]);
    }
    std::vector<std::int32_t> counts(w.counts.size());
    const Problem decoded = decode_counts(hand_over(swapped), counts, ThreadCount::of(1));
    EXPECT_FALSE(decoded) << said(decoded);
    EXPECT_EQ(counts, w.counts);
}

// Each kind of damage is named in the message of the values; the values are
// zeros, and the problem is the same for one thread or eight, and for reals.
TEST(StoredValues, DamageIsNamed) {
    const h5::Extents dims{4, 4, 8}, chunk{1, 4, 8};  // chunks of 128 bytes, one per frame
    const auto value = [](std::size_t i) { return static_cast<double>(i); };
    const Written shuffle_deflate = write_and_take({"", H5T_STD_I32LE, dims, chunk, {kShuffle, kDeflate}, value});
    const Written checked = write_and_take({"", H5T_STD_I32LE, dims, chunk, {kShuffle, kDeflate, kFletcher}, value});
    const Written checked_inside = write_and_take({"", H5T_STD_I32LE, dims, chunk, {kFletcher, kDeflate}, value});
    const Written whole = write_and_take({"", H5T_STD_I32LE, dims, {}, {}, value});
    const auto frame = [](std::size_t k) { return frame_bytes(static_cast<std::int32_t>(32 * k), 32); };
    const std::string stream = "read_nexus_zeb: the counts of RUN cannot be read: ";
    const std::string table = "read_nexus_zeb: the chunk table of the counts of RUN is damaged: ";
    const std::string unreadable = "read_nexus_zeb: error reading counts. (file RUN)";
    struct Case {
        const char* what;
        const Written& base;
        std::function<void(Written&)> edit;         // before the hand-over
        std::function<void(StoredValues&)> edit_s;  // after it
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a stream that inflates to half its chunk",
         shuffle_deflate,
         [](Written& w) { w.chunks[1] = fixtures::zlib_stream(std::string(64, 'x')); },
         {},
         stream + "the deflate stream of the chunk at (1, 0, 0) ends after 64 of its 128 bytes."},
        {"a stream that inflates to more than its chunk",
         shuffle_deflate,
         [](Written& w) { w.chunks[2] = fixtures::zlib_stream(std::string(129, 'x')); },
         {},
         stream + "the deflate stream of the chunk at (2, 0, 0) holds more than its 128 bytes."},
        {"a corrupt stream",
         shuffle_deflate,
         [](Written& w) { w.chunks[3].back() ^= 1; },
         {},
         stream + "the deflate stream of the chunk at (3, 0, 0) is corrupt."},
        {"deflate not applied, 64 shuffled bytes",
         shuffle_deflate,
         [](Written& w) {
             w.stored.chunks[1].filter_mask = 2;
             w.chunks[1] = std::string(64, 'x');
         },
         {},
         stream + "the chunk at (1, 0, 0) is stored raw in 64 bytes where 128 bytes are due."},
        {"shuffle not applied, a stream of 64 bytes",
         shuffle_deflate,
         [](Written& w) {
             w.stored.chunks[1].filter_mask = 1;
             w.chunks[1] = fixtures::zlib_stream(std::string(64, 'x'));
         },
         {},
         stream + "the deflate stream of the chunk at (1, 0, 0) ends after 64 of its 128 bytes."},
        {"nothing applied, 4 bytes too many",
         checked,
         [&](Written& w) {
             w.stored.chunks[2].filter_mask = 7;
             w.chunks[2] = frame(2) + "xxxx";
         },
         {},
         stream + "the chunk at (2, 0, 0) is stored raw in 132 bytes where 128 bytes are due."},
        {"a checksum that fails",
         checked,
         [](Written& w) { w.chunks[2].back() ^= 1; },
         {},
         stream + "the chunk at (2, 0, 0) fails its fletcher32 checksum."},
        {"a checksum inside the stream that fails",
         checked_inside,
         [&](Written& w) { w.chunks[0] = fixtures::zlib_stream(frame(0) + std::string(4, '\0')); },
         {},
         stream + "the chunk at (0, 0, 0) fails its fletcher32 checksum."},
        {"a stream inside the checksum that ends early",
         checked_inside,
         [&](Written& w) { w.chunks[0] = fixtures::zlib_stream(frame(0)); },
         {},
         stream + "the deflate stream of the chunk at (0, 0, 0) ends after 128 of its 132 bytes."},
        {"a chunk shorter than its checksum",
         checked,
         [](Written& w) { w.chunks[3] = "xy"; },
         {},
         stream + "the chunk at (3, 0, 0) is shorter than its checksum."},
        {"an empty chunk",
         shuffle_deflate,
         [](Written& w) { w.chunks[1].clear(); },
         {},
         table + "the chunk at (1, 0, 0) is empty (0 bytes stored)."},
        {"two chunks in the same bytes",
         shuffle_deflate,
         {},
         [](StoredValues& s) { s.chunks[2].address = s.chunks[1].address + 1; },
         table + "the chunks at (1, 0, 0) and (2, 0, 0) stored in the same bytes."},
        {"a chunk past the end of the file",
         shuffle_deflate,
         {},
         [](StoredValues& s) { s.chunks[3].address = s.file_size - s.chunks[3].size + 1; },
         table + "the chunk at (3, 0, 0) stored outside the file."},
        {"a chunk at no address",
         shuffle_deflate,
         {},
         [](StoredValues& s) { s.chunks[0].address = ~0ull; },
         table + "the chunk at (0, 0, 0) stored outside the file."},
        {"a filter mask beyond the pipeline",
         shuffle_deflate,
         {},
         [](StoredValues& s) { s.chunks[0].filter_mask = 4; },
         table + "the chunk at (0, 0, 0) passed through filters the dataset does not have."},
        {"one chunk missing",
         shuffle_deflate,
         [](Written& w) {
             w.stored.chunks.erase(w.stored.chunks.begin() + 1);
             w.chunks.erase(w.chunks.begin() + 1);
         },
         {},
         "read_nexus_zeb: the counts of RUN were never written (1 of 4 chunks missing)."},
        {"chunks the table counts missing",
         shuffle_deflate,
         [](Written& w) {
             w.stored.chunks.resize(1);
             w.chunks.resize(1);
             w.stored.missing = 3;
         },
         {},
         "read_nexus_zeb: the counts of RUN were never written (3 of 4 chunks missing)."},
        {"no chunk stored",
         shuffle_deflate,
         [](Written& w) {
             w.stored.chunks.clear();
             w.chunks.clear();
         },
         {},
         "read_nexus_zeb: the counts of RUN were never written (no chunk stored)."},
        {"a filter harvo does not undo",
         shuffle_deflate,
         [](Written& w) {
             w.stored.pipeline.push_back({32000, "lzf", {4, 4, 128}});
         },
         {},
         "read_nexus_zeb: the counts of RUN are stored through the filter \"lzf\" (32000), which harvo does not read."},
        {"a filter without a name",
         shuffle_deflate,
         [](Written& w) {
             w.stored.pipeline.insert(w.stored.pipeline.begin(), {307, "", {}});
         },
         {},
         "read_nexus_zeb: the counts of RUN are stored through the filter 307, which harvo does not read."},
        {"deflate twice",
         shuffle_deflate,
         [](Written& w) { w.stored.pipeline.push_back(w.stored.pipeline[1]); },
         {},
         "read_nexus_zeb: the counts of RUN are stored through the filter \"deflate\" (1) twice, which harvo does not "
         "read."},
        {"chunks of another rank",
         shuffle_deflate,
         [](Written& w) {
             w.stored.chunk_dims = {4, 8};
         },
         {},
         table + "a chunk shape of rank 2 for extents of rank 3."},
        {"a chunk shape of no value",
         shuffle_deflate,
         [](Written& w) {
             w.stored.chunk_dims = {1, 0, 8};
         },
         {},
         table + "the chunk shape (1, 0, 8) holds no value."},
        {"chunks beyond the format's size",
         shuffle_deflate,
         [](Written& w) {
             w.stored.chunk_dims = {1u << 20, 1u << 10, 8};
         },
         {},
         table + "chunks of (1048576, 1024, 8) values take more than 4294967295 bytes."},
        {"a chunk's bytes not handed over",
         shuffle_deflate,
         {},
         [](StoredValues& s) { s.chunks[3].at = s.bytes.size() - s.chunks[3].size + 1; },
         unreadable},
        {"values in one piece cut short", whole, [](Written& w) { w.whole.resize(508); }, {}, unreadable},
        {"values in one piece not handed over", whole, [](Written& w) { w.whole.clear(); }, {}, unreadable},
        {"a number type harvo does not read", whole, [](Written& w) { w.stored.type.size = 3; }, {}, unreadable},
        {"damage in two chunks: the first is named",
         shuffle_deflate,
         [](Written& w) {
             w.chunks[3].back() ^= 1;
             w.chunks[1] = fixtures::zlib_stream("x");
         },
         {},
         stream + "the deflate stream of the chunk at (1, 0, 0) ends after 1 of its 128 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Written w = c.base;
        if (c.edit) c.edit(w);
        StoredValues s = hand_over(w, true);
        if (c.edit_s) c.edit_s(s);
        for (const unsigned threads : {1u, 8u}) {
            std::vector<std::int32_t> counts(w.counts.size(), -1);
            const Problem decoded = decode_counts(s, counts, ThreadCount::of(threads));
            ASSERT_TRUE(decoded) << threads << " threads";
            EXPECT_EQ(said(decoded), c.message) << threads << " threads";
            EXPECT_FALSE(decoded->of_memory());
            EXPECT_TRUE(all_zero(counts)) << threads << " threads";
            std::vector<float> reals(w.reals.size(), -1.0f);
            EXPECT_EQ(decode_reals(s, reals, ThreadCount::of(threads)), decoded) << threads << " threads";
        }
    }
    // A buffer of another size than the values.
    std::vector<std::int32_t> counts(127, -1);
    const Problem decoded = decode_counts(hand_over(shuffle_deflate), counts, ThreadCount::of(1));
    EXPECT_EQ(said(decoded), unreadable);
    EXPECT_TRUE(all_zero(counts));
}

// Counts that are not finite, or beyond the 32-bit range, are refused with
// how many there are and the first in the dataset's order, whichever chunk
// comes first; reals keep NaN and Infinity.
TEST(StoredValues, ValuesThatAreNoCountsAreRefused) {
    const h5::Extents dims{2, 4, 7}, chunk{2, 3, 5};  // chunk order (0,0,0) (0,0,5) (0,3,0) (0,3,5)
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const auto at = [](std::size_t k, std::size_t j, std::size_t i) { return k * 28 + j * 7 + i; };
    struct Case {
        const char* what;
        hid_t type;
        std::vector<std::pair<std::size_t, double>> set;  // positions and their values
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"float32 NaN in two chunks",
         H5T_IEEE_F32LE,
         {{at(1, 0, 6), nan}, {at(0, 3, 1), nan}},
         "2 values, the first NaN at (0, 3, 1)"},
        {"big-endian float64 Infinity", H5T_IEEE_F64BE, {{at(1, 2, 4), inf}}, "1 value, Infinity at (1, 2, 4)"},
        {"float32 -Infinity and 2^31",
         H5T_IEEE_F32LE,
         {{at(1, 3, 6), -inf}, {at(0, 0, 0), 2147483648.0}},
         "2 values, the first 2147483648 at (0, 0, 0)"},
        {"float64 beyond the range below",
         H5T_IEEE_F64LE,
         {{at(0, 1, 1), -2147483648.9}, {at(1, 1, 1), -2147483649.0}},
         "1 value, -2147483649 at (1, 1, 1)"},
        {"int64 of 2^31 and more",
         H5T_STD_I64LE,
         {{at(1, 3, 6), 2147483648.0}, {at(0, 3, 5), 2147483647.0}, {at(0, 0, 6), 4e9}},
         "2 values, the first 4000000000 at (0, 0, 6)"},
        {"big-endian int64 below the range",
         H5T_STD_I64BE,
         {{at(0, 2, 2), -2147483649.0}, {at(0, 0, 0), -2147483648.0}},
         "1 value, -2147483649 at (0, 2, 2)"},
        {"big-endian uint32 above 2^31 - 1",
         H5T_STD_U32BE,
         {{at(1, 0, 0), 2147483648.0}},
         "1 value, 2147483648 at (1, 0, 0)"},
        {"uint64 of 2^63",
         H5T_STD_U64LE,
         {{at(0, 3, 6), 9223372036854775808.0}},
         "1 value, 9223372036854775808 at (0, 3, 6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Spec spec{c.what, c.type, dims, chunk, {kShuffle, kDeflate}, [](std::size_t i) { return i * 3.0; }};
        std::vector<double> values = values_of(spec);
        for (const auto& [i, v] : c.set) values[i] = v;
        const Written w = write_and_take(spec, values);
        const StoredValues s = hand_over(w);
        for (const unsigned threads : {1u, 8u}) {
            std::vector<std::int32_t> counts(values.size(), -1);
            const Problem decoded = decode_counts(s, counts, ThreadCount::of(threads));
            EXPECT_EQ(said(decoded),
                      "read_nexus_zeb: the counts of RUN hold values that are no counts: " + c.detail + ".")
                << threads << " threads";
            EXPECT_TRUE(all_zero(counts));
            std::vector<float> reals(values.size());
            ASSERT_FALSE(decode_reals(s, reals, ThreadCount::of(threads)));
            EXPECT_EQ(std::memcmp(reals.data(), w.reals.data(), reals.size() * sizeof(float)), 0);
        }
    }
}

// The bytes the extents declare are bounded by what the stored chunks can
// hold (a deflate stream inflates at most 1032 times), before anything of
// that size is made; that is what the file holds, not a want of memory.
TEST(StoredValues, DeclaredBytesAgainstWhatTheChunksCanHold) {
    // One chunk of 2^20 16-bit values whose stream is a few bytes.
    StoredValues bomb;
    bomb.dims = bomb.chunk_dims = {1u << 20};
    bomb.type = {NumberType::Kind::signed_integer, 2, false};
    bomb.layout = StoredValues::Layout::chunked;
    bomb.pipeline = {{kDeflate, "deflate", {6}}};
    const std::string stream = fixtures::zlib_stream(std::string(100, '\0'));
    bomb.chunks = {{.address = 100, .size = stream.size()}};
    bomb.file_size = 100 + stream.size();
    bomb.bytes = bytes_of(stream);
    const Problem bounded = check_handed_over(bomb);
    EXPECT_EQ(said(bounded),
              "read_nexus_zeb: the counts of RUN declare 2097152 bytes, more than their "
              "stored chunks can hold (" +
                  std::to_string((stream.size() + 1) * 1032) + " bytes).");
    ASSERT_TRUE(bounded);
    EXPECT_FALSE(bounded->of_memory());
}

// Memory that cannot be had is said as such and marked as a failure for want
// of memory, of a run as of a table: the run's stop says the figures.
TEST(StoredValues, MemoryNotHadIsSaid) {
    const ReadProblem problem{ReadProblem::Kind::no_memory, ReadProblem::Detail::counts};
    const Failure run = run_failure(problem, "RUN");
    EXPECT_EQ(run.message, "read_nexus_zeb: not enough memory to read the counts of RUN.");
    EXPECT_TRUE(run.memory);
    const Failure table = table_failure(problem, "TABLE");
    EXPECT_EQ(table.message, "read_calibration: not enough memory to read the calibration data of TABLE.");
    EXPECT_TRUE(table.memory);
}

// The work given to the calling thread runs once, whether the values decode or not.
TEST(StoredValues, BesideRunsOnceWhetherTheValuesDecodeOrNot) {
    const Written w = write_and_take({"", H5T_STD_I32LE, {6, 4, 8}, {1, 4, 8}, {kDeflate}, wide});
    Written damaged = w;
    damaged.chunks[4] = fixtures::zlib_stream("x");
    for (const unsigned threads : {1u, 3u}) {
        int runs = 0;
        std::vector<std::int32_t> counts(w.counts.size());
        EXPECT_FALSE(decode_counts(hand_over(w), counts, ThreadCount::of(threads), [&] { ++runs; }));
        EXPECT_EQ(counts, w.counts);
        EXPECT_TRUE(decode_counts(hand_over(damaged, true), counts, ThreadCount::of(threads), [&] { ++runs; }));
        StoredValues unknown = hand_over(w);
        unknown.pipeline.push_back({32000, "lzf", {}});
        EXPECT_TRUE(decode_counts(unknown, counts, ThreadCount::of(threads), [&] { ++runs; }));
        EXPECT_EQ(runs, 3) << threads << " threads";
    }
}

// Bytes another process wrote into a memory file are taken once the file is
// sealed against any change, and only as many as it holds: read into a block
// when a block may hold them, else mapped. A file that cannot be sealed (made
// without sealing, or still mapped for writing) is refused, as one shorter
// than said; once taken, the file can no longer be cut short or written.
TEST(SharedBytes, TakesASealedMemoryFileThatHoldsTheBytes) {
    using Refusal = SharedBytes::Refusal;
    const std::string text = "chunk bytes";
    const auto memory_file = [&](unsigned flags) {
        const int fd = memfd_create("stored-values", MFD_CLOEXEC | flags);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        return fd;
    };
    const std::shared_ptr<BlockPool> pool = make_block_pool(0);
    for (const std::size_t blocks : {0, 4096}) {
        SCOPED_TRACE(blocks);
        const std::shared_ptr<BlockPool> taking = make_block_pool(blocks);
        EXPECT_EQ(SharedBytes::mapped(text.size(), *taking), blocks == 0);
        const int kept = memory_file(MFD_ALLOW_SEALING);
        const int other_end = dup(kept);
        const SharedBytes::Taken taken = SharedBytes::take_sealed(kept, text.size(), *taking);
        ASSERT_EQ(taken.refusal, Refusal::none);
        ASSERT_EQ(taken.bytes.size(), text.size());
        EXPECT_EQ(std::memcmp(taken.bytes.view().data(), text.data(), text.size()), 0);
        EXPECT_NE(ftruncate(other_end, 0), 0);
        EXPECT_NE(write(other_end, "x", 1), 1);
        close(other_end);
    }

    EXPECT_EQ(SharedBytes::take_sealed(memory_file(MFD_ALLOW_SEALING), text.size() + 1, *pool).refusal,
              Refusal::too_short);
    EXPECT_EQ(SharedBytes::take_sealed(memory_file(0), text.size(), *pool).refusal, Refusal::not_sealed);
    EXPECT_EQ(SharedBytes::take_sealed(-1, 4, *pool).refusal, Refusal::not_sealed);
    const int writable = memory_file(MFD_ALLOW_SEALING);
    void* still = mmap(nullptr, text.size(), PROT_READ | PROT_WRITE, MAP_SHARED, writable, 0);
    ASSERT_NE(still, MAP_FAILED);
    EXPECT_EQ(SharedBytes::take_sealed(dup(writable), text.size(), *pool).refusal, Refusal::not_sealed);
    munmap(still, text.size());
    close(writable);
}

// The blocks the stored bytes are taken into are kept for the next file up
// to what the pool may keep, and freed beyond it or once the pool keeps none.
TEST(SharedBytes, BlocksAreKeptUpToWhatThePoolMayKeep) {
    const std::shared_ptr<BlockPool> pool = make_block_pool(1000);
    std::shared_ptr<std::byte[]> a = pool->take(600), b = pool->take(600);
    std::byte* first = a.get();
    a.reset();
    b.reset();
    EXPECT_EQ(pool->kept(), 600u);  // the second would pass what it may keep
    std::shared_ptr<std::byte[]> again = pool->take(400);
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(pool->kept(), 0u);
    again.reset();
    EXPECT_EQ(pool->kept(), 600u);
    pool->keep_none();
    EXPECT_EQ(pool->kept(), 0u);
    pool->take(100).reset();
    EXPECT_EQ(pool->kept(), 0u);
}
