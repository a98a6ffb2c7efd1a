// Damaged NeXus files: a good file is written, then bytes are changed at known
// places of its HDF5 structures. On many of them the HDF5 library reads
// outside its buffers, loops, or allocates until it has no memory left: the
// reader process it works in ends, or is ended, and the read fails with a
// message saying what happened; harvo itself goes on. Damage the library
// reports is a message naming the damaged item; damage that changes nothing
// the run holds leaves the run whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nexus/run_record.h"
#include "nexus/reader.h"
#include "nexus/reader_process.h"
#include "nexus/mantid_calibration.h"
#include "temp_dir_test.h"
#include "support/nexus_writer.h"
#include "support/test_reader.h"
#include "support/run_harvo.h"

using namespace harvo;
using fixtures::FileBytes;

namespace {

const std::string kCounts = "entry0/data_scan/detector_data/data";
const std::string kNames = "entry0/data_scan/scanned_variables/variables_names/name";

// A K3N run of two frames of 3 tubes of 5 pixels, omega scanned with its monitor.
fixtures::FacilityRun good_run(int numor) {
    fixtures::FacilityRun run = fixtures::typical_run("K3N", numor);
    run.wavelength = 1.5f;
    run.nz = 5;
    run.nx = 3;
    run.nframes = 2;
    run.variables = {"Omega", "Monitor1", "2theta"};
    run.series = {{10.0f, 12.0f}, {1000.0f, 1000.0f}, {20.0f, 20.0f}};
    return run;
}

std::uint64_t header(const FileBytes& f, const std::string& object) {
    const auto addr = fixtures::object_header_address(f.path, object);
    EXPECT_TRUE(addr) << object;
    return addr.value_or(0);
}

// The free list of the root group's local heap made to point at itself.
void loop_root_heap_free_list(FileBytes& f) {
    const std::size_t heap = f.find("HEAP", header(f, "/"));
    ASSERT_NE(heap, std::string::npos);
    const std::uint64_t free_block = f.get(heap + 16, 8), data = f.get(heap + 24, 8);
    ASSERT_NE(free_block, 1u) << "the root heap has no free block";
    f.set(data + free_block, 8, free_block);
}

// The first child of the root group's B-tree of names made an undefined
// address (all bits set), which the library reads from without looking.
void undefine_root_tree_child(FileBytes& f) {
    const std::size_t table = fixtures::header_message(f, header(f, "/"), 0x11);
    ASSERT_NE(table, std::string::npos);
    const std::uint64_t tree = f.get(table + 8, 8);
    // Node head of 24 bytes, then the first key (8 bytes) and the first child.
    f.set(tree + 24 + 8, 8, ~std::uint64_t{0});
}

// The counts extents [2][3][5], grown in the first extent only or in its
// maximum too: 2 GiB of counts, where 120 bytes are stored.
constexpr hsize_t kGrownFrames = 0x2000002;
void grow_counts_extent(FileBytes& f, bool with_maximum) {
    const std::size_t dims = f.find(fixtures::u64_bytes({2, 3, 5, 2, 3, 5}), header(f, kCounts));
    ASSERT_NE(dims, std::string::npos);
    f.set(dims, 8, kGrownFrames);
    if (with_maximum) f.set(dims + 24, 8, kGrownFrames);
}

// The 4-byte integer type of the run number made 2 GiB wide.
void widen_run_number_type(FileBytes& f) {
    const std::size_t type = f.find(std::string("\x10\x08\x00\x00\x04\x00\x00\x00", 8), header(f, "entry0/run_number"));
    ASSERT_NE(type, std::string::npos);
    f.set(type + 4, 4, 0x80000004);
}

// The exponent of the wavelength's 4-byte float type placed past its 32 bits.
void misplace_wavelength_exponent(FileBytes& f) {
    const std::size_t type = f.find(std::string("\x11\x20\x1f\x00\x04\x00\x00\x00", 8), header(f, "entry0/wavelength"));
    ASSERT_NE(type, std::string::npos);
    f.set(type + 12, 1, 200);
}

// The one-byte characters of the variable names made 256 MiB wide.
void widen_name_characters(FileBytes& f) {
    const std::string vlen_string_of_bytes("\x19\x11\x00\x00\x10\x00\x00\x00\x10\x00\x00\x00\x01\x00\x00\x00", 16);
    const std::size_t type = f.find(vlen_string_of_bytes, header(f, kNames));
    ASSERT_NE(type, std::string::npos);
    f.set(type + 12, 4, 0x10000001);
}

// The variable names' type made an enumeration (class 8) of the same bytes.
void names_type_as_enumeration(FileBytes& f) {
    const std::size_t type = f.find(std::string("\x19\x11\x00\x00\x10\x00\x00\x00", 8), header(f, kNames));
    ASSERT_NE(type, std::string::npos);
    f.set(type, 1, 0x18);
}

// The first variable name's stored reference: length (4 bytes), heap collection address (8), object index (4).
void damage_first_name_reference(FileBytes& f, std::size_t field, std::uint64_t value) {
    const auto ref = fixtures::dataset_values_address(f.path, kNames);
    ASSERT_TRUE(ref);
    f.set(*ref + field, 4, value);
}

// The global heap collection holding the names: header of 16 bytes, then
// objects of a 16-byte header (index, references, reserved, size) and their
// bytes padded to 8. `which` 0 is the free-space object at the end.
std::size_t heap_object(const FileBytes& f, unsigned which) {
    const std::size_t collection = f.find("GCOL");
    EXPECT_NE(collection, std::string::npos);
    std::size_t pos = collection + 16;
    for (unsigned k = 1; f.get(pos, 2) != 0 && k != which; ++k) pos += 16 + (f.get(pos + 8, 8) + 7) / 8 * 8;
    return pos;
}

class NexusDamaged : public harvo::testing::TempDirTest {};

}  // namespace

