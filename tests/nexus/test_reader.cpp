// The facility reader, driven by files written by the test helper.
#include <gtest/gtest.h>

#include <fstream>

#include "nexus/mantid_calibration.h"
#include "nexus/run_record.h"
#include "nexus/reader.h"
#include "temp_dir_test.h"
#include "support/nexus_writer.h"
#include "support/test_reader.h"

using namespace harvo;
using harvo::fixtures::FacilityRun;
using harvo::fixtures::H5Builder;

namespace {

// The rest of the run keeps FacilityRun defaults; read back, such a run gives instrument k7n and
// no scan table.
FacilityRun small_run(int nz = 4, int nx = 3, int nframes = 2) {
    FacilityRun run;
    run.nz = nz;
    run.nx = nx;
    run.nframes = nframes;
    return run;
}

class NexusRead : public harvo::testing::TempDirTest {
  protected:
    // Writes the run and reads it back.
    NexusRun round_trip(const FacilityRun& run, const std::string& name = "000123.nxs") {
        const std::string file = path(name);
        // A failed write is reported but does not stop the read, so the reader's own error still
        // shows in nexus_error.
        EXPECT_TRUE(fixtures::write_facility_run(file, run));
        NexusRun nxs;
        read_nexus(harvo::testing::test_reader(), file, nxs);
        return nxs;
    }
};

void add_counts(H5Builder& b, hsize_t nf = 1) {
    // Smallest counts dataset the reader accepts in these tests: nf frames of a 1 × 2 detector,
    // frames first, all 5.
    b.ints("entry0/data_scan/detector_data/data", {nf, 1, 2}, std::vector<std::int32_t>(2 * nf, 5));
}

}  // namespace

TEST_F(NexusRead, MinimalFileGivesDefaults) {
    const NexusRun nxs = round_trip(small_run());
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    // k7n comes from the fixture defaults; geometry falls back to 4C without a mode and
    // data_ordering to unknown without ordering text.
    EXPECT_EQ(nxs.instrument_name, "k7n");
    EXPECT_EQ(nxs.numor, 0);
    EXPECT_EQ(nxs.geometry, "4C");
    EXPECT_EQ(nxs.data_ordering, "unknown");
    EXPECT_EQ(nxs.user, "");
    EXPECT_EQ(nxs.source, "zeb");
    // filcod is the file name without directory and last extension; see FileCodes.
    EXPECT_EQ(nxs.filcod, "000123");
    EXPECT_EQ(nxs.filename, path("000123.nxs"));
    EXPECT_FALSE(nxs.is_ub);
    EXPECT_EQ(nxs.nz, 4);
    EXPECT_EQ(nxs.nx, 3);
    EXPECT_EQ(nxs.nframes, 2);
    // npix = nz × nx = 4 × 3.
    EXPECT_EQ(nxs.npix, 12);
    // Neither a scan table nor a virtual pixel size: no per-frame items at all.
    EXPECT_FALSE(nxs.angles.allocated());
    EXPECT_FALSE(nxs.monitor.allocated());
    EXPECT_FALSE(nxs.is_virtual);
}

