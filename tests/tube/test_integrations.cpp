#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "integration_fixtures.h"
#include "tube/calibrations.h"
#include "tube/virtual_detector.h"
#include "tube/integrations.h"

using namespace harvo;
using harvo::testing::make_scan;
using harvo::testing::set_tube_instrument;

using ArcIntegration = harvo::testing::K7nStateTest;
using StraightIntegration = harvo::testing::K7nStateTest;

namespace {

constexpr float kDegreeAt1000 = 17.453293f;  // one degree of arc at 1000 mm

// An image of np_vert rows and np_horiz columns, one degree per column, all
// pixels empty (-1) with unit variances, as the virtual detector leaves them.
VirtualDetector set_image(int np_vert, int np_horiz) {
    set_tube_instrument(np_vert, np_horiz);
    current_instrm.agap = 1.0f;
    VirtualDetector vd;
    vd.image.allocate(np_vert, np_horiz, -1.0f);
    vd.variance.allocate(np_vert, np_horiz, 1.0f);
    return vd;
}

// The integration of a virtual detector or of a frame taken on the current
// instrument, np_horiz columns of one degree, with its console text.
template <class Image>
std::string integrate(int nz_int, float norm, int np_horiz, float ga_d, DiffPatternE& pat, const Image& image,
                      std::optional<int> last_row = std::nullopt) {
    std::ostringstream console;
    get_powder_pattern(nz_int, norm, arc_detector(current_instrm, np_horiz, kDegreeAt1000, ga_d), pat, image,
                       ThreadCount::of_hardware(), console, last_row);
    return console.str();
}

// 128 tubes at their nominal positions, efficiency 1 with sigma 0.01.
CalibrationDetector nominal_calibration(int npoints) {
    CalibrationDetector c;
    c.positions.allocate(128);
    for (int t = 1; t <= 128; ++t) c.positions(t) = k7n_nominal_tube_angle(t);
    c.effic.allocate(npoints, 128, 1.0f);
    c.sigma_effic.allocate(npoints, 128, 0.01f);
    c.active.allocate(npoints, 128, 1);
    return c;
}

// A scan of 128 tubes of 8 pixels whose frames stand at the given 2theta values.
NexusRun tube_scan(const std::vector<float>& tth, const std::function<int(int, int, int)>& counts) {
    NexusRun s = make_scan(8, 128, static_cast<int>(tth.size()), 0.0f, 1.0f, counts);
    for (std::size_t k = 0; k < tth.size(); ++k) s.angles(row_tth, static_cast<long>(k) + 1) = tth[k];
    return s;
}

template <class List>
void set_list(List& list, const std::vector<int>& values) {
    if constexpr (requires { list.allocate(1); }) {
        list.allocate(static_cast<long>(values.size()));
        for (std::size_t i = 0; i < values.size(); ++i) list(static_cast<long>(i) + 1) = values[i];
    } else {
        list = values;
    }
}

// The vertical sums with their console text; the tube patterns handed over
// are kept in `tubes` when it is given, and tube `refused` (when not 0) is
// refused once it is kept.
std::string straight(const std::vector<NexusRun>& scans, const VnxK7n& vnx, const CalibrationDetector& c,
                     DiffPatternE& result, std::map<int, DiffPatternE>* tubes = nullptr, int refused = 0) {
    std::ostringstream console;
    verticalstraight_integration(scans, vnx, c, ThreadCount::of_hardware(), result, console,
                                 [&](int t, const DiffPatternE& tp) -> Outcome {
                                     if (tubes) (*tubes)[t] = tp;
                                     if (t == refused) return Failure{" tube " + std::to_string(t) + " refused"};
                                     return {};
                                 });
    return console.str();
}

// The points of a pattern as the XYSigma lines give them.
std::vector<std::string> data_lines(const DiffPatternE& pattern) {
    std::vector<std::string> lines;
    for (int n = 1; n <= pattern.npts; ++n)
        lines.push_back(fline("(3F14.5)", pattern.x(n), pattern.y(n), pattern.sigma(n)));
    return lines;
}

}  // namespace

