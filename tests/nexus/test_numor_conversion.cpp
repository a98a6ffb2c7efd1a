// A NeXus run as a powder numor, and the detector-angle row for the adders.
#include <gtest/gtest.h>

#include "core/ftext.h"
#include "nexus/run_record.h"
#include "nexus/reader.h"
#include "nexus/numor_conversion.h"
#include "temp_dir_test.h"
#include "support/nexus_run.h"
#include "support/test_reader.h"
#include "support/nexus_writer.h"

using namespace harvo;

namespace {

// A run of nz x nx pixels over nframes frames; angle row r of frame k holds 10 r + k.
NexusRun run(const std::string& inst, int nz, int nx, int nframes) {
    // Every angle row is filled for every frame so a value tells which row and frame it came from,
    // e.g. row 8 of frame 1 holds 81.
    NexusRun nxs = fixtures::nexus_run(nz, nx, nframes);
    nxs.instrument_name = inst;
    for (int k = 1; k <= nframes; ++k)
        for (int r = 1; r <= 8; ++r) nxs.angles(r, k) = 10.0f * static_cast<float>(r) + static_cast<float>(k);
    return nxs;
}

}  // namespace

TEST(NexusToNumor, BananaScansStartAtFirstTwoTheta) {
    struct Case {
        const char* inst;
        int npix;
        float step, last;
    };
    // For these instruments the scan begins at 2theta of frame 1 and steps 0.1 per pixel, ignoring
    // scan_start and scan_step; the last point is 81 + (1600 − 1) × 0.1 for k40 and 81 + 1279 ×
    // 0.1 for k3n.
    const Case cases[] = {{"k40", 1600, 0.1f, 159.9f}, {"k3n", 1280, 0.1f, 127.9f}};
    for (const auto& c : cases) {
        NexusRun nxs = run(c.inst, 1, c.npix, 1);
        nxs.scan_start = 5.0f;
        nxs.scan_step = 7.0f;
        const PowderNumor num = nxs_to_powder_numor(nxs);
        EXPECT_EQ(num.scan(1), 81.0f) << c.inst;  // 2theta of frame 1
        EXPECT_FLOAT_EQ(num.scan(2), c.step) << c.inst;
        EXPECT_FLOAT_EQ(num.scan(3), 81.0f + c.last) << c.inst;
    }
    // Any other instrument, or an upper-case name, keeps the run's scan.
    for (const char* inst : {"k3m", "K40"}) {
        NexusRun nxs = run(inst, 2, 5, 1);
        nxs.scan_start = 5.0f;
        nxs.scan_step = 0.5f;
        nxs.scan_width = 99.0f;
        const PowderNumor num = nxs_to_powder_numor(nxs);
        EXPECT_EQ(num.scan(1), 5.0f) << inst;
        EXPECT_EQ(num.scan(2), 0.5f) << inst;
        // 9.5 matches 5 + (10 − 1) × 0.5 for the 2 × 5 pixels, so scan_width 99 does not enter the
        // result.
        EXPECT_EQ(num.scan(3), 9.5f) << inst;
    }
}

TEST(NexusToNumor, TextsConditionsAndSizes) {
    // The leading space of the instrument name is dropped in instrm, as checked below.
    NexusRun nxs = run(" k5", 2, 3, 2);
    nxs.numor = 4321;
    nxs.manip = 2;
    nxs.user = "A very long user name that goes ";
    nxs.local_contact = "on and on";
    nxs.end_time = "today";
    nxs.experiment_id = "short";
    nxs.scan_type = "2theta-long";
    nxs.wavelength = 1.3f;
    nxs.set_temp = 1.0f;
    nxs.reg_temp = 2.0f;
    nxs.temperature = 3.0f;
    nxs.mag_field = 5.0f;
    nxs.geometry = "NB";
    const PowderNumor num = nxs_to_powder_numor(nxs);
    EXPECT_EQ(num.numor, 4321);
    EXPECT_EQ(num.manip, 2);
    // The user text loses its trailing space to 31 characters, then local_contact is appended and
    // the whole cut at 32, leaving only its first letter.
    EXPECT_EQ(num.header, "A very long user name that goeso");
    EXPECT_EQ(num.title, fixlen("short", 32));
    EXPECT_EQ(num.instrm, fixlen("k5", 12));
    // scan_type is cut to 8 characters.
    EXPECT_EQ(num.scan_type, "2theta-l");
    EXPECT_EQ(num.wave, 1.3f);
    // conditions hold set_temp, reg_temp and temperature, then 0, then mag_field.
    EXPECT_EQ(num.conditions, (FVec<float, 5>{{1.0f, 2.0f, 3.0f, 0.0f, 5.0f}}));
    // Geometry NB gives angle type 1; 4C gives 0 below.
    EXPECT_EQ(num.calc_angl_type, 1);
    EXPECT_EQ(num.npix, 6);
    EXPECT_EQ(num.nframes, 2);
    EXPECT_EQ(num.nangles, 1);
    // Four rows per frame here: timef, monitor, total counts and the scanned angle, as the next
    // tests show.
    EXPECT_EQ(num.frame_values.extent(1), 4);

    nxs.geometry = "4C";
    EXPECT_EQ(nxs_to_powder_numor(nxs).calc_angl_type, 0);
}

