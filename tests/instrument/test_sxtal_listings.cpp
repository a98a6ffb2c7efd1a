// Listings of single-crystal numor records.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/ftext.h"
#include "instrument/diffractometer.h"
#include "instrument/sxtal_listings.h"

namespace harvo {
namespace {

// The UB entries run from 1 to 9 row by row, so entry (i,j) is 3(i-1)+j.
SxtalNumor record() {
    SxtalNumor n;
    n.numor = 4711;
    n.instrm = fixlen("K8", 12);
    n.header = fixlen("harvo        01-Jan-24 12:00:00", 32);
    n.title = fixlen("YMn2O5", 60);
    n.scan_type = fixlen("omega", 8);
    n.coupling_fact = 2.0f;
    n.hkl_min = Vec3{{1.0f, -2.0f, 3.5f}};
    n.hkl_max = Vec3{{1.5f, 2.5f, 3.75f}};
    n.delta_hkl = Vec3{{0.125f, 0.0f, 0.5f}};
    n.angles = FVec<float, 5>{{90.0f, 45.0f, 30.0f, 60.0f, 0.5f}};
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) n.ub(i, j) = static_cast<float>(3 * (i - 1) + j);
    n.scan = Vec3{{10.0f, 0.05f, 2.0f}};
    n.preset = 1000.0f;
    n.conditions = FVec<float, 5>{{300.0f, 299.0f, 301.0f, 0.5f, 1.25f}};
    n.calc_angl_type = 1;
    n.manip = 3;
    n.nframes = 2;
    n.nangles = 2;
    n.npix = 3;
    // Five rows by two frames. Frame 2 has only row 3 set.
    n.frame_values.allocate(5, 2, 0.0f);
    n.frame_values(1, 1) = 1.5f;
    n.frame_values(2, 1) = 1000.0f;
    n.frame_values(3, 1) = 12.5f;
    n.frame_values(4, 1) = 10.25f;
    n.frame_values(5, 1) = 20.5f;
    n.frame_values(3, 2) = -2.5f;
    // Three pixels by two frames. Frame 1 sums to 7.5 and frame 2 to 0.
    n.counts.allocate(3, 2, 0.0f);
    n.counts(1, 1) = 2.5f;
    n.counts(2, 1) = 2.5f;
    n.counts(3, 1) = 2.5f;
    return n;
}

// The global angle units are set to "deg" so that angles print with that unit, and restored
// afterwards.
class SxtalListings : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = current_instrm.angl_units;
        current_instrm.angl_units = fixlen("deg", kUnitsLen);
    }
    void TearDown() override { current_instrm.angl_units = saved_; }
    std::string saved_;
};

// A space followed by 75 dashes.
const std::string kRule = " " + std::string(75, '-') + "\n";
const std::string kUb =
    " \n"
    "       ORIENTATION MATRIX  UB\n"
    " --------------------------------------\n"
    " \n"
    "     1.0000000   2.0000000   3.0000000\n"
    "     4.0000000   5.0000000   6.0000000\n"
    "     7.0000000   8.0000000   9.0000000\n"
    " \n";