TEST_F(ArcIntegration, PointIsTheMeanOfItsPixels) {
    VirtualDetector vd = set_image(4, 5);  // window rows 1..3; columns at 18..22 degrees
    vd.image(1, 3) = 4.0f;
    vd.image(2, 3) = 5.0f;
    vd.image(3, 3) = 6.0f;
    vd.image(4, 3) = 100.0f;  // outside the window
    vd.image(2, 4) = 0.0f;    // not counted
    vd.texts.title = "exp-42  ";
    vd.texts.cal = "Calibration shift of detectors not applied";
    vd.texts.info = " Numors: 000101 - 000102";
    vd.texts.monitor = 100000.0f;
    vd.texts.tsamp = 15.5f;
    vd.texts.tset = 5.0f;
    DiffPatternE pat;
    pat.ymax = 77.0f;  // kept from the record
    const Diffractometer instrument = current_instrm;
    const std::string out = integrate(0, 2.0f, 5, 20.0f, pat, vd);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(out, "             2Theta-Arc Integration between cells:    1   3\n");

    const float f = 2.0f / 3.0f;
    ASSERT_EQ(pat.npts, 4);
    ASSERT_EQ(pat.x.size(), 5);
    for (int k = 1; k <= 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(pat.y(k), k == 3 ? 15.0f * f : 0.0f);
        EXPECT_EQ(pat.sigma(k), k == 3 ? std::sqrt(f * 3.0f) : 0.0f);
        EXPECT_EQ(pat.contributions(k), k == 3 ? 3 : 0);
        EXPECT_EQ(pat.x(k), pat.xmin + static_cast<float>(k - 1) * pat.step);
    }
    EXPECT_NEAR(pat.xmin, 18.0f, 1e-5f);
    EXPECT_NEAR(pat.xmax, 22.0f, 1e-5f);
    EXPECT_NEAR(pat.x(5), pat.xmax, 1e-5f);
    EXPECT_NEAR(pat.step, 1.0f, 1e-6f);
    EXPECT_EQ(trim(pat.title), "exp-42 -> Calibration shift of detectors not applied");
    EXPECT_EQ(trim(pat.info), " Numors: 000101 - 000102");
    EXPECT_EQ(pat.info.size(), 512u);
    EXPECT_EQ(trim(pat.radiation), "neutron");
    EXPECT_EQ(trim(pat.scat_var), "2theta");
    EXPECT_EQ(pat.monitor, 100000.0f);
    EXPECT_EQ(pat.tsample, 15.5f);
    EXPECT_EQ(pat.tsetting, 5.0f);
    EXPECT_EQ(pat.wavelengths(1), 2.52f);
    EXPECT_FALSE(pat.sigma_is_variance);
    EXPECT_EQ(pat.ymax, 77.0f);
    EXPECT_EQ(current_instrm, instrument);  // the integration leaves the instrument as it was

    // A monitor too large for an F12.2 text is carried all the same.
    vd.texts.monitor = 2.0e9f;
    integrate(0, 2.0f, 5, 20.0f, pat, vd);
    EXPECT_EQ(pat.monitor, 2.0e9f);
}

TEST_F(ArcIntegration, NegativeGammaGivesNegativeTwoTheta) {
    VirtualDetector vd = set_image(3, 5);  // row 2 on the equator; columns at -2..2 degrees
    vd.image(2, 1) = 3.0f;
    vd.image(2, 3) = 7.0f;
    DiffPatternE pat;
    integrate(0, 1.0f, 5, 0.0f, pat, vd);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(pat.y(1), 3.0f);  // -2 degrees: at the start of the grid, not beyond its end
    EXPECT_EQ(pat.y(3), 7.0f);  // gamma 0 and nu 0: 2theta 0
    EXPECT_NEAR(pat.x(3), 0.0f, 1e-6f);
    EXPECT_EQ(pat.contributions(2) + pat.contributions(4), 0);

    // An image with no positive pixel in its window gives zeros.
    vd.image.fill(-1.0f);
    integrate(0, 1.0f, 5, 0.0f, pat, vd);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_EQ(pat.y(k), 0.0f);
        EXPECT_EQ(pat.sigma(k), 0.0f);
        EXPECT_EQ(pat.contributions(k), 0);
    }
}

