// The instrument listing and keyword-file writer, the writer -> reader round
// trip, and the update of the UB matrix inside an instrument file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrm_def_fixture.h"
#include "instrument/diffractometer.h"
#include "instrument/instrument_file.h"
#include "instrument/instrument_writer.h"
#include "support/run_harvo.h"

namespace harvo {
namespace {

using testing::read_text;
using testing::ScratchDir;
using testing_instrm::mat3_rows;
using testing_instrm::reset_instrument_state;

// Test data lives in the directory given by HARVO_TEST_DATA, and the trailing slash lets file
// names be appended directly.
const std::string kData = std::string(HARVO_TEST_DATA) + "/instrm_def/";

// Row-major UB matrix shared by the Laue and UpdateUb tests; its float rounding is what shows up
// in the written rows, for example -0.0989455 printed as -0.098945498.
const float kUb[3][3] = {{-0.0989455f, 0.0045075f, -0.1588914f},
                         {0.0671905f, -0.1487497f, -0.0460609f},
                         {-0.1005396f, -0.0642365f, 0.0607861f}};

// The second argument true selects the keyword-file form, the one that read_current_instrm can
// read back.
std::string keyword_form() {
    std::ostringstream os;
    write_current_instrm_data(&os, true);
    return os.str();
}

// Without the flag the writer produces the human-readable listing that is compared with
// listing.lst.
std::string listing() {
    std::ostringstream os;
    write_current_instrm_data(&os);
    return os.str();
}

// Only newline characters are counted, so a final line without a line end adds nothing.
int count_lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Writes the current instrument as a keyword file, forgets everything and reads
// the file back; returns the text written.
std::string write_and_read_back(const ScratchDir& dir, const std::string& name = "wtest_K7N.geom") {
    // The block around the stream makes the ofstream close and flush before the file is read back.
    const std::string path = dir.path(name);
    {
        std::ofstream out(path, std::ios::binary);
        write_current_instrm_data(&out, true);
    }
    // The globals are cleared, and is_set is also dropped explicitly, so the read-back cannot lean
    // on anything left from before the write.
    current_instrm = Diffractometer{};
    current_orient = Orientation{};
    current_instrm.is_set = false;
    read_current_instrm(path);
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT.
    EXPECT_FALSE(err_vorn.flag) << err_msg();
    // The text returned is what was written to disk, so two writes can be compared byte for byte.
    return read_text(path);
}

TEST(WriteInstrument, DefaultsInKeywordForm) {
    reset_instrument_state();
    // The default instrument is built in place, without reading any file.
    init_current_instrument();
    // No "WAVE_LIMITS" (not Laue), no "UBMAT" (no orientation), no motor
    // blocks, no efficiency blocks.
    EXPECT_EQ(keyword_form(), read_text(kData + "defaults_keywords.geom"));
}

TEST(WriteInstrument, ListingAndKeywordForm) {
    reset_instrument_state();
    // listing.geom is expected to carry an orientation, because the checks below remove it and
    // test that its lines disappear.
    read_current_instrm(kData + "listing.geom");
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(listing(), read_text(kData + "listing.lst"));
    EXPECT_EQ(keyword_form(), read_text(kData + "listing_keywords.geom"));

    // The console is the default unit.
    ::testing::internal::CaptureStdout();
    // With no stream given, the writer prints to standard output, which gtest captures here.
    write_current_instrm_data();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), read_text(kData + "listing.lst"));

    // Without an orientation the listing has no orientation block.
    current_orient = Orientation{};
    // Clearing the orientation removes both the UB header and the WAVELENGTH line from the
    // listing.
    const std::string text = listing();
    EXPECT_EQ(text.find("ORIENTATION MATRIX  UB"), std::string::npos);
    EXPECT_EQ(text.find("WAVELENGTH:"), std::string::npos);
}