TEST_F(NexusRead, MetadataSettingsAndCountsOrder) {
    FacilityRun run = small_run(4, 3, 2);
    // The stored name carries a NUL and upper case; the reader gives k3m.
    run.instrument_name = std::string("K3M\0", 4);
    run.run_number = 123456;
    run.wavelength = 1.594f;
    run.user = "Doe";
    run.local_contact = "Roe";
    run.end_time = "2024-01-02 03:04:05";
    run.experiment_id = "exp-42";
    run.setp_temperature = 10.0f;
    run.reg_temperature = 10.5f;
    run.temperature = 11.0f;
    run.field = 2.5f;
    run.mode = 0;
    run.data_ordering = "TopLeft_RowMajor";
    run.reflection = std::array<float, 3>{1.0f, -2.0f, 3.0f};
    run.orientation = std::array<float, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Counts are pushed with the pixel index fastest, then tube, then frame, the order counts(i,
    // j, k) reads back: counts(2, 3, 1) = 100 + 30 + 2.
    for (int k = 1; k <= 2; ++k)
        for (int j = 1; j <= 3; ++j)
            for (int i = 1; i <= 4; ++i) run.counts.push_back(100 * k + 10 * j + i);

    const NexusRun nxs = round_trip(run);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(nxs.instrument_name, "k3m");
    EXPECT_EQ(nxs.numor, 123456);
    EXPECT_EQ(nxs.wavelength, 1.594f);
    EXPECT_EQ(nxs.user, "Doe");
    EXPECT_EQ(nxs.local_contact, "Roe");
    EXPECT_EQ(nxs.end_time, "2024-01-02 03:04:05");
    EXPECT_EQ(nxs.experiment_id, "exp-42");
    EXPECT_EQ(nxs.set_temp, 10.0f);
    EXPECT_EQ(nxs.reg_temp, 10.5f);
    EXPECT_EQ(nxs.temperature, 11.0f);
    EXPECT_EQ(nxs.mag_field, 2.5f);
    // mode 0 maps to NB, as in GeometryFromMode.
    EXPECT_EQ(nxs.geometry, "NB");
    // Case is lowered and the underscore dropped before set_data_ordering matches words.
    EXPECT_EQ(nxs.data_ordering, "topleftrowmajor");
    EXPECT_EQ(nxs.hkl(2), -2.0f);
    EXPECT_TRUE(nxs.is_ub);
    // The nine orientation values are read row by row: ub(1, 2) is the second value and ub(2, 1)
    // the fourth.
    EXPECT_EQ(nxs.ub(1, 2), 2.0f);
    EXPECT_EQ(nxs.ub(2, 1), 4.0f);
    EXPECT_EQ(nxs.ub(3, 3), 9.0f);
    EXPECT_EQ(nxs.counts(1, 1, 1), 111);
    EXPECT_EQ(nxs.counts(4, 3, 2), 234);
    EXPECT_EQ(nxs.counts(2, 3, 1), 132);
}

TEST_F(NexusRead, GeometryFromMode) {
    const std::pair<int, const char*> cases[] = {{0, "NB"}, {1, "4C"}, {2, "MT"}, {7, "??"}, {-1, "??"}};
    for (const auto& [mode, geometry] : cases) {
        FacilityRun run = small_run();
        run.mode = mode;
        EXPECT_EQ(round_trip(run).geometry, geometry) << mode;
    }
}

TEST(NexusDataOrdering, WordsFromText) {
    // Words are matched in lower case only; col alone yields colmajor, and text with no recognised
    // words, such as upper-case TOP, falls back to bottomrightcolmajor.
    EXPECT_EQ(set_data_ordering("topleft_rowmajor"), "topleftrowmajor");
    EXPECT_EQ(set_data_ordering(std::string(30, '\0')), "bottomrightcolmajor");
    EXPECT_EQ(set_data_ordering("bottom_left_col"), "bottomleftcolmajor");
    // Case counts: the reader lowers the stored text first.
    EXPECT_EQ(set_data_ordering("TOP"), "bottomrightcolmajor");
}

TEST_F(NexusRead, InstrumentNameForms) {
    struct Case {
        std::string stored;
        bool fails;
        std::string name;
    };
    const Case cases[] = {
        {std::string("K7N\0", 4), false, "k7n"},
        {"K5", false, "k5"},
        {std::string(20, 'X'), false, ""},  // no NUL in the 20-character buffer
        {std::string(21, 'X'), true, ""},   // longer than the buffer
    };
    for (const auto& c : cases) {
        FacilityRun run = small_run();
        run.instrument_name = c.stored;
        const NexusRun nxs = round_trip(run);
        EXPECT_EQ(nexus_error.flag, c.fails) << c.stored.size();
        // Only the failing case has a message to compare; the others check the name.
        if (c.fails)
            EXPECT_EQ(nexus_error.msg,
                      "read_nexus_zeb: error getting instrument name (file " + path("000123.nxs") + ")");
        else
            EXPECT_EQ(nxs.instrument_name, c.name);
    }
}

TEST_F(NexusRead, InstrumentGroupsOtherThanInstrument) {
    {
        H5Builder b(path("k12.nxs"));
        // The group name, lowered, becomes the instrument name; its name dataset only has to
        // exist, here as a float, and mode is read from this group too, giving MT.
        b.float_value("entry0/K12/name", 3.0f);  // only its existence counts
        b.int_value("entry0/K12/SingleCrystalSettings/mode", 2);
        add_counts(b);
        ASSERT_TRUE(b.close());
    }
    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), path("k12.nxs"), nxs);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(nxs.instrument_name, "k12");
    EXPECT_EQ(nxs.geometry, "MT");

    {
        H5Builder b(path("brimfel.nxs"));
        b.text("entry0/BRIMFL/name", "whatever");
        b.float_value("entry0/BRIMFL/Detector/virtual_cgap", 1.5f);
        b.float_value("entry0/BRIMFL/2theta/value", 42.0f);
        b.float_value("entry0/BRIMFL/gamma/value", 7.0f);
        add_counts(b);
        ASSERT_TRUE(b.close());
    }
    read_nexus(harvo::testing::test_reader(), path("brimfel.nxs"), nxs);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    // For group BRIMFL the expected name is brimfel, not its text dataset; virtual_cgap marks the
    // run virtual and the 2theta value lands in the gamma row.
    EXPECT_EQ(nxs.instrument_name, "brimfel");
    EXPECT_TRUE(nxs.is_virtual);
    EXPECT_EQ(nxs.angles(row_gamma, 1), 42.0f);  // the 2theta value, in the gamma row

    {
        H5Builder b(path("nameless.nxs"));
        add_counts(b);
        // An integer where the name text belongs fails the whole read.
        b.int_value("entry0/instrument/name", 3);  // not a text
        ASSERT_TRUE(b.close());
    }
    read_nexus(harvo::testing::test_reader(), path("nameless.nxs"), nxs);
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_EQ(nexus_error.msg, "read_nexus_zeb: error getting instrument name (file " + path("nameless.nxs") + ")");
}