TEST_F(ArcIntegration, WindowRows) {
    struct Case {
        int nz_int;
        std::optional<int> last_row;
        int first, last;
    };
    const Case cases[] = {{0, {}, 63, 65},   {2, {}, 63, 65},   {3, {}, 63, 65},  {27, {}, 51, 77},
                          {128, {}, 1, 128}, {500, {}, 1, 128}, {5, 200, 5, 128}, {-4, 10, 1, 10}};
    const VirtualDetector vd = set_image(128, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nz_int);
        DiffPatternE pat;
        const std::string out = integrate(c.nz_int, 1.0f, 2, 0.0f, pat, vd, c.last_row);
        EXPECT_EQ(out, fformat("(12X,A,2I4)", " 2Theta-Arc Integration between cells: ", c.first, c.last));
    }
}

// A real frame is the image; each count is its own variance.
TEST_F(ArcIntegration, OneRealFrame) {
    set_tube_instrument(3, 5);
    current_instrm.agap = 1.0f;
    const NexusRun scan =
        make_scan(3, 5, 2, 0.0f, 1.0f, [](int p, int t, int k) { return k == 2 && p == 2 && t == 3 ? 9 : 0; });
    DiffPatternE pat;
    integrate(0, 4.0f, 5, 0.0f, pat, scan_frame(scan, 2));
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(pat.y(3), 36.0f);
    EXPECT_EQ(pat.sigma(3), 6.0f);
    EXPECT_EQ(pat.contributions(3), 1);
    for (int k = 1; k <= 5; ++k)
        if (k != 3) {
            EXPECT_EQ(pat.contributions(k), 0) << k;
        }
    // The monitor of the frame; nothing prepared yet: an empty title around the arrow.
    EXPECT_EQ(pat.monitor, 1000.0f);
    EXPECT_EQ(trim(pat.title), " ->");
}

TEST_F(ArcIntegration, RefusesImagesItCannotRead) {
    set_tube_instrument(4, 5);  // window rows 1..3
    const NexusRun scan = make_scan(2, 5, 1, 0.0f, 1.0f);
    struct Case {
        const char* what;
        int np_horiz;
        std::optional<CountFrame> frame;
        const char* message;
    };
    const Case cases[] = {
        {"no virtual detector", 5, std::nullopt, "2Theta-arc integration: the virtual detector has not been built"},
        {"frame of two rows", 5, scan_frame(scan, 1),
         "2Theta-arc integration: the image has fewer rows or columns than the detector"},
        {"no such frame", 5, scan_frame(scan, 2),
         "2Theta-arc integration: the image has fewer rows or columns than the detector"},
        {"more columns than the frame", 6, scan_frame(scan, 1),
         "2Theta-arc integration: the image has fewer rows or columns than the detector"},
        {"one column", 1, std::nullopt, "2Theta-arc integration needs an image of at least two columns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DiffPatternE pat;
        if (c.frame)
            integrate(0, 1.0f, c.np_horiz, 0.0f, pat, *c.frame);
        else
            integrate(0, 1.0f, c.np_horiz, 0.0f, pat, VirtualDetector{});
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_msg(), c.message);
    }
}

// The virtual detector of two scans of uniform counts, integrated along
// arcs: every point its pixels reach holds the same value, and the pattern
// carries the run's texts and monitor.
TEST_F(ArcIntegration, VirtualDetectorOfUniformScans) {
    set_tube_instrument(16, 8);
    std::vector<NexusRun> scans = {make_scan(16, 8, 6, 30.0f, 0.25f, [](int, int, int) { return 5; }),
                                   make_scan(16, 8, 6, 30.5f, 0.25f, [](int, int, int) { return 5; })};
    scans[0].experiment_id = "exp-7";
    const std::optional<VirtualDetector> vd =
        construct_virtual_detector(scans, 2, real(), {.monitor = 250000.0f}, console);
    ASSERT_TRUE(vd) << err_msg();
    DiffPatternE pat;
    get_powder_pattern(27, 1.0f, arc_detector(current_instrm, vd->instrm.np_horiz, vd->instrm.cgap, vd->ga_d), pat, *vd,
                       ThreadCount::of_hardware(), console);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    int filled = 0;
    for (int k = 1; k <= pat.npts; ++k) {
        if (pat.contributions(k) == 0) continue;
        ++filled;
        EXPECT_FLOAT_EQ(pat.y(k), 5.0f * 27.0f) << k;  // each sample 5, times the height
        EXPECT_FLOAT_EQ(pat.sigma(k), std::sqrt(5.0f * 27.0f)) << k;
    }
    EXPECT_GT(filled, pat.npts / 2);
    EXPECT_EQ(trim(pat.title), "exp-7 -> Calibration shift of detectors not applied");
    EXPECT_EQ(pat.monitor, 250000.0f);
}

