// Reading the keyword instrument definition file and the alpha file it names.
#include <gtest/gtest.h>

#include <string>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrm_def_fixture.h"
#include "instrument/diffractometer.h"
#include "instrument/instrument_file.h"

namespace harvo {
namespace {

using testing::ScratchDir;
using testing_instrm::mat3_rows;
using testing_instrm::reset_instrument_state;

// The same UB matrix, row by row, as the one spelled out under UBMAT in kGoodFile, so the expected
// orientation can be built from it.
const float kUb[3][3] = {{-0.0989455f, 0.0045075f, -0.1588914f},
                         {0.0671905f, -0.1487497f, -0.0460609f},
                         {-0.1005396f, -0.0642365f, 0.0607861f}};

// A file exercising every plain keyword, comments, blank lines, unknown
// keywords, case, commas, records over several lines and a long line.
const std::string kGoodFile = std::string(R"(! instrument definition
   # another comment

info   Test instrument for reading
name  K7N-high
GEOM 4 Eulerian_4C
BLFR z-up
dist_units mm
ANGL_UNITS deg
DATA_ORDERING Tube_by_tube
DET_TYPE Cylindrical ipsd 3
UNKNOWN_KEY 1 2 3
WAVE 1.6
WAVE_LIMITS 1.5 1.7
DIM_XZP 300.0 200.0 4 3
GAPS_CA_AN 1.25, 2.5
GAMM_NU_CENTRE 12.5 0.0
ROT_ORDER zyx
TILT_ANGLES 0.0 0.001 0.0
RESOL 0.75
GAM+_LIMITS 0 120
GAM-_LIMITS -10 0
NU_LIMITS -20 20
X_LIMITS 0 50
Z_LIMITS 1 45
UBMAT 9 9 9
 -0.0989455  0.0045075 -0.1588914 7.0
  0.0671905 -0.1487497
 -0.0460609 this text is dropped
 -0.1005396, -0.0642365,  0.0607861
SETTING 0 1 0 -1 0 0 0 0 1
NUM_ANG 2
NUM_ANG x
ANG_LIMITS
2Theta 0.0 160.0 0.0 1.5
'Omega axis' -10 100 0.1 2
NUM_DISP 2
DISP_LIMITS
Tx -5 5 0.1
Tz -2 2 0.3
DET_OFF 1.0 2.0 3.0
RANGE_TIME
omega 3
 10 1
 20 2
 30 3
! between motors

Omega2 1
 5 0.5
)") + "DIST_DET" + std::string(106, ' ') +
                              "12345.5\n";

TEST(ReadInstrument, GoodFile) {
    reset_instrument_state();
    ScratchDir dir;
    // The path is passed with trailing blanks, and the file must still be found and read.
    read_current_instrm(dir.write("good.geom", kGoodFile) + "   ");
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    ASSERT_TRUE(current_instrm.is_set);
    const Diffractometer& d = current_instrm;
    EXPECT_EQ(d.info, fixlen("Test instrument for reading", 80));
    // Names are padded to 12 characters, as the angle and displacement names below also are.
    EXPECT_EQ(d.name, "K7N-high    ");
    EXPECT_EQ(d.igeom, 4);
    EXPECT_EQ(d.geom, "Eulerian_4C    ");
    EXPECT_EQ(d.data_ordering, fixlen("Tube_by_tube", 30));
    // det_type keeps the whole remaining text, while ipsd is read from its last field, 3.
    EXPECT_EQ(d.det_type, fixlen("Cylindrical ipsd 3", 30));
    EXPECT_EQ(d.ipsd, 3);
    // "DIST_DET" (8 characters) plus 106 blanks puts "12345.5" in columns 115 to 121. The first
    // 120 columns therefore hold "12345.", and the value read is 12345.0.
    EXPECT_EQ(d.dist_det, 12345.0f);  // the line is examined in its first 120 characters
    EXPECT_EQ(d.wave, 1.6f);
    EXPECT_EQ(d.wave_limits(1), 1.5f);
    EXPECT_EQ(d.wave_limits(2), 1.7f);
    EXPECT_EQ(d.horiz_size, 300.0f);
    EXPECT_EQ(d.np_horiz, 4);
    EXPECT_EQ(d.np_vert, 3);
    // GAPS_CA_AN accepts a comma between its two values; the cathode gap comes first.
    EXPECT_EQ(d.cgap, 1.25f);
    EXPECT_EQ(d.agap, 2.5f);
    EXPECT_EQ(d.gn_centre(1), 12.5f);
    EXPECT_EQ(d.rot_order, "zyx");
    // A single non-zero tilt angle of 0.001 is enough to set tilted.
    EXPECT_TRUE(d.tilted);
    EXPECT_EQ(d.d_min, 0.75f);
    // limits_given is set once the GAM+, GAM-, NU, X and Z limit lines have been read.
    EXPECT_TRUE(d.limits_given);
    EXPECT_EQ(d.gam_neg_limits(1), -10.0f);
    EXPECT_EQ(d.z_limits(1), 1.0f);
    EXPECT_EQ(d.num_ang, 2);  // an unreadable count is passed over
    EXPECT_EQ(d.ang_names(1), "2Theta      ");
    // A quoted motor name keeps its inner blank.
    EXPECT_EQ(d.ang_names(2), "Omega axis  ");
    EXPECT_EQ(d.ang_limits(2, 1), -10.0f);
    // Each ANG_LIMITS line gives the name, lower and upper limits, offset and velocity. Omega axis
    // therefore has offset 0.1, and 2Theta has velocity 1.5.
    EXPECT_EQ(d.ang_offsets(2), 0.1f);
    EXPECT_EQ(d.ang_velocity(1), 1.5f);
    EXPECT_EQ(d.disp_names(2), "Tz          ");
    EXPECT_EQ(d.disp_offsets(1), 0.1f);
    EXPECT_EQ(d.disp_offsets(2), 0.3f);
    EXPECT_EQ(d.det_offsets(3), 3.0f);
    // range_time is indexed (range or time, pair, motor). Omega's three pairs fill pair slots 1 to
    // 3, and its fourth slot stays 0. The comment and blank line between motors are skipped, so
    // Omega2 becomes motor 2.
    ASSERT_TRUE(d.range_time_given);
    EXPECT_EQ(d.range_time.extent(3), 2);
    EXPECT_EQ(d.range_time(1, 3, 1), 30.0f);
    EXPECT_EQ(d.range_time(2, 3, 1), 3.0f);
    EXPECT_EQ(d.range_time(1, 4, 1), 0.0f);
    EXPECT_EQ(d.range_time(1, 1, 2), 5.0f);
    EXPECT_EQ(d.range_time(2, 1, 2), 0.5f);

    // The setting matrix (columns e1, e2, e3) is applied to the UB matrix given.
    const Mat3 s = mat3_rows({{0, -1, 0}, {1, 0, 0}, {0, 0, 1}});
    // The SETTING line lists e1 = (0,1,0), e2 = (-1,0,0) and e3 = (0,0,1). Taken as columns, they
    // give rows {0,-1,0}, {1,0,0}, {0,0,1}.
    EXPECT_EQ(d.setting, s);
    ASSERT_TRUE(current_orient.orient_set);
    // UBMAT ignores the numbers on its own line and reads three values per row. It continues on
    // the next line when a line falls short and drops anything after the third value. So 7.0 and
    // the trailing text are skipped, and the nine values come out as kUb.
    EXPECT_EQ(current_orient.ub, mat3_product(s, mat3_rows(kUb)));
    EXPECT_EQ(current_orient.setting, s);
    EXPECT_EQ(current_orient.wave, 1.6f);  // "WAVE" gives the orientation its wavelength
}

TEST(ReadInstrument, EmptyFileGivesDefaults) {
    reset_instrument_state();
    ScratchDir dir;
    // An orientation and an earlier error are set up first to show that an empty file changes
    // neither of them.
    set_current_orient(1.0f, mat3_rows(kUb));
    const Orientation before = current_orient;
    set_error(3, "an earlier error");
    const ErrorRecord earlier = err_vorn;
    read_current_instrm(dir.write("empty.geom", ""));
    EXPECT_EQ(err_vorn, earlier);  // not cleared, nothing added
    EXPECT_TRUE(current_instrm.is_set);
    EXPECT_EQ(current_orient, before);
    const Diffractometer got = current_instrm;
    current_instrm = Diffractometer{};
    // The reference record is built by init_current_instrument on a fresh Diffractometer, so an
    // empty file must give exactly those defaults with is_set added.
    init_current_instrument();
    current_instrm.is_set = true;  // the defaults, from a complete file
    EXPECT_EQ(got, current_instrm);
}

TEST(ReadInstrument, MissingFileLeavesTheRecord) {
    reset_instrument_state();
    ScratchDir dir;
    // The name is set beforehand to show that a file that cannot be opened leaves the record
    // untouched and unset.
    current_instrm.name = "kept        ";
    read_current_instrm(dir.path("none.geom"));
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), "Error opening the file: " + dir.path("none.geom"));
    EXPECT_EQ(current_instrm.name, "kept        ");
    EXPECT_FALSE(current_instrm.is_set);

