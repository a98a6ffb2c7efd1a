// The counts as the file holds them: every way of storing them that a run
// file may use gives the values written, with one decoding thread or many;
// the split read (fetched through the reader, decoded on another thread)
// gives the same bytes; declared sizes are bounded before anything is
// allocated; Mantid tables kept outside their file are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nexus/mantid_calibration.h"
#include "nexus/reader.h"
#include "nexus/run_record.h"
#include "support/nexus_writer.h"
#include "support/test_reader.h"
#include "temp_dir_test.h"

using namespace harvo;
using harvo::fixtures::H5Builder;

namespace {

const std::string kCounts = "entry0/data_scan/detector_data/data";
constexpr hsize_t kFrames = 5, kTubes = 4, kPixels = 7;

// Counts [frame][tube][pixel], counted from 0: small enough for one byte.
std::int32_t value(hsize_t k, hsize_t j, hsize_t i) { return static_cast<std::int32_t>(37 * k + 11 * j + 3 * i); }

std::vector<std::int32_t> values(std::int32_t shift = 0) {
    std::vector<std::int32_t> v;
    for (hsize_t k = 0; k < kFrames; ++k)
        for (hsize_t j = 0; j < kTubes; ++j)
            for (hsize_t i = 0; i < kPixels; ++i) v.push_back(value(k, j, i) + shift);
    return v;
}

class NexusCounts : public harvo::testing::TempDirTest {};

}  // namespace