TEST_F(NexusRead, RawCounts) {
    FacilityRun run = small_run();
    run.raw = true;
    ASSERT_TRUE(fixtures::write_facility_run(path("raw.nxs"), run));
    ASSERT_TRUE(fixtures::write_facility_run(path("plain.nxs"), small_run()));
    NexusRun nxs;
    // The last argument asks for raw counts; the nullopt before it leaves the source at its
    // default, zeb.
    read_nexus(harvo::testing::test_reader(), path("raw.nxs"), nxs, std::nullopt, true);
    EXPECT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(nxs.npix, 12);
    read_nexus(harvo::testing::test_reader(), path("plain.nxs"), nxs, std::nullopt, true);
    // The plain file has no raw counts, so asking for them fails.
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_EQ(nexus_error.msg, "read_nexus_zeb: data not found in nexus. (file " + path("plain.nxs") + ")");
    EXPECT_EQ(nxs.instrument_name, "k7n");  // what was read before the failure stays
    EXPECT_EQ(nxs.source, "zeb");
}

// The readers silence the library only while they read: what a caller set
// for the library's error printing is there again afterwards.
TEST_F(NexusRead, LibraryErrorPrintingLeftAsFound) {
    ASSERT_TRUE(fixtures::write_facility_run(path("run.nxs"), small_run()));
    std::ofstream(path("text.nxs")) << "not an HDF5 file\n";
    ASSERT_TRUE(h5::open_library());
    // Saves the error handler found at the start, then installs a no-op printer with a marker
    // pointer that the readers must put back.
    H5E_auto2_t func = nullptr;
    void* data = nullptr;
    ASSERT_GE(H5Eget_auto2(H5E_DEFAULT, &func, &data), 0);
    const auto printer = [](hid_t, void*) -> herr_t { return 0; };
    int marker = 0;
    ASSERT_GE(H5Eset_auto2(H5E_DEFAULT, printer, &marker), 0);

    NexusRun nxs;
    // An open failure, a full read and a calibration path failure, each of which has to restore
    // the printer on its way out.
    read_nexus(harvo::testing::test_reader(), path("text.nxs"), nxs);
    EXPECT_TRUE(nexus_error.flag);
    read_nexus(harvo::testing::test_reader(), path("run.nxs"), nxs);
    EXPECT_FALSE(nexus_error.flag) << nexus_error.msg;
    CalibrationDetector cal;
    read_calibration(harvo::testing::test_reader(), path("run.nxs"), "no/such/values", "K3N", cal);
    EXPECT_EQ(nexus_error.msg, "read_calibration: wrong path. (file " + path("run.nxs") + ")");

    H5E_auto2_t after = nullptr;
    void* after_data = nullptr;
    ASSERT_GE(H5Eget_auto2(H5E_DEFAULT, &after, &after_data), 0);
    // Both the function and its data pointer must be the ones installed above.
    EXPECT_EQ(after, static_cast<H5E_auto2_t>(printer));
    EXPECT_EQ(after_data, &marker);
    // Restores the handler found at the start so later tests see the library as before.
    H5Eset_auto2(H5E_DEFAULT, func, data);
}