TEST_F(NexusDamaged, ReaderGivesItsMessageOrLeavesTheItemOut) {
    struct Case {
        const char* what;
        std::function<void(FileBytes&)> damage;
        std::string message;  // "" when the read succeeds; FILE for the file
        bool scan_table_read;
        int numor;
        float wavelength;
    };
    // The library crashes (by which signal depends on the build: an
    // address-sanitized one may find the fault first and abort); it
    // allocates until the memory it may use is gone (an address-sanitized
    // build, without that limit, may reach the limit of its work first); it
    // loops without end, working.
    const std::string crash = "read_nexus: the file FILE cannot be read: the HDF5 library stopped on it (";
    const std::string runaway = "RUNAWAY";
    const std::string loop =
        "read_nexus: the file FILE cannot be read: the HDF5 library worked 2 s on it without progress.";
    // The library opens the names, whose type it reads as an enumeration, and
    // survives it, or (address-sanitized) is found reading past that type.
    const std::string enum_names = "read_nexus_zeb: scanned variables not found in nexus. (file FILE)";
    const Case cases[] = {
        {"root group heap free list loops", loop_root_heap_free_list, runaway, false, 0, 0.0f},
        {"root group B-tree child at an undefined address", undefine_root_tree_child, crash, false, 0, 0.0f},
        {"counts extent beyond its maximum", [](FileBytes& f) { grow_counts_extent(f, false); },
         "read_nexus_zeb: error reading counts. (file FILE)", false, 0, 0.0f},
        {"counts extent grown beyond the stored values", [](FileBytes& f) { grow_counts_extent(f, true); },
         "read_nexus_zeb: error reading counts. (file FILE)", false, 0, 0.0f},
        {"run number type 2 GiB wide", widen_run_number_type, "", true, 0, 1.5f},
        {"wavelength exponent outside its value", misplace_wavelength_exponent, "", true, 7, 0.0f},
        {"names of an enumeration type", names_type_as_enumeration, enum_names, false, 0, 0.0f},
        {"name characters 256 MiB wide", widen_name_characters, "", false, 7, 1.5f},
        {"name refers past its heap collection's objects",
         [](FileBytes& f) { damage_first_name_reference(f, 12, 0xff03); }, crash, false, 7, 1.5f},
        {"name 2 GiB long", [](FileBytes& f) { damage_first_name_reference(f, 0, 0x80000005); }, runaway, false, 7,
         1.5f},
        {"heap object larger than its collection", [](FileBytes& f) { f.set(heap_object(f, 1) + 8, 8, 0x7fffffff); },
         crash, false, 7, 1.5f},
        {"heap free space of no size", [](FileBytes& f) { f.set(heap_object(f, 0) + 8, 8, 0); }, loop, false, 7, 1.5f},
    };
    // A reader of its own, that may work 2 s without a sign of life: the library loops on one of these
    // files, working, however slowly a loaded machine lets it.
    ReaderProcess reader(ReaderSettings{HARVO_READER, MemoryBudget::unlimited(), std::chrono::seconds(2)},
                         harvo::testing::test_ledger());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("000007.nxs");
        ASSERT_TRUE(fixtures::write_facility_run(file, good_run(7)));
        FileBytes bytes(file);
        c.damage(bytes);
        ASSERT_TRUE(bytes.save());

        NexusRun nxs;
        read_nexus(reader, file, nxs);
        const std::string crash_here =
            "read_nexus: the file " + file + " cannot be read: the HDF5 library stopped on it (";
        if (c.message == runaway) {
            const std::string said = "read_nexus: the file " + file + " cannot be read: the HDF5 library ";
            EXPECT_EQ(nexus_error.msg.rfind(said, 0), 0u) << nexus_error.msg;
            EXPECT_TRUE(nexus_error.msg.find("ran out of memory", said.size()) != std::string::npos ||
                        nexus_error.msg.find("worked 2 s on it", said.size()) != std::string::npos)
                << nexus_error.msg;
            continue;
        }
        std::string message = c.message;
        if (const auto at = message.find("FILE"); at != std::string::npos) message.replace(at, 4, file);
        if (message.ends_with("("))
            EXPECT_EQ(nexus_error.msg.rfind(message, 0), 0u) << nexus_error.msg;
        else if (c.message == enum_names)
            EXPECT_TRUE(nexus_error.msg == message || nexus_error.msg.rfind(crash_here, 0) == 0) << nexus_error.msg;
        else
            EXPECT_EQ(nexus_error.flag ? nexus_error.msg : "", message);
        if (!message.empty()) continue;
        EXPECT_EQ(nxs.numor, c.numor);
        EXPECT_EQ(nxs.wavelength, c.wavelength);
        EXPECT_EQ(nxs.nframes, 2);
        EXPECT_EQ(nxs.is_monitor, c.scan_table_read);
        EXPECT_EQ(nxs.scan_type, c.scan_table_read ? "omega" : "");
    }
}