TEST(WriteInstrument, LaueGeometry) {
    reset_instrument_state();
    ScratchDir dir;
    init_current_instrument();
    // fixlen pads "Laue" to the fixed width of the geometry field.
    current_instrm.geom = fixlen("Laue", kGeomLen);
    current_instrm.wave = 2.0f;
    current_instrm.wave_limits = {{0.7f, 5.5f}};
    // A 2 x 2 set of efficiencies is given, but check 106 shows that the Laue case still writes no
    // DET_ALPHAS.
    current_instrm.np_vert = current_instrm.np_horiz = 2;
    current_instrm.alphas.allocate(2, 2, 1.0f);
    current_instrm.alphas_given = true;
    // An orientation is set, yet no UBMAT appears in the keyword form, as check 105 shows.
    set_current_orient(2.0f, mat3_rows(kUb));
    const std::string text = keyword_form();
    // In the Laue form WAVE_LIMITS comes right after WAVE, with three decimals.
    EXPECT_NE(text.find("WAVE         2.00000\nWAVE_LIMITS    0.700   5.500\n"), std::string::npos);
    EXPECT_EQ(text.find("UBMAT"), std::string::npos);
    EXPECT_EQ(text.find("DET_ALPHAS"), std::string::npos);
    EXPECT_NE(listing().find("  LAMBDA_MIN:    0.700 Angstroms\n  LAMBDA_MAX:    5.500 Angstroms\n"),
              std::string::npos);

    // The band survives reading the file back.
    write_and_read_back(dir);
    // wave_limits is indexed from 1: (1) is the lower end of the band and (2) the upper end.
    EXPECT_EQ(current_instrm.wave, 2.0f);
    EXPECT_EQ(current_instrm.wave_limits(1), 0.7f);
    EXPECT_EQ(current_instrm.wave_limits(2), 5.5f);
}