TEST_F(NexusRead, Failures) {
    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), path("missing.nxs"), nxs);
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_EQ(nexus_error.msg, "read_nexus: file " + path("missing.nxs") + " not found");

    std::ofstream(path("text.nxs")) << "not an HDF5 file\n";
    read_nexus(harvo::testing::test_reader(), path("text.nxs"), nxs);
    EXPECT_EQ(nexus_error.msg, "read_nexus: error opening nexus file: " + path("text.nxs"));
    // filcod is set even when opening fails.
    EXPECT_EQ(nxs.filcod, "text");

    ASSERT_TRUE(fixtures::write_facility_run(path("run.nxs"), small_run()));
    // An explicit source ZEB is rejected as unknown, and the run is left reset: nz 0 and an empty
    // name.
    read_nexus(harvo::testing::test_reader(), path("run.nxs"), nxs, "ZEB");
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_EQ(nexus_error.msg, "read_nexus: unknown source");
    EXPECT_EQ(nxs.nz, 0);
    EXPECT_EQ(nxs.instrument_name, "");

    // A read clears the record of the last failure.
    read_nexus(harvo::testing::test_reader(), path("run.nxs"), nxs);
    // Unlike read_calibration, read_nexus clears the error record, so a success after failures
    // leaves it equal to a fresh record.
    EXPECT_EQ(nexus_error, ErrorRecord::whole_messages());
}

TEST_F(NexusRead, CountsOfUnexpectedShapeOrWithoutFrames) {
    {
        H5Builder b(path("rank2.nxs"));
        b.text("entry0/instrument/name", "k7n");
        // Counts of rank 2 instead of frames first with two detector dimensions, as add_counts
        // writes them.
        b.ints("entry0/data_scan/detector_data/data", {2, 3}, std::vector<std::int32_t>(6, 1));
        ASSERT_TRUE(b.close());
    }
    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), path("rank2.nxs"), nxs);
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_EQ(nexus_error.msg, "read_nexus_zeb: error reading counts. (file " + path("rank2.nxs") + ")");
    // A rejected counts dataset leaves no counts array behind.
    EXPECT_FALSE(nxs.counts.allocated());

    // A shape with zero frames fails with its own message rather than yielding an empty run.
    ASSERT_TRUE(fixtures::write_facility_run(path("empty.nxs"), small_run(4, 3, 0)));
    read_nexus(harvo::testing::test_reader(), path("empty.nxs"), nxs);
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_EQ(nexus_error.msg, "read_nexus_zeb: no frames in nexus data. (file " + path("empty.nxs") + ")");
}

TEST_F(NexusRead, BananaRunNeedsScanTable) {
    // Upper and lower case both count as these instruments because the reader lowers the name.
    for (const char* inst : {"K3N", "k40"}) {
        FacilityRun run = small_run();
        run.instrument_name = inst;
        run.virtual_cgap = 1.0f;  // a virtual-detector file is no banana run
        round_trip(run);
        EXPECT_TRUE(nexus_error.flag) << inst;
        EXPECT_EQ(nexus_error.msg,
                  "read_nexus_zeb: scanned variables not found in nexus. (file " + path("000123.nxs") + ")");

        // One scanned variable with a per-frame series is enough; its first value lands in the
        // 2theta row.
        run.variables = {"2theta"};
        run.series = {{10.0f, 10.0f}};
        const NexusRun nxs = round_trip(run);
        EXPECT_FALSE(nexus_error.flag) << nexus_error.msg;
        EXPECT_EQ(nxs.angles(row_tth, 1), 10.0f);
    }
}

