// Rotation matrices and scattering vectors of single-crystal geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/ftext.h"
#include "core/degrees.h"
#include "core/error_record.h"
#include "instrument/pixel_geometry.h"
#include "instrument/rotations.h"
#include "instrument/diffractometer.h"

namespace harvo {
namespace {

// Single-precision tolerance for vector components, whose sizes here stay near or below one.
constexpr float kTol = 2e-6f;

// Vec3 is indexed from 1, so the loop covers components 1 to 3.
void expect_near(const Vec3& a, const Vec3& b, float tol = kTol) {
    for (int i = 1; i <= 3; ++i) EXPECT_NEAR(a(i), b(i), tol) << "component " << i;
}

// The tolerance is tighter than kTol because the expected matrices hold only 0 and ±1. The float
// cosine of 90 degrees is about -4.4e-8 rather than exactly 0, which still passes.
void expect_rows(const Mat3& m, const Mat3& expected) {
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) EXPECT_NEAR(m(i, j), expected(i, j), 1e-7f) << i << "," << j;
}

// Fills the matrix row by row from nine values, using index 3*(i-1)+j-1. For example, entry (2,3)
// takes r[5].
Mat3 by_rows(std::array<float, 9> r) {
    Mat3 m;
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) m(i, j) = r[static_cast<std::size_t>(3 * (i - 1) + j - 1)];
    return m;
}

// Returns m*v, or the transpose of m times v when transposed is set. For a rotation matrix the
// transpose undoes the rotation.
Vec3 times(const Mat3& m, const Vec3& v, bool transposed = false) {
    Vec3 r{};
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) r(i) += (transposed ? m(j, i) : m(i, j)) * v(j);
    return r;
}

float length(const Vec3& v) { return std::sqrt(v(1) * v(1) + v(2) * v(2) + v(3) * v(3)); }
float rad(float deg) { return deg * kRadPerDegF; }