// Each tube pattern runs up in 2theta whatever the direction of the scans,
// corrected by the mean efficiency of the active pixels of the window.
TEST_F(StraightIntegration, TubePatternsAscendInTwoTheta) {
    CalibrationDetector c = nominal_calibration(8);
    // Tube 5, window 3..5: pixel 5 inactive, so the factor is (2 + 4) / 2 = 3;
    // pixel 1 lies outside the window.
    c.effic(1, 5) = 50.0f;
    c.effic(3, 5) = 2.0f;
    c.effic(4, 5) = 4.0f;
    c.effic(5, 5) = -1.0f;
    c.active(5, 5) = 0;
    // Counts of tube 5 summed over pixels 3..5: 100 + frame number + 10 * scan.
    auto counts_of = [](int scan) {
        return [scan](int p, int t, int k) { return p == 4 ? (t == 5 ? 100 : 1) + k + 10 * scan : (p == 1 ? 999 : 0); };
    };
    // The first scan runs down in 2theta.
    const std::vector<NexusRun> scans = {tube_scan({11.0f, 10.5f, 10.0f}, counts_of(0)),
                                         tube_scan({20.5f, 20.0f}, counts_of(1))};
    VnxK7n vnx;
    vnx.nscans = 2;
    vnx.nz1 = 3;
    vnx.nz2 = 5;
    vnx.scale_fac = 1.5f;
    vnx.tubes_output = true;
    DiffPatternE result;
    result.npts = 9;
    std::map<int, DiffPatternE> tubes;
    const std::string out = straight(scans, vnx, c, result, &tubes);
    ASSERT_EQ(err_vorn.ierr, 0) << err_msg();
    EXPECT_EQ(out.rfind("\n => Integrating individual tubes between vertical pixels:    3   5 -> width:   3\n\n", 0),
              0u);
    EXPECT_NE(out.find("\n => The individual tube patterns are output with ideal positions \n"
                       "    they are prepared to be used by Tarvex in sequential mode, \n"
                       "    for refining the Zero-shifts of each tube \n"),
              std::string::npos);
    EXPECT_EQ(result.npts, 0);      // without combine the result stays empty
    ASSERT_EQ(tubes.size(), 128u);  // every tube's pattern handed over

    const DiffPatternE& tube = tubes.at(5);
    EXPECT_EQ(trim(tube.title),
              " Tube #   5    Number of points:    5 -> Integration between vertical pixels:    3   5");
    // y = counts x 3 x 1.5; sigma = sqrt(counts x 3^2 + counts^2 x 0.01^2) x 1.5,
    // e.g. 103 counts: sqrt(927 + 1.0609) x 1.5 = 45.69614.
    const std::vector<std::string> expected = {
        "    -143.75000     463.50000      45.69614", "    -143.25000     459.00000      45.47352",
        "    -142.75000     454.50000      45.24981", "    -133.75000     504.00000      47.65314",
        "    -133.25000     499.50000      47.43967"};
    EXPECT_EQ(data_lines(tube), expected);

    // A tube refused stops the sums there, with its message as it stands.
    tubes.clear();
    straight(scans, vnx, c, result, &tubes, 5);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), " tube 5 refused");
    EXPECT_EQ(tubes.size(), 5u);

    // Corrected positions change the note.
    vnx.apply_shifts = true;
    const std::string shifted = straight(scans, vnx, c, result);
    EXPECT_NE(shifted.find("\n => The individual tube patterns are output with corrected positions \n"),
              std::string::npos);
    vnx.tubes_output = false;
    EXPECT_NE(straight(scans, vnx, c, result)
                  .find("\n => Output of individual tubes suppressed! \n"
                        "    It is supposed that the shifts of detectors are \n"
                        "    already refined and we output only the final integrated pattern. \n"),
              std::string::npos);
}

