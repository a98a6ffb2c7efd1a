// The scan description: scanned variables, motor angles, moving motors, scan
// kind, and the virtual-detector items of files without a scan table.
#include <gtest/gtest.h>

#include "nexus/run_record.h"
#include "nexus/reader.h"
#include "temp_dir_test.h"
#include "support/nexus_writer.h"
#include "support/test_reader.h"

using namespace harvo;
using harvo::fixtures::FacilityRun;

namespace {

// Returns n evenly spaced values from first to last, e.g. ramp(10, 12, 5) gives 10, 10.5, 11,
// 11.5, 12. With n of 1 it returns first alone, which avoids dividing by n - 1 = 0.
std::vector<float> ramp(float first, float last, int n) {
    std::vector<float> v(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) v[static_cast<std::size_t>(k)] = n == 1 ? first : first + (last - first) * k / (n - 1);
    return v;
}

// A 2 by 2 detector run whose scan table lists the names with one series each, in the same order.
FacilityRun scan(int nframes, std::vector<std::string> names, std::vector<std::vector<float>> series) {
    FacilityRun run;
    run.nz = 2;
    run.nx = 2;
    run.nframes = nframes;
    run.variables = std::move(names);
    run.series = std::move(series);
    return run;
}

class NexusScan : public harvo::testing::TempDirTest {
  protected:
    // Writes the run into the test's temporary directory and reads it back. nexus_error is checked
    // afterwards, so a failed read shows its message.
    NexusRun read(const FacilityRun& run) {
        EXPECT_TRUE(fixtures::write_facility_run(path("scan.nxs"), run));
        NexusRun nxs;
        read_nexus(harvo::testing::test_reader(), path("scan.nxs"), nxs);
        EXPECT_FALSE(nexus_error.flag) << nexus_error.msg;
        return nxs;
    }
};

}  // namespace

// The names are matched case-insensitively or by pattern. "Monitor1" fills monitor,
// "AcquisitionSpy" fills timef and "Multi" fills total_counts.
TEST_F(NexusScan, OmegaScanWithPerFrameItems) {
    FacilityRun run = scan(5, {"Omega", "Monitor1", "AcquisitionSpy", "Multi", "monitor"},
                           {ramp(10, 12, 5), ramp(1000, 1400, 5), ramp(1, 5, 5), ramp(7, 11, 5), ramp(-1, -1, 5)});
    run.motor_values = {{"phi", 1.5f},    {"chi", 2.5f}, {"gamma", 40.0f}, {"psi", 3.5f},
                        {"canne", 99.0f}, {"nu", 0.5f},  {"2theta", 41.0f}};
    const NexusRun nxs = read(run);
    EXPECT_EQ(nxs.angles(row_omega, 1), 10.0f);
    EXPECT_EQ(nxs.angles(row_omega, 5), 12.0f);
    ASSERT_TRUE(nxs.is_monitor && nxs.is_timef && nxs.is_total_counts);
    EXPECT_EQ(nxs.monitor(5), 1400.0f);  // "monitor" without digit is ignored
    EXPECT_EQ(nxs.timef(2), 2.0f);
    // Multi's ramp from 7 to 11 has 9 as its third value.
    EXPECT_EQ(nxs.total_counts(3), 9.0f);
    // Only omega counts as a moving motor, since monitor, time and counts series are not angles.
    // Omega sets manip 2.
    EXPECT_EQ(nxs.nmoving, 1);
    EXPECT_EQ(nxs.manip, 2);
    EXPECT_EQ(nxs.scan_type, "omega");
    EXPECT_EQ(nxs.scan_start, 10.0f);
    // The width is 12 - 10 = 2, and the step is 2 / (5 - 1) = 0.5.
    EXPECT_EQ(nxs.scan_width, 2.0f);
    EXPECT_EQ(nxs.scan_step, 0.5f);
    // Each fixed motor value sets its flag and fills its row for every frame, e.g. phi is 1.5 in
    // frame 4.
    EXPECT_TRUE(nxs.is_phi && nxs.is_chi && nxs.is_gamma && nxs.is_psi && nxs.is_nu && nxs.is_tth);
    EXPECT_EQ(nxs.angles(row_phi, 4), 1.5f);
    EXPECT_EQ(nxs.angles(row_tth, 5), 41.0f);
    // Omega is known, so the canne value is not looked up.
    EXPECT_FALSE(nxs.is_canne);
    EXPECT_EQ(nxs.angles(row_canne, 1), 0.0f);
}

