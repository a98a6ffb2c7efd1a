// Detector pixel geometry: pixel <-> angle conversions of flat and cylindrical
// detectors, mirroring, subdivision, column shifts and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "core/degrees.h"
#include "core/error_record.h"
#include "instrm_def_fixture.h"
#include "instrument/pixel_geometry.h"

namespace harvo {
namespace {

Diffractometer detector(int ipsd, float dist = 1000.0f, int nh = 128, int nv = 128, float cgap = 1.0f,
                        float agap = 1.0f) {
    Diffractometer d;
    d.ipsd = ipsd;
    d.dist_det = dist;
    d.np_horiz = nh;
    d.np_vert = nv;
    d.cgap = cgap;
    d.agap = agap;
    return d;
}

// Pixel to angles; both 0 when the conversion fails.
ScatteringAngles to_angles(const Diffractometer& d, float px, float pz, float gd = 0.0f, float nd = 0.0f,
                           int origin = 0, bool shifts = false, int f = 1) {
    return pixel_to_angles(d, {px, pz}, {gd, nd}, shifts, {f, origin}).value_or(ScatteringAngles{});
}

// Angles to pixel; all 0 when the conversion fails.
DetectorPoint to_pixel(const Diffractometer& d, float gamma, float nu, float gd = 0.0f, float nd = 0.0f,
                       int origin = 0) {
    return angles_to_pixel(d, {gamma, nu}, {gd, nd}, std::nullopt, {1, origin}).value_or(DetectorPoint{});
}

TEST(PsdConvert, FlatDetectorCentreAndCorner) {
    const Diffractometer d = detector(2);
    const ScatteringAngles c = to_angles(d, 64.5f, 64.5f);
    EXPECT_FLOAT_EQ(c.gamma, 0.0f);
    EXPECT_FLOAT_EQ(c.nu, 0.0f);
    EXPECT_EQ(err_vorn.ierr, 0);
    const DetectorPoint centre = to_pixel(d, c.gamma, c.nu);
    EXPECT_FLOAT_EQ(centre.x, 0.0f);
    EXPECT_FLOAT_EQ(centre.z, 0.0f);

    // Column 1 at the low-gamma side, row 1 at the top (vertical axis mirrored).
    const ScatteringAngles k = to_angles(d, 1.0f, 1.0f, 30.0f, 5.0f);
    EXPECT_NEAR(k.gamma, 30.0f + std::atan2(-63.5, 1000.0) * kDegPerRad, 1e-4);
    EXPECT_NEAR(k.nu, 5.0f + std::atan2(63.5, std::hypot(63.5, 1000.0)) * kDegPerRad, 1e-4);
    const DetectorPoint corner = to_pixel(d, k.gamma, k.nu, 30.0f, 5.0f);
    EXPECT_NEAR(corner.x, -63.5f, 1e-3);
    EXPECT_NEAR(corner.z, 63.5f, 1e-3);
}

TEST(PsdConvert, CylinderArcLengthIsTheAngle) {
    // Ten columns of 1.7453292 mm at 1000 mm make 1 degree on the cylinder.
    const Diffractometer d = detector(3, 1000.0f, 128, 128, 1.7453292f);
    const ScatteringAngles r = to_angles(d, 74.5f, 64.5f, 20.0f);
    EXPECT_NEAR(r.gamma, 21.0f, 1e-4);
    EXPECT_NEAR(r.nu, 0.0f, 1e-6);
    EXPECT_NEAR(to_pixel(d, r.gamma, r.nu, 20.0f).x, 17.453292f, 1e-3);
}

// A pixel converted to angles and back comes out half a pixel lower on an axis
// that is not mirrored and half a pixel higher on a mirrored one.
TEST(PsdConvert, ThereAndBackByOrigin) {
    struct Case {
        std::optional<int> origin;
        float px, pz;
    };
    const Case cases[] = {{std::nullopt, 9.5f, 20.5f}, {0, 9.5f, 20.5f}, {1, 10.5f, 20.5f},
                          {2, 10.5f, 19.5f},           {3, 9.5f, 19.5f}, {-1, 9.5f, 19.5f}};
    for (int ipsd : {2, 3}) {
        const Diffractometer d = detector(ipsd, 800.0f, 128, 64, 1.25f, 2.0f);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "ipsd " << ipsd << " origin " << c.origin.value_or(999));
            const std::optional<ScatteringAngles> a =
                c.origin ? pixel_to_angles(d, {10.0f, 20.0f}, {40.0f, 3.0f}, false, {1, *c.origin})
                         : pixel_to_angles(d, {10.0f, 20.0f}, {40.0f, 3.0f});
            ASSERT_TRUE(a);
            const DetectorPoint b = to_pixel(d, a->gamma, a->nu, 40.0f, 3.0f, c.origin.value_or(0));
            EXPECT_NEAR(b.px, c.px, 2e-3);
            EXPECT_NEAR(b.pz, c.pz, 2e-3);
            // The centre of pixel (10, 20) lies 54.5 columns and 12.5 rows
            // from the centre of the detector, on the side a mirrored axis turns.
            const int o = c.origin.value_or(0);
            const bool mirror_h = o == 1 || o == 2, mirror_v = o == 0 || o == 1;
            EXPECT_NEAR(b.x, (mirror_h ? 54.5f : -54.5f) * 1.25f, 2e-3);
            EXPECT_NEAR(b.z, (mirror_v ? 12.5f : -12.5f) * 2.0f, 2e-3);
        }
    }
}