TEST_F(NexusCounts, EveryStorageGivesTheValuesWrittenWithOneThreadOrMany) {
    static const h5::Extents dims{kFrames, kTubes, kPixels};
    const auto frame = [](hsize_t k) {
        std::vector<std::int32_t> v;
        for (hsize_t j = 0; j < kTubes; ++j)
            for (hsize_t i = 0; i < kPixels; ++i) v.push_back(value(k, j, i));
        return fixtures::int32_bytes(v);
    };
    struct Case {
        const char* what;
        std::function<void(H5Builder&)> counts;
        std::int32_t shift = 0;  // added to every value written
        hsize_t user_block = 0;
    };
    const std::vector<Case> cases = {
        {"one deflated chunk per frame",
         [](H5Builder& b) {
             b.ints(kCounts, dims, values(), {1, kTubes, kPixels}, 6);
         }},
        {"chunks crossing every edge",
         [](H5Builder& b) {
             b.ints(kCounts, dims, values(), {2, 3, 5}, 6);
         }},
        {"one chunk per tube",
         [](H5Builder& b) {
             b.ints(kCounts, dims, values(), {1, 1, kPixels}, 1);
         }},
        {"chunks without a filter",
         [](H5Builder& b) {
             b.ints_as(kCounts, dims, values(), H5T_NATIVE_INT32, {2, 4, 4}, H5Builder::kNoFilter);
         }},
        {"big-endian 16-bit integers, deflated",
         [](H5Builder& b) {
             b.ints_as(kCounts, dims, values(-100), H5T_STD_I16BE, {2, 3, 5}, 6);
         },
         -100},
        {"unsigned bytes, deflated",
         [](H5Builder& b) {
             b.ints_as(kCounts, dims, values(), H5T_STD_U8LE, {1, kTubes, kPixels}, 6);
         }},
        {"big-endian 32-bit integers in one piece",
         [](H5Builder& b) { b.ints_as(kCounts, dims, values(-100), H5T_STD_I32BE); }, -100},
        {"32-bit integers in one piece", [](H5Builder& b) { b.ints(kCounts, dims, values()); }},
        {"a chunk stored without its filter",
         [&](H5Builder& b) {
             std::vector<H5Builder::Chunk> chunks;
             for (hsize_t k = 0; k < kFrames; ++k)
                 chunks.push_back(k == 2 ? H5Builder::Chunk{{k, 0, 0}, 1, frame(k)}
                                         : H5Builder::Chunk{{k, 0, 0}, 0, fixtures::zlib_stream(frame(k))});
             b.raw_chunks(kCounts, dims, {1, kTubes, kPixels}, chunks);
         }},
        {"a soft link to counts elsewhere in the file",
         [](H5Builder& b) {
             b.ints("entry0/kept/counts", dims, values(), {1, kTubes, kPixels}, 6);
             b.soft_link(kCounts, "/entry0/kept/counts");
         }},
        {"a file with a user block",
         [](H5Builder& b) {
             b.ints(kCounts, dims, values(), {1, kTubes, kPixels}, 6);
         },
         0, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("000001.nxs");
        {
            H5Builder b = c.user_block ? H5Builder(file, c.user_block) : H5Builder(file);
            b.text("entry0/instrument/name", "K7N");
            c.counts(b);
            ASSERT_TRUE(b.close());
        }
        for (const unsigned threads : {1u, 4u}) {
            NexusRun nxs;
            read_nexus(harvo::testing::test_reader(), file, nxs, std::nullopt, false,
                       {.threads = ThreadCount::of(threads)});
            ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
            ASSERT_EQ(nxs.counts.extent(1), static_cast<long>(kPixels));
            ASSERT_EQ(nxs.counts.extent(2), static_cast<long>(kTubes));
            ASSERT_EQ(nxs.counts.extent(3), static_cast<long>(kFrames));
            for (hsize_t k = 0; k < kFrames; ++k)
                for (hsize_t j = 0; j < kTubes; ++j)
                    for (hsize_t i = 0; i < kPixels; ++i)
                        ASSERT_EQ(
                            nxs.counts(static_cast<long>(i + 1), static_cast<long>(j + 1), static_cast<long>(k + 1)),
                            value(k, j, i) + c.shift)
                            << threads << " threads, [" << k << "][" << j << "][" << i << "]";
        }
    }
}

// Declared sizes are checked before the counts are allocated, against
// everything the run will hold of them: the counts, their stored bytes and
// chunk table and the copies made of each count, beside what the run's
// ledger holds. Beyond it, the run is refused for want of memory, with what it
// needs: at least what it held, and the same figure where the ledger had no
// room even for the reader's grant (the file is then only described).
TEST_F(NexusCounts, CountsBeyondTheMemoryAllowedAreRefused) {
    fixtures::FacilityRun run;
    run.nz = 8;
    run.nx = 3;
    run.nframes = 2;  // 48 counts of 4 bytes, 24 pixels
    run.deflate = 6;
    const std::string file = path("000002.nxs");
    ASSERT_TRUE(fixtures::write_facility_run(file, run));
    const CountsHolding holding{.per_count = 4};
    const std::uint64_t made = 48 * (4 + 4);
    double need = 0.0;
    for (const std::uint64_t short_by : {0, 1}) {
        SCOPED_TRACE(short_by);
        MemoryLedger ledger(MemoryBudget::of_bytes(std::uint64_t{64} << 20));
        ReaderProcess reader(ReaderSettings{HARVO_READER, ledger.budget()}, ledger);
        FetchedRun fetched = fetch_nexus(reader, file, false, holding);
        ASSERT_FALSE(fetched.failed_early());
        const std::uint64_t taken = fetched.held().bytes();  // the stored bytes and the chunk table
        EXPECT_EQ(taken, fetched.stored_bytes() + 2 * sizeof(ChunkEntry));
        // The rest of the run's memory is held by others but for what the counts need, or a byte less.
        std::optional<MemoryLedger::Booking> others =
            ledger.book(MemoryLedger::Use::counts, ledger.room(MemoryLedger::Use::next_file) - made + short_by);
        ASSERT_TRUE(others);
        Result<NexusRun> decoded = fetched.decode(ThreadCount::of(1));
        if (short_by == 0) {
            ASSERT_TRUE(decoded) << decoded.failure().message;
            EXPECT_EQ(fetched.held().bytes(), made);  // the stored bytes given back, the counts kept
            continue;
        }
        ASSERT_FALSE(decoded);
        EXPECT_TRUE(decoded.failure().memory);
        EXPECT_GE(fetched.need(), static_cast<double>(made + taken));
        need = fetched.need();
        EXPECT_EQ(decoded.failure().message, "read_nexus_zeb: not enough memory to read the counts of " + file + ".");
        EXPECT_EQ(fetched.held().bytes(), 0u);
    }
    // A control group with room for the reader's work, and not for the file's values: described, with the same need.
    MemoryLedger unlimited(MemoryBudget::unlimited());
    MemoryLedger ledger(MemoryBudget::least(
        std::nullopt, ReaderGrants::standing(unlimited) + ReaderGrants::first_estimate(file), std::nullopt));
    ReaderProcess reader(ReaderSettings{HARVO_READER, ledger.budget()}, ledger);
    FetchedRun fetched = fetch_nexus(reader, file, false, holding);
    EXPECT_TRUE(fetched.held_back()) << fetched.decode(ThreadCount::of(1)).failure().message;
    const Result<NexusRun> decoded = fetched.decode(ThreadCount::of(1));
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.failure().memory) << decoded.failure().message;
    EXPECT_EQ(fetched.need(), need);
}

