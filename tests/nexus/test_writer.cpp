// The virtual-detector writers: layout of the file and its way back through the reader.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "instrument/diffractometer.h"
#include "reader/h5_read.h"
#include "nexus/run_record.h"
#include "nexus/reader.h"
#include "nexus/writer.h"
#include "support/nexus_run.h"
#include "support/nexus_writer.h"
#include "support/test_reader.h"
#include "temp_dir_test.h"

using namespace harvo;

namespace {

// Builds a one-frame record of nz by nx pixels from the fixture and sets only the fields a virtual
// detector writes: name, data ordering, wavelength, gap, and the gamma and nu angles of frame 1.
NexusRun virtual_detector(int nz, int nx) {
    NexusRun nxs = fixtures::nexus_run(nz, nx, 1);
    nxs.instrument_name = "k7n";
    nxs.data_ordering = "topleftrowmajor";
    nxs.wavelength = 1.54f;
    nxs.virtual_cgap = 1.2f;
    nxs.angles(row_gamma, 1) = 30.0f;
    nxs.angles(row_nu, 1) = 0.5f;
    // The counts run -1, 0, 1, … in storage order. For 3 by 4 that gives -1 to 10, so a lost sign
    // or a reordered pixel shows up in the comparison after reading back.
    int v = -1;
    for (auto& c : nxs.counts) c = v++;
    return nxs;
}

// What the file says about a dataset's storage and a group's content.
struct InspectedFile {
    h5::File file;
    explicit InspectedFile(const std::string& path) : file(h5::open_readonly(path)) {}
    bool has_group(const std::string& path) const { return fixtures::open_group(file, path).valid(); }
    bool has_dataset(const std::string& path) const { return h5::open_dataset(file, path).valid(); }
    // Returns 9999 when the group cannot be opened or queried. A missing group therefore never
    // matches an expected count of 0 or 1, and a 0 proves the group exists and is empty.
    hsize_t links(const std::string& path) const {
        H5G_info_t info{};
        const h5::Group g = fixtures::open_group(file, path);
        return g && H5Gget_info(g.id(), &info) >= 0 ? info.nlinks : 9999;
    }
    // Asks for at most three chunk dimensions. A negative rank, from a dataset that is not chunked
    // or a failed query, gives empty extents, and those never equal an expected shape.
    h5::Extents chunk(const std::string& path) const {
        const h5::Dataset ds = h5::open_dataset(file, path);
        const h5::PropList dcpl(H5Dget_create_plist(ds.id()));
        h5::Extents dims(3, 0);
        const int rank = H5Pget_chunk(dcpl.id(), 3, dims.data());
        dims.resize(rank < 0 ? 0 : static_cast<std::size_t>(rank));
        return dims;
    }
    // nvalues is 1, so only the first client value is fetched. The result is true only when the
    // deflate filter is present and that value, the level, is 6.
    bool deflated(const std::string& path) const {
        const h5::Dataset ds = h5::open_dataset(file, path);
        const h5::PropList dcpl(H5Dget_create_plist(ds.id()));
        unsigned flags = 0;
        std::size_t nvalues = 1;
        unsigned level = 0;
        return H5Pget_filter_by_id2(dcpl.id(), H5Z_FILTER_DEFLATE, &flags, &nvalues, &level, 0, nullptr, nullptr) >=
                   0 &&
               level == 6;
    }
    // Gives the size in bytes of the dataset's type, which is the fixed length of a text: "k7n"
    // gives 3 and "topleftrowmajor" gives 15.
    std::size_t text_size(const std::string& path) const { return h5::open_dataset(file, path).type().size(); }
};

// Some tests change the global current_instrm. SetUp keeps a copy and TearDown puts it back, so no
// test sees another's instrument.
class NexusWrite : public harvo::testing::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        saved_ = current_instrm;
    }
    void TearDown() override {
        current_instrm = saved_;
        TempDirTest::TearDown();
    }
    Diffractometer saved_;
};

}  // namespace