    clear_error();
    read_current_instrm(dir.path());  // a directory is not an instrument file
    EXPECT_EQ(err_msg(), "Error opening the file: " + dir.path());
}

TEST(ReadInstrument, EfficiencyBlocksUseTheWorkingPixelCounts) {
    reset_instrument_state();
    ScratchDir dir;
    std::string before_dim = "DET_ALPHAS\n";
    // DET_ALPHAS is sized by the pixel counts in effect when it appears, here 32 × 32 before
    // DIM_XZP. Entry (i,j) holds i·100 + j, so (32,31) is 3231.
    for (int i = 1; i <= 32; ++i) {
        for (int j = 1; j <= 32; ++j) before_dim += " " + std::to_string(i * 100 + j);
        before_dim += "\n";
    }
    read_current_instrm(dir.write("a.geom", before_dim + "DIM_XZP 300.0 300.0 4 3\n"));
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(current_instrm.alphas.extent(1), 32);
    EXPECT_EQ(current_instrm.alphas(32, 31), 3231.0f);

    // With 4 horizontal and 3 vertical pixels, each alphas row takes four values. It continues on
    // the next line when short and drops the rest of a line once full. Row 2 is 5 6 7 8, and row 3
    // starts at the next line's 9.
    const std::string after_dim = R"(DIM_XZP 300.0 300.0 4 3
DET_ALPHAS
1 2 3 4
5 6
7 8 9
9 10 11 12 13
DET_SHIFTS
   4
0.5 -0.5
1.5 2.5 9.9
DET_SIGMA_ALPHAS
0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9 1.0 1.1 1.2
13 14 15 16
17 18 19 20
RESOLUTION_SURFACE 2 3
1 2 3
4 5 6
)";
    read_current_instrm(dir.write("b.geom", after_dim));
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    const Diffractometer& d = current_instrm;
    ASSERT_TRUE(d.alphas_given);
    EXPECT_EQ(d.alphas.extent(1), 3);
    EXPECT_EQ(d.alphas.extent(2), 4);
    EXPECT_EQ(d.alphas(2, 1), 5.0f);
    EXPECT_EQ(d.alphas(2, 4), 8.0f);  // "9" after the row's last value is dropped
    EXPECT_EQ(d.alphas(3, 1), 9.0f);
    ASSERT_TRUE(d.shifts_given);
    // The count line "   4" is followed by four values over two lines; the 9.9 beyond them is
    // dropped.
    EXPECT_EQ(d.shifts(4), 2.5f);
    ASSERT_TRUE(d.sigma_alphas_given);
    // Only the first four of the twelve values on the first sigma line are used; rows 2 and 3 come
    // from the following lines.
    EXPECT_EQ(d.sigma_alphas(1, 4), 0.4f);
    EXPECT_EQ(d.sigma_alphas(2, 1), 13.0f);
    EXPECT_EQ(d.sigma_alphas(3, 4), 20.0f);
    ASSERT_TRUE(d.res_surface_given);
    // RESOLUTION_SURFACE takes its two sizes on the keyword line, here 2 rows of 3 values.
    EXPECT_EQ(d.res_n1, 2);
    EXPECT_EQ(d.res_surface(2, 3), 6.0f);
}