TEST(WriteInstrument, PixelBlocksUpTo512) {
    reset_instrument_state();
    init_current_instrument();
    Diffractometer& d = current_instrm;
    // Sets the pixel counts, allocates all three efficiency arrays with matching extents, marks
    // each as given, and returns the keyword text.
    auto with_pixels = [&](int nv, int nh) {
        d.np_vert = nv;
        d.np_horiz = nh;
        d.alphas.allocate(nv, nh, 1.0f);
        d.sigma_alphas.allocate(nv, nh, 0.01f);
        d.shifts.allocate(nh, 0.0f);
        d.alphas_given = d.sigma_alphas_given = d.shifts_given = true;
        return keyword_form();
    };
    const std::string text = with_pixels(100, 128);
    // The three keyword positions let each block be measured as a slice of the text.
    const std::size_t a = text.find("DET_ALPHAS\n"), s = text.find("DET_SIGMA_ALPHAS\n"), h = text.find("DET_SHIFTS\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(s, std::string::npos);
    ASSERT_NE(h, std::string::npos);
    // 128 values at 16 per line give 8 lines for each of the 100 rows, plus the keyword line: 801
    // newlines.
    EXPECT_EQ(count_lines(text.substr(a, s - a)), 1 + 100 * 8);  // 8 lines of 16 values per row
    // Counting from DET_SHIFTS to the end gives keyword, count and 128 shifts at 12 per line (10
    // full lines plus one of 8), so DET_SHIFTS must be the last block.
    EXPECT_EQ(count_lines(text.substr(h)), 1 + 1 + 11);          // keyword, count, 10 x 12 + 8 shifts
    EXPECT_NE(text.find("DET_SHIFTS\n  128\n    0.0000    0.0000"), std::string::npos);

    // 512 is the largest extent that is written; one more in either direction drops all three
    // blocks.
    EXPECT_NE(with_pixels(1, 512).find("DET_ALPHAS"), std::string::npos);
    const std::string big = with_pixels(1, 513);
    EXPECT_EQ(big.find("DET_ALPHAS"), std::string::npos);
    EXPECT_EQ(big.find("DET_SIGMA_ALPHAS"), std::string::npos);
    EXPECT_EQ(big.find("DET_SHIFTS"), std::string::npos);
    EXPECT_EQ(with_pixels(513, 1).find("DET_ALPHAS"), std::string::npos);

    // Efficiencies whose extents differ from the pixel counts are not written.
    with_pixels(4, 4);
    // The arrays stay 4 x 4 while np_vert claims 8, and that mismatch suppresses the block.
    d.np_vert = 8;
    EXPECT_EQ(keyword_form().find("DET_ALPHAS"), std::string::npos);
}

// The instrument file of a tube-detector run, a calibration installed into it,
// "wtest_K7N.geom" written and read back: the same instrument.
TEST(WriteInstrument, TubeDetectorRoundTrip) {
    reset_instrument_state();
    ScratchDir dir;
    // dir.write returns the path of the file it creates, which is then read as the instrument.
    read_current_instrm(dir.write("k7n.geom", R"(INFO K7N tube detector, 128 tubes
NAME K7N
GEOM 1 Powder_tubes
DATA_ORDERING tube_major
DET_TYPE Cylindrical tubes ipsd 3
DIST_DET 1093.0
DIM_XZP 2800.0 1200.0 128 100
GAPS_CA_AN 23.85 12.0
WAVE 1.594
GN_CENTRE -78.75 10.0
TILT_ANGLES 0.0 0.0 12.5
RESOL 0.8
GAM+_LIMITS 0 140
GAM-_LIMITS -160 0
NU_LIMITS -15 15
X_LIMITS 0 40
Z_LIMITS 0 40
NUM_ANG 2
NUM_DISP 1
ANG_LIMITS
2Theta -160 0 0 1.5
Omega -180 180 0 2
DISP_LIMITS
Tx -5 5 0.1
)"));
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    Diffractometer& d = current_instrm;
    // Allocated at the extents just read (100 x 128 from DIM_XZP), then filled with a reproducible
    // pattern.
    d.alphas.allocate(d.np_vert, d.np_horiz);
    d.sigma_alphas.allocate(d.np_vert, d.np_horiz);
    d.shifts.allocate(d.np_horiz);
    for (int c = 1; c <= d.np_horiz; ++c) {
        for (int r = 1; r <= d.np_vert; ++r) {
            // Cells where r + c is a multiple of 17 get -1, for example r=16, c=1, which check 203
            // tests; the others get 1 plus (r*7+c*3)%50-25 ten-thousandths, a value from -0.0025
            // to +0.0024.
            d.alphas(r, c) =
                (r + c) % 17 == 0 ? -1.0f : 1.0f + static_cast<float>((r * 7 + c * 3) % 50 - 25) / 10000.0f;
            // (x % 90 + 5) / 10000 keeps every sigma between 0.0005 and 0.0094.
            d.sigma_alphas(r, c) = static_cast<float>((r + 2 * c) % 90 + 5) / 10000.0f;
        }
        // c % 7 - 3 runs from -3 to 3, so for c=1 the shift is -2 * 0.0125 = -0.025, as check 204
        // expects.
        d.shifts(c) = static_cast<float>(c % 7 - 3) * 0.0125f;
    }
    d.alphas_given = d.sigma_alphas_given = d.shifts_given = true;
    // The record is copied before writing so that the read-back can be compared field by field.
    const Diffractometer written = d;

    const std::string first = write_and_read_back(dir);
    EXPECT_TRUE(current_instrm.is_set);
    // Equality of the whole record covers every field, not just the ones spot-checked below.
    EXPECT_TRUE(current_instrm == written);
    EXPECT_EQ(current_instrm.gn_centre(1), -78.75f);  // too wide for its field, still read back
    EXPECT_EQ(current_instrm.gam_neg_limits(1), -160.0f);
    EXPECT_EQ(current_instrm.alphas(16, 1), -1.0f);
    EXPECT_EQ(current_instrm.shifts(1), -0.025f);
    // The source file has no UBMAT, so reading it back must leave no orientation.
    EXPECT_FALSE(current_orient.orient_set);

    // Writing the instrument read back gives the same file.
    EXPECT_EQ(write_and_read_back(dir, "again.geom"), first);
}

// The UB matrix written is the one given, so that the setting matrix is
// applied once when the file is read back.
TEST(WriteInstrument, OrientationRoundTripWithSetting) {
    reset_instrument_state();
    ScratchDir dir;
    // SETTING gives nine values, read as a 3 x 3 matrix.
    read_current_instrm(dir.write("ub.geom", R"(WAVE 1.45
UBMAT
 -0.0989455  0.0045075 -0.1588914
  0.0671905 -0.1487497 -0.0460609
 -0.1005396 -0.0642365  0.0607861
SETTING 0 1 0 -1 0 0 0 0 1
)"));
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    // A snapshot is taken after reading, so setting and UB are compared in the form the reader
    // produced.
    const Orientation before = current_orient;
    const std::string text = write_and_read_back(dir);
    // The UBMAT rows are written with nine decimals, in the row layout given in the source file.
    EXPECT_NE(text.find("UBMAT\n  -0.098945498   0.004507500  -0.158891395\n"), std::string::npos);
    EXPECT_NE(text.find("SETTING     0.0   1.0   0.0  -1.0   0.0   0.0   0.0   0.0   1.0\n"), std::string::npos);
    ASSERT_TRUE(current_orient.orient_set);
    // The setting is compared exactly, while the inverse is only compared within 1e-4 because it
    // is computed again on reading.
    EXPECT_EQ(current_orient.setting, before.setting);
    EXPECT_EQ(current_orient.wave, before.wave);
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) {
            EXPECT_FLOAT_EQ(current_orient.ub(i, j), before.ub(i, j));
            EXPECT_NEAR(current_orient.inverse_ub(i, j), before.inverse_ub(i, j), 1e-4);
        }
}

// Motor names that are not single words, and a range-time table with a zero
// range before a given pair.
TEST(WriteInstrument, MotorsRoundTrip) {
    reset_instrument_state();
    ScratchDir dir;
    // RANGE_TIME gives, for each angle, a name and a pair count followed by that many pairs; here
    // "first" has 2 pairs, "second" 0 and "third" 1.
    read_current_instrm(dir.write("m.geom", R"(NUM_ANG 3
RANGE_TIME
first 2
 0 1
 5 2
second 0
third 1
 1.5 0.25
NUM_DISP 2
DISP_LIMITS
'Table x' -5 5 0.1
"it's" -2 2 0.3
)"));
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    // A name containing a blank forces the writer to quote it.
    current_instrm.ang_names(2) = fixlen("Omega axis", 12);
    // Any detector type other than the one read is used, together with its matching ipsd code.
    current_instrm.det_type = fixlen("Flat ipsd 2", kDetTypeLen);
    current_instrm.ipsd = 2;
    const Diffractometer written = current_instrm;
    const std::string text = write_and_read_back(dir);
    // An empty name is written as two single quotes.
    EXPECT_NE(text.find("\n      ''              0.00    0.00    0.0000    1.0000\n"), std::string::npos);
    // The quoted multi-word name is followed by its pair count of zero.
    EXPECT_NE(text.find("\n'Omega axis'   0\n"), std::string::npos);
    // An apostrophe inside a name is doubled within the single quotes.
    EXPECT_NE(text.find("\n      'it''s'        -2.00    2.00    0.3000\n"), std::string::npos);
    EXPECT_TRUE(current_instrm == written);
    // Indices run (value, pair, angle): (1,2,1) is the first value of the second pair of angle 1,
    // the "5" of "5 2".
    EXPECT_EQ(current_instrm.range_time(1, 2, 1), 5.0f);
    EXPECT_EQ(current_instrm.range_time(2, 1, 3), 0.25f);
}

TEST(WriteInstrument, DetectorTypeKeepsItsCode) {
    reset_instrument_state();
    ScratchDir dir;
    init_current_instrument();
    // det_type is the text stored, ipsd the code set, and line the DET_TYPE line expected in the
    // keyword form.
    struct Case {
        std::string det_type;
        int ipsd;
        std::string line;
    };
    // A text that already ends in its own code is written unchanged; otherwise "ipsd" and the code
    // are added after the text, with the text cut short when it is too long.
    const Case cases[] = {
        {"Flat", 2, "DET_TYPE Flat ipsd   2"},
        {"Cylindrical ipsd 3", 3, "DET_TYPE Cylindrical ipsd 3"},
        {"Cylindrical ipsd 3", 2, "DET_TYPE Cylindrical ipsd   2"},
        {"A very long detector type text", 3, "DET_TYPE A very long detector ipsd   3"},
    };
    for (const Case& c : cases) {
        current_instrm.det_type = fixlen(c.det_type, kDetTypeLen);
        current_instrm.ipsd = c.ipsd;
        EXPECT_NE(keyword_form().find("\n" + c.line + "\n"), std::string::npos) << c.det_type;
        write_and_read_back(dir);
        // Whatever the text was, the code read back is the one that was set.
        EXPECT_EQ(current_instrm.ipsd, c.ipsd) << c.det_type;
    }
}

// Each test starts from reset global state and gets its own scratch directory, removed with the
// fixture.
class UpdateUb : public ::testing::Test {
  protected:
    void SetUp() override { reset_instrument_state(); }
    Mat3 ub = mat3_rows(kUb);
    ScratchDir dir;
};

TEST_F(UpdateUb, AddsWaveAndUbToAFileWithoutThem) {
    // The file has no WAVE and no UBMAT line, and the DIST_DET line is indented.
    const std::string f = dir.write("u.geom", "NAME K3\n  DIST_DET 760.0\n");
    read_current_instrm(f);
    ASSERT_TRUE(current_instrm.is_set);
    update_current_instrm_ub(f, ub, 1.2345f);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    const std::string pad(120, ' ');
    // Every line of the rewritten file, and of its backup, is padded to 120 columns.
    auto line = [&](const std::string& s) { return fixlen(s, 120) + "\n"; };
    // The backup holds the original lines, in the 120-column form.
    EXPECT_EQ(read_text(f + ".bak"), line("NAME K3") + line("  DIST_DET 760.0"));
    // The missing lines are appended: WAVE with five decimals, then UBMAT and three rows of fields
    // 16 characters wide.
    EXPECT_EQ(read_text(f), line("NAME K3") + line("  DIST_DET 760.0") + line("WAVE    1.23450") + line("UBMAT") +
                                line("    -0.098945498     0.004507500    -0.158891395") +
                                line("     0.067190498    -0.148749694    -0.046060901") +
                                line("    -0.100539602    -0.064236499     0.060786098"));
    EXPECT_EQ(current_orient.ub, ub);
    EXPECT_EQ(current_orient.wave, 1.2345f);
    // Only the orientation takes the new wavelength; the instrument keeps the 0.5 it had.
    EXPECT_EQ(current_instrm.wave, 0.5f);  // the record's wavelength is not changed

    // Read back, the file gives the same orientation.
    read_current_instrm(f);
    EXPECT_EQ(current_orient.ub, ub);
}

TEST_F(UpdateUb, RewritesExistingLines) {
    // The file holds a comment line, a lower-case wave keyword with trailing text, and a UBMAT
    // with three rows.
    const std::string f = dir.write("u.geom", "! c\n  wave 1.0 old\nUBMAT\n1 0 0\n0 1 0\n0 0 1\nNAME x\n");
    read_current_instrm(f);
    update_current_instrm_ub(f, ub, 2.5f);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    const std::string text = read_text(f);
    // The keyword keeps its case, the value is replaced, and the trailing text is dropped.
    EXPECT_NE(text.find("\nwave    2.50000 "), std::string::npos);
    // 5 + 115 = 120 columns for the UBMAT line, followed straight away by the first new row.
    EXPECT_NE(text.find("UBMAT" + std::string(115, ' ') + "\n    -0.098945498"), std::string::npos);
    EXPECT_NE(text.find("\nNAME x"), std::string::npos);
    // Seven lines before and after: existing lines are replaced in place and nothing is added.
    EXPECT_EQ(count_lines(text), 7);

    // A "UBMAT" line at the end of the file still receives its three rows.
    const std::string g = dir.write("g.geom", "WAVE 1.0\nUBMAT\n1 0 0\n");
    update_current_instrm_ub(g, ub, 2.5f);
    // WAVE, UBMAT and three rows: the two missing rows are appended.
    EXPECT_EQ(count_lines(read_text(g)), 5);
    read_current_instrm(g);
    EXPECT_EQ(current_orient.ub, ub);
}

TEST_F(UpdateUb, Failures) {
    const std::string f = dir.write("u.geom", "NAME K3\n");
    // No instrument has been read, so the update is refused before any file is touched.
    update_current_instrm_ub(f, ub, 1.0f);
    EXPECT_TRUE(err_vorn.flag);
    // The message is stored padded to 180 characters.
    EXPECT_EQ(err_vorn.msg, fixlen(" Current Instrument not set! (call subroutine: Read_Current_Instrm) ", 180));
    EXPECT_FALSE(std::filesystem::exists(f + ".bak"));

    read_current_instrm(f);
    // A file that does not exist is reported as having zero lines.
    update_current_instrm_ub(dir.path("none.geom"), ub, 1.0f);
    EXPECT_EQ(err_msg(), "Error opening the file: " + dir.path("none.geom") + " => ZERO lines found!");

    // The error from the previous case is cleared so the next check starts clean.
    clear_error();
    const Orientation before = current_orient;
    // An all-zero matrix is singular, so the file, its backup and the orientation must all be
    // untouched.
    update_current_instrm_ub(f, Mat3{}, 1.0f);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "Error updating the file: " + f + " => singular UB-matrix!");
    EXPECT_EQ(read_text(f), "NAME K3\n");
    EXPECT_FALSE(std::filesystem::exists(f + ".bak"));
    EXPECT_EQ(current_orient, before);
}

// A rewritten file that cannot be written whole leaves the file as it was
// (here no file may grow past 500 bytes: the backup fits, the new file does
// not); exits with 0 when so.
[[noreturn]] void update_past_limit(const ScratchDir& dir, const std::string& f, const Mat3& ub) {
    // 500 bytes: the backup of one 121-byte line fits, but the six 121-byte lines of the new file
    // (726 bytes) do not.
    testing::limit_file_size(500);
    update_current_instrm_ub(f, ub, 1.0f);
    std::size_t files = 0;
    // Exactly two regular files must remain, u.geom and u.geom.bak, so nothing is left behind by
    // the failed write.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
    // The exit code carries the result out of the child process: 0 only if every condition holds.
    std::exit(err_vorn.flag && err_msg() == "Error updating the file: " + f + " (File too large)" &&
                      read_text(f) == "NAME K3\n" && read_text(f + ".bak") == fixlen("NAME K3", 120) + "\n" &&
                      files == 2
                  ? 0
                  : 1);
}

TEST_F(UpdateUb, FailedWriteKeepsTheFile) {
    const std::string f = dir.write("u.geom", "NAME K3\n");
    read_current_instrm(f);
    // EXPECT_EXIT runs the call in a child process, so the file-size limit never reaches the test
    // runner; the empty pattern accepts any stderr.
    EXPECT_EXIT(update_past_limit(dir, f, ub), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace harvo