TEST(PsdConvert, OffsetsMoveTheFlatDetector) {
    Diffractometer d = detector(2);
    d.det_offsets = {{5.0f, 10.0f, -3.0f}};
    const ScatteringAngles a = to_angles(d, 64.5f, 64.5f);
    EXPECT_NEAR(a.gamma, std::atan2(5.0, 1010.0) * kDegPerRad, 1e-5);
    EXPECT_NEAR(a.nu, std::atan2(-3.0, std::hypot(5.0, 1010.0)) * kDegPerRad, 1e-5);
    const DetectorPoint b = to_pixel(d, a.gamma, a.nu);
    EXPECT_NEAR(b.px, 64.0f, 1e-3);
    EXPECT_NEAR(b.pz, 65.0f, 1e-3);
}

TEST(PsdConvert, SubdivisionLeavesTheRecordAlone) {
    Diffractometer d = detector(2, 1000.0f, 128, 128, 1.25f);
    const Diffractometer before = d;
    const ScatteringAngles r = to_angles(d, 1.0f, 64.5f, 0.0f, 0.0f, 0, false, 2);
    // column 1 of 256 of 0.625 mm
    EXPECT_NEAR(r.gamma, std::atan2((1.0 - 0.5 - 128.0) * 0.625, 1000.0) * kDegPerRad, 1e-5);
    EXPECT_EQ(d, before);
}

