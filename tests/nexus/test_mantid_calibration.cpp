// Calibrations from Mantid NeXus files.
#include <gtest/gtest.h>

#include <fstream>

#include "core/ftext.h"
#include "nexus/run_record.h"
#include "nexus/mantid_calibration.h"
#include "temp_dir_test.h"
#include "support/nexus_writer.h"
#include "support/test_reader.h"

using namespace harvo;

namespace {

// Dataset path inside the calibration files the fixture writes; the Failures test passes a
// different path to get the wrong-path error.
const char* const kValues = "mantid_workspace_1/workspace/values";

class NexusCalibration : public harvo::testing::TempDirTest {};

}  // namespace

TEST_F(NexusCalibration, BananaCellsAndPositions) {
    // Every detector starts at 2.0, which reads back as efficiency 0.5, the reciprocal; zero-based
    // entries 9 to 12 (detectors 10 to 13) probe the activity threshold.
    std::vector<float> values(1600, 2.0f);
    values[9] = 0.0005f;
    values[10] = -0.0005f;
    values[11] = 0.001f;
    values[12] = 0.0f;
    ASSERT_TRUE(fixtures::write_mantid_calibration(path("cal.nxs"), 1600, 1, values));

    // The error record is global and a later successful read does not clear it (see the end of
    // Failures), so it is cleared here before the flag is checked.
    clear_nexus_error();
    CalibrationDetector cal;
    read_calibration(harvo::testing::test_reader(), path("cal.nxs"), kValues, "K40", cal);
    ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
    EXPECT_EQ(cal.name, fixlen("K40", 12));
    EXPECT_EQ(cal.ndet, 1600);
    EXPECT_EQ(cal.npoints, 1);
    EXPECT_EQ(cal.positions(1), 0.0f);
    // For code K40 the positions start at 0 and step by 0.05, so detector 1600 sits at 1599 × 0.05
    // = 79.95.
    EXPECT_EQ(cal.positions(2), 0.05f);
    EXPECT_FLOAT_EQ(cal.positions(1600), 79.95f);
    // Detectors 10 (0.0005), 11 (-0.0005) and 13 (0.0) come out inactive, while detector 12 at
    // exactly 0.001 stays active, as do 9 and 14 at 2.0.
    const std::uint8_t expected[] = {1, 0, 0, 1, 0, 1};  // detectors 9 to 14
    for (int j = 9; j <= 14; ++j) EXPECT_EQ(cal.active(1, j), expected[j - 9]) << j;
    EXPECT_EQ(cal.effic(1, 1), 0.5f);
    // Detector 10 is inactive with stored value 0.0005, yet its efficiency is 1 / 0.001 = 1000
    // rather than 1 / 0.0005.
    EXPECT_EQ(cal.effic(1, 10), 1.0f / 0.001f);
    EXPECT_FALSE(cal.positions_read || cal.effic_inverted);
    EXPECT_FALSE(cal.sigma_effic.allocated() || cal.col3.allocated());
}

TEST_F(NexusCalibration, ShapeAndCodes) {
    // [2][3]: two detectors of three points; element [j][i] is point i+1 of detector j+1.
    ASSERT_TRUE(fixtures::write_mantid_calibration(path("cal.nxs"), 2, 3, {1, 2, 4, 8, 0.0001f, 16}));
    // The code picks the position step: a trailing space still matches K3N, while lower-case k40
    // and K5 give a step of 0.
    const std::pair<const char*, float> codes[] = {{"K7N", 1.25f}, {"K3N ", 0.1f}, {"k40", 0.0f}, {"K5", 0.0f}};
    for (const auto& [code, step] : codes) {
        CalibrationDetector cal;
        read_calibration(harvo::testing::test_reader(), path("cal.nxs"), kValues, code, cal);
        ASSERT_FALSE(nexus_error.flag) << nexus_error.msg;
        EXPECT_EQ(cal.ndet, 2);
        EXPECT_EQ(cal.npoints, 3);
        EXPECT_EQ(cal.positions(2), step) << code;
        // effic and active take the point first and the detector second: effic(3, 1) is element
        // [0][2] = 4, giving 0.25, and active(2, 2) is element [1][1] = 0.0001, which counts as
        // inactive.
        EXPECT_EQ(cal.effic(3, 1), 0.25f);
        EXPECT_EQ(cal.effic(1, 2), 0.125f);
        EXPECT_EQ(cal.active(2, 2), 0);
        EXPECT_EQ(cal.active(2, 1), 1);
    }
}

TEST_F(NexusCalibration, Failures) {
    ASSERT_TRUE(fixtures::write_mantid_calibration(path("cal.nxs"), 2, 2, {1, 1, 1, 1}));
    {
        fixtures::H5Builder b(path("cube.nxs"));
        // A rank-3 dataset at the right path, which the reader rejects as calibration data.
        b.floats(kValues, {1, 2, 2}, {1, 1, 1, 1});
        ASSERT_TRUE(b.close());
    }
    struct Case {
        std::string file, dataset, message;
    };
    const Case cases[] = {
        {path("none.nxs"), kValues, "read_calibration: file " + path("none.nxs") + " not found"},
        {path("cal.nxs"), "other/path", "read_calibration: wrong path. (file " + path("cal.nxs") + ")"},
        {path("cube.nxs"), kValues,
         "read_calibration: error reading calibration data. (file " + path("cube.nxs") + ")"},
    };
    for (const auto& c : cases) {
        CalibrationDetector cal;
        // A stale detector count shows that a failed read resets the record rather than keeping
        // old contents.
        cal.ndet = 5;
        clear_nexus_error();
        read_calibration(harvo::testing::test_reader(), c.file, c.dataset, "K40", cal);
        EXPECT_TRUE(nexus_error.flag);
        EXPECT_EQ(nexus_error.msg, c.message);
        EXPECT_EQ(cal.ndet, 0);
        EXPECT_FALSE(cal.effic.allocated());
    }
    std::ofstream(path("text.nxs")) << "text\n";
    CalibrationDetector cal;
    read_calibration(harvo::testing::test_reader(), path("text.nxs"), kValues, "K40", cal);
    // No clear before this read; the message is still replaced although the flag was already set
    // by the loop.
    EXPECT_EQ(nexus_error.msg, "read_calibration: error opening nexus file: " + path("text.nxs"));

    // A success does not clear an earlier failure.
    read_calibration(harvo::testing::test_reader(), path("cal.nxs"), kValues, "K40", cal);
    // The flag left by the earlier failure survives, although ndet shows the data was read.
    EXPECT_TRUE(nexus_error.flag);
    EXPECT_EQ(cal.ndet, 2);
}