TEST_F(StraightIntegration, CombinedTubesLeaveOutTheExcludedOnes) {
    const CalibrationDetector c = nominal_calibration(8);
    // Tube 5 counts 10 per frame, every other tube 1000 (tube 4 overlaps it by 1.75 degrees).
    const std::vector<NexusRun> scans = {
        tube_scan({10.0f, 10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.0f},
                  [](int p, int t, int) { return p == 1 ? (t == 5 ? 10 : 1000) : 0; })};
    VnxK7n vnx;
    vnx.nscans = 1;
    vnx.nz1 = 1;
    vnx.nz2 = 1;
    vnx.combine = true;
    vnx.excl_dets_given = true;
    std::vector<int> excluded = {0, 200};
    for (int t = 1; t <= 128; ++t)
        if (t != 5) excluded.push_back(t);
    set_list(vnx.excl_dets, excluded);
    DiffPatternE result;
    straight(scans, vnx, c, result);
    ASSERT_EQ(err_vorn.ierr, 0) << err_msg();
    EXPECT_EQ(result.xmin, 10.0f + c.positions(5));
    EXPECT_EQ(result.xmax, 13.0f + c.positions(5));
    EXPECT_EQ(result.npts, 61);
    for (int k = 1; k <= result.npts; ++k) EXPECT_EQ(result.y(k), 10.0f) << k;

    // Tube 4 taken in: the overlap holds the mean of both tubes.
    excluded.erase(std::find(excluded.begin(), excluded.end(), 4));
    set_list(vnx.excl_dets, excluded);
    straight(scans, vnx, c, result);
    EXPECT_EQ(result.xmin, 10.0f + c.positions(4));
    EXPECT_EQ(result.y(1), 1000.0f);
    EXPECT_NEAR(result.x(41), -143.0f, 1e-4f);
    EXPECT_EQ(result.y(41), 505.0f);

    // An empty window sums nothing: every point 0.
    vnx.nz1 = 5;
    vnx.nz2 = 4;
    const std::string out = straight(scans, vnx, c, result);
    EXPECT_NE(out.find("pixels:    5   4 -> width:   0\n"), std::string::npos);
    for (int k = 1; k <= result.npts; ++k) EXPECT_EQ(result.y(k), 0.0f) << k;
}