TEST_F(NexusRead, ItemsOfUnexpectedShapeAreAbsent) {
    {
        H5Builder b(path("odd.nxs"));
        b.text("entry0/instrument/name", "k7n");
        add_counts(b);
        // Each item below has the wrong type, length or shape; the reader treats it as absent and
        // keeps the default without raising an error.
        b.text("entry0/user/name", std::string(81, 'u'));  // longer than its buffer
        b.vlen_texts("entry0/end_time", {"yesterday"});    // not a fixed-length string
        b.text("entry0/wavelength", "1.5");                // not a number
        b.floats("entry0/run_number", {2}, {1.0f, 2.0f});  // two values
        b.text("entry0/instrument/SingleCrystalSettings/mode", "1");
        b.floats("entry0/instrument/SingleCrystalSettings/actual_reflection", {4}, {1, 2, 3, 4});
        b.floats("entry0/instrument/SingleCrystalSettings/reflection", {3}, {5, 6, 7});  // not tried
        b.floats("entry0/instrument/SingleCrystalSettings/orientation_matrix", {2, 3}, {1, 2, 3, 4, 5, 6});
        b.text("entry0/instrument/Detector/data_ordering", std::string(31, 't'));
        b.text("entry0/instrument/Det1/data_ordering", "top");         // not tried: Detector opened
        b.text("entry0/experiment_identifier", std::string(80, 'e'));  // fits exactly, no NUL
        ASSERT_TRUE(b.close());
    }
    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), path("odd.nxs"), nxs);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(nxs.user, "");
    EXPECT_EQ(nxs.end_time, "");
    EXPECT_EQ(nxs.wavelength, 0.0f);
    EXPECT_EQ(nxs.numor, 0);
    // A mode stored as text is ignored, so geometry stays 4C.
    EXPECT_EQ(nxs.geometry, "4C");
    // The 4-value actual_reflection is rejected, and reflection is not read instead because
    // actual_reflection exists.
    EXPECT_EQ(nxs.hkl, Vec3{});
    EXPECT_FALSE(nxs.is_ub);
    // The 31-character ordering is not used and Det1 is not tried once Detector opened, leaving
    // unknown.
    EXPECT_EQ(nxs.data_ordering, "unknown");
    // Eighty characters filling the buffer without a NUL read as empty, as with the
    // twenty-character instrument name.
    EXPECT_EQ(nxs.experiment_id, "");
}

TEST_F(NexusRead, OrderingAndReflectionFallbacks) {
    {
        H5Builder b(path("det1.nxs"));
        b.text("entry0/instrument/name", "k22");
        add_counts(b);
        // With no Detector group, Det1 supplies the ordering; without actual_reflection,
        // reflection is read, and double data is accepted for it and the matrix.
        b.text("entry0/instrument/Det1/data_ordering", "TopRight_ColMajor");
        b.doubles("entry0/instrument/SingleCrystalSettings/reflection", {3}, {1.5, 2.5, 3.5});
        b.doubles("entry0/instrument/SingleCrystalSettings/orientation_matrix", {9}, {1, 0, 0, 0, 2, 0, 0, 0, 3});
        ASSERT_TRUE(b.close());
    }
    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), path("det1.nxs"), nxs);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(nxs.data_ordering, "toprightcolmajor");
    EXPECT_EQ(nxs.hkl(3), 3.5f);
    EXPECT_TRUE(nxs.is_ub);
    // The flat nine doubles fill ub row by row, so the middle value 2 is ub(2, 2).
    EXPECT_EQ(nxs.ub(2, 2), 2.0f);
}

TEST_F(NexusRead, TextsDoNotCarryOverBetweenFiles) {
    FacilityRun first = small_run();
    first.user = std::string("a much longer user name\0", 24);
    FacilityRun second = small_run();
    second.user = "Roe";  // stored without a terminating NUL
    ASSERT_TRUE(fixtures::write_facility_run(path("a.nxs"), first));
    ASSERT_TRUE(fixtures::write_facility_run(path("b.nxs"), second));
    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), path("a.nxs"), nxs);
    EXPECT_EQ(nxs.user, "a much longer user name");
    // A shorter name without a NUL after a longer one checks that nothing of the first name's tail
    // remains.
    read_nexus(harvo::testing::test_reader(), path("b.nxs"), nxs);
    EXPECT_EQ(nxs.user, "Roe");
}

TEST_F(NexusRead, FileCodes) {
    const std::pair<const char*, const char*> cases[] = {
        {"run.1.nxs", "run.1"}, {"trailing.", "trailing"}, {"plain", "plain"}};
    for (const auto& [name, code] : cases) {
        ASSERT_TRUE(fixtures::write_facility_run(path(name), small_run()));
        NexusRun nxs;
        read_nexus(harvo::testing::test_reader(), path(name), nxs);
        EXPECT_EQ(nxs.filcod, code);
    }
}
