/*
 * Tests that the calibration readers (one-dimensional text, Koru text in two layouts, Mantid
 * NeXus) fill a CalibrationDetector or report through err_vorn, and that set_state and
 * set_alphas_shifts_k7n then carry the result into an instrument. Each test runs in a fresh
 * scratch directory, with current_instrm reset and the error record cleared. The fixture's k7n
 * names the instrument inside `instrument`: the readers check it and the transfer rewrites it.
 * Files are built in the tests from Fortran-style formats, so the column offsets and line numbers
 * in the checks follow from those formats. Mantid files go through the one reader process shared
 * by the test program.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/diffractometer.h"
#include "instrument/instrument_file.h"
#include "support/nexus_writer.h"
#include "support/test_reader.h"
#include "tube/calibrations.h"
#include "tube/mantid_tubes.h"
#include "tube/scratch_test.h"
#include "core/degrees.h"

using namespace harvo;

namespace {

// Holds a calibration, a console and an instrument definition per test; ScratchTest supplies the
// working directory.
class TubeCalibration : public tube_test::ScratchTest {
  protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // Padded to 12 characters like every instrument name the tests set, since the readers
        // compare this name.
        k7n.name = fixlen("K7N", 12);
    }
    // Reads the K7N instrument of the tests (128 tubes of 128 pixels, 1000 mm).
    void k7n_instrument() {
        // data() points into the tube folder of the test data, not the scratch directory.
        const Outcome read = read_instrument_file(data("k7n.geom"), instrument.instrm, instrument.orient);
        // An ASSERT inside a helper returns only from the helper, so the calling test goes on even
        // after a failed read.
        ASSERT_TRUE(read.ok()) << read.failure().message;
    }
    // 128 tubes at their nominal positions, every pixel active with this factor.
    void nominal_calibration(float factor) {
        cal.effic.allocate(128, 128, factor);
        cal.active.allocate(128, 128, 1);
        cal.positions.allocate(128);
        // The nominal angles run from -158.75 for tube 1 in steps of 1.25 to 0 for tube 128, as
        // the Koru echo and the Mantid checks show.
        for (int t = 1; t <= 128; ++t) cal.positions(t) = k7n_nominal_tube_angle(t);
    }
    CalibrationDetector cal;
    std::ostringstream console;
    InstrumentDefinition instrument;          // the instrument a calibration is installed in
    // A reference into instrument, so whatever the tests change through k7n is what
    // set_alphas_shifts_k7n installs in and writes.
    Diffractometer& k7n = instrument.instrm;  // the instrument the readers check
};

// One-dimensional file: a header and one (I4,5F12.4) line per tube.
std::string calib_1d_text(int ntubes) {
    std::string text = "tube   a   b   c   factor   sigma\n";
    // Each record is 64 columns: the tube in 0..3, then a, b, c, factor and sigma in 4..15,
    // 16..27, 28..39, 40..51 and 52..63; tube t has a = 10 + t, b = 1.5, c = 0.5 t and factor 1 +
    // 0.001 t.
    for (int t = 1; t <= ntubes; ++t)
        text += fformat("(I4,5F12.4)", t, 10.0f + static_cast<float>(t), 1.5f, 0.5f * static_cast<float>(t),
                        1.0f + 0.001f * static_cast<float>(t), 0.01f);
    return text;
}

std::string repeat_line(const std::string& line, int n) {
    std::string s;
    // fline leaves off the newline, so one is added here to make each copy its own record.
    for (int i = 0; i < n; ++i) s += line + "\n";
    return s;
}

// 128 values of one tube: 21 records of six and one of two.
std::string tube_values(float first, float rest) {
    // fformat ends its record with a newline; 6 + 20 x 6 + 2 values make the 128.
    std::string s = fformat("(6F8.3)", first, rest, rest, rest, rest, rest);
    s += repeat_line(fline("(6F8.3)", rest, rest, rest, rest, rest, rest), 20);
    return s + fformat("(2F8.3)", rest, rest);
}

std::string nominal_angles() {
    std::vector<float> a;
    for (int t = 1; t <= kK7nTubes; ++t) a.push_back(k7n_nominal_tube_angle(t));
    // One format of six values serves all 128, giving 21 lines of six and one of two.
    return fformat("(6F10.3)", a);
}

}  // namespace

TEST_F(TubeCalibration, OneDimensionalFile) {
    std::string text = calib_1d_text(128);
    // Tube 3: the factor written without a decimal point has four implied
    // decimals; tube 4: a short line, the missing sigma reads as 0.
    const std::size_t l3 = text.find("\n   3") + 1;
    // The field starts 40 columns into tube 3's line, after the I4 and three F12.4 fields.
    text.replace(l3 + 40, 12, "       12345");
    const std::size_t l4 = text.find("\n   4") + 1;
    // Removes columns 52..63, the sigma, so tube 4's line ends after its factor.
    text.erase(l4 + 52, 12);
    // write() returns the bare name, so the reader opens the file in the scratch directory.
    read_calibration_1d(write("cal1d.dat", text), k7n, cal);
    ASSERT_EQ(err_vorn.ierr, 0) << err_msg();
    EXPECT_EQ(cal.name, fixlen("K7N-1D", 12));
    EXPECT_EQ(cal.ndet, 128);
    EXPECT_EQ(cal.npoints, 128);
    EXPECT_FALSE(cal.positions_read);
    EXPECT_FALSE(cal.effic_inverted);
    EXPECT_EQ(cal.positions(1), 9.5f);  // a - b = 11.0 - 1.5
    // Tube 128 has a = 138, so 138 - 1.5.
    EXPECT_EQ(cal.positions(128), 136.5f);
    // col3 keeps column c, 0.5 t, which is 3.0 for tube 6.
    EXPECT_EQ(cal.col3(6), 3.0f);
    EXPECT_FLOAT_EQ(cal.effic(1, 3), 1.2345f);
    // The missing sigma holds for every pixel of tube 4; pixel 77 stands for them.
    EXPECT_EQ(cal.sigma_effic(77, 4), 0.0f);
    // One line per tube sets every pixel of that tube: the line's factor and sigma, all pixels
    // active.
    for (int t : {1, 50, 128})
        for (int p : {1, 64, 128}) {
            EXPECT_FLOAT_EQ(cal.effic(p, t), 1.0f + 0.001f * static_cast<float>(t));
            EXPECT_FLOAT_EQ(cal.sigma_effic(p, t), 0.01f);
            EXPECT_TRUE(cal.active(p, t));
        }
}

TEST_F(TubeCalibration, OneDimensionalFileUnreadable) {
    // 100 tubes: the first missing line is line 102.
    read_calibration_1d(write("short.dat", calib_1d_text(100)), k7n, cal);
    // The test expects -1 when the file ends early, as against the 5010 of an unreadable field
    // below.
    EXPECT_EQ(err_vorn.ierr, -1);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "Error reading the calibration file: short.dat at line:  102");
    // Tubes read before the failure stay in cal: tube 100 has a = 110, so 110 - 1.5 = 108.5.
    EXPECT_EQ(cal.positions(100), 108.5f);

    std::string text = calib_1d_text(128);
    const std::size_t l5 = text.find("\n   5") + 1;
    text.replace(l5 + 20, 3, "x.y");
    read_calibration_1d(write("bad.dat", text), k7n, cal);
    EXPECT_EQ(err_vorn.ierr, 5010);
    EXPECT_EQ(err_msg(), "Error reading the calibration file: bad.dat at line:    6");

    // A field that reads as NaN or infinity is no number either.
    struct Case {
        const char* tube;   // the start of its line
        std::size_t field;  // first column of the field, from 0
        const char* value;
        const char* line;
    };
    for (const Case& c : {Case{"   7", 4, "         NaN", "   8"}, Case{"   9", 52, "         Inf", "  10"}}) {
        std::string t = calib_1d_text(128);
        t.replace(t.find(std::string("\n") + c.tube) + 1 + c.field, 12, c.value);
        read_calibration_1d(write("nan.dat", t), k7n, cal);
        EXPECT_EQ(err_vorn.ierr, 5010) << c.value;
        EXPECT_EQ(err_msg(), std::string("Error reading the calibration file: nan.dat at line: ") + c.line);
    }
}

TEST_F(TubeCalibration, FileAndInstrumentChecks) {
    // Both readers get this well-formed file, so in the second call only the instrument name
    // decides the outcome.
    write("cal.dat", calib_1d_text(128));
    using Reader = void (*)(std::string_view, const Diffractometer&, CalibrationDetector&);
    // A lambda without captures converts to the plain function pointer; with its console sent to a
    // local stream, the Koru reader shares the loop with the one-dimensional reader.
    const Reader koru = [](std::string_view file, const Diffractometer& d, CalibrationDetector& c) {
        std::ostringstream out;
        read_calibration_koru(file, d, c, out);
    };
    for (Reader reader : {Reader(read_calibration_1d), koru}) {
        k7n.name = fixlen("K7N", 12);
        reader("absent.dat", k7n, cal);
        EXPECT_EQ(err_vorn.ierr, 1);
        // A missing file gives ierr 1 without the flag set.
        EXPECT_FALSE(err_vorn.flag);
        EXPECT_EQ(err_msg(), "read_calibration: file absent.dat not found");
        // The refused read leaves the calibration empty.
        EXPECT_EQ(cal.ndet, 0);

        k7n.name = fixlen("K3M", 12);
        reader("cal.dat", k7n, cal);
        EXPECT_EQ(err_vorn.ierr, 1);
        // The message gives the instrument name trimmed and in lower case.
        EXPECT_EQ(err_msg(), "read_calibration: calibration for instrument k3m not implemented");
    }
    k7n.name = fixlen("K7NX", 12);  // "contains k7n"
    read_calibration_1d("cal.dat", k7n, cal);
    EXPECT_EQ(err_vorn.ierr, 0);
}

TEST_F(TubeCalibration, KoruFile) {
    // Angles, then 64 zone lines for the 64 tube pairs, then the 128 values of tube 1 alone.
    std::string text = "angles\n" + nominal_angles() + "zones\n" + repeat_line("0 127 128 255 * whole pair", 64) +
                       "efficiencies\n" + tube_values(4.0f, 2.0f);
    // The positions are echoed twelve to a line.
    read_calibration_koru(write("koru.cal", text), k7n, cal, console);
    std::string out = console.str();
    ASSERT_EQ(err_vorn.ierr, 0) << err_msg();
    EXPECT_EQ(trim(cal.name), "K7N");
    // Factors are inverted: 4 becomes 0.25 and 2 becomes 0.5.
    EXPECT_EQ(cal.effic(1, 1), 0.25f);
    EXPECT_EQ(cal.effic(2, 1), 0.5f);
    EXPECT_EQ(cal.effic(1, 2), 1.0f);  // no lines for tube 2
    // The first echo line holds tubes 1..12: -158.75 rising by 1.25.
    EXPECT_EQ(out.substr(0, out.find('\n')), fline("(12F10.4)", -158.75f, -157.5f, -156.25f, -155.0f, -153.75f, -152.5f,
                                                   -151.25f, -150.0f, -148.75f, -147.5f, -146.25f, -145.0f));
    // 128 positions at twelve a line make ten full lines and one of eight, and nothing else is
    // printed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 11);

    // A rejected file is reported on the console and ends with code 1.

    text.replace(text.find("zones"), 5, "zzzzz");
    // Clearing the console leaves only this read's output.
    console.str("");
    // With its section word spoiled, the zones cannot be read.
    read_calibration_koru(write("nozones.cal", text), k7n, cal, console);
    out = console.str();
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), " Problems reading Zones values for Detectors in K7N Instrument");
    // rfind from size - 2 skips the final newline, so this takes the last console line.
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
              " Problems reading Zones values for Detectors in K7N Instrument\n");
}

TEST_F(TubeCalibration, KoruFixedLayout) {
    // The first two lines are skipped whatever they say, as zones.cal below, starting with two
    // lines of h, shows.
    std::string text = "KORU calibration\nzones\n";
    // Pair 1 covers tubes 1 and 2: 10..100 for tube 1 and 150..200 for tube 2, counted from 0; the
    // other 62 pairs take every pixel.
    text += "10 100 150 200 * pair 1\n" + repeat_line("0 127 128 255", 62);
    // Pair 64: limits beyond every pixel, on both sides.
    text += "-2147483648 2147483647 -2147483648 2147483647\n";
    text += "efficiencies\n";
    // Tube 4 starts with 4 and tube 3 with 0; every other value is 2.
    for (int t = 1; t <= kK7nTubes; ++t) text += tube_values(t == 4 ? 4.0f : (t == 3 ? 0.0f : 2.0f), 2.0f);
    text += "positions\n" + nominal_angles();
    // This reader takes no instrument, so no name is checked.
    read_calibration_koru_k7n(write("koru_fixed.cal", text), cal);
    ASSERT_EQ(err_vorn.ierr, 0) << err_msg();
    EXPECT_EQ(cal.name, fixlen("K7N-Koru", 12));
    EXPECT_TRUE(cal.positions_read);
    // Positions come from the file: tube 128's nominal angle is 0.
    EXPECT_EQ(cal.positions(128), 0.0f);
    // Pair 1: tube 1 active on pixels 11..101, tube 2 on 56..106.
    EXPECT_EQ(cal.effic(10, 1), -1.0f);
    EXPECT_EQ(cal.effic(11, 1), 0.5f);
    EXPECT_EQ(cal.effic(101, 1), 0.5f);
    EXPECT_FALSE(cal.active(102, 1));
    // Tube 2 maps a zone value v to pixel 256 - v: 200 gives 56 and 150 gives 106.
    EXPECT_FALSE(cal.active(55, 2));
    EXPECT_TRUE(cal.active(56, 2));
    EXPECT_TRUE(cal.active(106, 2));
    EXPECT_EQ(cal.effic(107, 2), -1.0f);
    // A whole pair is active; even tubes run backwards; a zero is inactive.
    EXPECT_EQ(cal.effic(128, 4), 0.25f);
    EXPECT_EQ(cal.effic(1, 4), 0.5f);
    EXPECT_TRUE(cal.active(128, 3));
    // Tube 3's first value, 0, clears pixel 1 and leaves effic 0 there.
    EXPECT_FALSE(cal.active(1, 3));
    EXPECT_EQ(cal.effic(1, 3), 0.0f);
    // Tubes 127 and 128, pair 64, stay active throughout despite the extreme 32-bit limits.
    EXPECT_EQ(cal.effic(1, 127), 0.5f);
    EXPECT_EQ(cal.effic(128, 128), 0.5f);

    // Cut before the positions, the file ends early: ierr -1, and positions_read stays false.
    read_calibration_koru_k7n(write("cut.cal", text.substr(0, text.find("positions"))), cal);
    EXPECT_EQ(err_vorn.ierr, -1);
    EXPECT_EQ(err_msg(), "read_calibration: error reading the tube positions of the file cut.cal");
    EXPECT_FALSE(cal.positions_read);
    // After the two header lines, the x in the third field of a zone line cannot be read.
    read_calibration_koru_k7n(write("zones.cal", "h\nh\n1 2 x 4\n"), cal);
    EXPECT_EQ(err_vorn.ierr, 5010);
    EXPECT_EQ(err_msg(), "read_calibration: error reading the active zones of the file zones.cal");
}

TEST_F(TubeCalibration, EfficiencyCutOff) {
    struct Case {
        float cutoff;
        float effic;
        bool active;
    };
    // The cases fit an active range from 1 / (1 + cutoff) to 1 / (1 - cutoff): 0.1 takes
    // 0.909..1.111, 0 takes only 1.0, 1 takes 0.5 with no upper end, and 2 or -0.5 give crossed
    // ends that take nothing.
    const std::vector<Case> cases = {
        {0.1f, 0.90f, false}, {0.1f, 1.0f / 1.1f, true}, {0.1f, 1.11f, true},    {0.1f, 1.12f, false},
        {0.0f, 1.0f, true},   {0.0f, 0.9999f, false},    {0.0f, 1.0001f, false}, {1.0f, 0.5f, true},
        {1.0f, 0.49f, false}, {1.0f, 1000.0f, true},  // no upper bound
        {2.0f, 1.0f, false},  {-0.5f, 1.0f, false},   // crossed bounds
    };
    k7n.np_vert = 1;
    // One column more than the cases use, held cleared to show that set_state never sets a flag
    // again.
    k7n.np_horiz = static_cast<int>(cases.size()) + 1;
    cal.effic.allocate(1, k7n.np_horiz, 1.0f);
    cal.active.allocate(1, k7n.np_horiz, 1);
    for (const Case& c : cases) {
        cal.effic(1, 1) = c.effic;
        // Flags are refilled for each case, since a flag cleared by one case would stay clear.
        cal.active.fill(1);
        cal.active(1, k7n.np_horiz) = 0;
        set_state(cal, k7n, c.cutoff);
        EXPECT_EQ(static_cast<bool>(cal.active(1, 1)), c.active) << c.cutoff << " " << c.effic;
        EXPECT_FALSE(cal.active(1, k7n.np_horiz));  // a cleared flag stays clear
    }
    // A calibration smaller than the detector: only the pixels it holds.
    k7n.np_vert = 128;
    k7n.np_horiz = 128;
    // The detector now exceeds the 1 x 13 arrays; pixel (1,1), cleared by the last case, stays
    // clear.
    set_state(cal, k7n, 0.0f);
    EXPECT_FALSE(cal.active(1, 1));
}

TEST_F(TubeCalibration, TransferToInstrument) {
    k7n_instrument();
    nominal_calibration(0.8f);
    cal.positions(5) += 0.1f;
    cal.effic(3, 7) = 2.0f;
    // Cutoff 0.3 keeps 0.769..1.429: 0.8 stays, and the 2.0 at (3,7) is dropped.
    set_state(cal, k7n, 0.3f);
    // Installs into `instrument` through the k7n reference and writes wtest_K7N.geom in the
    // scratch directory.
    ASSERT_TRUE(set_alphas_shifts_k7n(cal, instrument, console).ok());
    EXPECT_EQ(current_instrm, Diffractometer{});  // the process's instrument is not the one installed in
    // A copy, since the transfer below changes k7n again.
    const Diffractometer d = k7n;
    EXPECT_TRUE(d.alphas_given && d.sigma_alphas_given && d.shifts_given);
    EXPECT_EQ(d.alphas(1, 1), 0.8f);
    EXPECT_EQ(d.alphas(3, 7), -1.0f);  // cut off, then marked
    // The calibration has no sigma_effic, so sigma_alphas stays unallocated even though its flag
    // is set.
    EXPECT_FALSE(d.sigma_alphas.allocated());
    EXPECT_EQ(d.shifts(1), 0.0f);
    EXPECT_EQ(d.shifts(128), 0.0f);
    // Tube 5 moved 0.1 degrees: -0.1 x 0.01745 rad x 1000 mm comes to about -1.745 mm.
    EXPECT_NEAR(d.shifts(5), -0.1 * kRadPerDegF * 1000.0, 1e-3);

    // The calibrated instrument reads back from its file.
    InstrumentDefinition back;
    // The file lies in the scratch directory, which is the current one.
    ASSERT_TRUE(read_instrument_file("wtest_K7N.geom", back.instrm, back.orient).ok());
    EXPECT_TRUE(back.instrm.alphas_given);
    EXPECT_EQ(back.instrm.alphas(3, 7), -1.0f);
    EXPECT_NEAR(back.instrm.shifts(5), d.shifts(5), 1e-4);

    // Inverted factors and sigmas.
    cal.effic_inverted = true;
    cal.sigma_effic.allocate(128, 128, 0.02f);
    ASSERT_TRUE(set_alphas_shifts_k7n(cal, instrument, console).ok());
    // Inverted factors: 1 / 0.8 = 1.25.
    EXPECT_EQ(k7n.alphas(1, 1), 1.25f);
    EXPECT_EQ(k7n.sigma_alphas(128, 128), 0.02f);
}

TEST_F(TubeCalibration, TransferOfOtherSizes) {
    k7n_instrument();
    nominal_calibration(1.0f);  // the run's default calibration
    k7n.np_horiz = 64;
    ASSERT_TRUE(set_alphas_shifts_k7n(cal, instrument, console).ok());
    // A detector of 64 tubes against a calibration of 128 is reported, not refused.
    EXPECT_NE(console.str().find("does not match"), std::string::npos);
    // alphas and shifts follow the detector's 64 tubes, not the calibration's 128.
    EXPECT_EQ(k7n.alphas.extent(2), 64);
    EXPECT_EQ(k7n.shifts.size(), 64);
    EXPECT_EQ(k7n.shifts(64), 0.0f);

    // A detector larger than the calibration keeps 1.0 where none is given.
    k7n.np_horiz = 130;
    ASSERT_TRUE(set_alphas_shifts_k7n(cal, instrument, console).ok());
    // Tubes 129 and 130 have no calibration and keep factor 1.0 and shift 0.
    EXPECT_EQ(k7n.alphas(128, 130), 1.0f);
    EXPECT_EQ(k7n.shifts(130), 0.0f);

    // The instrument file cannot be written.
    k7n.np_horiz = 128;
    // The earlier calls wrote the file, so it is removed before a directory takes its name.
    std::filesystem::remove("wtest_K7N.geom");
    std::filesystem::create_directory("wtest_K7N.geom");
    const Outcome written = set_alphas_shifts_k7n(cal, instrument, console);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.failure().message,
              "set_alphas_shifts_k7n: error writing the instrument file wtest_K7N.geom (Is a directory)");
}

// ---------------------------------------------------------------- Mantid files

namespace {

// A [pixel][tube] dataset of npix x ntubes values, every value 2.0 but those given.
std::string mantid_file(const std::string& name, int npix, int ntubes,
                        const std::vector<std::pair<int, float>>& set = {}) {
    std::vector<float> v(static_cast<std::size_t>(npix * ntubes), 2.0f);
    // Index k is pixel x ntubes + tube, both counted from 0, since the dataset is [pixel][tube].
    for (const auto& [k, value] : set) v[static_cast<std::size_t>(k)] = value;
    // EXPECT, not ASSERT, because a gtest ASSERT needs a function that returns void.
    EXPECT_TRUE(fixtures::write_mantid_calibration(name, npix, ntubes, v, "entry/calibration/values"));
    return name;
}

}  // namespace

TEST_F(TubeCalibration, MantidFile) {
    const std::string file = mantid_file("mantid.nxs", 128, 128,
                                         {{127, 4.0f},           // [0][127]: pixel 1 of tube 128
                                          {5 * 128 + 3, 0.0f},   // pixel 6 of tube 4
                                          {6 * 128 + 3, -1.0f},  // pixel 7 of tube 4
                                          {7 * 128 + 3, std::nanf("")}});
    // The Mantid reader goes through the shared reader process and takes the dataset's path inside
    // the file.
    read_calibration_mantid(harvo::testing::test_reader(), file, "entry/calibration/values", k7n, cal);
    ASSERT_EQ(err_vorn.ierr, 0) << err_msg();
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(cal.name, fixlen("K7N-Mantid", 12));
    EXPECT_EQ(cal.ndet, 128);
    EXPECT_EQ(cal.npoints, 128);
    EXPECT_TRUE(cal.positions_read);
    EXPECT_FALSE(cal.effic_inverted);
    // The file carries only factors, yet the positions read as the nominal angles and are flagged
    // as read.
    EXPECT_EQ(cal.positions(1), -158.75f);
    EXPECT_EQ(cal.positions(128), 0.0f);
    EXPECT_FALSE(cal.sigma_effic.allocated());
    // Factors are inverted: 4 gives 0.25 and the default 2 gives 0.5.
    EXPECT_EQ(cal.effic(1, 128), 0.25f);
    EXPECT_EQ(cal.effic(1, 1), 0.5f);
    // Zero (pixel 6) and -1 (pixel 7) clear the pixel; pixel 6 keeps effic 1.0.
    EXPECT_EQ(cal.effic(6, 4), 1.0f);
    EXPECT_FALSE(cal.active(6, 4));
    EXPECT_FALSE(cal.active(7, 4));
    EXPECT_TRUE(cal.active(8, 4));  // not a number: left as it is
    EXPECT_EQ(cal.effic(8, 4), 1.0f);

    // A smaller dataset fills only its own pixels; the leading "/" of a path is allowed.
    read_calibration_mantid(harvo::testing::test_reader(), mantid_file("small.nxs", 2, 3), "/entry/calibration/values",
                            k7n, cal);
    ASSERT_EQ(err_vorn.ierr, 0) << err_msg();
    EXPECT_EQ(cal.effic(2, 3), 0.5f);
    // Before this read, (3,3) held 0.5 from the first file, so 1.0 here shows that each read sets
    // cal up afresh.
    EXPECT_EQ(cal.effic(3, 3), 1.0f);
    EXPECT_EQ(cal.effic(2, 4), 1.0f);
    EXPECT_TRUE(cal.active(128, 128));
}

TEST_F(TubeCalibration, MantidFileRefused) {
    mantid_file("good.nxs", 128, 128);
    mantid_file("tall.nxs", 129, 128);
    // Text under a .nxs name is no HDF5 file, so opening it fails.
    write("text.nxs", "not an HDF5 file\n");
    {
        fixtures::H5Builder b("odd.nxs");
        // A three-dimensional dataset and a string, neither of which is a two-dimensional array.
        b.floats("cube", {2, 2, 2}, std::vector<float>(8, 1.0f));
        b.text("label", "calibration");
        ASSERT_TRUE(b.close());
    }
    struct Case {
        std::string file, path, instrument, message;
    };
    const std::string data = "entry/calibration/values";
    // tall.nxs fails on 129 pixels per tube, one more than 128; the odd.nxs cases fail on shape
    // and type.
    const std::vector<Case> cases = {
        {"absent.nxs", data, "K7N", "read_calibration: file absent.nxs not found"},
        {"text.nxs", data, "K7N", "read_calibration: error opening nexus file: text.nxs"},
        {"good.nxs", "entry/values", "K7N", "read_calibration: wrong path. (file good.nxs)"},
        {"good.nxs", data, "K3M", "read_calibration: calibration cannot be applied, only implemented for k7n."},
        {"tall.nxs", data, "K7N", "read_calibration: calibration data are not an array of at most 128 x 128 values."},
        {"odd.nxs", "cube", "K7N", "read_calibration: calibration data are not an array of at most 128 x 128 values."},
        {"odd.nxs", "label", "K7N", "read_calibration: calibration data are not an array of at most 128 x 128 values."},
    };
    for (const Case& c : cases) {
        k7n.name = fixlen(c.instrument, 12);
        // ndet is set before each call, so 0 afterwards shows that the refusal clears the
        // calibration.
        cal.ndet = 5;
        read_calibration_mantid(harvo::testing::test_reader(), c.file, c.path, k7n, cal);
        EXPECT_EQ(err_vorn.ierr, 1) << c.file << " " << c.path;
        EXPECT_FALSE(err_vorn.flag);
        EXPECT_EQ(err_msg(), c.message) << c.file << " " << c.path;
        EXPECT_EQ(cal.ndet, 0);
        EXPECT_FALSE(cal.effic.allocated());
    }
}