TEST_F(StraightIntegration, RefusesWhatItCannotRead) {
    const auto none = [](int, int, int) { return 0; };
    struct Case {
        const char* what;
        void (*spoil)(std::vector<NexusRun>&, VnxK7n&, CalibrationDetector&);
        const char* message;
    };
    const Case cases[] = {
        {"few tubes", [](auto& s, auto&, auto&) { s[1] = make_scan(8, 64, 2, 0.0f, 1.0f); },
         "Scan 2 (000002) has fewer than 128 tubes"},
        {"window beyond the tube", [](auto&, auto& v, auto&) { v.nz2 = 9; },
         "Scan 1 (000001): the pixel window 3-9 lies outside its tubes"},
        {"window before the tube", [](auto&, auto& v, auto&) { v.nz1 = 0; },
         "Scan 1 (000001): the pixel window 0-5 lies outside its tubes"},
        {"window wider than any count",
         [](auto&, auto& v, auto&) {
             v.nz1 = -2000000000;
             v.nz2 = 2000000000;
         },
         "Scan 1 (000001): the pixel window -2000000000-2000000000 lies outside its tubes"},
        {"no 2theta", [](auto& s, auto&, auto&) { s[0].angles.deallocate(); },
         "Scan 1 (000001) lacks the 2theta of its frames"},
        {"no counts", [](auto& s, auto&, auto&) { s[1].counts.deallocate(); },
         "Scan 2 (000002) lacks the counts of its frames"},
        {"no frames",
         [](auto& s, auto&, auto&) {
             s[0] = NexusRun{};
             s[1] = NexusRun{};
         },
         "The scans hold no frames to integrate"},
        {"more scans than read", [](auto&, auto& v, auto&) { v.nscans = 3; }, "No scans to integrate"},
        {"no calibration", [](auto&, auto&, auto& c) { c = CalibrationDetector{}; },
         "The calibration does not describe the 128 tubes"},
        {"short positions", [](auto&, auto&, auto& c) { c.positions.allocate(127); },
         "The calibration does not describe the 128 tubes"},
        {"sigmas of another shape", [](auto&, auto&, auto& c) { c.sigma_effic.allocate(1, 128, 0.0f); },
         "The calibration does not describe the 128 tubes"},
        {"no active pixel in the window",
         [](auto&, auto&, auto& c) {
             for (int t = 1; t <= 128; ++t) c.active(3, t) = c.active(4, t) = c.active(5, t) = 0;
         },
         "No tube has an active pixel of positive efficiency between vertical pixels 3 and 5"},
        {"no positive efficiency", [](auto&, auto&, auto& c) { c.effic.fill(0.0f); },
         "No tube has an active pixel of positive efficiency between vertical pixels 3 and 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<NexusRun> scans = {tube_scan({10.0f, 10.5f}, none), tube_scan({11.0f}, none)};
        VnxK7n vnx;
        vnx.nscans = 2;
        vnx.nz1 = 3;
        vnx.nz2 = 5;
        vnx.combine = true;
        CalibrationDetector calib = nominal_calibration(8);
        c.spoil(scans, vnx, calib);
        scans[0].filcod = "000001";
        scans[1].filcod = "000002";
        DiffPatternE result;
        straight(scans, vnx, calib, result);
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_vorn.ierr, 1);
        EXPECT_EQ(err_msg(), c.message);
        EXPECT_EQ(result.npts, 0);
    }
    // A calibration without sigmas leaves the counting statistics: 9 counts, sigma 3.
    CalibrationDetector calib = nominal_calibration(8);
    calib.sigma_effic.deallocate();
    const std::vector<NexusRun> scans = {tube_scan({10.0f, 10.5f}, [](int, int, int) { return 3; })};
    VnxK7n vnx;
    vnx.nscans = 1;
    vnx.nz1 = 3;
    vnx.nz2 = 5;
    vnx.combine = true;
    set_list(vnx.excl_dets, {});
    DiffPatternE result;
    straight(scans, vnx, calib, result);
    ASSERT_EQ(err_vorn.ierr, 0) << err_msg();
    EXPECT_EQ(result.y(1), 9.0f);
    EXPECT_EQ(result.sigma(1), 3.0f);

    // A tube whose window holds no active pixel is left out of the merge; a
    // negative sum has the statistics of its size.
    calib.active(3, 2) = calib.active(4, 2) = calib.active(5, 2) = 0;
    const std::vector<NexusRun> negative = {
        tube_scan({10.0f, 10.5f}, [](int p, int t, int) { return p == 3 ? (t == 2 ? 1000 : -16) : 0; })};
    const std::string out = straight(negative, vnx, calib, result);
    ASSERT_EQ(err_vorn.ierr, 0) << err_msg();
    EXPECT_NE(
        out.find(" => Tube   2 left out: no active pixel of positive efficiency between vertical pixels    3   5\n"),
        std::string::npos)
        << out;
    // Tube 2 would cover -147.5 to -147.0: uncovered points there (0 and 1).
    int covered = 0;
    for (int k = 1; k <= result.npts; ++k) {
        const bool tube2 = result.x(k) > -147.6f && result.x(k) < -146.9f;
        covered += result.y(k) != 0.0f;
        if (tube2 || result.y(k) == 0.0f) {
            EXPECT_EQ(result.y(k), 0.0f) << result.x(k);
            EXPECT_EQ(result.sigma(k), 1.0f) << result.x(k);
        } else {
            EXPECT_EQ(result.y(k), -16.0f) << result.x(k);
            EXPECT_EQ(result.sigma(k), 4.0f) << result.x(k);
        }
    }
    EXPECT_GT(covered, 127 * 10);
}