TEST(NexusToNumor, PerFrameTableTotalsAndMidpoints) {
    NexusRun nxs = run("k3m", 1, 1, 3);
    nxs.timef = Array1<float>{1.0f, 2.0f, 3.5f};
    nxs.monitor = Array1<float>{10.0f, 20.0f, 33.0f};
    nxs.total_counts = Array1<float>{7.0f, 8.0f, 9.0f};
    nxs.is_timef = nxs.is_total_counts = true;
    nxs.is_phi = nxs.is_canne = nxs.is_gamma = nxs.is_tth = true;

    PowderNumor num = nxs_to_powder_numor(nxs);
    // time is the sum of timef: 1 + 2 + 3.5 = 6.5.
    EXPECT_EQ(num.time, 6.5f);
    EXPECT_EQ(num.monitor, 0.0f);  // no monitor flag: row 2 stays 0
    // frame_values is indexed (row, frame): row 1 holds timef, row 2 the monitor only when
    // is_monitor is set, row 3 total counts.
    EXPECT_EQ(num.frame_values(2, 3), 0.0f);
    EXPECT_EQ(num.frame_values(1, 3), 3.5f);
    EXPECT_EQ(num.frame_values(3, 2), 8.0f);
    // Each angle is the midpoint of its row's first and last frame; the expected values trace phi
    // to row 1, omega row 3, gamma row 4, psi row 5, canne row 6 and 2theta row 8.
    EXPECT_EQ(num.angles(1), 12.0f);  // (13 + 11) / 2
    EXPECT_EQ(num.angles(2), 0.0f);   // chi unknown
    EXPECT_EQ(num.angles(3), 62.0f);  // canne stands in for omega
    EXPECT_EQ(num.angles(4), 82.0f);  // 2theta before gamma
    EXPECT_EQ(num.angles(5), 0.0f);

    nxs.is_monitor = nxs.is_omega = true;
    nxs.is_tth = false;
    num = nxs_to_powder_numor(nxs);
    // With the flag set the monitor is the mean, (10 + 20 + 33) / 3 = 21.
    EXPECT_EQ(num.monitor, 21.0f);
    // Once is_omega is set, omega (row 3) is taken instead of canne, and with is_tth cleared gamma
    // (row 4) fills the fourth angle.
    EXPECT_EQ(num.angles(3), 32.0f);
    EXPECT_EQ(num.angles(4), 42.0f);

    nxs = run("k3m", 1, 1, 1);  // one frame: the midpoints are that frame's angles
    nxs.is_psi = true;
    EXPECT_EQ(nxs_to_powder_numor(nxs).angles(5), 51.0f);
}

TEST(NexusToNumor, CountsLaidOutTubeAfterTube) {
    NexusRun nxs = run("k7n", 2, 3, 2);
    for (int k = 1; k <= 2; ++k)
        for (int j = 1; j <= 3; ++j)
            for (int i = 1; i <= 2; ++i) nxs.counts(i, j, k) = 100 * k + 10 * j + i;
    const PowderNumor num = nxs_to_powder_numor(nxs);
    // Counts become pixel × frame with pixel = i + nz (j − 1): entry 4 is i = 2 of tube 2 and
    // entry 5 is i = 1 of tube 3.
    ASSERT_EQ(num.counts.extent(1), 6);
    EXPECT_EQ(num.counts(1, 1), 111.0f);
    EXPECT_EQ(num.counts(4, 1), 122.0f);  // pixel 2 of tube 2
    EXPECT_EQ(num.counts(5, 2), 231.0f);
}