// The reading layer itself: an extent beyond its maximum is no extent, and
// values the stored bytes cannot hold are not read (nor is room made for them).
TEST_F(NexusDamaged, ExtentsAreCheckedAgainstMaximaAndStoredBytes) {
    for (const bool with_maximum : {false, true}) {
        const std::string file = path("000007.nxs");
        ASSERT_TRUE(fixtures::write_facility_run(file, good_run(7)));
        FileBytes bytes(file);
        grow_counts_extent(bytes, with_maximum);
        ASSERT_TRUE(bytes.save());

        const h5::File h5file = h5::open_readonly(file);
        const h5::Dataset counts = h5::open_dataset(h5file, kCounts);
        ASSERT_TRUE(counts);
        const h5::Extents grown{kGrownFrames, 3, 5};
        EXPECT_EQ(counts.extents(), with_maximum ? std::optional(grown) : std::nullopt);
        EXPECT_FALSE(h5::holds_numbers(counts, grown));
        EXPECT_FALSE(h5::read<std::int32_t>(counts, grown));
    }
}

// Counts stored in deflated chunks of one frame whose second chunk cannot be
// inflated: the first frame may already be in memory when the read fails,
// and none of it (nor anything the memory held) is left as counts. The
// message names the run and the chunk (the second frame's).
TEST_F(NexusDamaged, CountsReadThatFailsHalfwayLeavesZeros) {
    const std::string file = path("000007.nxs");
    fixtures::FacilityRun run = good_run(7);
    run.deflate = 9;
    for (int i = 0; i < 30; ++i) run.counts.push_back(100 + i);
    ASSERT_TRUE(fixtures::write_facility_run(file, run));
    FileBytes bytes(file);
    const std::string zlib_header("\x78\xda", 2);  // deflate at level 9
    const std::size_t first = bytes.find(zlib_header);
    ASSERT_NE(first, std::string::npos);
    const std::size_t second = bytes.find(zlib_header, first + 2);
    ASSERT_NE(second, std::string::npos);
    bytes.set(second + 2, 1, 0xff);  // a last block of the reserved kind
    ASSERT_TRUE(bytes.save());

    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), file, nxs);
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_EQ(nexus_error.msg, "read_nexus_zeb: the counts of " + file +
                                   " cannot be read: the deflate stream of the chunk at (1, 0, 0) is corrupt.");
    for (const std::int32_t c : nxs.counts) EXPECT_EQ(c, 0);
}