// A run whose file is far larger than its counts (its record and the
// library's structures), under a limit with room for what its counts need
// but not for a first guess from the file's size: the reader describes it,
// and it is read with the grant it needs rather than stopped.
TEST_F(NexusCounts, ARunIsReadWithTheGrantItNeedsWhereAGuessFromItsSizeHasNoRoom) {
    fixtures::FacilityRun run;
    run.nz = 32;
    run.nx = 8;
    run.nframes = 2;  // 512 counts in one piece: 2 KB
    const std::string file = path("000005.nxs");
    ASSERT_TRUE(fixtures::write_facility_run(file, run));
    const CountsHolding holding{.per_count = 4};
    MemoryLedger unlimited(MemoryBudget::unlimited());
    double need = 0.0;
    {
        ReaderProcess reader(ReaderSettings{HARVO_READER, unlimited.budget()}, unlimited);
        FetchedRun fetched = fetch_nexus(reader, file, false, holding);
        ASSERT_TRUE(fetched.decode(ThreadCount::of(1)));
        need = fetched.need();
    }
    // Room for twice the need beside the reader's standing: less than the first guess takes with its answer's room.
    const std::uint64_t room = 2 * static_cast<std::uint64_t>(need);
    const std::uint64_t guess = ReaderGrants::first_estimate(file);
    ASSERT_GT(guess + std::min<std::uint64_t>(room / 2, std::uint64_t{1} << 20), room);
    MemoryLedger ledger(MemoryBudget::least(std::nullopt, ReaderGrants::standing(unlimited) + room, std::nullopt));
    ReaderProcess reader(ReaderSettings{HARVO_READER, ledger.budget()}, ledger);
    FetchedRun fetched = fetch_nexus(reader, file, false, holding);
    EXPECT_FALSE(fetched.held_back());
    const Result<NexusRun> decoded = fetched.decode(ThreadCount::of(1));
    ASSERT_TRUE(decoded) << decoded.failure().message;
    EXPECT_EQ(decoded->counts.size(), 512);
    EXPECT_EQ(fetched.need(), need);
}