TEST_F(NexusWrite, VirtualDetectorLayoutAndRoundTrip) {
    const NexusRun out = virtual_detector(3, 4);
    const std::string file = path("gsc_k7n.nxs");
    // A file already at that path must be replaced, not appended to or refused.
    std::ofstream(file) << "an older file of that name is replaced\n";
    ASSERT_TRUE(write_simple_nexus(file, out));

    {
        const InspectedFile f(file);
        ASSERT_TRUE(f.file.valid());
        // The stored shape is {frames, nx, nz}, here {1, 4, 3}, the reverse of the record's (nz,
        // nx, frame) order. The whole frame is one chunk.
        EXPECT_EQ(h5::open_dataset(f.file, "entry0/data_scan/detector_data/data").extents(), (h5::Extents{1, 4, 3}));
        EXPECT_EQ(f.chunk("entry0/data_scan/detector_data/data"), (h5::Extents{1, 4, 3}));
        EXPECT_TRUE(f.deflated("entry0/data_scan/detector_data/data"));
        EXPECT_EQ(f.text_size("entry0/instrument/name"), 3u);
        EXPECT_EQ(f.text_size("entry0/instrument/Detector/data_ordering"), 15u);
        EXPECT_TRUE(f.has_dataset("entry0/instrument/Detector/virtual_cgap"));
        // scanned_variables holds exactly one link, and variables_names holds none, so nothing of
        // a scan is written for a single virtual frame.
        EXPECT_EQ(f.links("entry0/data_scan/scanned_variables"), 1u);  // only variables_names
        EXPECT_EQ(f.links("entry0/data_scan/scanned_variables/variables_names"), 0u);
        EXPECT_FALSE(f.has_group("entry0/instrument/SingleCrystalSettings"));
    }

    NexusRun in;
    read_nexus(harvo::testing::test_reader(), file, in);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_TRUE(in.is_virtual);
    EXPECT_EQ(in.instrument_name, "k7n");
    EXPECT_EQ(in.data_ordering, "topleftrowmajor");
    EXPECT_EQ(in.wavelength, 1.54f);
    EXPECT_EQ(in.virtual_cgap, 1.2f);
    EXPECT_EQ(in.angles(row_gamma, 1), 30.0f);
    EXPECT_EQ(in.angles(row_nu, 1), 0.5f);
    EXPECT_EQ(in.counts, out.counts);
    // 12 is the 3 by 4 pixels of the frame.
    EXPECT_EQ(in.npix, 12);
    EXPECT_FALSE(in.is_gamma);
}

// Counts of several frames, each its own chunk: every chunk stored as the
// standard deflate filter leaves it (nothing skipped, smaller than its
// values), and the library's own filtered read gives back every count,
// the extremes of the type among them.
TEST_F(NexusWrite, CountsChunksAreStandardDeflateStreams) {
    NexusRun out;
    initialize_nexus(out, std::array<int, 3>{37, 53, 5});
    out.instrument_name = "k7n";
    unsigned x = 2024;
    // A linear congruential sequence keeps its top 10 bits (0 to 1023) and subtracts 100, giving
    // values from -100 to 923. These compress, yet they differ from frame to frame.
    for (auto& c : out.counts) c = static_cast<std::int32_t>((x = x * 1103515245u + 12345u) >> 22) - 100;
    // The first and last pixels hold the type's extremes, so any narrowing or sign loss in the
    // filter path shows.
    out.counts(1, 1, 1) = std::numeric_limits<std::int32_t>::min();
    out.counts(37, 53, 5) = std::numeric_limits<std::int32_t>::max();
    out.counts(5, 7, 3) = -1;
    ASSERT_TRUE(write_simple_nexus(path("frames.nxs"), out));

    const InspectedFile f(path("frames.nxs"));
    const std::string data = "entry0/data_scan/detector_data/data";
    // One chunk per frame: {1, 53, 37}, frame first, then nx, then nz.
    EXPECT_EQ(f.chunk(data), (h5::Extents{1, 53, 37}));
    EXPECT_TRUE(f.deflated(data));
    const h5::Dataset ds = h5::open_dataset(f.file, data);
    const h5::Dataspace space = ds.space();
    hsize_t nchunks = 0;
    ASSERT_GE(H5Dget_num_chunks(ds.id(), space.id(), &nchunks), 0);
    ASSERT_EQ(nchunks, 5u);
    for (hsize_t k = 0; k < nchunks; ++k) {
        hsize_t offset[3] = {};
        unsigned mask = 99;
        haddr_t addr = 0;
        hsize_t size = 0;
        ASSERT_GE(H5Dget_chunk_info(ds.id(), space.id(), k, offset, &mask, &addr, &size), 0);
        // Chunk k starts at frame k, so the chunks are listed in frame order.
        EXPECT_EQ(offset[0], k);
        // A filter mask of 0 means no filter was skipped for this chunk.
        EXPECT_EQ(mask, 0u) << "chunk " << k;
        // Each compressed chunk must be smaller than the 37 × 53 × 4 = 7844 bytes of its raw
        // frame.
        EXPECT_LT(size, 37u * 53u * 4u) << "chunk " << k;
    }
    const auto back = h5::read<std::int32_t>(ds, {5, 53, 37});
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), out.counts.begin(), out.counts.end()));
}

