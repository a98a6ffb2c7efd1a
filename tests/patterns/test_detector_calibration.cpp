/*
 * Tests the calibration-file readers for the K3M, K7N, K40 and K5 formats, the code dispatcher and
 * the sized CalibrationDetector constructor. Each test builds file text with a helper, writes it
 * into a scratch directory, passes the returned path to a reader, then checks the global err_vorn
 * record (flag, ierr, msg) together with the detector's fields. err_vorn is shared state that each
 * reader sets, so every check reads it straight after the call it belongs to. Several tests reuse
 * one CalibrationDetector across reads, so each read is expected to rebuild it.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "patterns/detector_calibration.h"
#include "support/scratch_dir.h"

using namespace harvo;

namespace {

using CalibFiles = harvo::testing::ScratchDir;

// Puts a blank before every value, so {1.5f, 2.0f} gives " 1.5 2"; the stream's default format
// writes whole floats without a decimal point.
std::string values_line(const std::vector<float>& v) {
    std::ostringstream s;
    for (float x : v) s << ' ' << x;
    return s.str();
}

// Short form of err_msg() for appending to assertion output and for comparisons.
std::string msg() { return err_msg(); }

// A successful read of an instrument's file.
void expect_read(const CalibrationDetector& cal, const char* code, int ndet, int npoints) {
    // An ASSERT inside a void helper returns from the helper only, so on failure the calling test
    // goes on to its own checks.
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_TRUE(cal.complete);
    // Names are held at a fixed width of twelve, padded with blanks, as the K40 check in
    // SizedForItsDetectors shows.
    EXPECT_EQ(cal.name, fixlen(code, 12));
    EXPECT_EQ(cal.ndet, ndet);
    EXPECT_EQ(cal.npoints, npoints);
    EXPECT_TRUE(cal.positions_read);
}

// A sized record: the name cut or padded to twelve, the positions at 0 and
// every point with the efficiency and flag given.
TEST(CalibrationRecord, SizedForItsDetectors) {
    // Sixteen characters cut to twelve; effic and active are indexed (point, detector), so extent
    // 1 is npoints (2) and extent 2 is ndet (3), both counted from 1.
    const CalibrationDetector cal("K7N-Mantid-extra", 3, 2, 0.5f, 0);
    EXPECT_EQ(cal.name, "K7N-Mantid-e");
    EXPECT_EQ(cal.ndet, 3);
    EXPECT_EQ(cal.npoints, 2);
    ASSERT_EQ(cal.positions.size(), 3);
    ASSERT_EQ(cal.effic.extent(1), 2);
    ASSERT_EQ(cal.effic.extent(2), 3);
    ASSERT_EQ(cal.active.extent(1), 2);
    ASSERT_EQ(cal.active.extent(2), 3);
    for (const float p : cal.positions) EXPECT_EQ(p, 0.0f);
    for (const float e : cal.effic) EXPECT_EQ(e, 0.5f);
    for (const std::uint8_t a : cal.active) EXPECT_EQ(a, 0);
    EXPECT_FALSE(cal.positions_read || cal.effic_inverted || cal.complete);
    // The optional arrays are left unallocated by this constructor.
    EXPECT_FALSE(cal.sigma_effic.allocated() || cal.col3.allocated() || cal.order.allocated());

    // Without the last two arguments every point gets efficiency 1.0 and an active flag of 1.
    const CalibrationDetector k40("K40", 4, 1);
    EXPECT_EQ(k40.name, "K40         ");
    EXPECT_EQ(k40.effic(1, 4), 1.0f);
    EXPECT_EQ(k40.active(1, 4), 1);
}

// ---------------------------------------------------------------- K3M

std::string k3m_file(int npos, int neff) {
    std::vector<float> pos, eff;
    // Positions fall by six from 150, so detector 25 sits at 150 - 6*24 = 6.
    for (int j = 1; j <= npos; ++j) pos.push_back(150.0f - 6.0f * static_cast<float>(j - 1));
    // Efficiencies 1.01, 1.02, ...; detector j gets 1 + 0.01*j.
    for (int j = 1; j <= neff; ++j) eff.push_back(1.0f + 0.01f * static_cast<float>(j));
    // The guard keeps short lists from being indexed past their end.
    if (neff >= 4) {
        eff[2] = -1.0f;  // detector 3 off
        eff[3] = 0.0f;   // detector 4: zero stays active
    }
    // Title line, then every position on one line, then every efficiency on one line.
    return "K3M detector calibration\n" + values_line(pos) + "\n" + values_line(eff) + "\n";
}

}  // namespace

TEST(CalibrationK3M, GoodFile) {
    CalibFiles f;
    CalibrationDetector cal;
    // f.write returns the path of the written file, which the reader opens; K3M always yields a
    // single point per detector.
    read_calibration_file_k3m(f.write("k3m.cal", k3m_file(25, 25)), cal);
    expect_read(cal, "K3M", 25, 1);
    EXPECT_EQ(cal.positions(1), 150.0f);
    EXPECT_EQ(cal.positions(25), 6.0f);
    // Unlike K7N and K40, K3M does no reciprocal, so 1.01 stays 1.01.
    EXPECT_FLOAT_EQ(cal.effic(1, 1), 1.01f);  // stored as read
    EXPECT_EQ(cal.effic(1, 3), -1.0f);
    // A negative efficiency marks the detector inactive, while 0.0 on detector 4 leaves it active.
    EXPECT_FALSE(cal.active(1, 3));
    EXPECT_TRUE(cal.active(1, 4));
    EXPECT_TRUE(cal.active(1, 25));
}

TEST(CalibrationK3M, BadFiles) {
    CalibFiles f;
    struct Case {
        std::string text;
        std::string message;
        bool positions_kept;
        float position25;
    };
    // A positions line of 24 or 26 values is rejected, so it must hold exactly 25; a short
    // efficiency line fails later, after the positions are already kept.
    const std::vector<Case> cases = {
        {k3m_file(25, 24), "Problems reading Efficiency values for Detectors of K3M Instrument", true, 6.0f},
        {k3m_file(26, 25), "Problems reading Positions of Detectors for K3M Instrument", false, 0.0f},
        {k3m_file(24, 25), "Problems reading Positions of Detectors for K3M Instrument", false, 0.0f},
        // Only the title and the positions: the efficiency line is missing.
        {"title\n" + values_line(std::vector<float>(25, 1.0f)) + "\n",
         "Problems reading Efficiency values for Detectors of K3M Instrument", true, 1.0f},
        {"", "Problems reading Calibration File for K3M Instrument", false, 0.0f},
    };
    for (const Case& c : cases) {
        CalibrationDetector cal;
        // Starting from true proves the reader clears complete itself rather than leaving a
        // default in place.
        cal.complete = true;  // cleared when the reader starts
        read_calibration_file_k3m(f.write("bad.cal", c.text), cal);
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_vorn.ierr, 1);
        // err_vorn.msg is blank-padded to 180 characters behind a leading blank; msg() returns it
        // without the padding, as the comparison further down shows.
        EXPECT_EQ(err_vorn.msg, fixlen(" " + c.message, 180));
        EXPECT_FALSE(cal.complete);
        EXPECT_EQ(cal.positions_read, c.positions_kept);
        // position25 is only meaningful when positions survived, such as the all-1.0 line in the
        // missing-efficiency case.
        if (c.positions_kept) {
            EXPECT_EQ(cal.positions(25), c.position25);
        }
    }
    CalibrationDetector cal;
    // A file that was never written fails with the same message as an empty one.
    read_calibration_file_k3m(f.path("missing.cal"), cal);
    EXPECT_EQ(msg(), " Problems reading Calibration File for K3M Instrument");
}

// ---------------------------------------------------------------- K7N

namespace {

// Each zone line holds four pixel numbers a b c d for one pair of tubes; text after '*' is
// ignored, and 64 lines cover 128 tubes.
struct K7nSpec {
    std::string first_zone = " 10 100 150 200 * pair 1, narrower";
    int zone_lines = 64;
    std::string last_zone = "0 127 128 255";
    std::vector<std::string> effic_lines;  // after the "efficiencies" line
};

// Tube 1: first value 2.0, value 50 is 0.0, the rest 4.0; tube 2: first value
// 8.0, the rest 2.0; the other tubes are not given.
std::vector<std::string> two_tubes() {
    std::vector<std::string> out;
    for (int t = 1; t <= 2; ++t) {
        std::vector<float> v(128, t == 1 ? 4.0f : 2.0f);
        v[0] = t == 1 ? 2.0f : 8.0f;
        if (t == 1) v[49] = 0.0f;
        for (int l = 0; l < 21; ++l)
            out.push_back(values_line(std::vector<float>(v.begin() + 6 * l, v.begin() + 6 * l + 6)));
        out.push_back(values_line({v[126], v[127]}));
    }
    return out;
}

// Layout: title, "angles", 128 angles 1.5..128.5 in the same 21x6 + 2 shape, "zones", the zone
// lines, "efficiencies", then the efficiency lines.
std::string k7n_file(const K7nSpec& s) {
    std::ostringstream o;
    o << "KORU tube calibration\nangles\n";
    for (int l = 0; l < 21; ++l) {
        // Writes 6l+k+1 followed by ".5", so the first line reads " 1.5 2.5 3.5 4.5 5.5 6.5".
        for (int k = 0; k < 6; ++k) o << ' ' << 6 * l + k + 1 << ".5";
        o << '\n';
    }
    o << " 127.5 128.5\nzones\n";
    for (int k = 1; k <= s.zone_lines; ++k)
        o << (k == 1 ? s.first_zone : k == s.zone_lines ? s.last_zone : "0 127 128 255") << '\n';
    o << "efficiencies\n";
    for (const auto& l : s.effic_lines) o << l << '\n';
    return o.str();
}

}  // namespace

TEST(CalibrationK7N, GoodFile) {
    CalibFiles f;
    K7nSpec s;
    s.effic_lines = two_tubes();
    s.last_zone = "0 127 128 255 * last pair";
    CalibrationDetector cal;
    // The lower-case code is accepted because the dispatcher upper-cases it; for K7N, effic is
    // indexed (pixel, tube).
    read_calibration_file(f.write("koru.cal", k7n_file(s)), "k7n", cal);
    expect_read(cal, "K7N", 128, 128);
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(cal.positions(1), 1.5f);
    EXPECT_EQ(cal.positions(128), 128.5f);

    // Pair 1 "10 100 150 200": pixels 11..101 of tube 1 and 56..106 of tube 2.
    for (int p = 1; p <= 128; ++p) {
        // For the even tube, c = 150 and d = 200 give offsets 22 and 72 from 128, counted down
        // from pixel 128: 128-22 = 106 and 128-72 = 56.
        EXPECT_EQ(static_cast<bool>(cal.active(p, 1)), p >= 11 && p <= 101 && p != 50) << p;
        EXPECT_EQ(static_cast<bool>(cal.active(p, 2)), p >= 56 && p <= 106) << p;
        EXPECT_TRUE(cal.active(p, 3));
        EXPECT_TRUE(cal.active(p, 128));
    }
    // Outside the zone the value is replaced by -1 whatever was read.
    EXPECT_EQ(cal.effic(1, 1), -1.0f);    // 2.0 outside the zone
    // Inside the zone the stored value is the reciprocal, 1/4.0 = 0.25.
    EXPECT_EQ(cal.effic(11, 1), 0.25f);   // 4.0 inside: reciprocal
    // A 0.0 inside the zone also becomes -1 and inactive, unlike K3M and K5, where zero stays
    // active.
    EXPECT_EQ(cal.effic(50, 1), -1.0f);   // 0.0 inside: inactive
    // Tube 2's 8.0 is written first but stored at pixel 128, outside 56..106, so it becomes -1.
    EXPECT_EQ(cal.effic(128, 2), -1.0f);  // first value of an even tube lands on its last pixel
    EXPECT_EQ(cal.effic(60, 2), 0.5f);
    // Tubes missing from the file keep the constructor's 1.0 and stay active under the full-range
    // zones of pairs 2..64.
    EXPECT_EQ(cal.effic(5, 3), 1.0f);  // tube not given: 1.0 kept
    EXPECT_EQ(cal.effic(128, 128), 1.0f);

    // The first value of an even tube is its pixel 128 (seen with a full zone).
    s.first_zone = "0 127 128 255";
    // Rereading into the same cal overwrites every earlier value.
    read_calibration_file_k7n(f.write("koru2.cal", k7n_file(s)), cal);
    ASSERT_FALSE(err_vorn.flag) << msg();
    // With pixel 1 inside the zone, tube 1's first value 2.0 now gives 0.5, and tube 2's 8.0 at
    // pixel 128 gives 0.125.
    EXPECT_EQ(cal.effic(1, 1), 0.5f);
    EXPECT_EQ(cal.effic(128, 2), 0.125f);
    EXPECT_EQ(cal.effic(1, 2), 0.5f);
}

TEST(CalibrationK7N, BadFiles) {
    CalibFiles f;
    const std::string zones = " Problems reading active zones for Detectors in K7N Instrument";
    const std::string effic = " Problems reading Efficiencies values for Detectors in K7N Instrument";
    struct Case {
        const char* what;
        K7nSpec spec;
        std::string message;
    };
    std::vector<Case> cases;
    // Every case starts from the default spec with both tubes and changes one thing through the
    // edit lambda.
    auto add = [&cases](const char* what, auto edit, const std::string& message) {
        K7nSpec s;
        s.effic_lines = two_tubes();
        edit(s);
        cases.push_back({what, s, message});
    };
    // Zone limits must lie in 0..127 for a and b and 128..255 for c and d, and a line needs all
    // four numbers.
    add(
        "b beyond 127", [](K7nSpec& s) { s.first_zone = "0 128 128 255"; }, zones);
    add(
        "a below 0", [](K7nSpec& s) { s.first_zone = "-1 127 128 255"; }, zones);
    add(
        "c below 128", [](K7nSpec& s) { s.first_zone = "0 127 127 255"; }, zones);
    add(
        "d beyond 255", [](K7nSpec& s) { s.first_zone = "0 127 128 256"; }, zones);
    add(
        "three numbers", [](K7nSpec& s) { s.first_zone = "0 127 128"; }, zones);
    // Index 3 is tube 1's fourth line; five values in place of six, a trailing blank line and an
    // extra line of six at the start (134 values for tube 1) are each rejected.
    add(
        "five values", [](K7nSpec& s) { s.effic_lines[3] = " 1 1 1 1 1"; }, effic);
    add(
        "blank efficiency line", [](K7nSpec& s) { s.effic_lines.push_back(""); }, effic);
    add(
        "tube longer than 128 values", [](K7nSpec& s) { s.effic_lines.insert(s.effic_lines.begin(), " 1 1 1 1 1 1"); },
        effic);
    for (const Case& c : cases) {
        CalibrationDetector cal;
        cal.complete = true;  // cleared when the reader starts
        read_calibration_file_k7n(f.write("bad.cal", k7n_file(c.spec)), cal);
        EXPECT_TRUE(err_vorn.flag) << c.what;
        EXPECT_EQ(err_vorn.ierr, 1) << c.what;
        EXPECT_EQ(msg(), c.message) << c.what;
        EXPECT_FALSE(cal.complete) << c.what;
        // Angles come before zones and efficiencies, so each failure here still leaves
        // positions_read set.
        EXPECT_TRUE(cal.positions_read) << c.what;
    }

    // A word that is not a number after the last zone line's numbers stops the
    // reader with the number reader's error, flag clear.
    K7nSpec s;
    s.effic_lines = two_tubes();
    s.last_zone = "0 127 128 255 end";
    CalibrationDetector cal;
    cal.complete = true;
    read_calibration_file_k7n(f.write("word.cal", k7n_file(s)), cal);
    // The flag stays false while ierr is 1, so only ierr and the message show that the read
    // stopped.
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(msg(), "The variable cannot be computed as a number in GET_NUM");
    EXPECT_FALSE(cal.complete);
    EXPECT_EQ(cal.effic(11, 1), 1.0f);  // efficiencies never read

    struct Missing {
        std::string text;
        std::string message;
    };
    // A missing "angles" keyword and a list of only three angles give the same message; an empty
    // file gets the file message.
    const std::vector<Missing> missing = {
        {"title\nzones\nefficiencies\n", " Problems reading Angles positions for Detectors in K7N Instrument"},
        {"title\nangles\n 1 2 3\nzones\n", " Problems reading Angles positions for Detectors in K7N Instrument"},
        {"", " Problems reading Calibration File for K7N Instrument"},
    };
    for (const Missing& m : missing) {
        read_calibration_file_k7n(f.write("m.cal", m.text), cal);
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(msg(), m.message);
    }
    K7nSpec z;
    // Cutting the text at "efficiencies" with ten zone lines ends the file inside the zone
    // section.
    z.zone_lines = 10;  // the file ends inside the zone section
    std::string text = k7n_file(z);
    read_calibration_file_k7n(f.write("short.cal", text.substr(0, text.find("efficiencies"))), cal);
    EXPECT_EQ(msg(), zones);
    z.zone_lines = 64;
    text = k7n_file(z);
    // A missing "zones" keyword has a wording of its own, distinct from a bad zone line.
    text.replace(text.find("zones"), 5, "zzzzz");
    read_calibration_file_k7n(f.write("z.cal", text), cal);
    EXPECT_EQ(msg(), " Problems reading Zones values for Detectors in K7N Instrument");
    text = k7n_file(z);
    text.replace(text.find("efficiencies"), 12, "xxxxxxxxxxxx");
    read_calibration_file_k7n(f.write("e.cal", text), cal);
    EXPECT_EQ(msg(), effic);
}

// ---------------------------------------------------------------- K40

TEST(CalibrationK40, GoodFile) {
    CalibFiles f;
    CalibrationDetector cal;
    // The cell count is the number after "(" in the title; values may run across lines and be
    // separated by commas.
    read_calibration_file(f.write("k40.cal", "K40 banana (3 cells) 2024\n 3.0 1.0\n2.0\n-1.0, 0.5\n 2.0\n"), "k40",
                          cal);
    expect_read(cal, "K40", 3, 1);
    EXPECT_EQ(cal.positions(1), 3.0f);
    EXPECT_EQ(cal.positions(3), 2.0f);
    ASSERT_EQ(cal.order.size(), 3);
    // order lists detectors by rising position: positions 3, 1, 2 give detector 2 (1.0), then 3
    // (2.0), then 1 (3.0).
    EXPECT_EQ(cal.order(1), 2);
    EXPECT_EQ(cal.order(2), 3);
    EXPECT_EQ(cal.order(3), 1);
    // Negative values keep their sign and mark the cell inactive; the others become reciprocals:
    // 0.5 gives 2.0 and 2.0 gives 0.5.
    EXPECT_EQ(cal.effic(1, 1), -1.0f);  // inactive, kept as read
    EXPECT_FALSE(cal.active(1, 1));
    EXPECT_EQ(cal.effic(1, 2), 2.0f);  // reciprocal of 0.5
    EXPECT_EQ(cal.effic(1, 3), 0.5f);
    EXPECT_TRUE(cal.active(1, 3));

    // Without "(" the count is read from the start of the line.
    read_calibration_file_k40(f.write("k40b.cal", "2) cells\n1 2\n0.5 0.25\n"), cal);
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_EQ(cal.ndet, 2);
    EXPECT_EQ(cal.effic(1, 2), 4.0f);

    // One value a line, a repeat count, and values left over on the last line used.
    read_calibration_file_k40(f.write("k40c.cal", "(4)\n1\n2\n3\n4 99\n2*0.5 1.0\n 4.0\n"), cal);
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_EQ(cal.positions(4), 4.0f);
    EXPECT_EQ(cal.effic(1, 1), 2.0f);
    EXPECT_EQ(cal.effic(1, 2), 2.0f);
    EXPECT_EQ(cal.effic(1, 3), 1.0f);
    EXPECT_EQ(cal.effic(1, 4), 0.25f);
}

TEST(CalibrationK40, BadFiles) {
    CalibFiles f;
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // followed by the file name
    };
    // Each K40 message ends with the file's path, appended in the loop's comparison.
    const std::string count = " Problem reading the number of points of the K40 detector in calibration file: ";
    const std::string pos = " Problem reading cell positions of K40 detector in calibration file: ";
    const std::string eff = " Problem reading efficiencies of K40 detector in calibration file: ";
    const std::vector<Case> cases = {
        {"no closing parenthesis", "K40 (3 cells\n1 2 3\n1 1 1\n", count},
        {"empty file", "", count},
        {"no number", "K40 (cells)\n1 2 3\n1 1 1\n", count},
        {"zero cells", "K40 (0)\n", count},
        {"negative cells", "K40 (-4)\n1 2 3\n", count},
        {"more cells than the file can hold", "K40 (2000000000)\n1 2 3\n", count},
        {"too few positions", "K40 (3)\n1 2\n", pos},
        {"position not a number", "K40 (3)\n1 two 3\n1 1 1\n", pos},
        {"too few efficiencies", "K40 (3)\n1 2 3\n1 1\n", eff},
        {"efficiency not a number", "K40 (3)\n1 2 3\n1 x 1\n", eff},
    };
    for (const Case& c : cases) {
        CalibrationDetector cal;
        cal.complete = true;  // cleared when the reader starts
        const std::string name = f.write("bad.cal", c.text);
        read_calibration_file_k40(name, cal);
        EXPECT_TRUE(err_vorn.flag) << c.what;
        EXPECT_EQ(err_vorn.ierr, 1) << c.what;
        EXPECT_EQ(msg(), c.message + name) << c.what;
        EXPECT_FALSE(cal.complete) << c.what;
    }
    CalibrationDetector cal;
    read_calibration_file_k40(f.path("missing.cal"), cal);
    // For a missing file the path sits inside the message rather than at its end.
    EXPECT_EQ(msg(), " Problems reading Calibration File: " + f.path("missing.cal") + ", for K40 Instrument");
}

// A code with a leading blank or an unknown code is rejected, and cal keeps its default name of
// twelve NUL characters; trailing blanks are accepted.
TEST(CalibrationDispatch, CodesAreUpperCasedButNotLeftAdjusted) {
    CalibFiles f;
    const std::string name = f.write("k40.cal", "(1)\n 1.0\n 1.0\n");
    CalibrationDetector cal;
    for (const char* code : {" K40", "K40X", "k3n  "}) {
        read_calibration_file(name, code, cal);
        EXPECT_TRUE(err_vorn.flag);
        // The message quotes the code with its blanks trimmed.
        EXPECT_EQ(err_vorn.msg, fixlen(" Problems reading Calibration File for " + trim(code) + " Instrument", 180));
        EXPECT_EQ(cal.name, std::string(12, '\0'));
    }
    read_calibration_file(name, "K40  ", cal);
    EXPECT_FALSE(err_vorn.flag) << msg();
    EXPECT_EQ(cal.ndet, 1);
}

// ---------------------------------------------------------------- K5

namespace {

// Title, "angles", a comment line and a blank line, then nine "bank angle" lines (bank b at b.25),
// with angle_extra inserted after bank 4, then "efficiencies".
std::string k5_file(const std::string& effic_section, const std::string& angle_extra = "") {
    std::string s = "K5 calibration\nangles\n# bank  angle\n\n";
    for (int b = 1; b <= 9; ++b) {
        s += "  " + std::to_string(b) + "  " + std::to_string(b) + ".25\n";
        if (b == 4) s += angle_extra;
    }
    return s + "efficiencies\n" + effic_section;
}

}  // namespace

TEST(CalibrationK5, GoodFile) {
    CalibFiles f;
    CalibrationDetector cal;
    // Each efficiency line is "bank cell value"; comment and blank lines are skipped, and effic is
    // indexed (cell, bank).
    read_calibration_file(f.write("k5.cal", k5_file(" 3 17 0.98\n# comment\n\n   2 5 -0.5\n9 64 0.0\n")), "K5", cal);
    expect_read(cal, "K5", 9, 64);
    EXPECT_EQ(cal.positions(1), 1.25f);
    EXPECT_EQ(cal.positions(9), 9.25f);
    EXPECT_FLOAT_EQ(cal.effic(17, 3), 0.98f);
    EXPECT_EQ(cal.effic(5, 2), -0.5f);
    // A negative value marks the cell inactive, zero stays active, and cells not listed keep 1.0.
    EXPECT_FALSE(cal.active(5, 2));
    EXPECT_EQ(cal.effic(64, 9), 0.0f);
    EXPECT_TRUE(cal.active(64, 9));
    EXPECT_EQ(cal.effic(1, 1), 1.0f);
    EXPECT_TRUE(cal.active(1, 1));
}

TEST(CalibrationK5, BadFilesReleaseTheArrays) {
    CalibFiles f;
    const std::string angles = " Problems reading Angles positions for Detectors in K5 Instrument";
    const std::string effic = " Problems reading Efficiencies values for Detectors in K5 Instrument";
    struct Case {
        const char* what;
        std::string text;
        std::string message;
    };
    // Banks must lie in 1..9 and cells in 1..64; an angle line of three numbers, a line of two
    // numbers and a missing keyword each fail.
    const std::vector<Case> cases = {
        {"angle line of three numbers", k5_file("1 1 1.0\n", "5 2.0 3.0\n"), angles},
        {"no angles keyword", "title\neffic\n1 1 1.0\n", angles},
        {"bank 10", k5_file("10 1 1.0\n"), effic},
        {"bank 0", k5_file("0 1 1.0\n"), effic},
        {"cell 65", k5_file("1 65 1.0\n"), effic},
        {"cell 0", k5_file("1 0 1.0\n"), effic},
        {"two numbers", k5_file("1 1\n"), effic},
        {"no effic keyword", "title\nangles\n1 1.0\n2 2.0\n3 3.0\n4 4.0\n5 5.0\n6 6.0\n7 7.0\n8 8.0\n9 9.0\n", effic},
        {"empty file", "", " Problems reading Calibration File for K5 Instrument"},
    };
    for (const Case& c : cases) {
        CalibrationDetector cal;
        cal.complete = true;  // cleared when the reader starts
        read_calibration_file_k5(f.write("bad.cal", c.text), cal);
        EXPECT_TRUE(err_vorn.flag) << c.what;
        EXPECT_EQ(err_vorn.ierr, 1) << c.what;
        EXPECT_EQ(msg(), c.message) << c.what;
        EXPECT_FALSE(cal.complete) << c.what;
        // On failure the reader also releases the arrays, so no partly filled data survives.
        EXPECT_FALSE(cal.effic.allocated()) << c.what;
        EXPECT_FALSE(cal.active.allocated()) << c.what;
        EXPECT_FALSE(cal.positions.allocated()) << c.what;
    }
}