TEST(NexusToNumor, ScannedAngleRows) {
    struct Case {
        const char* scan_type;
        int nmoving;
        int rows;          // rows of the per-frame table
        float row4, row5;  // frame 2
    };
    // The row count follows nmoving: 0 or 1 give 4 rows, 2 gives 5, 3 gives 6; row 4 holds the
    // scanned angle at frame 2 and row 5 gamma for omega and canne with two moving axes, while phi
    // with two and omega with three leave both at 0.
    const Case cases[] = {
        {"phi", 1, 4, 12.0f, 0.0f}, {"2theta", 0, 4, 82.0f, 0.0f}, {"psi", 1, 4, 52.0f, 0.0f},
        {"", 0, 4, 0.0f, 0.0f},     {"omega", 2, 5, 32.0f, 42.0f}, {"canne", 2, 5, 62.0f, 42.0f},
        {"phi", 2, 5, 0.0f, 0.0f},  {"omega", 3, 6, 0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        NexusRun nxs = run("k3m", 1, 1, 2);
        nxs.scan_type = c.scan_type;
        nxs.nmoving = c.nmoving;
        const PowderNumor num = nxs_to_powder_numor(nxs);
        ASSERT_EQ(num.frame_values.extent(1), c.rows) << c.scan_type << c.nmoving;
        EXPECT_EQ(num.frame_values(4, 2), c.row4) << c.scan_type << c.nmoving;
        if (c.rows >= 5) {
            EXPECT_EQ(num.frame_values(5, 2), c.row5) << c.scan_type << c.nmoving;
        }
    }
}

TEST(NexusToNumor, RunWithoutFramesOrArrays) {
    NexusRun nxs;
    // A run with no frames whose flags are set without the arrays behind them; the conversion
    // yields zeros and leaves its tables unallocated.
    initialize_nexus(nxs);
    nxs.instrument_name = "k40";
    nxs.is_tth = nxs.is_monitor = true;  // flags without arrays
    const PowderNumor num = nxs_to_powder_numor(nxs);
    EXPECT_EQ(num.monitor, 0.0f);
    EXPECT_EQ(num.angles(4), 0.0f);
    EXPECT_EQ(num.scan(1), 0.0f);
    EXPECT_FALSE(num.frame_values.allocated());
    EXPECT_FALSE(num.counts.allocated());
}

TEST(NexusDetectorAngleRow, TakesTwoThetaElseGamma) {
    NexusRun nxs = run("k3m", 1, 1, 3);
    nxs.total_counts = Array1<float>{7.0f, 8.0f, 9.0f};
    nxs.is_total_counts = true;
    nxs.scan_type = "gamma";

    // Row 3 takes 2theta of frame 3 (83) when is_tth is set, otherwise gamma (43) when is_gamma is
    // set, otherwise 0.
    const std::tuple<bool, bool, float> cases[] = {{true, true, 83.0f}, {false, true, 43.0f}, {false, false, 0.0f}};
    for (const auto& [tth, gamma, expected] : cases) {
        nxs.is_tth = tth;
        nxs.is_gamma = gamma;
        PowderNumor num = nxs_to_powder_numor(nxs);
        EXPECT_EQ(num.frame_values(3, 3), 9.0f);  // the conversion itself keeps total counts
        // Overwrites row 3, which the conversion filled with total counts.
        set_detector_angle_row(nxs, num);
        EXPECT_EQ(num.frame_values(3, 3), expected);
        EXPECT_EQ(num.frame_values(4, 3), 43.0f);  // the scanned angle stays
    }
}

class NexusFileToNumor : public harvo::testing::TempDirTest {};

TEST_F(NexusFileToNumor, BananaRunFromFile) {
    fixtures::FacilityRun file = fixtures::typical_run("K40", 98765);
    // Zero counts for every pixel of both frames; only metadata and the scan matter here.
    file.fill_counts(1, 1600, 2, [](int, int, int) { return 0; });
    // The lists give per-frame 2theta, monitor and time, as read back below: time 60 + 60 = 120
    // and monitor mean 1000.
    file.scan_2theta({20.0f, 20.05f}, {1000.0f, 1000.0f}, {60.0f, 60.0f});
    ASSERT_TRUE(fixtures::write_facility_run(path("098765.nxs"), file));
    NexusRun nxs;
    read_nexus(harvo::testing::test_reader(), path("098765.nxs"), nxs);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    PowderNumor num = nxs_to_powder_numor(nxs);
    set_detector_angle_row(nxs, num);
    EXPECT_EQ(num.numor, 98765);
    EXPECT_EQ(trim(num.instrm), "k40");
    // The k40 scan starts at 2theta of frame 1.
    EXPECT_EQ(num.scan(1), 20.0f);
    EXPECT_EQ(num.time, 120.0f);
    EXPECT_EQ(num.monitor, 1000.0f);
    EXPECT_EQ(num.frame_values(3, 2), 20.05f);
    EXPECT_EQ(num.frame_values(4, 2), 20.05f);  // 2theta moved by more than 0.01
}