// A header of the newer format continued in a chunk whose bytes no longer
// match its checksum: the library would take in the first chunk, fail on the
// second and keep what it took of the header for good.
TEST_F(NexusDamaged, NewerHeaderContinuedInADamagedChunk) {
    const std::string file = path("000008.nxs");
    {
        const h5::PropList fcpl(H5Pcreate(H5P_FILE_CREATE)), fapl(H5Pcreate(H5P_FILE_ACCESS));
        ASSERT_GE(H5Pset_libver_bounds(fapl.id(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), 0);
        fixtures::H5Builder b(file, fcpl, fapl);
        b.text("entry0/instrument/name", "K3N");
        b.ints(kCounts, {1, 1, 4}, {1, 2, 3, 4});
        b.float_value("entry0/wavelength", 1.5f);
        b.attributes("entry0/wavelength", 7, 64);  // kept in the header, past its first chunk
        ASSERT_TRUE(b.close());
    }
    FileBytes bytes(file);
    const std::size_t chunk = bytes.find("OCHK");
    ASSERT_NE(chunk, std::string::npos);
    bytes.set(chunk + 40, 1, bytes.get(chunk + 40, 1) ^ 0x01);
    ASSERT_TRUE(bytes.save());

    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), file, nxs);
    EXPECT_EQ(nexus_error.msg, "read_nexus_zeb: the file " + file + " is damaged (entry0/wavelength cannot be read).");
}

// A layout message rewritten in the oldest version, as compact data of 64 KiB
// in a message of 24 bytes: the library would copy the data from beyond it.
TEST_F(NexusDamaged, OldestLayoutWhoseCompactDataRunsPastIt) {
    const std::string file = path("000007.nxs");
    ASSERT_TRUE(fixtures::write_facility_run(file, good_run(7)));
    FileBytes bytes(file);
    const std::size_t layout = fixtures::header_message(bytes, header(bytes, "entry0/wavelength"), 0x08);
    ASSERT_NE(layout, std::string::npos);
    ASSERT_EQ(bytes.get(layout + 2, 2), 24u);
    const std::size_t body = layout + 8;
    bytes.set(body, 8, 0x000101);      // version 1, one extent, compact, reserved
    bytes.set(body + 8, 4, 1);         // the extent
    bytes.set(body + 12, 4, 0x10000);  // bytes of compact data
    ASSERT_TRUE(bytes.save());

    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), file, nxs);
    EXPECT_EQ(nexus_error.msg, "read_nexus_zeb: the file " + file + " is damaged (entry0/wavelength cannot be read).");
}