// Counts whose declared size is far beyond the budget, over stored chunks of
// a few kilobytes (frames of zeros), are refused at once when the copies the
// run makes of them would not fit, though the counts alone would; counts
// never written are said to be so at any size, whatever the budget.
TEST_F(NexusCounts, WhatTheRunMakesOfTheCountsIsCountedAndNeverWrittenIsSaidAtAnySize) {
    fixtures::FacilityRun run;
    run.nz = 1 << 18;
    run.nx = 1;
    run.nframes = 4;  // 4 MiB of counts
    const std::string zeros = fixtures::zlib_stream(std::string(std::size_t{1} << 20, '\0'));
    run.raw_chunks.emplace();
    for (hsize_t k = 0; k < 4; ++k) run.raw_chunks->push_back({{k, 0, 0}, 0, zeros});
    const std::string file = path("000003.nxs");
    ASSERT_TRUE(fixtures::write_facility_run(file, run));
    MemoryLedger ledger(MemoryBudget::of_bytes(std::uint64_t{40} << 20));
    ReaderProcess reader(ReaderSettings{HARVO_READER, ledger.budget()}, ledger);
    NexusRun nxs;
    read_nexus(reader, file, nxs, std::nullopt, false, {});
    EXPECT_FALSE(nexus_error.flag) << nexus_error.msg;
    // Copies of 32 bytes a count: 36 MB beside the counts.
    read_nexus(reader, file, nxs, std::nullopt, false, {.holding = {.per_count = 32}});
    EXPECT_EQ(nexus_error.msg, "read_nexus_zeb: not enough memory to read the counts of " + file + ".");
    EXPECT_FALSE(nxs.counts.allocated());

    run.nz = 1 << 10;
    run.nx = 1 << 10;
    run.nframes = 1 << 20;  // 4 TiB of counts, declared
    run.raw_chunks->clear();
    ASSERT_TRUE(fixtures::write_facility_run(file, run));
    read_nexus(reader, file, nxs, std::nullopt, false, {.holding = {.per_count = 32}});
    EXPECT_EQ(nexus_error.msg.rfind("read_nexus_zeb: the counts of " + file + " were never written (", 0), 0u)
        << nexus_error.msg;
}

// A grid of a few million one-value chunks of which one was written, in a
// file as large as the grid (its end unwritten): the reader walks no further
// than the chunks the file holds, and the counts are said never written.
TEST_F(NexusCounts, AGridOfCellsThatHoldNothingIsNotWalked) {
    const std::string file = path("000004.nxs");
    constexpr hsize_t kCells = 5000000;
    {
        fixtures::H5Builder b(file);
        b.text("entry0/instrument/name", "k7n");
        b.raw_chunks("entry0/data_scan/detector_data/data", {1, 1, kCells}, {1, 1, 1},
                     {{{0, 0, 0}, 0, fixtures::zlib_stream(fixtures::int32_bytes({7}))}});
        ASSERT_TRUE(b.close());
    }
    std::filesystem::resize_file(file, kCells + 1000000);
    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), file, nxs);
    EXPECT_EQ(nexus_error.msg,
              "read_nexus_zeb: the counts of " + file + " were never written (4999999 of 5000000 chunks missing).");
}

// A Mantid table is read from its own file only.
TEST_F(NexusCounts, MantidTablesKeptOutsideTheirFileAreRefused) {
    const std::string values_path = "mantid_workspace_1/workspace/values";
    ASSERT_TRUE(fixtures::write_mantid_calibration(path("source.nxs"), 2, 3, std::vector<float>(6, 2.0f)));
    const std::vector<std::function<void(H5Builder&)>> outside = {
        [&](H5Builder& b) {
            b.virtual_ints(values_path, {2, 3}, path("source.nxs"), values_path);
        },
        [&](H5Builder& b) { b.external_link(values_path, path("source.nxs"), values_path); },
    };
    for (const auto& keep : outside) {
        {
            H5Builder b(path("cal.nxs"));
            keep(b);
            ASSERT_TRUE(b.close());
        }
        clear_nexus_error();
        CalibrationDetector cal;
        read_calibration(harvo::testing::test_reader(), path("cal.nxs"), values_path, "K3N", cal);
        EXPECT_EQ(nexus_error.msg,
                  "read_calibration: the calibration data of " + path("cal.nxs") + " are stored outside the file.");
        EXPECT_EQ(cal.ndet, 0);
    }
    clear_nexus_error();
    CalibrationDetector cal;
    read_calibration(harvo::testing::test_reader(), path("source.nxs"), values_path, "K3N", cal);
    EXPECT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(cal.ndet, 2);
}