TEST_F(SxtalListings, Full) {
    SxtalNumor n = record();
    std::ostringstream os;
    write_sxtal_numor(n, os);
    const std::string head = kRule + " ---  Information about the NUMOR:   4711 of instrument K8\n" + kRule + " \n";
    const std::string body =
        "         HEADER: harvo        01-Jan-24 12:00:00 \n"
        "          TITLE: YMn2O5\n"
        "      INTRUMENT: K8          \n"
        "      SCAN_TYPE: omega   \n"
        "  COUPLING_FACT:    2.000\n"
        "      HKL(Min.):    1.000  -2.000   3.500\n"
        "      HKL(Max.):    1.500   2.500   3.750\n"
        "      DELTA-hkl:    0.125   0.000   0.500\n"
        "      ANGLE_PHI:         90.000 deg \n"
        "      ANGLE_CHI:         45.000 deg \n"
        "    ANGLE_OMEGA:         30.000 deg \n"
        "    ANGLE_gamm:         60.000 deg \n"
        "      ANGLE_PSI:          0.500 deg \n"
        "     SCAN_START:         10.000 deg \n"
        "     SCAN_STEP :          0.050 deg \n"
        "     SCAN_WIDTH:          2.000 deg \n"
        "         PRESET:       1000.000\n"
        "    Temp-SETPNT:        300.000 Kelvin\n"
        "    Temp-REGUL.:        299.000 Kelvin\n"
        "    Temp-SAMPLE:        301.000 Kelvin\n"
        "      VOLTMETER:          0.500\n"
        " Magnetic Field:          1.250\n";
    const std::string sizes =
        "  Calc. angl. type:      1\n"
        "  Principal  angle:      3\n"
        "  Number of frames:      2\n"
        "  Number of angles:      2\n"
        "  Number of pixels:      3\n"
        " \n"
        "  Profile with all counts in detector: \n";
    // Each frame line prints rows 1, 2, 4 and 5, then row 3 rounded, then the count sum rounded.
    // So 12.5 prints as 13, -2.5 as -3 and 7.5 as 8.
    EXPECT_EQ(os.str(), head + body + kUb + sizes +
                            "        1.50     1000.00       10.25       20.50      13       8\n"
                            "        0.00        0.00        0.00        0.00      -3       0\n");

    // Without counts the sum is left out; without a frame table there are no frame lines.
    n.counts.deallocate();
    os.str("");
    write_sxtal_numor(n, os);
    EXPECT_EQ(os.str(), head + body + kUb + sizes +
                            "        1.50     1000.00       10.25       20.50      13\n"
                            "        0.00        0.00        0.00        0.00      -3\n");
    n.frame_values.deallocate();
    os.str("");
    write_sxtal_numor(n, os);
    EXPECT_EQ(os.str(), head + body + kUb + sizes);

    // One angle a frame: the missing second angle shows as 0.
    n.frame_values.allocate(4, 1, 1.0f);
    os.str("");
    write_sxtal_numor(n, os);
    EXPECT_EQ(os.str().substr(os.str().size() - 57), "        1.00        1.00        1.00        0.00       1\n");
}

TEST_F(SxtalListings, Header) {
    SxtalNumor n = record();
    // For this scan type the scan start, step and width print in r.l.u. instead of the angle
    // units.
    n.scan_type = fixlen("q-scan", 8);  // a scan in reciprocal-lattice units
    std::ostringstream os;
    // The header listing trims the fixed-length fields and leaves out the coupling, delta-hkl,
    // angles, preset, sizes and frames. It still ends with the UB block.
    write_headerinfo_sxtal_numor(n, os);
    EXPECT_EQ(os.str(), kRule + " ---  Information about the NUMOR:   4711 of instrument K8\n" + kRule +
                            " \n"
                            "         HEADER: harvo        01-Jan-24 12:00:00\n"
                            "          TITLE: YMn2O5\n"
                            "      INTRUMENT: K8\n"
                            "      SCAN_TYPE: q-scan\n"
                            "      HKL(Min.):    1.000  -2.000   3.500\n"
                            "      HKL(Max.):    1.500   2.500   3.750\n"
                            "     SCAN_START:         10.000 r.l.u.\n"
                            "     SCAN_STEP :          0.050 r.l.u.\n"
                            "     SCAN_WIDTH:          2.000 r.l.u.\n"
                            "    Temp-SETPNT:        300.000 Kelvin\n"
                            "    Temp-REGUL.:        299.000 Kelvin\n"
                            "    Temp-SAMPLE:        301.000 Kelvin\n"
                            "      VOLTMETER:          0.500\n"
                            " Magnetic Field:          1.250\n" +
                            kUb);
}

}  // namespace
}  // namespace harvo