// Each case is read as a three-frame scan, so the expected step is always width / 2.
TEST_F(NexusScan, ScanKinds) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<std::vector<float>> series;
        int nmoving, manip;
        const char* scan_type;
        float start, width, coupling;
    };
    const int n = 3;
    // A change of 0.01 over the scan does not count as moving, while 0.02 does. A single mover
    // gives manip 1 for gamma or 2theta, 2 for omega, 3 for chi and 4 for phi, and 0 for psi and
    // nu, which still set scan_type. Omega paired with gamma gives coupling 0.5, with omega moving
    // 2 and gamma 4. Any other pair, or three movers, leaves manip 0 and the scan type empty.
    const Case cases[] = {
        {"0.01 is not moving", {"phi"}, {{0.0f, 0.005f, 0.01f}}, 0, 0, "", 0, 0, 0},
        {"0.02 is moving", {"phi"}, {{0.0f, 0.01f, 0.02f}}, 1, 4, "phi", 0, 0.02f, 0},
        {"chi", {"chi"}, {ramp(1, 3, n)}, 1, 3, "chi", 1, 2, 0},
        {"gamma", {"gamma"}, {ramp(5, 8, n)}, 1, 1, "gamma", 5, 3, 0},
        {"2theta as analyser", {"ANALYSER"}, {ramp(5, 9, n)}, 1, 1, "2theta", 5, 4, 0},
        {"psi only", {"psi"}, {ramp(2, 6, n)}, 1, 0, "psi", 2, 4, 0},
        {"nu only", {"nu"}, {ramp(2, 3, n)}, 1, 0, "nu", 2, 1, 0},
        {"omega with gamma", {"omega", "gamma"}, {ramp(10, 12, n), ramp(20, 24, n)}, 2, 2, "omega", 10, 2, 0.5f},
        {"a3 with 2theta, gamma fixed", {"a3", "2theta"}, {ramp(10, 12, n), ramp(20, 24, n)}, 2, 2, "omega", 10, 2, 0},
        {"gamma with 2theta",
         {"canne-ech", "gamma", "2theta"},
         {ramp(7, 7, n), ramp(20, 24, n), ramp(30, 32, n)},
         2,
         2,
         "canne",
         7,
         0,
         0},
        {"another pair", {"phi", "chi"}, {ramp(1, 2, n), ramp(1, 2, n)}, 2, 0, "", 0, 0, 0},
        {"three moving", {"phi", "chi", "omega"}, {ramp(1, 2, n), ramp(1, 2, n), ramp(1, 2, n)}, 3, 0, "", 0, 0, 0},
    };
    for (const auto& c : cases) {
        const NexusRun nxs = read(scan(n, c.names, c.series));
        EXPECT_EQ(nxs.nmoving, c.nmoving) << c.what;
        EXPECT_EQ(nxs.manip, c.manip) << c.what;
        EXPECT_EQ(nxs.scan_type, c.scan_type) << c.what;
        EXPECT_EQ(nxs.scan_start, c.start) << c.what;
        EXPECT_EQ(nxs.scan_width, c.width) << c.what;
        EXPECT_EQ(nxs.scan_step, c.width / 2.0f) << c.what;
        EXPECT_EQ(nxs.f_coupling, c.coupling) << c.what;
    }
}

// With one frame nothing can move. Both omega and a3 fill the omega row, and MONITOR_1 fills
// monitor.
TEST_F(NexusScan, OneFrameAndDuplicateTargets) {
    FacilityRun run = scan(1, {"omega", "a3", "MONITOR_1"}, {{5.0f}, {6.0f}, {300.0f}});
    const NexusRun nxs = read(run);
    EXPECT_EQ(nxs.nmoving, 0);
    EXPECT_EQ(nxs.manip, 0);
    EXPECT_EQ(nxs.scan_type, "");
    EXPECT_EQ(nxs.angles(row_omega, 1), 6.0f);  // the later variable overwrites
    EXPECT_EQ(nxs.monitor(1), 300.0f);
}

