/*
 * Checks the powder numor adders: the banana adder for K3N and K40 with its conversion to a
 * diffraction pattern, the dispatcher powdernumors_to_diffpattern, the scanning adder for K3M and
 * multi-frame K40 numors, and the K5 nine-bank adder. Helpers build PowderNumor records and
 * calibrations in memory, and each test calls a function and then inspects the shared error record
 * err_vorn and the fields of the resulting pattern. Failures come back through err_vorn and
 * err_msg, not as exceptions, so every call is followed by a flag check. The last test writes
 * numor files to a scratch directory and reads them back, so the readers and the adders run
 * together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "patterns/detector_calibration.h"
#include "instrument/powder_readers.h"
#include "patterns/powder_reduction.h"
#include "patterns/banana_adder.h"
#include "patterns/scanning_adder.h"
#include "patterns/nine_banks_adder.h"
#include "support/numor_writer.h"
#include "support/scratch_dir.h"

using namespace harvo;

namespace {

// Wraps the error record's text so an assertion can stream the current message when it fails.
std::string msg() { return err_msg(); }

// The adders report failures through the shared err_vorn record; this checks the flag, an error
// code of 1 and the exact text, including any leading blank, so a changed message must be mirrored
// in every case.
void expect_error(const std::string& message) {
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(msg(), message);
}

// A numor record with the common header items set.
PowderNumor numor_base(int numor, const char* instrm, int npix, int nframes) {
    // counts is npix by nframes and frame_values holds three rows per frame: scan_numor puts each
    // frame's monitor in row 2 and its angle in row 3, and the K5 numor keeps its detector angle
    // in row 3 of frame 1. Conditions 1 and 3 come back as the pattern's tsetting (10) and tsample
    // (11.5).
    PowderNumor num;
    num.numor = numor;
    num.instrm = fixlen(instrm, 12);
    num.title = fixlen("ymn2", 32);
    num.header = fixlen("harvo  01-Jan-24", 32);
    num.wave = 2.52f;
    num.conditions(1) = 10.0f;
    num.conditions(3) = 11.5f;
    num.npix = npix;
    num.nframes = nframes;
    num.counts.allocate(npix, nframes, 0.0f);
    num.frame_values.allocate(3, nframes, 0.0f);
    return num;
}

// ---------------------------------------------------------------- banana numors

PowderNumor banana(int numor, const std::vector<float>& counts, float monitor = 500.0f, float time = 120.0f,
                   const char* instrm = "K40") {
    // One frame only; scan(1) is the start angle and scan(2) the step, so on the uncalibrated grid
    // cell j lands at 10 + (j - 1) * 0.1.
    PowderNumor num = numor_base(numor, instrm, static_cast<int>(counts.size()), 1);
    num.scan(1) = 10.0f;
    num.scan(2) = 0.1f;
    num.monitor = monitor;
    num.time = time;
    for (std::size_t j = 0; j < counts.size(); ++j) num.counts(static_cast<long>(j + 1), 1) = counts[j];
    return num;
}

// The adders index their lists from 1, so the vector is copied into a one-based Array1.
Array1<PowderNumor> numor_list(std::vector<PowderNumor> v) {
    Array1<PowderNumor> a(static_cast<long>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<long>(i + 1)) = v[i];
    return a;
}

// A calibration of `cells` single points with positions and efficiencies as the K40 reader stores them.
CalibrationDetector banana_calibration(const std::vector<float>& positions, const std::vector<float>& effic) {
    // active is derived from the sign of the efficiency, so -1.0 and 0.0 both come out inactive;
    // tests that need an active cell of zero efficiency set the flag back by hand.
    CalibrationDetector cal;
    const int n = static_cast<int>(positions.size());
    cal.ndet = n;
    cal.npoints = 1;
    cal.positions.allocate(n);
    cal.effic.allocate(1, n);
    cal.active.allocate(1, n, 1);
    for (int j = 1; j <= n; ++j) {
        cal.positions(j) = positions[static_cast<std::size_t>(j - 1)];
        cal.effic(1, j) = effic[static_cast<std::size_t>(j - 1)];
        cal.active(1, j) = effic[static_cast<std::size_t>(j - 1)] > 0.0f;
    }
    return cal;
}

}  // namespace

TEST(BananaAdder, OutlierRejectionByCell) {
    // Cell 1: 100, 102, 500; cell 2: equal values; cell 3: 5, 5, 6.
    const auto list = numor_list(
        {banana(101, {100, 7, 5}, 500, 60), banana(102, {102, 7, 5}, 400, 30), banana(103, {500, 7, 6}, 300, 10)});
    const std::vector<bool> all(3, true);
    struct Case {
        std::optional<float> factor;
        float cell1, cell2, cell3;
    };
    // With a factor of 3 the 500 of cell 1 is rejected and the two kept values are scaled up to
    // three numors: (100 + 102) * 3 / 2 = 303, while 5, 5, 6 are all kept for 16. Leaving the
    // factor unset gives the same sums. A factor of 0 gives three times each cell's middle value:
    // 3 * 102 = 306, 3 * 7 = 21, 3 * 5 = 15.
    for (const Case& c : {Case{std::nullopt, 303, 21, 16}, Case{3.0f, 303, 21, 16}, Case{0.0f, 306, 21, 15}}) {
        PowderNumor sum;
        adding_numors_k3n_k40(list, 3, all, sum, nullptr, c.factor);
        ASSERT_FALSE(err_vorn.flag) << msg();
        EXPECT_EQ(sum.counts(1, 1), c.cell1);
        EXPECT_EQ(sum.counts(2, 1), c.cell2);
        EXPECT_EQ(sum.counts(3, 1), c.cell3);
        // Monitor and time are plain sums over the active numors, 500 + 400 + 300 and 60 + 30 +
        // 10, whatever the rejection did to the counts.
        EXPECT_EQ(sum.monitor, 1200.0f);
        EXPECT_EQ(sum.time, 100.0f);
        EXPECT_EQ(sum.numor, 101);  // the rest is the first active numor's
    }

    // One numor keeps its counts; two are summed; an inactive numor takes no part.
    PowderNumor sum;
    // The same sum record is reused; each call sets it anew, so the earlier results do not show in
    // these checks.
    adding_numors_k3n_k40(list, 3, {false, true, false}, sum);
    EXPECT_EQ(sum.counts(1, 1), 102.0f);
    EXPECT_EQ(sum.numor, 102);
    EXPECT_EQ(sum.monitor, 400.0f);
    // With only two numors nothing is rejected, so cell 1 keeps the 500: 100 + 500 = 600, and cell
    // 3 gives 5 + 6 = 11.
    adding_numors_k3n_k40(list, 3, {true, false, true}, sum);
    EXPECT_EQ(sum.counts(1, 1), 600.0f);
    EXPECT_EQ(sum.counts(3, 1), 11.0f);
}

TEST(BananaAdder, Refusals) {
    struct Case {
        const char* what;
        std::vector<PowderNumor> numors;
        std::string message;
    };
    // Builds numor 2 with its wavelength and start angle moved from the first numor's by the given
    // amounts.
    auto shifted = [](float wave, float start, std::vector<float> counts) {
        PowderNumor n = banana(2, counts);
        n.wave = 2.52f + wave;
        n.scan(1) = 10.0f + start;
        return n;
    };
    // The first case differs in both wavelength and start angle, and the wavelength message is the
    // one reported, so the wavelength is checked first.
    const std::vector<Case> cases = {
        {"wavelength 0.11 apart",
         {banana(1, {1, 2}), shifted(0.11f, 0.2f, {1, 2})},
         "Impossible to add the numors selected. Not all Numors have the same Wavelength!"},
        {"start 0.2 apart",
         {banana(1, {1, 2}), shifted(0.05f, 0.2f, {1, 2})},
         "Impossible to add the numors selected. Not all Numors have the same initial Angle!"},
        {"cell counts differ",
         {banana(1, {1, 2}), shifted(0.0f, 0.0f, {1, 2, 3})},
         "Impossible to add the numors selected. Not all Numors have the same number of cells!"},
    };
    for (const Case& c : cases) {
        PowderNumor sum;
        adding_numors_k3n_k40(numor_list(c.numors), 2, {true, true}, sum);
        expect_error(c.message);
        // A refused group leaves the output record empty: no cells and no counts array.
        EXPECT_EQ(sum.npix, 0) << c.what;
        EXPECT_FALSE(sum.counts.allocated()) << c.what;
    }
    PowderNumor sum;
    // Differences of 0.05 in both wavelength and start are accepted, so the tolerances lie between
    // 0.05 and the refused 0.11 and 0.2.
    adding_numors_k3n_k40(numor_list({banana(1, {1, 2}), shifted(0.05f, 0.05f, {1, 2})}), 2, {true, true}, sum);
    EXPECT_FALSE(err_vorn.flag) << msg();
    // The count argument rules even though the list holds a numor: n = 0 is refused.
    adding_numors_k3n_k40(numor_list({banana(1, {1, 2})}), 0, {true}, sum);
    expect_error(" Number of Numors in the List was zero!");

    // A calibration shorter than the numors.
    const auto cal = banana_calibration({1, 2}, {1, 1});
    // A calibration of two cells against numors of three cells is refused before any sum is made.
    adding_numors_k3n_k40(numor_list({banana(1, {1, 2, 3})}), 1, {true}, sum, &cal);
    expect_error(" The calibration does not cover every cell of the numors!");
}

TEST(BananaAdder, CalibrationDividesAndLeavesOutCells) {
    // Efficiencies as stored: cell 2 inactive (-1.0), cell 3 zero, cell 4 0.5.
    auto cal = banana_calibration({0, 1, 2, 3}, {1.0f, -1.0f, 0.0f, 0.5f});
    // Cell 3 is set active again, so it is an active cell with zero efficiency, which must be left
    // out rather than divided by.
    cal.active(1, 3) = 1;
    const auto list = numor_list({banana(1, {10, 20, 30, 40}), banana(2, {12, 22, 32, 42})});
    PowderNumor sum;
    adding_numors_k3n_k40(list, 2, {true, true}, sum, &cal);
    ASSERT_FALSE(err_vorn.flag) << msg();
    // Cells are divided by their efficiency: cell 1 gives (10 + 12) / 1 = 22 and cell 4 gives (40
    // + 42) / 0.5 = 164, while the inactive cell 2 and the zero-efficiency cell 3 come out as 0.
    EXPECT_EQ(sum.counts(1, 1), 22.0f);
    EXPECT_EQ(sum.counts(2, 1), 0.0f);
    EXPECT_EQ(sum.counts(3, 1), 0.0f);
    EXPECT_EQ(sum.counts(4, 1), 164.0f);

    DiffPatternE pat;
    // The calibration is passed again so that the conversion also marks the left-out cells as
    // having no contribution.
    numork3nk40_to_diffpattern(sum, pat, 2000.0f, &cal);
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_EQ(pat.y(1), 44.0f);  // f = 2000 / 1000
    // sigma holds a variance, so it scales with f squared: 22 * 2 * 2 = 88.
    EXPECT_EQ(pat.sigma(1), 88.0f);
    for (int i : {2, 3}) {
        EXPECT_EQ(pat.y(i), 0.0f);
        // Left-out cells get y 0, sigma 1 and no contribution, the same marks the scanning and K5
        // adders give empty points.
        EXPECT_EQ(pat.sigma(i), 1.0f);
        EXPECT_EQ(pat.contributions(i), 0);
    }
    EXPECT_EQ(pat.contributions(4), 1);
    EXPECT_EQ(pat.ymin, 0.0f);
    EXPECT_EQ(pat.ymax, 164.0f);  // before the normalisation
}

TEST(BananaConversion, GridTitleAndNormalisation) {
    const PowderNumor num = banana(12341, {4, 8, 2}, 500.0f, 120.0f);
    DiffPatternE pat;
    numork3nk40_to_diffpattern(num, pat);
    ASSERT_FALSE(err_vorn.flag) << msg();
    // x(3) is computed in the same float order as the grid, 10 + 2 * 0.1, so the exact comparison
    // holds.
    ASSERT_EQ(pat.npts, 3);
    EXPECT_EQ(pat.x(1), 10.0f);
    EXPECT_EQ(pat.x(3), 2.0f * 0.1f + 10.0f);
    EXPECT_EQ(pat.xmin, 10.0f);
    EXPECT_EQ(pat.xmax, pat.x(3));
    EXPECT_EQ(pat.step, 0.1f);
    EXPECT_EQ(pat.y(2), 8.0f);
    // Without a normalisation sigma equals the counts, kept as a variance.
    EXPECT_EQ(pat.sigma(2), 8.0f);
    EXPECT_TRUE(pat.sigma_is_variance);
    EXPECT_EQ(pat.contributions(3), 1);
    EXPECT_EQ(pat.ymin, 2.0f);
    EXPECT_EQ(pat.ymax, 8.0f);
    // The title joins the numor title, the instrument and the header, with the trailing blanks of
    // each fixed-length field dropped.
    EXPECT_EQ(trim(pat.title), "ymn2, Instr: K40, Header:harvo  01-Jan-24");
    EXPECT_EQ(trim(pat.radiation), "neutrons_cw");
    EXPECT_EQ(trim(pat.scat_var), "2theta");
    EXPECT_EQ(pat.instrm, fixlen("K40", 30));
    EXPECT_EQ(pat.monitor, 500.0f);
    EXPECT_EQ(pat.norm_monitor, 500.0f);
    EXPECT_EQ(pat.count_time, 120.0f);
    EXPECT_EQ(pat.tsetting, 10.0f);
    EXPECT_EQ(pat.tsample, 11.5f);
    EXPECT_EQ(pat.wavelengths(1), 2.52f);

    struct Case {
        float vnorm, y2, sigma2, norm_monitor;
    };
    // A positive vnorm is a monitor: f = 1000 / 500 = 2, y 8 -> 16, sigma 8 -> 32, norm_monitor
    // 1000. A negative one is a time: f = 60 / 120 = 0.5, y 8 -> 4, sigma 8 * 0.25 = 2, and
    // norm_monitor is the monitor times f, 250. In both cases ymax and monitor keep their raw
    // values.
    for (const Case& c : {Case{1000.0f, 16.0f, 32.0f, 1000.0f}, Case{-60.0f, 4.0f, 2.0f, 250.0f}}) {
        numork3nk40_to_diffpattern(num, pat, c.vnorm);
        ASSERT_FALSE(err_vorn.flag) << msg();
        EXPECT_EQ(pat.y(2), c.y2);
        EXPECT_EQ(pat.sigma(2), c.sigma2);
        EXPECT_EQ(pat.norm_monitor, c.norm_monitor);
        EXPECT_EQ(pat.ymax, 8.0f);
        EXPECT_EQ(pat.monitor, 500.0f);
    }
}

TEST(BananaConversion, ZeroMonitorOrTimeAndNoCells) {
    struct Case {
        float monitor, time, vnorm;
        std::string message;
    };
    // A zero monitor is refused only when normalising to a monitor, a zero time only when
    // normalising to a time; the message pads the numor to six digits.
    for (const Case& c :
         {Case{0.0f, 120.0f, 1000.0f, " Numor 000007 has a zero monitor: impossible to normalise its counts!"},
          Case{500.0f, 0.0f, -60.0f, " Numor 000007 has a zero counting time: impossible to normalise its counts!"}}) {
        DiffPatternE pat;
        numork3nk40_to_diffpattern(banana(7, {1, 2}, c.monitor, c.time), pat, c.vnorm);
        expect_error(c.message);
        EXPECT_EQ(pat.npts, 0);
    }
    // Without a normalisation a zero monitor is harmless.
    DiffPatternE pat;
    numork3nk40_to_diffpattern(banana(7, {1, 2}, 0.0f, 0.0f), pat);
    EXPECT_FALSE(err_vorn.flag);
    // No cells means a pattern of zero points, which the allocator refuses with its own message.
    numork3nk40_to_diffpattern(banana(7, {}), pat);
    expect_error("Allocate_Pattern@DIFFPATT: Failed the attempt to allocate a DiffPat_Type!");
}

TEST(BananaConversion, CalibratedOrderAndPositions) {
    // Positions 3.0, 1.0, 2.0: angular order 2, 3, 1.
    auto cal = banana_calibration({3.0f, 1.0f, 2.0f}, {1, 1, 1});
    // order lists the cells by increasing position: cell 2 at 1.0, cell 3 at 2.0, cell 1 at 3.0.
    cal.order = Array1<int>{2, 3, 1};
    const PowderNumor num = banana(1, {30, 10, 20});
    DiffPatternE pat;
    // With only the order flag the grid stays the uncalibrated one, x(1) = 10, but the counts
    // follow the order: y(1) is cell 2's 10 and y(3) is cell 1's 30.
    numork3nk40_to_diffpattern(num, pat, std::nullopt, &cal, false, true);
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_EQ(pat.x(1), 10.0f);
    EXPECT_EQ(pat.y(1), 10.0f);
    EXPECT_EQ(pat.y(3), 30.0f);

    for (bool order : {false, true}) {
        // With positions in use each cell sits at the scan start plus its position, cell 2 at 10 +
        // 1 = 11 and cell 1 at 13, and the order flag makes no difference to these values.
        numork3nk40_to_diffpattern(num, pat, std::nullopt, &cal, true, order);
        ASSERT_FALSE(err_vorn.flag) << msg();
        EXPECT_EQ(pat.x(1), 11.0f);
        EXPECT_EQ(pat.x(3), 13.0f);
        EXPECT_EQ(pat.y(1), 10.0f);
        EXPECT_EQ(pat.xmin, 10.0f);  // the scan start, not the first abscissa
        EXPECT_EQ(pat.xmax, 13.0f);
    }
    // The flags count only with a calibration.
    numork3nk40_to_diffpattern(num, pat, std::nullopt, nullptr, true, true);
    EXPECT_EQ(pat.y(1), 30.0f);

    // An order that does not cover the cells.
    cal.order = Array1<int>{2, 3};
    numork3nk40_to_diffpattern(num, pat, std::nullopt, &cal, false, true);
    expect_error(" The calibration does not cover every cell of the numors!");
    cal.order = Array1<int>{2, 4, 1};
    numork3nk40_to_diffpattern(num, pat, std::nullopt, &cal, true, false);
    expect_error(" The calibration does not cover every cell of the numors!");
    // A calibration without an order (from any reader but the K40 one).
    cal.order.deallocate();
    numork3nk40_to_diffpattern(num, pat, std::nullopt, &cal, false, true);
    expect_error(" The calibration does not cover every cell of the numors!");
}

// ---------------------------------------------------------------- dispatcher

TEST(NumorsToPattern, BananaPathAndTitleSuffix) {
    // Instrument codes match without regard to case: "k3n" and "K3N" both reach the banana adder.
    auto list = numor_list({banana(12341, {4, 8}, 500, 60, "k3n"), banana(12350, {4, 8}, 500, 60, "K3N"),
                            banana(12387, {6, 8}, 500, 60, "K3N")});
    DiffPatternE pat;
    // Numor 12350 is inactive, so cell 1 is 4 + 6 = 10, and the title suffix runs from the first
    // to the last active numor.
    powdernumors_to_diffpattern(list, 3, {true, false, true}, pat);
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_EQ(pat.y(1), 10.0f);
    EXPECT_EQ(trim(pat.title), "ymn2, Instr: k3n, Header:harvo  01-Jan-24  Numors added from   12341 to   12387");
    // The title field is a fixed 180 characters, with blanks padding whatever the text leaves.
    EXPECT_EQ(pat.title.size(), 180u);

    // With the normalisation, the calibration and its flags passed on.
    auto cal = banana_calibration({2.0f, 1.0f}, {1.0f, 0.5f});
    cal.order = Array1<int>{2, 1};
    // After the pattern come the normalisation, the K5 bank (unset here), the calibration, its
    // positions and order flags, and the rejection factor.
    powdernumors_to_diffpattern(list, 1, {true}, pat, 1000.0f, std::nullopt, &cal, true, false, 3.0f);
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_EQ(pat.x(1), 11.0f);
    // x(1) is the scan start 10 plus cell 2's position 1.0.
    EXPECT_EQ(pat.y(1), 32.0f);  // cell 2: 8 / 0.5, times 1000 / 500
    EXPECT_EQ(trim(pat.title), "ymn2, Instr: k3n, Header:harvo  01-Jan-24  Numors added from   12341 to   12341");

    // A refused group: no points, the suffix all the same.
    list(3).wave = 2.7f;
    powdernumors_to_diffpattern(list, 3, {true, true, true}, pat);
    expect_error("Impossible to add the numors selected. Not all Numors have the same Wavelength!");
    EXPECT_EQ(pat.npts, 0);
    // After the refusal the title holds only the suffix.
    EXPECT_EQ(trim(pat.title), "  Numors added from   12341 to   12387");
}

TEST(NumorsToPattern, GroupAndCodeChecks) {
    auto list = numor_list({banana(5, {1, 2}), banana(6, {1, 2})});
    DiffPatternE pat;
    struct Case {
        const char* what;
        const char* instrm;
        int n;
        std::vector<bool> active;
        std::string message;
    };
    // Each case changes list(1).instrm in place, and the change carries over into the next case.
    // The active flags are read only up to n, so with n = 1 the second, true flag is ignored. The
    // code is upper-cased for the message ("k7n" becomes "K7N") and cut to its leading characters
    // before the blanks are removed, so "  K40" becomes "K4" and matches no adder.
    const std::vector<Case> cases = {
        {"no numor", "K40", 0, {true}, " Number of Numors in the List was zero!"},
        {"flag beyond n", "K40", 1, {false, true}, " Number of active Numors in the List was zero!"},
        {"blank code", "    ", 2, {true, true}, " The Instrument name for the first active numor was empty!"},
        {"K7N has no adder", "k7n", 2, {true, true}, " No adding of numors is available for the Instrument: K7N"},
        {"code cut before adjusted",
         "  K40",
         2,
         {true, true},
         " No adding of numors is available for the Instrument: K4"},
    };
    for (const Case& c : cases) {
        list(1).instrm = fixlen(c.instrm, 12);
        powdernumors_to_diffpattern(list, c.n, c.active, pat);
        expect_error(c.message);
        EXPECT_EQ(pat.npts, 0) << c.what;
    }
    // Even the refused groups leave the suffix for numors 5 to 6 in the title; the last case has
    // both numors active.
    EXPECT_EQ(trim(pat.title), "  Numors added from       5 to       6");

    // A run number of more than seven digits fills its field with asterisks.
    list(1).instrm = fixlen("K40", 12);
    // Nine digits overflow the seven-wide field of the suffix, yet the pattern is still built.
    list(1).numor = 123456789;
    powdernumors_to_diffpattern(list, 2, {true, true}, pat);
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_NE(pat.title.find("  Numors added from ******* to       6"), std::string::npos);
}

// ---------------------------------------------------------------- scanning detectors

namespace {

// A scan of `cells` cells over frames at the given angles; counts(p, f) from the function.
template <class F>
PowderNumor scan_numor(int numor, const char* instrm, int cells, const std::vector<float>& angles, F counts,
                       float monitor = 1000.0f) {
    // Every numor counts 30 s, and row 1 of every frame is set to 10.
    const int nf = static_cast<int>(angles.size());
    PowderNumor num = numor_base(numor, instrm, cells, nf);
    num.time = 30.0f;
    for (int f = 1; f <= nf; ++f) {
        num.frame_values(1, f) = 10.0f;
        num.frame_values(2, f) = monitor;
        num.frame_values(3, f) = angles[static_cast<std::size_t>(f - 1)];
        // The function receives the one-based cell and frame.
        for (int p = 1; p <= cells; ++p) num.counts(p, f) = counts(p, f);
    }
    return num;
}

}  // namespace

TEST(ScanningAdder, TwoNumorsOnTheirKnots) {
    // Two cells 6 degrees apart; frames at 20, 21, 22: cell 1 covers 20..22,
    // cell 2 14..16, nothing covers 17..19.
    auto c1 = [](int p, int f) { return static_cast<float>(10 * p + f); };
    auto c2 = [](int p, int f) { return static_cast<float>(20 * p + 2 * f); };
    const auto list =
        numor_list({scan_numor(1, "K3M", 2, {20, 21, 22}, c1), scan_numor(2, "K3M", 2, {20, 21, 22}, c2)});
    DiffPatternE pat;
    adding_numors_scanban_diffpattern("K3M ", list, 2, {true, true}, pat);
    ASSERT_FALSE(err_vorn.flag) << msg();
    // Without a calibration cell p sits 6 * (p - 1) degrees below the frame angle, and the step is
    // the difference of the first two frame angles, here 1, so the grid runs from 14 to 22 in 9
    // points.
    ASSERT_EQ(pat.npts, 9);
    EXPECT_EQ(pat.xmin, 14.0f);
    EXPECT_EQ(pat.xmax, 22.0f);
    EXPECT_EQ(pat.step, 1.0f);
    EXPECT_FALSE(pat.sigma_is_variance);
    EXPECT_EQ(pat.instrm, fixlen("K3M", 30));
    EXPECT_EQ(pat.monitor, 1000.0f);
    // count_time is the sum of the numors' times, 30 + 30; no normalisation was asked for, so
    // norm_monitor stays 0.
    EXPECT_EQ(pat.count_time, 60.0f);
    EXPECT_EQ(pat.norm_monitor, 0.0f);
    // x = 15: cell 2, frame 2 of both numors: 22 and 44.
    EXPECT_EQ(pat.x(2), 15.0f);
    // The scanning adder averages over the numors that contributed and keeps a standard deviation:
    // y = 66 / 2, sigma = sqrt(66) / 2.
    EXPECT_EQ(pat.y(2), 0.5f * 66.0f);
    EXPECT_EQ(pat.sigma(2), std::sqrt(66.0f) * 0.5f);
    EXPECT_EQ(pat.contributions(2), 2);
    // 17, 18 and 19 lie in the gap between cell 2, which ends at 16, and cell 1, which starts at
    // 20.
    for (int i = 4; i <= 6; ++i) {
        EXPECT_EQ(pat.y(i), 0.0f);
        EXPECT_EQ(pat.sigma(i), 1.0f);
        EXPECT_EQ(pat.contributions(i), 0);
    }
    // x = 22: cell 1, frame 3: 13 and 26.
    EXPECT_EQ(pat.y(9), 0.5f * 39.0f);
    EXPECT_EQ(pat.ymin, 0.0f);
    // x = 16 is cell 2, frame 3: 23 + 46 = 69, halved.
    EXPECT_EQ(pat.ymax, 0.5f * 69.0f);  // x = 16
}

TEST(ScanningAdder, RejectionAndNegativeSums) {
    // Four one-cell numors on the same frames; at 20 their values are 10, 11, 12 and the last one.
    auto numors_with = [](float last) {
        std::vector<PowderNumor> v;
        for (float first : {10.0f, 11.0f, 12.0f, last})
            v.push_back(scan_numor(static_cast<int>(first), "K3M", 1, {20, 21},
                                   [first](int, int f) { return f == 1 ? first : 5.0f; }));
        return numor_list(v);
    };
    const std::vector<bool> all(4, true);
    struct Case {
        float last;
        std::optional<float> factor;
        float y;
        float sigma;
        int m;
    };
    const float third = 1.0f / 3.0f;
    // With the default factor the 60 is rejected and the three kept values average to 33 / 3 from
    // three contributions. With a factor of 3 a last value of 40 is kept, giving 73 / 4 from four.
    // A factor of 0 keeps nothing at x = 20, leaving the empty marks: y 0, sigma 1, no
    // contribution.
    for (const Case& c : {Case{60, std::nullopt, third * 33.0f, std::sqrt(33.0f) * third, 3},
                          Case{40, 3.0f, 0.25f * 73.0f, std::sqrt(73.0f) * 0.25f, 4}, Case{60, 0.0f, 0.0f, 1.0f, 0}}) {
        DiffPatternE pat;
        adding_numors_scanban_diffpattern("K3M ", numors_with(c.last), 4, all, pat, std::nullopt, nullptr, c.factor);
        ASSERT_FALSE(err_vorn.flag) << msg();
        EXPECT_EQ(pat.y(1), c.y) << c.last;
        EXPECT_EQ(pat.sigma(1), c.sigma) << c.last;
        EXPECT_EQ(pat.contributions(1), c.m) << c.last;
    }

    // A negative sum of spline values: the size of the sum gives sigma.
    const auto neg = numor_list({scan_numor(1, "K3M", 1, {20, 21}, [](int, int) { return -4.0f; }),
                                 scan_numor(2, "K3M", 1, {20, 21}, [](int, int) { return -5.0f; })});
    DiffPatternE pat;
    // -4 and -5 sum to -9, averaged to -4.5; sigma is sqrt(9) / 2 = 1.5.
    adding_numors_scanban_diffpattern("K3M ", neg, 2, {true, true}, pat);
    EXPECT_EQ(pat.y(1), -4.5f);
    EXPECT_EQ(pat.sigma(1), 1.5f);
}

TEST(ScanningAdder, CalibrationAnglesNormalisationAndLeftOutCells) {
    // Positions 0.25, -6.0, -12.0, -18.0; cell 3 inactive, cell 4 of zero efficiency.
    CalibrationDetector cal = banana_calibration({0.25f, -6.0f, -12.0f, -18.0f}, {0.5f, 1.0f, 1.0f, 0.0f});
    // The flags are set by hand after the helper, so cell 4 is active with zero efficiency and
    // cell 3 is inactive with efficiency 1; both must be left out.
    cal.active(1, 4) = 1;
    cal.active(1, 3) = 0;
    // Frame 2 has half the normalisation monitor.
    PowderNumor num = scan_numor(1, "K3M", 4, {100, 101}, [](int, int) { return 8.0f; });
    num.frame_values(2, 2) = 500.0f;
    const auto list = numor_list({num});
    DiffPatternE pat;
    adding_numors_scanban_diffpattern("K3M ", list, 1, {true}, pat, std::nullopt, &cal);
    ASSERT_FALSE(err_vorn.flag) << msg();
    // Cell 1 at 100.25 and 101.25, cell 2 at 94.25 and 95.25; nothing else.
    EXPECT_EQ(pat.xmin, 94.25f);
    EXPECT_EQ(pat.xmax, 101.25f);
    ASSERT_EQ(pat.npts, 8);
    // Each value is counts times the normalisation monitor, divided by efficiency times frame
    // monitor; with no value given the normalisation monitor here works out to 1000.
    EXPECT_EQ(pat.y(1), (8.0f * 1000.0f) / (1.0f * 1000.0f));
    EXPECT_EQ(pat.y(2), (8.0f * 1000.0f) / (1.0f * 500.0f));
    // 96.25 to 99.25 fall between the two cells.
    for (int i = 3; i <= 6; ++i) EXPECT_EQ(pat.contributions(i), 0);
    EXPECT_EQ(pat.x(7), 100.25f);
    EXPECT_EQ(pat.y(7), (8.0f * 1000.0f) / (0.5f * 1000.0f));
    EXPECT_EQ(pat.y(8), (8.0f * 1000.0f) / (0.5f * 500.0f));
    EXPECT_EQ(pat.contributions(8), 1);

    // The normalisation value as given, also without a calibration the counts enter raw.
    adding_numors_scanban_diffpattern("K3M ", list, 1, {true}, pat, 2000.0f, &cal);
    // The given value becomes the pattern's monitor and doubles y(1) to 16.
    EXPECT_EQ(pat.monitor, 2000.0f);
    EXPECT_EQ(pat.y(1), (8.0f * 2000.0f) / (1.0f * 1000.0f));
    adding_numors_scanban_diffpattern("K3M ", list, 1, {true}, pat, 2000.0f);
    // Without a calibration all four cells count, with cell 4 at 100 - 18 = 82 by the default
    // 6-degree spacing, and its 8 counts are not scaled.
    EXPECT_EQ(pat.xmin, -18.0f + 100.0f);
    EXPECT_EQ(pat.y(1), 8.0f);
}

TEST(ScanningAdder, K40xCellsAndRefusals) {
    // K40 numors of several frames go to the scanning adder through the dispatcher.
    const auto list =
        numor_list({scan_numor(1, "K40", 4, {30.0f, 30.2f}, [](int p, int) { return static_cast<float>(p); })});
    // This K40 numor has two frames, so the dispatcher sends it to the scanning adder, which is
    // why its sigma is a standard deviation and not a variance.
    DiffPatternE pat;
    powdernumors_to_diffpattern(list, 1, {true}, pat);
    ASSERT_FALSE(err_vorn.flag) << msg();
    // K40 cells lie 0.05 degrees apart; the expected start is built from the same three float
    // subtractions so the comparison is exact.
    float a = 30.0f;
    for (int p = 2; p <= 4; ++p) a = a + -0.05f;
    EXPECT_EQ(pat.xmin, a);
    EXPECT_EQ(pat.instrm, fixlen("K40", 30));
    EXPECT_FALSE(pat.sigma_is_variance);

    struct Case {
        const char* what;
        std::vector<PowderNumor> numors;
        std::string message;
    };
    auto one = [](int p, int f) { return static_cast<float>(p + f); };
    // Only frame 2 of numor 4 has a zero monitor, and that alone is enough to refuse the group.
    PowderNumor zero_monitor = scan_numor(4, "K3M", 2, {20, 21}, one);
    zero_monitor.frame_values(2, 2) = 0.0f;
    // The zero-step case has a third frame at 21, yet only the first two frames fix the step, so
    // it is refused.
    const std::vector<Case> cases = {
        {"one frame",
         {scan_numor(3, "K3M", 2, {20}, one)},
         " Numor 000003 has fewer than two frames: it cannot be added as a scan!"},
        {"zero step",
         {scan_numor(3, "K3M", 2, {20, 20, 21}, one)},
         " The angles of the first two frames are equal: no step for the pattern!"},
        {"cells differ",
         {scan_numor(3, "K3M", 2, {20, 21}, one), scan_numor(4, "K3M", 3, {20, 21}, one)},
         "Impossible to add the numors selected. Not all Numors have the same number of cells!"},
        {"zero frame monitor",
         {scan_numor(3, "K3M", 2, {20, 21}, one), zero_monitor},
         " Numor 000004 has a frame with a zero monitor: impossible to normalise its counts!"},
    };
    // The same three-cell calibration goes to every case, and each refusal leaves the pattern with
    // no points.
    const auto cal = banana_calibration({0.0f, -6.0f, -12.0f}, {1, 1, 1});
    for (const Case& c : cases) {
        const auto l = numor_list(c.numors);
        adding_numors_scanban_diffpattern("K3M ", l, static_cast<int>(c.numors.size()),
                                          std::vector<bool>(c.numors.size(), true), pat, std::nullopt, &cal);
        expect_error(c.message);
        EXPECT_EQ(pat.npts, 0) << c.what;
    }
    // Every cell left out: no point, the fields set.
    const auto off = banana_calibration({0.0f, -6.0f}, {-1.0f, -1.0f});
    adding_numors_scanban_diffpattern("K3M ", numor_list({scan_numor(3, "K3M", 2, {20, 21}, one)}), 1, {true}, pat,
                                      std::nullopt, &off);
    expect_error("Allocate_Pattern@DIFFPATT: Failed the attempt to allocate a DiffPat_Type!");
    EXPECT_EQ(pat.npts, 0);
    // With no point to update them, the range fields keep their starting values: 1.0e10 for xmin
    // and the float extremes for ymin and ymax.
    EXPECT_EQ(pat.xmin, 1.0e10f);
    EXPECT_EQ(pat.ymin, std::numeric_limits<float>::max());
    EXPECT_EQ(pat.ymax, -std::numeric_limits<float>::max());
    EXPECT_EQ(trim(pat.radiation), "neutrons_cw");
}

// ---------------------------------------------------------------- K5

namespace {

// A K5 numor at detector angle a0: counts(c, b) = 100 * b + c unless set.
PowderNumor k5_numor(int numor, float a0, float monitor = 1000.0f, float time = 60.0f) {
    // The nine frames of counts serve as the nine banks of 64 cells, and row 3 of frame 1 holds
    // the detector angle a0.
    PowderNumor num = numor_base(numor, "K5", 64, 9);
    num.monitor = monitor;
    num.time = time;
    num.frame_values(3, 1) = a0;
    for (int b = 1; b <= 9; ++b)
        for (int c = 1; c <= 64; ++c) num.counts(c, b) = static_cast<float>(100 * b + c);
    return num;
}

// Nine banks with zero offsets in positions, 64 cells each, every efficiency 1 and every cell
// active.
CalibrationDetector k5_calibration() {
    CalibrationDetector cal;
    cal.ndet = 9;
    cal.npoints = 64;
    cal.positions.allocate(9, 0.0f);
    cal.effic.allocate(64, 9, 1.0f);
    cal.active.allocate(64, 9, 1);
    return cal;
}

// Grid index of an angle of the 0.125-degree lattice.
int at(const DiffPatternE& pat, float x) { return static_cast<int>(std::lround((x - pat.xmin) * 8.0f)) + 1; }

}  // namespace

TEST(K5Adder, OneNumorOnTheLattice) {
    const auto list = numor_list({k5_numor(1, 10.0f)});
    DiffPatternE pat;
    adding_numors_k5_diffpattern(list, 1, {true}, pat);
    ASSERT_FALSE(err_vorn.flag) << msg();
    // Banks start 15 degrees apart from the detector angle and each spans 63 steps of 0.125, or
    // 7.875 degrees, so bank 9 ends at 10 + 120 + 7.875 and the lattice holds 127.875 * 8 + 1 =
    // 1024 points.
    EXPECT_EQ(pat.xmin, 10.0f);
    EXPECT_EQ(pat.xmax, 10.0f + 120.0f + 7.875f);
    ASSERT_EQ(pat.npts, 1024);
    EXPECT_EQ(pat.step, 0.125f);
    EXPECT_TRUE(pat.sigma_is_variance);
    EXPECT_EQ(pat.instrm, fixlen("K5", 30));
    EXPECT_EQ(trim(pat.title), "ymn2, Instr: K5, Header:harvo  01-Jan-24");
    EXPECT_EQ(pat.monitor, 1000.0f);
    EXPECT_EQ(pat.count_time, 60.0f);
    EXPECT_EQ(pat.tsample, 11.5f);
    EXPECT_EQ(pat.tsetting, 10.0f);
    int covered = 0, empty = 0;
    for (int i = 1; i <= pat.npts; ++i) {
        if (pat.contributions(i) == 1) {
            ++covered;
            EXPECT_EQ(pat.sigma(i), pat.y(i)) << i;
        } else {
            ++empty;
            EXPECT_EQ(pat.y(i), 0.0f);
            EXPECT_EQ(pat.sigma(i), 1.0f);
        }
    }
    // 9 banks of 64 cells cover 576 points; the eight 7-degree gaps of 56 points each make up the
    // other 448.
    EXPECT_EQ(covered, 576);
    EXPECT_EQ(empty, 448);
    EXPECT_EQ(pat.y(at(pat, 10.0f)), 101.0f);
    // 25 + 9 * 0.125 is bank 2, cell 10: 100 * 2 + 10 = 210.
    EXPECT_EQ(pat.y(at(pat, 25.0f + 0.125f * 9.0f)), 210.0f);
    EXPECT_EQ(pat.y(pat.npts), 964.0f);
    EXPECT_EQ(pat.ymin, 0.0f);
    EXPECT_EQ(pat.ymax, 964.0f);

    // Normalised to twice the monitor.
    adding_numors_k5_diffpattern(list, 1, {true}, pat, 2000.0f);
    EXPECT_EQ(pat.y(1), 202.0f);
    EXPECT_EQ(pat.sigma(1), 404.0f);
    EXPECT_EQ(pat.monitor, 2000.0f);

    // Bank 3 alone: the same grid, values only inside bank 3.
    adding_numors_k5_diffpattern(list, 1, {true}, pat, std::nullopt, 3);
    EXPECT_EQ(pat.npts, 1024);
    EXPECT_EQ(pat.contributions(1), 0);
    EXPECT_EQ(pat.y(at(pat, 40.0f)), 301.0f);
    int in_bank = 0;
    for (int i = 1; i <= pat.npts; ++i) in_bank += pat.contributions(i);
    EXPECT_EQ(in_bank, 64);
    // Bank 10 lies beyond the nine banks and gives no contribution anywhere.
    adding_numors_k5_diffpattern(list, 1, {true}, pat, std::nullopt, 10);
    for (int i = 1; i <= pat.npts; ++i) ASSERT_EQ(pat.contributions(i), 0);
}

TEST(K5Adder, TwoNumorsAndTheirFactors) {
    // The second numor has twice the monitor: f = 0.5 for it.
    const auto list = numor_list({k5_numor(1, 10.0f, 1000.0f, 60.0f), k5_numor(2, 10.0f, 2000.0f, 40.0f)});
    DiffPatternE pat;
    adding_numors_k5_diffpattern(list, 2, {true, true}, pat);
    ASSERT_FALSE(err_vorn.flag) << msg();
    const int i = at(pat, 10.0f);
    EXPECT_EQ(pat.contributions(i), 2);
    const float v1 = 101.0f, v2 = 101.0f * 0.5f;
    // y is the mean of f * counts, (101 + 50.5) / 2; sigma is the sum of f squared times counts
    // over n squared, (101 + 0.25 * 101) / 4, written here as 0.5 * v2.
    EXPECT_EQ(pat.y(i), (v1 + v2) / 2.0f);
    EXPECT_EQ(pat.sigma(i), (1.0f * v1 + 0.5f * v2) / 4.0f);
    EXPECT_EQ(pat.count_time, 100.0f);
    EXPECT_EQ(pat.monitor, 1000.0f);

    // A numor whose flag is clear changes nothing.
    adding_numors_k5_diffpattern(list, 2, {false, true}, pat);
    EXPECT_EQ(pat.count_time, 40.0f);
    EXPECT_EQ(pat.monitor, 2000.0f);
    EXPECT_EQ(pat.y(i), 101.0f);
}

TEST(K5Adder, CalibrationOffsetsEfficienciesAndLeftOutCells) {
    // Bank 2: cell 10 inactive, cell 9 of efficiency 0.5 (its counts halved so
    // that the corrected counts are 200 + c); bank 4: cell 20 of efficiency 0.
    CalibrationDetector cal = k5_calibration();
    cal.active(10, 2) = 0;
    cal.effic(9, 2) = 0.5f;
    cal.effic(20, 4) = 0.0f;
    PowderNumor num = k5_numor(1, 10.0f);
    // Halving the counts means that dividing by 0.5 gives back 209, the value the ramp 200 + c has
    // at cell 9.
    num.counts(9, 2) = 209.0f * 0.5f;
    const auto list = numor_list({num});
    DiffPatternE pat;
    adding_numors_k5_diffpattern(list, 1, {true}, pat, std::nullopt, std::nullopt, &cal);
    ASSERT_FALSE(err_vorn.flag) << msg();
    const float bank2 = 10.0f + 15.0f;
    // The point on cell 10 still gets a value (its located cell is 9), from the neighbours.
    const int on10 = at(pat, bank2 + 0.125f * 9.0f);
    EXPECT_EQ(pat.contributions(on10), 1);
    // The spline through the neighbours along the ramp gives 210 for cell 10, within rounding.
    EXPECT_NEAR(pat.y(on10), 210.0f, 1.0e-3f);
    EXPECT_EQ(pat.sigma(on10), 2.0f * pat.y(on10));  // efficiency of cell 9
    // The point on cell 11 gets none (its located cell is 10).
    const int on11 = at(pat, bank2 + 0.125f * 10.0f);
    EXPECT_EQ(pat.contributions(on11), 0);
    EXPECT_EQ(pat.sigma(on11), 1.0f);
    // Zero efficiency: left out like an inactive cell, nothing infinite anywhere.
    EXPECT_EQ(pat.contributions(at(pat, 10.0f + 45.0f + 0.125f * 20.0f)), 0);
    for (int i = 1; i <= pat.npts; ++i) ASSERT_TRUE(std::isfinite(pat.y(i)) && std::isfinite(pat.sigma(i))) << i;

    // A bank with a single usable cell has no spline and contributes nothing.
    for (int c = 2; c <= 64; ++c) cal.active(c, 5) = 0;
    adding_numors_k5_diffpattern(list, 1, {true}, pat, std::nullopt, std::nullopt, &cal);
    ASSERT_FALSE(err_vorn.flag) << msg();
    // 10 + 60 is bank 5's first cell, and even that cell gets no value.
    EXPECT_EQ(pat.contributions(at(pat, 10.0f + 60.0f)), 0);
    EXPECT_EQ(pat.sigma(at(pat, 10.0f + 60.0f)), 1.0f);

    // Bank offsets move the cells and the grid.
    cal = k5_calibration();
    // Positions hold bank offsets: bank 1 moved by -0.5 starts the grid at 9.5, and bank 9 moved
    // by +0.25 ends it at 137.875 + 0.25 = 138.125.
    cal.positions(1) = -0.5f;
    cal.positions(9) = 0.25f;
    adding_numors_k5_diffpattern(list, 1, {true}, pat, std::nullopt, std::nullopt, &cal);
    EXPECT_EQ(pat.xmin, 9.5f);
    EXPECT_EQ(pat.xmax, 138.125f);
    // y(1) is still bank 1, cell 1, now at 9.5.
    EXPECT_EQ(pat.y(1), 101.0f);

    // No usable cell anywhere: no point.
    cal.active.fill(0);
    // With no active cell the allocator refuses a pattern of zero points, and xmin keeps its
    // 1.0e10.
    adding_numors_k5_diffpattern(list, 1, {true}, pat, std::nullopt, std::nullopt, &cal);
    expect_error("Allocate_Pattern@DIFFPATT: Failed the attempt to allocate a DiffPat_Type!");
    EXPECT_EQ(pat.npts, 0);
    EXPECT_EQ(pat.xmin, 1.0e10f);
}

TEST(K5Adder, Refusals) {
    PowderNumor small = k5_numor(3, 10.0f);
    // The counts become 64 by 8, one bank short of what the K5 adder needs.
    small.counts.allocate(64, 8, 1.0f);
    PowderNumor zero = k5_numor(4, 10.0f, 0.0f);
    CalibrationDetector short_cal = k5_calibration();
    // Efficiencies of 64 by 8 leave bank 9 uncovered.
    short_cal.effic.allocate(64, 8, 1.0f);
    struct Case {
        const char* what;
        std::vector<PowderNumor> numors;
        int n;
        std::vector<bool> active;
        const CalibrationDetector* cal;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no numor", {k5_numor(1, 10.0f)}, 0, {true}, nullptr, " Number of Numors in the List was zero!"},
        {"none active", {k5_numor(1, 10.0f)}, 1, {false}, nullptr, " Number of active Numors in the List was zero!"},
        {"eight banks",
         {k5_numor(1, 10.0f), small},
         2,
         {true, true},
         nullptr,
         " Numor 000003 does not hold 64 cells by 9 banks and its detector angle!"},
        {"zero monitor",
         {zero},
         1,
         {true},
         nullptr,
         " Numor 000004 has a zero monitor: impossible to normalise its counts!"},
        {"short calibration",
         {k5_numor(1, 10.0f)},
         1,
         {true},
         &short_cal,
         " The calibration does not cover every cell of the numors!"},
    };
    // Each case gets a fresh pattern and must end with zero points.
    for (const Case& c : cases) {
        DiffPatternE pat;
        adding_numors_k5_diffpattern(numor_list(c.numors), c.n, c.active, pat, std::nullopt, std::nullopt, c.cal);
        expect_error(c.message);
        EXPECT_EQ(pat.npts, 0) << c.what;
    }
    // Through the dispatcher, with the bank passed on.
    DiffPatternE pat;
    // The dispatcher passes the bank on to the K5 adder: only bank 2 contributes, its cell 1 at 25
    // giving 201, and the first grid point, which belongs to bank 1, stays empty.
    powdernumors_to_diffpattern(numor_list({k5_numor(1, 10.0f)}), 1, {true}, pat, std::nullopt, 2);
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_EQ(pat.y(at(pat, 25.0f)), 201.0f);
    EXPECT_EQ(pat.contributions(1), 0);
}

// ---------------------------------------------------------------- numors as the readers fill them

TEST(NumorsToPattern, NumorFilesOfEachKind) {
    // Each numor is written into the scratch directory under the name numor_name gives it and read
    // back with its instrument code, so these cases also run through the readers.
    harvo::testing::ScratchDir files;
    auto read = [&files](const std::string& text, const char* instrm, int numor) {
        PowderNumor num;
        read_powder_numor(files.write(numor_name(numor), text), instrm, num);
        EXPECT_FALSE(err_vorn.flag) << msg();
        return num;
    };

    // K3M: 25 cells 6 degrees apart, frames at 150.0 and 150.5.
    K3mNumor k3m;
    k3m.head.numor = 4321;
    for (float a : {150.0f, 150.5f}) {
        K3mFrame f;
        f.monitor = 1000;
        f.time = 10.0f;
        f.angles = {a};
        // Frame 2 counts one more than frame 1, which tells the two frames apart in the pattern.
        for (int p = 1; p <= 25; ++p) f.counts.push_back(100 * p + (a > 150.0f ? 1 : 0));
        k3m.frames.push_back(f);
    }
    DiffPatternE pat;
    powdernumors_to_diffpattern(numor_list({read(numor_text(k3m), "K3M", 4321)}), 1, {true}, pat);
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_EQ(pat.xmin, 6.0f);
    EXPECT_EQ(pat.xmax, 150.5f);
    ASSERT_EQ(pat.npts, 290);
    EXPECT_EQ(pat.y(1), 2500.0f);  // cell 25, frame 1
    EXPECT_EQ(pat.y(2), 2501.0f);
    // x = 7.0 falls between cell 25's points at 6 and 6.5 and cell 24's at 12 and 12.5.
    EXPECT_EQ(pat.contributions(3), 0);
    EXPECT_EQ(pat.y(13), 2400.0f);  // 12.0: cell 24
    EXPECT_EQ(pat.y(290), 101.0f);
    // Two frames of 10 s each.
    EXPECT_EQ(pat.count_time, 20.0f);

    // K5: detector angle 10.0 in row 3 of the first frame.
    K5Numor k5;
    k5.head.numor = 5555;
    k5.monitor = 1000.0f;
    k5.time = 60.0f;
    k5.detector_angle = 10.0f;
    // Bank b + 1, cell c counts 100 * (b + 1) + c, the same values k5_numor builds.
    for (int b = 0; b < 9; ++b)
        for (int c = 1; c <= 64; ++c) k5.counts[static_cast<std::size_t>(b)].push_back(100 * (b + 1) + c);
    powdernumors_to_diffpattern(numor_list({read(numor_text(k5), "K5", 5555)}), 1, {true}, pat);
    ASSERT_FALSE(err_vorn.flag) << msg();
    EXPECT_EQ(pat.npts, 1024);
    EXPECT_EQ(pat.y(1), 101.0f);
    // The first point is bank 1, cell 1 and the last is bank 9, cell 64, as for the numor built in
    // memory.
    EXPECT_EQ(pat.y(1024), 964.0f);

    // K40: four cells over the 160 degrees of the banana, two numors added.
    std::vector<PowderNumor> k40s;
    for (int numor : {7001, 7002}) {
        K40Numor k40;
        k40.head.numor = numor;
        k40.wave = 2.52f;
        k40.monitor = 500.0f;
        k40.time = 30.0f;
        k40.scan_start = 5.0f;
        // Only cell 4 differs between the two numors: 1 and 2.
        k40.counts = {10, 20, 30, numor - 7000};
        k40s.push_back(read(numor_text(k40), "K40", numor));
    }
    // -30 normalises to 30 s; the two numors together counted 60 s, so f = 0.5.
    powdernumors_to_diffpattern(numor_list(k40s), 2, {true, true}, pat, -30.0f);
    ASSERT_FALSE(err_vorn.flag) << msg();
    ASSERT_EQ(pat.npts, 4);
    // The cells lie 160 / 4 = 40 degrees apart from scan_start 5, so cell 2 is at 45.
    EXPECT_EQ(pat.x(2), 45.0f);
    EXPECT_EQ(pat.y(2), 20.0f);  // 40 counts in 60 seconds, normalised to 30
    // Cell 4 gives (1 + 2) * 0.5; norm_monitor is the summed monitor of 1000 times f.
    EXPECT_EQ(pat.y(4), 1.5f);
    EXPECT_EQ(pat.norm_monitor, 500.0f);
    EXPECT_NE(pat.title.find("Numors added from    7001 to    7002"), std::string::npos);
}