TEST(Rotations, Matrices) {
    // At 90 degrees chi rotates about axis 2, phi about axis 3 and psi about axis 1, each with the
    // sign shown in its matrix.
    expect_rows(chi_mat(90.0f), by_rows({0, 0, 1, 0, 1, 0, -1, 0, 0}));
    expect_rows(phi_mat(90.0f), by_rows({0, 1, 0, -1, 0, 0, 0, 0, 1}));
    expect_rows(psi_mat(90.0f), by_rows({1, 0, 0, 0, 0, -1, 0, 1, 0}));
    // Exact equality holds because cos 0 and sin 0 are exactly 1 and 0 in float.
    EXPECT_EQ(phi_mat(0.0f), by_rows({1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(Rotations, ScatteringVectors) {
    // With gamma and nu both zero, 2theta is 0, so the scattering vector is the zero vector.
    EXPECT_EQ(z4frgn(1.5f, 0.0f, 0.0f), Vec3{});
    const float wave = 1.5f;
    // Each row gives gamma, nu, omega, chi and phi in degrees.
    const float angles[][5] = {{30.0f, 10.0f, 20.0f, -35.0f, 5.0f}, {95.0f, -40.0f, 170.0f, 12.5f, -3.0f}};
    for (const auto& a : angles) {
        const float gamma = a[0], nu = a[1], omega = a[2], chi = a[3], phi = a[4];
        // |z4| = 2 sin theta / wavelength with cos 2theta = cos gamma cos nu.
        const float two_theta = std::acos(std::cos(rad(gamma)) * std::cos(rad(nu)));
        const Vec3 z4 = z4frgn(wave, gamma, nu);
        // Example for the first row: cos 2theta = cos 30 · cos 10 ≈ 0.8529, so 2theta ≈ 31.47
        // degrees and |z4| = 2 sin(15.73)/1.5 ≈ 0.3615.
        EXPECT_NEAR(length(z4), 2.0f * std::sin(two_theta / 2.0f) / wave, kTol);

        // Towards the crystal and back; each step is the rotation of its circle.
        const Vec3 z1 = z1frz4(z4, omega, chi, phi);
        expect_near(z4frz1(z1, omega, chi, phi), z4);
        // The omega circle is undone first, using phi_mat because omega also turns about axis 3.
        // Then chi is undone, then phi.
        expect_near(z1, times(phi_mat(phi), times(chi_mat(chi), times(phi_mat(omega), z4, true), true), true));
        // z3 is z4 with only the omega rotation undone.
        expect_near(z3frz1(z1, chi, phi), times(phi_mat(omega), z4, true));
        // z2 is z3 with chi undone, which is z1frz3 called with phi set to 0.
        expect_near(z2frz1(z1, phi), z1frz3(z3frz1(z1, chi, phi), chi, 0.0f));
        expect_near(z1frz2(z2frz1(z1, phi), phi), z1);
        expect_near(z1frmd(wave, chi, phi, gamma, omega, nu), z1);
        // The normal-beam result has no chi or phi, so it equals z3.
        expect_near(z1frnb(wave, gamma, omega, nu), times(phi_mat(omega), z4, true));

        // Four-circle geometry, by rotation and in closed form.
        const float tth = gamma;
        expect_near(get_z1_k8angls(wave, tth, omega, chi, phi), z1frfc(wave, tth, omega, chi, phi));
        // With nu = 0, cos 2theta = cos gamma, so the four-circle 2theta plays the role of gamma.
        expect_near(z1frfc(wave, tth, omega, chi, phi), z1frmd(wave, chi, phi, tth, omega, 0.0f));
    }
    // For 2theta = 40, q = 2 sin 20 / 1.5 ≈ 0.4560.
    const float q = 2.0f * std::sin(rad(20.0f)) / wave;
    // Omega equal to theta, with chi and phi at zero, puts the vector along axis 1.
    expect_near(z1frfc(wave, 40.0f, 20.0f, 0.0f, 0.0f), Vec3{{q, 0.0f, 0.0f}});
    expect_near(get_z1_k8angls(wave, 40.0f, 20.0f, 0.0f, 0.0f), Vec3{{q, 0.0f, 0.0f}});
}

// The tests change the global current_orient, so SetUp saves it and TearDown restores it.
class PixelVectors : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_orient_ = current_orient;
        psd_ = set_psd(500.0f, 2.0f, 2.0f, 64, 32, 2);
        current_orient.wave = 2.0f;
        // Resets err_vorn so that each test sees only its own errors.
        clear_error();
        // The angles are phi, chi, omega, gamma and psi, in that order.
        num_.angles = FVec<float, 5>{{1.0f, 2.0f, 3.0f, 40.0f, 0.0f}};
        num_.frame_values.allocate(7, 2, 0.0f);
        // Column 2 holds 40, 50, 60 and 70 in rows 4 to 7. Those rows are the frame's scan angles.
        for (int r = 4; r <= 7; ++r) num_.frame_values(r, 2) = 10.0f * static_cast<float>(r);
    }
    void TearDown() override { current_orient = saved_orient_; }
    PsdDetector psd_;
    Orientation saved_orient_;
    SxtalNumor num_;
};

TEST_F(PixelVectors, FromPixel) {
    // A pixel gives the normal-beam vector of the angles under which it is seen.
    const Vec3 centre = get_z1_from_pixel_ang(psd_, 0, 0, 2.0f, 40.0f, 3.0f, 2.0f, 1.0f);
    float gamma = 0, nu = 0, x = 0, z = 0, px = 0, pz = 0;
    psd_convert_old(psd_, 0, 40.0f, gamma, nu, x, z, px, pz);
    // Exact equality shows the pixel path uses the same gamma and nu with z1frmd.
    EXPECT_EQ(centre, z1frmd(2.0f, 2.0f, 1.0f, gamma, 3.0f, nu));
    EXPECT_FALSE(err_vorn.flag);

    // The numor's angles, replaced by the frame's as the scan type says.
    struct Case {
        const char* scan;
        float gamma, omega, chi, phi;
    };
    const Case cases[] = {
        {"2theta", 40.0f, 3.0f, 2.0f, 1.0f},
        {"omega", 40.0f, 40.0f, 2.0f, 1.0f},
        {"phi", 40.0f, 3.0f, 2.0f, 40.0f},
        {"q-scan", 40.0f, 50.0f, 60.0f, 70.0f},
    };
    for (const Case& c : cases) {
        // Scan types are stored padded to 8 characters.
        num_.scan_type = fixlen(c.scan, 8);
        EXPECT_EQ(get_z1_from_pixel_num(psd_, 5, 7, 2, num_),
                  get_z1_from_pixel_ang(psd_, 5, 7, 2.0f, c.gamma, c.omega, c.chi, c.phi))
            << c.scan;
    }
    // Row 4 already equalled the numor's gamma of 40, so it is changed here to show that the
    // q-scan really reads gamma from row 4.
    num_.frame_values(4, 2) = 33.0f;  // the q-scan's gamma
    EXPECT_EQ(get_z1_from_pixel_num(psd_, 5, 7, 2, num_),
              get_z1_from_pixel_ang(psd_, 5, 7, 2.0f, 33.0f, 50.0f, 60.0f, 70.0f));
}

TEST_F(PixelVectors, Failures) {
    num_.scan_type = fixlen("omega", 8);
    // Column 3 does not exist, so the call returns the zero vector and raises the error flag.
    EXPECT_EQ(get_z1_from_pixel_num(psd_, 1, 1, 3, num_), Vec3{});
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "Get_Z1_From_Pixel_Num: frame 3 is not held in the numor");
    num_.scan_type = fixlen("q-scan", 8);
    num_.frame_values.allocate(5, 2, 1.0f);  // too few rows for the four scan angles
    EXPECT_EQ(get_z1_from_pixel_num(psd_, 1, 1, 1, num_), Vec3{});
    EXPECT_EQ(err_vorn.ierr, 1);

    // An unknown detector type gives ierr -1 while leaving the flag clear.
    psd_.ipsd = 4;
    clear_error();
    EXPECT_EQ(get_z1_from_pixel_ang(psd_, 1, 1, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f), Vec3{});
    EXPECT_EQ(err_vorn.ierr, -1);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "Unknown detector");
}

}  // namespace
}  // namespace harvo