// Structures the library takes in while it opens the file, each stating a
// size of about 1 GiB that the library would make room for (and clear)
// before finding the file far shorter: the open is refused.
TEST_F(NexusDamaged, StructuresTakenInAtOpenStateSizesBeyondTheFile) {
    const std::vector<std::pair<const char*, std::function<void(FileBytes&)>>> cases = {
        {"driver information of 1 GiB",
         [](FileBytes& f) {
             // Superblock version 0: 24 bytes of fields, then the base, free-space, end-of-file and
             // driver-information addresses; the block is added at the end of the file.
             const std::size_t block = f.bytes.size();
             f.bytes += std::string(16, '\0');
             f.set(block + 4, 4, 0x38000000);
             f.bytes.replace(block + 8, 8, "NCSAmult");
             f.set(24 + 3 * 8, 8, block);
         }},
        {"root group header of 1 GiB", [](FileBytes& f) { f.set(header(f, "/") + 8, 4, 0x38000000); }},
    };
    for (const auto& [what, damage] : cases) {
        SCOPED_TRACE(what);
        const std::string file = path("000007.nxs");
        ASSERT_TRUE(fixtures::write_facility_run(file, good_run(7)));
        FileBytes bytes(file);
        damage(bytes);
        ASSERT_TRUE(bytes.save());
        NexusRun nxs;
        read_nexus(harvo::testing::test_reader(), file, nxs);
        // The library refuses the file, or finds no memory for what it states.
        EXPECT_TRUE(nexus_error.msg == "read_nexus: error opening nexus file: " + file ||
                    nexus_error.msg.rfind(
                        "read_nexus: the file " + file + " cannot be read: the HDF5 library ran out of memory", 0) == 0)
            << nexus_error.msg;
    }
}

TEST_F(NexusDamaged, CalibrationExtentsGrownBeyondTheStoredValues) {
    const std::string file = path("cal.nxs");
    ASSERT_TRUE(fixtures::write_mantid_calibration(file, 3, 4, std::vector<float>(12, 2.0f)));
    FileBytes bytes(file);
    const std::size_t dims = bytes.find(fixtures::u64_bytes({3, 4, 3, 4}));
    ASSERT_NE(dims, std::string::npos);
    bytes.set(dims, 8, 0x10000003);
    bytes.set(dims + 16, 8, 0x10000003);
    ASSERT_TRUE(bytes.save());

    clear_nexus_error();
    CalibrationDetector cal;
    read_calibration(harvo::testing::test_reader(), file, "mantid_workspace_1/workspace/values", "K3N", cal);
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_EQ(nexus_error.msg, "read_calibration: error reading calibration data. (file " + file + ")");
    EXPECT_EQ(cal.ndet, 0);
}

// The program lists the good numor and reports each damaged one with the
// reader's message, going on to the next.
TEST_F(NexusDamaged, InformationModeReportsDamagedNumorsAndGoesOn) {
    const auto write = [this](int numor, const std::function<void(FileBytes&)>& damage) {
        const std::string file = path("data/00100" + std::to_string(numor - 1000) + ".nxs");
        ASSERT_TRUE(fixtures::write_facility_run(file, good_run(numor)));
        FileBytes bytes(file);
        damage(bytes);
        ASSERT_TRUE(bytes.save());
    };
    std::filesystem::create_directories(path("data"));
    write(1001, [](FileBytes&) {});
    write(1002, loop_root_heap_free_list);
    write(1003, [](FileBytes& f) { grow_counts_extent(f, true); });

    const auto run =
        harvo::testing::run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1003", "-nxs", "-inf"}, dir_.path());
    EXPECT_EQ(run.status, 0);
    for (const std::string message : {"read_nexus: the file data/001002.nxs cannot be read: the HDF5 library ",
                                      "read_nexus_zeb: error reading counts. (file data/001003.nxs)\n"})
        EXPECT_NE(run.out.find(" => Message Error: " + message), std::string::npos) << message << run.out;
    const std::string info = harvo::testing::read_text(path("info_data_k3n.inf"));
    EXPECT_NE(info.find("1001"), std::string::npos) << info;
    EXPECT_EQ(info.find("1002"), std::string::npos) << info;
}