TEST(PsdConvert, ColumnShiftsMoveOnlyTheCylinder) {
    Diffractometer d = detector(3);
    d.shifts.allocate(128, 0.0f);
    d.shifts(1) = 2.0f;
    d.shifts(2) = 5.0f;
    d.shifts_given = true;
    // The shift u of column k is an arc along the cylinder: the column is
    // seen where an unshifted one u (here u pixels of 1 mm) lower stands.
    auto shifted = [&](float u, float px) { return to_angles(d, px - u, 30.0f); };
    // Columns counted from 1: pixel 1 takes shift 1, a position rounding to 2 shift 2.
    EXPECT_EQ(to_angles(d, 1.0f, 30.0f, 0, 0, 0, true).gamma, shifted(2.0f, 1.0f).gamma);
    EXPECT_EQ(to_angles(d, 1.5f, 30.0f, 0, 0, 0, true).gamma, shifted(5.0f, 1.5f).gamma);
    EXPECT_EQ(to_angles(d, 2.0f, 30.0f, 0, 0, 0, true).gamma, shifted(5.0f, 2.0f).gamma);
    EXPECT_EQ(to_angles(d, 128.0f, 30.0f, 0, 0, 0, true).gamma, shifted(0.0f, 128.0f).gamma);
    EXPECT_EQ(err_vorn.ierr, 0);

    // An edge column of a bank of 1.25-degree tubes, 79.375 degrees from the
    // centre, shifted by the arc of one degree turns by one degree (not by
    // the cosine of its angle, as a sideways move would).
    Diffractometer bank = detector(3, 1000.0f, 128, 128, 21.816616f);
    bank.shifts.allocate(128, 0.0f);
    bank.shifts(1) = 17.453292f;
    const float nominal = to_angles(bank, 1.0f, 30.0f).gamma;
    EXPECT_NEAR(nominal, -79.375f, 1e-4f);
    EXPECT_NEAR(to_angles(bank, 1.0f, 30.0f, 0, 0, 0, true).gamma, nominal - 1.0f, 1e-4f);
    // The way back with the same shift gives the column again.
    const std::optional<DetectorPoint> back = angles_to_pixel(bank, {nominal - 1.0f, 0.0f}, {0.0f, 0.0f}, 1.0f);
    ASSERT_TRUE(back);
    EXPECT_NEAR(back->px, 0.5f, 1e-4f);  // pixel 1 spans 0..1 on the way back

    Diffractometer flat = d;
    flat.ipsd = 2;
    EXPECT_EQ(to_angles(flat, 1.0f, 30.0f, 0, 0, 0, true).gamma, to_angles(flat, 1.0f, 30.0f).gamma);

    // A column without a shift entry is refused rather than read past the table.
    for (const float px : {0.0f, 0.4f, 128.5f, std::nanf("")}) {
        SCOPED_TRACE(px);
        EXPECT_FALSE(pixel_to_angles(d, {px, 30.0f}, {0.0f, 0.0f}, true));
        EXPECT_EQ(err_vorn.ierr, -1);
        EXPECT_FALSE(err_vorn.flag);
        EXPECT_EQ(err_msg(), "No shift for the pixel column");
        EXPECT_FALSE(angles_to_pixel(d, {0.0f, 0.0f}, {0.0f, 0.0f}, px));
        EXPECT_EQ(err_vorn.ierr, -1);
    }
}

TEST(PsdConvert, UnknownDetectorType) {
    Diffractometer d = detector(1);
    const Diffractometer before = d;
    set_error(1, "earlier");
    EXPECT_FALSE(pixel_to_angles(d, {10.0f, 20.0f}, {0.0f, 0.0f}));
    EXPECT_EQ(err_vorn.ierr, -1);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "Unknown detector");

    set_error(1, "earlier");
    EXPECT_FALSE(angles_to_pixel(d, {5.0f, 6.0f}, {0.0f, 0.0f}));
    EXPECT_EQ(err_vorn.ierr, -1);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "Unknown detector");
    EXPECT_EQ(d, before);

    // The next good call describes itself only.
    to_angles(detector(2), 1.0f, 1.0f);
    EXPECT_EQ(err_vorn, ErrorRecord{});
}

TEST(PsdConvert, GanuFromXzMatchesPixelToAngles) {
    Diffractometer d = detector(3, 900.0f, 64, 32, 2.5f, 3.0f);
    d.det_offsets = {{1.0f, 2.0f, 3.0f}};
    float gamma = 0.0f, nu = 0.0f;
    ganu_from_xz(12.0f, 7.0f, 15.0f, 1.0f, 3, {64, 32}, {2.5f, 3.0f}, 900.0f, d.det_offsets, 1, gamma, nu);
    const ScatteringAngles r = to_angles(d, 12.0f, 7.0f, 15.0f, 1.0f, 1);
    EXPECT_EQ(gamma, r.gamma);
    EXPECT_EQ(nu, r.nu);
    // A detector it cannot convert leaves the angles as they were.
    ganu_from_xz(12.0f, 7.0f, 15.0f, 1.0f, 1, {64, 32}, {2.5f, 3.0f}, 900.0f, d.det_offsets, 1, gamma, nu);
    EXPECT_EQ(err_msg(), "Unknown detector");
    EXPECT_EQ(gamma, r.gamma);
    EXPECT_EQ(nu, r.nu);
}