// Sound files of every header format the library writes are read whole: the
// older headers continued in further chunks, the newer ones (with their
// signatures and checksums) continued too, and messages kept in a table of
// shared messages where the file has one.
TEST_F(NexusCounts, SoundFilesOfEveryHeaderFormatAreRead) {
    struct Case {
        const char* what;
        bool latest;        // headers and superblock of the newest format
        bool shared_table;  // messages shared through a table
    };
    const Case cases[] = {{"oldest format", false, false},
                          {"newest format", true, false},
                          {"newest format, shared messages", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const h5::PropList fcpl(H5Pcreate(H5P_FILE_CREATE)), fapl(H5Pcreate(H5P_FILE_ACCESS));
        if (c.latest) {
            ASSERT_GE(H5Pset_libver_bounds(fapl.id(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), 0);
        }
        if (c.shared_table) {
            ASSERT_GE(H5Pset_shared_mesg_nindexes(fcpl.id(), 1), 0);
            ASSERT_GE(H5Pset_shared_mesg_index(fcpl.id(), 0, H5O_SHMESG_ALL_FLAG, 1), 0);
        }
        const std::string file = path("000003.nxs");
        {
            H5Builder b(file, fcpl, fapl);
            b.text("entry0/instrument/name", "K7N");
            b.float_value("entry0/wavelength", 1.5f);
            b.ints(kCounts, {kFrames, kTubes, kPixels}, values(), {1, kTubes, kPixels}, 6);
            // Headers grown past their first chunk: the newer format keeps up to 8 attributes in the header.
            b.attributes("entry0/wavelength", 7, 64);
            b.attributes(kCounts, 40);
            ASSERT_TRUE(b.close());
        }
        NexusRun nxs;
        read_nexus(harvo::testing::test_reader(), file, nxs);
        ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
        EXPECT_EQ(nxs.wavelength, 1.5f);
        EXPECT_EQ(std::vector<std::int32_t>(nxs.counts.span().begin(), nxs.counts.span().end()), values());
    }
}

// Chunks larger than the reader's room for values that travel in an answer
// (frames of noise, deflated: some 128 KiB each) between chunks far smaller
// (frames of one value), in one memory file: every count comes as written.
TEST_F(NexusCounts, ChunksLargerAndSmallerThanTheRoomOfAnAnswerComeWhole) {
    fixtures::FacilityRun run;
    std::uint32_t state = 12345u;
    run.fill_counts(32768, 1, 6, [&state](int, int, int frame) {
        state = state * 1664525u + 1013904223u;
        return frame % 3 == 1 ? static_cast<std::int32_t>(state >> 1) : frame;
    });
    run.deflate = 1;
    const std::string file = path("000006.nxs");
    ASSERT_TRUE(fixtures::write_facility_run(file, run));
    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), file, nxs);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(std::vector<std::int32_t>(nxs.counts.span().begin(), nxs.counts.span().end()), run.counts);
}