// Without omega in the scan table, the canne value dataset is read and put in every frame.
TEST_F(NexusScan, CanneValueWhenOmegaUnknown) {
    FacilityRun run = scan(2, {"gamma"}, {{10.0f, 11.0f}});
    run.motor_values = {{"canne", 33.0f}};
    const NexusRun nxs = read(run);
    EXPECT_TRUE(nxs.is_canne);
    EXPECT_EQ(nxs.angles(row_canne, 2), 33.0f);
    EXPECT_FALSE(nxs.is_omega);
    EXPECT_EQ(nxs.nmoving, 1);  // values from value datasets never move
}

// The scan table's frame count disagrees with the counts, so it is dropped as a whole. Angles keep
// one zero column per counts frame, and no flag is set.
TEST_F(NexusScan, UnreadableTableGivesZeroAnglesOnly) {
    // A data table of three frames for counts of two.
    fixtures::H5Builder b(path("bad.nxs"));
    b.text("entry0/instrument/name", "k7n");
    b.ints("entry0/data_scan/detector_data/data", {2, 2, 2}, std::vector<std::int32_t>(8, 1));
    b.vlen_texts("entry0/data_scan/scanned_variables/variables_names/name", {"omega"});
    b.ints("entry0/data_scan/scanned_variables/variables_names/scanned", {1}, {1});
    // One variable with three values, against the two frames of the counts above.
    b.floats("entry0/data_scan/scanned_variables/data", {1, 3}, ramp(1, 2, 3));
    b.float_value("entry0/instrument/phi/value", 4.0f);
    ASSERT_TRUE(b.close());

    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), path("bad.nxs"), nxs);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    ASSERT_TRUE(nxs.angles.allocated());
    EXPECT_EQ(nxs.angles.extent(2), 2);
    EXPECT_EQ(nxs.angles(row_omega, 1), 0.0f);
    EXPECT_FALSE(nxs.is_omega);
    EXPECT_FALSE(nxs.is_phi);  // value datasets are not read either
    EXPECT_EQ(nxs.nmoving, 0);
    EXPECT_FALSE(nxs.is_virtual);
}

// The names here are one fixed-length string rather than a variable-length list, so no variable is
// taken from the table.
TEST_F(NexusScan, FixedLengthNamesAreNoTable) {
    fixtures::H5Builder b(path("fixed.nxs"));
    b.text("entry0/instrument/name", "k7n");
    b.ints("entry0/data_scan/detector_data/data", {2, 1, 1}, {1, 2});
    b.text("entry0/data_scan/scanned_variables/variables_names/name", "omega");
    b.ints("entry0/data_scan/scanned_variables/variables_names/scanned", {1}, {1});
    b.floats("entry0/data_scan/scanned_variables/data", {1, 2}, {1.0f, 2.0f});
    ASSERT_TRUE(b.close());
    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), path("fixed.nxs"), nxs);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_FALSE(nxs.is_omega);
    EXPECT_EQ(nxs.angles(row_omega, 2), 0.0f);
}

// A file without a scan table but with virtual_cgap is read as a virtual detector. Gamma and nu
// fill their rows for the frame, but their flags stay false, and no monitor is made.
TEST_F(NexusScan, VirtualDetectorFile) {
    FacilityRun run;
    run.nz = 3;
    run.nx = 4;
    run.nframes = 1;
    run.virtual_cgap = 1.2f;
    run.motor_values = {{"gamma", 30.0f}, {"nu", 0.5f}};
    NexusRun nxs = read(run);
    EXPECT_TRUE(nxs.is_virtual);
    EXPECT_EQ(nxs.virtual_cgap, 1.2f);
    EXPECT_EQ(nxs.angles(row_gamma, 1), 30.0f);
    EXPECT_EQ(nxs.angles(row_nu, 1), 0.5f);
    EXPECT_FALSE(nxs.is_gamma || nxs.is_nu || nxs.is_monitor);
    EXPECT_FALSE(nxs.monitor.allocated());
    EXPECT_EQ(nxs.manip, 0);

    run.motor_values = {{"nu", 0.5f}};  // no detector angle: the step ends there
    nxs = read(run);
    EXPECT_TRUE(nxs.is_virtual);
    EXPECT_EQ(nxs.angles(row_nu, 1), 0.0f);
}