TEST(ReadInstrument, ShiftsBeforeEfficienciesAreIgnored) {
    reset_instrument_state();
    ScratchDir dir;
    // With no efficiencies given, the DET_SHIFTS block is not taken, yet reading carries on and
    // the later NAME line still applies.
    read_current_instrm(dir.write("s.geom", "DIM_XZP 1 1 2 1\nDET_SHIFTS\n   2\n0.5 0.5\nNAME after\n"));
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_FALSE(current_instrm.shifts_given);
    EXPECT_EQ(trim(current_instrm.name), "after");
}

class AlphaFile : public ::testing::Test {
  protected:
    void SetUp() override { reset_instrument_state(); }
    // Writes the alpha file, then an instrument file that sets a 3 × 2 detector, adds any lines in
    // before, names the alpha file and finally sets NAME. The tests can then see whether reading
    // goes on after the alpha file.
    void read(const std::string& alpha, const std::string& before = "") {
        const std::string a = dir.write("eff.dat", alpha);
        read_current_instrm(
            dir.write("i.geom", "DIM_XZP 30 20 3 2\n" + before + "ALPHA_FILE  " + a + "\nNAME after\n"));
    }
    ScratchDir dir;
};

TEST_F(AlphaFile, EfficienciesSigmasAndShifts) {
    // The alpha file holds a title line and one efficiency row per vertical pixel. Then comes a
    // sigma heading followed by one skipped line and the sigma rows. Last come a shift heading and
    // three shifts spread over two lines.
    read(R"(Efficiencies of the test detector
1.0 1.1 1.2
0.9 0.8 0.7
  Sigma of the efficiencies
this line is not read
0.01 0.02 0.03
0.04 0.05 0.06
Shifts of the tubes
0.5 -0.5
1.5
)");
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    const Diffractometer& d = current_instrm;
    EXPECT_TRUE(d.alphas_given);
    EXPECT_EQ(d.alphas(1, 3), 1.2f);
    EXPECT_EQ(d.alphas(2, 1), 0.9f);
    EXPECT_TRUE(d.sigma_alphas_given);
    EXPECT_EQ(d.sigma_alphas(2, 3), 0.06f);
    EXPECT_TRUE(d.shifts_given);
    EXPECT_EQ(d.shifts(3), 1.5f);
    EXPECT_EQ(trim(d.alpha_file), dir.path("eff.dat"));
    EXPECT_EQ(trim(d.name), "after");  // the instrument file goes on
}