// A run fetched with its counts left to decode: the fetch succeeds, the
// counts are decoded on another thread to the values written, and a chunk
// that does not inflate is reported there, naming the run.
TEST_F(NexusCounts, CountsLeftToDecodeAreDecodedOnAnyThread) {
    const std::vector<std::string> chunks_of_frames = {fixtures::zlib_stream(fixtures::int32_bytes({1, 2, 3, 4})),
                                                       fixtures::zlib_stream(fixtures::int32_bytes({5, 6, 7, 8})),
                                                       "not a deflate stream"};
    for (const bool damaged : {false, true}) {
        const std::string file = path(damaged ? "000005.nxs" : "000004.nxs");
        fixtures::FacilityRun run;
        run.nz = 4;
        run.nx = 1;
        run.nframes = damaged ? 3 : 2;
        run.raw_chunks.emplace();
        for (hsize_t k = 0; k < static_cast<hsize_t>(run.nframes); ++k)
            run.raw_chunks->push_back({{k, 0, 0}, 0, chunks_of_frames[k]});
        ASSERT_TRUE(fixtures::write_facility_run(file, run));

        FetchedRun fetched = fetch_nexus(harvo::testing::test_reader(), file);
        ASSERT_FALSE(fetched.failed_early());
        std::optional<Result<NexusRun>> read;
        std::jthread([&] { read.emplace(fetched.decode(ThreadCount::of(2))); }).join();
        if (!damaged) {
            ASSERT_TRUE(*read) << read->failure().message;
            EXPECT_EQ(std::vector<std::int32_t>((*read)->counts.span().begin(), (*read)->counts.span().end()),
                      (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
        } else {
            ASSERT_FALSE(*read);
            EXPECT_EQ(read->failure().message,
                      "read_nexus_zeb: the counts of " + file +
                          " cannot be read: the deflate stream of the chunk at (2, 0, 0) is corrupt.");
            EXPECT_FALSE(read->failure().memory);
        }
    }
    // No raw counts there: the failure is known before anything is decoded.
    FetchedRun fetched = fetch_nexus(harvo::testing::test_reader(), path("000004.nxs"), true);
    EXPECT_TRUE(fetched.failed_early());
    EXPECT_FALSE(fetched.decode(ThreadCount::of(1)));
}

// Counts decoded beside other work: the calling thread has the reader fetch
// the next run while other threads decode, and both runs come out whole,
// with one thread or several.
TEST_F(NexusCounts, CountsDecodeWhileTheCallingThreadFetchesTheNextRun) {
    for (const std::int32_t shift : {0, 1000}) {
        fixtures::FacilityRun run;
        run.nz = static_cast<int>(kPixels);
        run.nx = static_cast<int>(kTubes);
        run.nframes = static_cast<int>(kFrames);
        run.counts = values(shift);
        run.deflate = 6;
        ASSERT_TRUE(fixtures::write_facility_run(path(shift == 0 ? "000006.nxs" : "000007.nxs"), run));
    }
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        FetchedRun first = fetch_nexus(harvo::testing::test_reader(), path("000006.nxs")), second;
        const std::thread::id caller = std::this_thread::get_id();
        std::thread::id fetcher;
        const Result<NexusRun> a = first.decode(ThreadCount::of(threads), [&] {
            fetcher = std::this_thread::get_id();
            second = fetch_nexus(harvo::testing::test_reader(), path("000007.nxs"));
        });
        ASSERT_TRUE(a) << a.failure().message;
        EXPECT_EQ(fetcher, caller);
        const Result<NexusRun> b = second.decode(ThreadCount::of(threads));
        ASSERT_TRUE(b) << b.failure().message;
        EXPECT_EQ(std::vector<std::int32_t>(a->counts.span().begin(), a->counts.span().end()), values());
        EXPECT_EQ(std::vector<std::int32_t>(b->counts.span().begin(), b->counts.span().end()), values(1000));
    }
}

// A run that fails after its counts were found gives the message of its
// counts when they do not decode, else its own.
TEST_F(NexusCounts, CountsThatDoNotDecodeComeBeforeLaterFailures) {
    struct Case {
        const char* what;
        const char* second_chunk;
        std::string message;
    };
    const std::string file = path("000008.nxs");
    const Case cases[] = {
        {"counts that inflate", nullptr, "read_nexus_zeb: scanned variables not found in nexus. (file " + file + ")"},
        {"counts that do not inflate", "not a deflate stream",
         "read_nexus_zeb: the counts of " + file +
             " cannot be read: the deflate stream of the chunk at (1, 0, 0) is corrupt."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::FacilityRun run;
        run.instrument_name = "k3n";  // a banana detector: its run needs a scan table, and has none
        run.nz = 4;
        run.nx = 1;
        run.nframes = 2;
        run.raw_chunks.emplace();
        run.raw_chunks->push_back({{0, 0, 0}, 0, fixtures::zlib_stream(fixtures::int32_bytes({1, 2, 3, 4}))});
        run.raw_chunks->push_back({{1, 0, 0},
                                   0,
                                   c.second_chunk ? std::string(c.second_chunk)
                                                  : fixtures::zlib_stream(fixtures::int32_bytes({5, 6, 7, 8}))});
        ASSERT_TRUE(fixtures::write_facility_run(file, run));
        NexusRun nxs;
        read_nexus(harvo::testing::test_reader(), file, nxs);
        EXPECT_EQ(nexus_error.msg, c.message);
    }
}