TEST_F(NexusWrite, TextsFromCurrentInstrumentAndRawNames) {
    // The record's empty name and blank ordering are taken from the current instrument. The name
    // reads back lower-cased as "k22".
    current_instrm.name = "K22";
    current_instrm.data_ordering = "bottomleftcolmajor";
    NexusRun out = virtual_detector(2, 2);
    out.instrument_name = "";
    out.data_ordering = "  ";
    ASSERT_TRUE(write_simple_nexus(path("k22.nxs"), out, false, true));
    {
        const InspectedFile f(path("k22.nxs"));
        EXPECT_TRUE(f.has_dataset("entry0/instrument/Det1/data_ordering"));
        EXPECT_TRUE(f.has_dataset("entry0/instrument/Det1/virtual_cgap"));
        // The settings group exists but is empty; links gives 9999 for a missing group.
        EXPECT_EQ(f.links("entry0/instrument/SingleCrystalSettings"), 0u);
        EXPECT_TRUE(f.has_dataset("entry0/data_scan/detector_data/data_raw"));
    }
    NexusRun in;
    read_nexus(harvo::testing::test_reader(), path("k22.nxs"), in, std::nullopt, true);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(in.instrument_name, "k22");
    EXPECT_EQ(in.data_ordering, "bottomleftcolmajor");

    // With the record's own name "k7n", the same call stores the counts under raw_data instead of
    // data_raw.
    out = virtual_detector(2, 2);
    ASSERT_TRUE(write_simple_nexus(path("raw.nxs"), out, false, true));
    EXPECT_TRUE(InspectedFile(path("raw.nxs")).has_dataset("entry0/data_scan/detector_data/raw_data"));
}

TEST_F(NexusWrite, ScannedVariablesBlockOfAShortScan) {
    NexusRun out;
    initialize_nexus(out, std::array<int, 3>{2, 2, 3});
    out.instrument_name = "k22";
    out.data_ordering = "topleftrowmajor";
    out.manip = 2;
    out.nmoving = 2;
    for (int k = 1; k <= 3; ++k) {
        out.angles(row_omega, k) = 10.0f + static_cast<float>(k);
        out.angles(row_gamma, k) = 20.0f + 2.0f * static_cast<float>(k);
        out.angles(row_chi, k) = 5.0f;
        out.angles(row_phi, k) = 6.0f;
        out.monitor(k) = 100.0f * static_cast<float>(k);
        out.timef(k) = 2.0f;
    }
    // The third argument asks for the scanned-variables block, which is chunked one row of three
    // frames at a time.
    ASSERT_TRUE(write_simple_nexus(path("scan.nxs"), out, true));
    {
        const InspectedFile f(path("scan.nxs"));
        EXPECT_FALSE(f.has_dataset("entry0/instrument/Det1/virtual_cgap"));
        EXPECT_EQ(f.chunk("entry0/data_scan/scanned_variables/data"), (h5::Extents{1, 3}));
        EXPECT_EQ(f.text_size("entry0/instrument/SingleCrystalSettings/mode_label"), 15u);
        const auto scanned = h5::read<std::int32_t>(
            h5::open_dataset(f.file, "entry0/data_scan/scanned_variables/variables_names/scanned"), {6});
        // One flag per variable name, six in all, with the test's expected pattern {1, 1, 0, 0, 1,
        // 1}.
        EXPECT_EQ(scanned, (std::vector<std::int32_t>{1, 1, 0, 0, 1, 1}));
    }
    NexusRun in;
    read_nexus(harvo::testing::test_reader(), path("scan.nxs"), in);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(in.geometry, "4C");
    EXPECT_EQ(in.nmoving, 2);
    EXPECT_EQ(in.scan_type, "omega");
    // f_coupling is never set on this record, yet it reads back as 0.5.
    EXPECT_EQ(in.f_coupling, 0.5f);
    EXPECT_EQ(in.monitor(3), 300.0f);
    EXPECT_EQ(in.timef(1), 2.0f);
    EXPECT_EQ(in.angles(row_phi, 2), 6.0f);

    // Without "22" in the name neither the table nor the pixel size is written.
    out.instrument_name = "k7n";
    ASSERT_TRUE(write_simple_nexus(path("plain.nxs"), out, true));
    const InspectedFile f(path("plain.nxs"));
    EXPECT_FALSE(f.has_dataset("entry0/instrument/Detector/virtual_cgap"));
    EXPECT_EQ(f.links("entry0/data_scan/scanned_variables/variables_names"), 0u);
}