TEST_F(AlphaFile, EfficienciesOnly) {
    // A file that ends after the efficiencies leaves sigmas and shifts unset without raising an
    // error.
    read("title\n1 2 3\n4 5 6\n");
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_TRUE(current_instrm.alphas_given);
    EXPECT_FALSE(current_instrm.sigma_alphas_given);
    EXPECT_FALSE(current_instrm.shifts_given);
}

// The shift section right after the efficiencies is read also when sigmas
// came earlier from the instrument file.
TEST_F(AlphaFile, ShiftsAfterEfficienciesWithEarlierSigmas) {
    // The sigmas come from the DET_SIGMA_ALPHAS lines in the instrument file, and the alpha file's
    // heading after its efficiencies is followed by the shifts 7 8 9.
    read("title\n1 2 3\n4 5 6\nshift\n7 8 9\n", "DET_SIGMA_ALPHAS\n1 1 1\n1 1 1\n");
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_TRUE(current_instrm.shifts_given);
    EXPECT_EQ(current_instrm.shifts(1), 7.0f);
}

TEST_F(AlphaFile, Failures) {
    const std::string a = dir.path("eff.dat");
    struct Case {
        std::string alpha, msg;
    };
    // A bad value, missing rows, a sigma section one row short, and two shifts where three are
    // needed each fail. A failure in the alpha file undoes efficiencies already read and leaves
    // the instrument unset.
    const Case cases[] = {
        {"title\n1 2 3\n4 x 6\n",
         "Error in file: " + a + ", reading the efficiency of 2D-detector, efficiencies not applied!"},
        {"title\n", "Error in file: " + a + ", reading the efficiency of 2D-detector, efficiencies not applied!"},
        {"title\n1 2 3\n4 5 6\nsigma\nskipped\n1 2 3\n",
         "Error in file: " + a + ", reading the sigma of efficiency of 2D-detector, sigma-efficiencies not applied!"},
        {"title\n1 2 3\n4 5 6\nshifts\n1 2\n",
         "Error in file: " + a + ", reading the pixel-shifts of 2D-detector, shifts not applied!"},
    };
    for (const Case& c : cases) {
        reset_instrument_state();
        read(c.alpha);
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_msg(), c.msg);
        EXPECT_FALSE(current_instrm.alphas_given);
        EXPECT_FALSE(current_instrm.shifts_given);
        EXPECT_FALSE(current_instrm.is_set);
    }
    reset_instrument_state();
    const std::string missing = dir.path("missing.dat");
    // A named alpha file that does not exist gets its own message.
    read_current_instrm(dir.write("m.geom", "ALPHA_FILE " + missing + "\n"));
    EXPECT_EQ(err_msg(), "Error the alpha file: " + missing + ", does not exist!");
    EXPECT_FALSE(current_instrm.alphas_given);
}