TEST(SetPsd, AllSixValuesOrTheCurrentInstrument) {
    testing_instrm::reset_instrument_state();
    current_instrm.dist_det = 750.0f;
    current_instrm.cgap = 1.5f;
    current_instrm.agap = 2.5f;
    current_instrm.np_horiz = 64;
    current_instrm.np_vert = 16;
    current_instrm.ipsd = 3;
    current_instrm.det_offsets = {{1.0f, 2.0f, 3.0f}};
    EXPECT_EQ(set_psd(1000.0f, 1.0f, 2.0f, 128, 256, 2),
              (PsdDetector{0.0f, 0.0f, 1000.0f, 0.0f, 1.0f, 2.0f, 128, 256, 2}));
    // one missing: all from the instrument
    EXPECT_EQ(set_psd(1000.0f, 1.0f, 2.0f, 128, 256), (PsdDetector{1.0f, 3.0f, 750.0f, 2.0f, 1.5f, 2.5f, 64, 16, 3}));
    EXPECT_EQ(set_psd(), (PsdDetector{1.0f, 3.0f, 750.0f, 2.0f, 1.5f, 2.5f, 64, 16, 3}));
}

// The older conversions count pixels from 0 and take only what lies strictly
// inside the outer pixels as on the detector.
TEST(PsdConvertOld, OuterColumnIsOffTheDetector) {
    for (int ipsd : {1, 2, 3}) {
        const PsdDetector psd = set_psd(1000.0f, 1.0f, 1.0f, 3, 3, ipsd);
        float gamma = 10.0f, nu = 0.0f, x = 0, z = 0, px = -5.0f, pz = -5.0f;
        psd_convert_old(psd, -1, 10.0f, gamma, nu, x, z, px, pz);
        EXPECT_EQ(err_vorn.ierr, 0) << ipsd;
        EXPECT_NEAR(px, 1.0f, 1e-5);
        EXPECT_NEAR(pz, 1.0f, 1e-5);
        // and back to the same angles
        float g2 = 0, n2 = 0;
        psd_convert_old(psd, 0, 10.0f, g2, n2, x, z, px, pz);
        EXPECT_NEAR(g2, 10.0f, 1e-5);
        EXPECT_NEAR(n2, 0.0f, 1e-5);

        // the centre column is column 0
        psd_convert_old(set_psd(1000.0f, 1.0f, 1.0f, 1, 3, ipsd), -1, 10.0f, gamma, nu, x, z, px, pz);
        EXPECT_EQ(err_vorn.ierr, -1) << ipsd;
        EXPECT_FALSE(err_vorn.flag);
    }
}

TEST(K22Psd, ThereAndBackAndEdges) {
    const PsdDetector psd = set_psd(1000.0f, 1.0f, 1.0f, 3, 201, 1);
    float gamma = 0.0f, nu = 2.0f, px = 0.0f, pz = 0.0f;
    k22psd(psd, -1, gamma, nu, px, pz);
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_FLOAT_EQ(px, 1.0f);
    EXPECT_NEAR(pz, 100.0f - 2.0 / kDegPerRad * 1000.0, 1e-3);
    float g = 5.0f, n = 0.0f;
    k22psd(psd, 0, g, n, px, pz);
    EXPECT_NEAR(g, 5.0f, 1e-5);
    EXPECT_NEAR(n, 2.0f, 1e-4);

    k22psd(set_psd(1000.0f, 1.0f, 1.0f, 1, 201, 1), -1, gamma, nu, px, pz);
    EXPECT_EQ(err_vorn.ierr, -1);
}

TEST(SxdPsd, ThereAndBack) {
    const TofDetector sxd{8000.0f, 150.0f, 200.0f, 100.0f, 0.0f, 0.0f, 0.0f, 0.0f, 3.956f, 64, 32};
    float wave = 0.0f, nu = 0.0f, gamma = 0.0f, x = 0, z = 0, px = 10.0f, tof = 5000.0f, pz = -6.0f;
    sxdpsd(sxd, 0, 20.0f, wave, nu, gamma, x, z, px, tof, pz);
    EXPECT_EQ(err_vorn.ierr, 0);
    float px2 = 0, pz2 = 0, tof2 = 0;
    sxdpsd(sxd, -1, 20.0f, wave, nu, gamma, x, z, px2, tof2, pz2);
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_NEAR(px2, 10.0f, 1e-3);
    EXPECT_NEAR(pz2, -6.0f, 1e-3);
    EXPECT_NEAR(tof2, 5000.0f, 0.5f);

    px = 33.0f;  // beyond the half width of 32
    sxdpsd(sxd, 0, 20.0f, wave, nu, gamma, x, z, px, tof, pz);
    EXPECT_EQ(err_vorn.ierr, -1);
}

}  // namespace
}  // namespace harvo