// Chunk indexes of the extensible-array kind whose "max index set" was
// raised: the chunks are looked up by their places, never walked to that
// index, and the counts read as they are stored: [3][2][16], frame k holding
// 40 + 47 k + (k + 1) (16 j + i).
TEST_F(NexusDamaged, ExtensibleArrayIndexWithAFalseMaximumReadsTheCountsStored) {
    for (const char* name : {"earray-slow.nxs", "earray-hang.nxs"}) {
        SCOPED_TRACE(name);
        NexusRun nxs;
        read_nexus(harvo::testing::test_reader(), std::string(HARVO_TEST_DATA) + "/nexus-damage/" + name, nxs);
        ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
        ASSERT_EQ(nxs.counts.extent(1), 16);
        ASSERT_EQ(nxs.counts.extent(2), 2);
        ASSERT_EQ(nxs.counts.extent(3), 3);
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 16; ++i)
                    EXPECT_EQ(nxs.counts(i + 1, j + 1, k + 1), 40 + 47 * k + (k + 1) * (16 * j + i));
    }
}

// The reader process serves file after file: one asked for ahead and not
// wanted after all is dropped with its reader, one that ends the reader costs
// that file alone, and the next file is read by a new reader.
TEST_F(NexusDamaged, ReaderServesFileAfterFileWhateverTheyDoToIt) {
    ReaderProcess reader(ReaderSettings{HARVO_READER}, harvo::testing::test_ledger());
    const std::string good = path("000007.nxs"), other = path("000008.nxs"), crash = path("000009.nxs");
    ASSERT_TRUE(fixtures::write_facility_run(good, good_run(7)));
    ASSERT_TRUE(fixtures::write_facility_run(other, good_run(8)));
    std::filesystem::copy_file(std::string(HARVO_TEST_DATA) + "/nexus-damage/segv1.nxs", crash);
    NexusRun nxs;
    const auto read = [&](const std::string& file, const std::string& next = {}) {
        read_nexus(reader, file, nxs, std::nullopt, false,
                   {.next = next.empty() ? std::vector<std::string>() : std::vector<std::string>{next}});
        return nexus_error.flag ? nexus_error.msg : std::to_string(nxs.numor);
    };
    EXPECT_EQ(read(good, other), "7");
    EXPECT_EQ(read(good, crash), "7");  // the file read ahead is not the one wanted next
    EXPECT_EQ(read(other, crash), "8");
    EXPECT_EQ(read(crash, good)
                  .rfind("read_nexus: the file " + crash + " cannot be read: the HDF5 library stopped on it (", 0),
              0u);
    EXPECT_EQ(read(good), "7");
}

// What a file gets does not depend on the file before it: after the library
// failed on one (ran out of memory, crashed, reported damage), the next is
// read by a fresh reader and gets the message it gets alone.
TEST_F(NexusDamaged, AFileGetsWhatItGetsAloneWhateverCameBefore) {
    // The reader of the sanitizers' builds runs without its limit: its sanitizer ends it at its own.
    if (!harvo::testing::kAddressSpaceLimits)
        GTEST_SKIP() << "the sanitizers' reader runs without its address-space limit";
    const std::vector<std::string> files = {"bigmem.nxs", "btree2-segv.nxs", "leak.nxs", "btree2-fpe.nxs", "segv2.nxs"};
    const auto said = [&](ReaderProcess& reader, const std::string& name) {
        NexusRun nxs;
        read_nexus(reader, std::string(HARVO_TEST_DATA) + "/nexus-damage/" + name, nxs);
        return nexus_error.msg;
    };
    std::vector<std::string> alone;
    for (const std::string& name : files) {
        ReaderProcess reader(ReaderSettings{HARVO_READER}, harvo::testing::test_ledger());
        alone.push_back(said(reader, name));
    }
    ReaderProcess reader(ReaderSettings{HARVO_READER}, harvo::testing::test_ledger());
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(said(reader, files[i]), alone[i]) << files[i];
}