// Every failing keyword gives its own message naming the file; sizes and
// counts beyond what the record can hold are refused.
TEST(ReadInstrument, FailureMessages) {
    struct Case {
        std::string text, suffix;
    };
    // One row of 3 values, where the default detector needs 32 rows.
    std::string thirty_two_rows_short = "DET_ALPHAS\n1 2 3\n";
    // Alternate spellings such as WAV_LIMITS, DIM_XY, DIM_XZ, GAPS_DET and GN_CENTRE are
    // recognised and fail with the messages for the values they read. Pixel counts of -2 or 100000
    // × 100000, 16 angular or 11 displacement motors, and 11 range-time pairs are refused.
    // ANG_LIMITS, DISP_LIMITS and RANGE_TIME fail when no motor count precedes them.
    const Case cases[] = {
        {"GEOM Laue\n", ", reading the geometry code"},
        {"DET_TYPE Flat ipsd x\n", ", reading the type of detector (ipsd)"},
        {"DIST_DET abc\n", ", reading the distance sample-detector"},
        {"WAVE\n", ", reading the wavelength"},
        {"WAV_LIMITS 1.0\n", ", reading the wavelength limits"},
        {"DIM_XY 1 2 3\n", ", reading the dimensions of the detector"},
        {"DIM_XZ 1 1 -2 3\n", ", the number of pixels of the detector is out of range"},
        {"DIM_XZP 1 1 100000 100000\n", ", the number of pixels of the detector is out of range"},
        {"GAPS_DET 1\n", ", reading the gaps between anodes and between cathodes"},
        {"GN_CENTRE x 1\n", ", reading gamm and Nu of detector centre"},
        {"TILT_ANGLES 1 2\n", ", reading the Tilt Angles"},
        {"RESOL\n", ", reading the resolution d_min value"},
        {"GAM+_LIMITS 1\n", ", reading the gamm(positive) limits"},
        {"GAM-_LIMITS 1\n", ", reading the gamm(negative) limits"},
        {"NU_LIMITS 1\n", ", reading the Nu limits"},
        {"X_LIMITS 1\n", ", reading the X limits"},
        {"Z_LIMITS 1\n", ", reading the Z limits"},
        {"UBMAT\n1 2 3\n4 5 6\n", ", reading the UB-matrix"},
        {"UBMAT\n0 0 0\n0 0 0\n0 0 0\n", ", the UB-matrix is singular"},
        {"SETTING 1 0 0 0 1 0 0 0\n", ", reading the setting vectors"},
        {"NUM_ANG 16\n", ", the number of angular motors exceeds 15"},
        {"NUM_DISP 11\n", ", the number of displacement motors exceeds 10"},
        {"ANG_LIMITS\n2Theta 0 160 0 1.5\n", ", Number of angular motors missing!"},
        {"NUM_ANG 2\nANG_LIMITS\n2Theta 0 160 0 1.5\nOmega x 1 1 1\n",
         ", reading the angular names, limits, offsets and velocities"},
        {"DISP_LIMITS\n", ", Number of displacement motors missing!"},
        {"NUM_DISP 1\nDISP_LIMITS\nTx a 5 0.1\n", ", reading the displacement limits"},
        {"DET_OFF 1 2\n", ", reading the detector offsets"},
        {"RANGE_TIME\n", ", the number of angular motors is needed before giving range_time values"},
        {"NUM_ANG 1\nRANGE_TIME\n! only a comment\n", ", reading section of pairs range - time"},
        {"NUM_ANG 1\nRANGE_TIME\nomega x\n", ", reading name of motor and number of pairs range - time"},
        {"NUM_ANG 1\nRANGE_TIME\nomega 11\n", ", too many pairs range - time for motor: omega 11"},
        {"NUM_ANG 1\nRANGE_TIME\nomega 2\n1 2\n3 x\n", ", reading pairs range - time for motor: omega 2"},
        {thirty_two_rows_short, ", reading the efficiency of 2D-detector"},
        {"DIM_XY 1 1 2 1\nDET_SIGMA_ALPHAS\n1 x\n", ", reading the sigma of efficiencies of 2D-detector"},
        {"DIM_XY 1 1 2 1\nDET_ALPHAS\n1 1\nDET_SHIFTS\n   2\n1 x\n", ", reading the pixel-shifts of 2D-detector"},
        {"RESOLUTION_SURFACE 2\n", ", reading the dimension of resolution surface of the 2D-detector"},
        {"RESOLUTION_SURFACE 100000 100000\n", ", reading the dimension of resolution surface of the 2D-detector"},
        {"RESOLUTION_SURFACE 1 2\n1 x\n", ", reading the resolution surface of 2D-detector"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        reset_instrument_state();
        // An orientation is stored first so that the UBMAT and SETTING failures can be shown not
        // to change it.
        set_current_orient(1.0f, mat3_rows(kUb));
        const Orientation orient = current_orient;
        // Each file starts with NAME, so the checks below show that lines read before the failure
        // stay in the record while is_set stays false.
        const std::string f = dir.write("bad.geom", "NAME before\n" + c.text);
        read_current_instrm(f);
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_vorn.ierr, 1);
        EXPECT_EQ(err_msg(), "Error in file: " + f + c.suffix);
        EXPECT_EQ(trim(current_instrm.name), "before");
        EXPECT_FALSE(current_instrm.is_set);
        EXPECT_EQ(current_orient, orient);
    }
}

}  // namespace
}  // namespace harvo