TEST_F(NexusWrite, OlderWriterTakesOneFrame) {
    current_instrm.name = "K7N";
    current_instrm.data_ordering = "topleftrowmajor";
    Array2<std::int32_t> image(3, 2);
    // The last pixel of the 3 by 2 image must come back as counts(3, 2, 1) of a one-frame run.
    image(3, 2) = 42;
    NexusRun rec;
    rec.wavelength = 2.4f;
    rec.virtual_cgap = 0.8f;
    // 12.5 and -1.0 return as the gamma and nu angles of frame 1.
    ASSERT_TRUE(write_vnexus(path("v.nxs"), 12.5f, -1.0f, image, rec));
    EXPECT_FALSE(InspectedFile(path("v.nxs")).has_group("entry0/data_scan/scanned_variables"));
    NexusRun in;
    read_nexus(harvo::testing::test_reader(), path("v.nxs"), in);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(in.instrument_name, "k7n");
    EXPECT_EQ(in.nframes, 1);
    EXPECT_EQ(in.counts(3, 2, 1), 42);
    EXPECT_EQ(in.angles(row_gamma, 1), 12.5f);
    EXPECT_EQ(in.angles(row_nu, 1), -1.0f);
    EXPECT_EQ(in.virtual_cgap, 0.8f);

    // A "22" name moves the detector items to Det1 but brings no settings group.
    current_instrm.name = "K22";
    ASSERT_TRUE(write_vnexus(path("v22.nxs"), 12.5f, -1.0f, image, rec));
    const InspectedFile f(path("v22.nxs"));
    EXPECT_TRUE(f.has_dataset("entry0/instrument/Det1/data_ordering"));
    EXPECT_TRUE(f.has_dataset("entry0/instrument/Det1/virtual_cgap"));
    EXPECT_FALSE(f.has_group("entry0/instrument/SingleCrystalSettings"));
}

TEST_F(NexusWrite, FailuresAreReportedAndLeaveNoFile) {
    const std::string nowhere = path("missing-dir/v.nxs");
    clear_nexus_error();
    EXPECT_FALSE(write_simple_nexus(nowhere, virtual_detector(2, 2)));
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_EQ(nexus_error.msg,
              "write_simple_nexus: error writing nexus file: " + nowhere + " (No such file or directory)");

    NexusRun empty;
    // A record initialized without dimensions has nothing to write. The write fails with the error
    // flag set, and no file may remain.
    initialize_nexus(empty);
    clear_nexus_error();
    EXPECT_FALSE(write_simple_nexus(path("empty.nxs"), empty));
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_FALSE(std::filesystem::exists(path("empty.nxs")));
}

// Writes a file larger than the process may, then exits with 0 when the
// failure was reported and no file is left.
[[noreturn]] void write_beyond_size_limit(const std::string& file) {
    // With SIGXFSZ ignored, going past the size limit makes the write call fail instead of killing
    // the process, so the writer's own error path runs.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit of 8192 bytes is far below the 128 × 128 × 4 = 65536 bytes of counts.
    const rlimit limit{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
    NexusRun out = virtual_detector(128, 128);
    unsigned x = 12345;
    // Full 32-bit pseudo-random counts barely compress, so the file cannot fit under the limit.
    for (auto& c : out.counts) c = static_cast<std::int32_t>(x = x * 1103515245u + 12345u);
    const bool ok = write_simple_nexus(file, out).written;
    // The exit code is 0 only when the write reported failure, set the error flag and left no
    // file.
    std::exit(!ok && nexus_error.flag && !std::filesystem::exists(file) ? 0 : 1);
}

TEST_F(NexusWrite, FileCutShortIsRemoved) {
    // The counts fail to reach the disk after the file was created.
    EXPECT_EXIT(write_beyond_size_limit(path("big.nxs")), ::testing::ExitedWithCode(0), "");
}
