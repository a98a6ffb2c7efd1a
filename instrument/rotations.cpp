/*
 * Builds the circle rotation matrices and carries the scattering vector between the laboratory
 * frame z4 and the crystal frame z1 by composing elementary z and y rotations in a fixed order.
 * Towards z1 the omega rotation is undone first, then chi, then phi; towards z4 the same steps run
 * in reverse, so each pair of chains cancels. The higher-level entries build the laboratory vector
 * from detector angles (four-circle 2theta, or normal-beam gamma and nu) and feed it into these
 * chains. The pixel entries first turn a detector pixel into gamma and nu, and for a numor take
 * the scanned angle from the frame table.
 */
#include "instrument/rotations.h"

#include <cmath>
#include <string>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/pixel_geometry.h"
#include "instrument/diffractometer.h"
#include "core/degrees.h"

namespace harvo {

namespace {

// Takes the nine entries row by row and stores them column-major; rows(1,2,3,4,5,6,7,8,9) gives v
// = {1,4,7,2,5,8,3,6,9}.
Mat3 rows(float a11, float a12, float a13, float a21, float a22, float a23, float a31, float a32, float a33) {
    Mat3 m;  // stored column by column
    m.v = {a11, a21, a31, a12, a22, a32, a13, a23, a33};
    return m;
}

// Rotations about z (omega, phi) and about y (chi) applied to v = (a, b, d),
// and their transposes (inverses).
Vec3 rot_z(float ang, const Vec3& v) {
    // Same matrix as phi_mat, applied directly without building a Mat3.
    const float c = cosd(ang), s = sind(ang);
    return Vec3{{c * v(1) + s * v(2), -s * v(1) + c * v(2), v(3)}};
}
Vec3 rot_z_t(float ang, const Vec3& v) {
    const float c = cosd(ang), s = sind(ang);
    return Vec3{{c * v(1) - s * v(2), s * v(1) + c * v(2), v(3)}};
}
// Same matrix as chi_mat, applied directly.
Vec3 rot_y(float ang, const Vec3& v) {
    const float c = cosd(ang), s = sind(ang);
    return Vec3{{c * v(1) + s * v(3), v(2), -s * v(1) + c * v(3)}};
}
Vec3 rot_y_t(float ang, const Vec3& v) {
    const float c = cosd(ang), s = sind(ang);
    return Vec3{{c * v(1) - s * v(3), v(2), s * v(1) + c * v(3)}};
}

}  // namespace

Mat3 chi_mat(float chi) {
    const float c = cosd(chi), s = sind(chi);
    return rows(c, 0.0f, s, 0.0f, 1.0f, 0.0f, -s, 0.0f, c);
}

Mat3 phi_mat(float phi) {
    const float c = cosd(phi), s = sind(phi);
    return rows(c, s, 0.0f, -s, c, 0.0f, 0.0f, 0.0f, 1.0f);
}

Mat3 psi_mat(float psi) {
    const float c = cosd(psi), s = sind(psi);
    return rows(1.0f, 0.0f, 0.0f, 0.0f, c, -s, 0.0f, s, c);
}

Vec3 z4frgn(float wave, float gamma, float nu) {
    const float cn = cosd(nu);
    // With gamma = nu = 0 this gives the zero vector, since cos 0 - 1 = 0; with nu = 0 it matches
    // the z4 vector of z1frfc, with gamma in place of two_theta.
    return Vec3{{sind(gamma) * cn / wave, (cosd(gamma) * cn - 1.0f) / wave, sind(nu) / wave}};
}

Vec3 z1frz4(const Vec3& z4, float omega, float chi, float phi) { return z1frz3(rot_z_t(omega, z4), chi, phi); }
Vec3 z1frz3(const Vec3& z3, float chi, float phi) { return z1frz2(rot_y_t(chi, z3), phi); }
Vec3 z1frz2(const Vec3& z2, float phi) { return rot_z_t(phi, z2); }

Vec3 z2frz1(const Vec3& z1, float phi) { return rot_z(phi, z1); }
Vec3 z3frz1(const Vec3& z1, float chi, float phi) { return rot_y(chi, z2frz1(z1, phi)); }
Vec3 z4frz1(const Vec3& z1, float omega, float chi, float phi) { return rot_z(omega, z3frz1(z1, chi, phi)); }

Vec3 z1frfc(float wave, float two_theta, float omega, float chi, float phi) {
    // The detector lies in the horizontal plane, so the z component is 0 and |z4| = 2 sin theta /
    // wave.
    const Vec3 z4{{sind(two_theta) / wave, (cosd(two_theta) - 1.0f) / wave, 0.0f}};
    return z1frz4(z4, omega, chi, phi);
}

Vec3 get_z1_k8angls(float wave, float two_theta, float omega, float chi, float phi) {
    const float theta = two_theta / 2.0f;
    // w is omega measured from the bisecting position; for two_theta = 60, omega = 30, chi = phi =
    // 0 and wave = 1, q = 1 and w = 0, giving (1, 0, 0), the same as z1frfc.
    const float w = omega - theta;
    const float q = 2.0f * sind(theta) / wave;
    const float cc = cosd(chi), cw = cosd(w), cp = cosd(phi), sp = sind(phi), sw = sind(w);
    return Vec3{{q * (cc * cw * cp - sp * sw), q * (cp * sw + cc * cw * sp), q * (sind(chi) * cw)}};
}

Vec3 z1frnb(float wave, float gamma, float omega, float nu) { return rot_z_t(omega, z4frgn(wave, gamma, nu)); }

Vec3 z1frmd(float wave, float chi, float phi, float gamma, float omega, float nu) {
    return z1frz3(z1frnb(wave, gamma, omega, nu), chi, phi);
}

Vec3 get_z1_from_pixel_ang(const PsdDetector& psd, int px, int pz, float wave, float gamma_d, float omega, float chi,
                           float phi) {
    float gamma = 0.0f, nu = 0.0f, x = 0.0f, z = 0.0f;
    float pxr = static_cast<float>(px), pzr = static_cast<float>(pz);
    // The pixel is converted before the detector type is checked, so an unknown type still passes
    // through psd_convert_old.
    psd_convert_old(psd, 0, gamma_d, gamma, nu, x, z, pxr, pzr);
    if (psd.ipsd < 1 || psd.ipsd > 3) {
        set_code_and_message(-1, "Unknown detector");
        return Vec3{};
    }
    return z1frmd(wave, chi, phi, gamma, omega, nu);
}

Vec3 get_z1_from_pixel_num(const PsdDetector& psd, int px, int pz, int frame, const SxtalNumor& numor) {
    float phi = numor.angles(1), chi = numor.angles(2), omega = numor.angles(3), gamma = numor.angles(4);
    const std::string scan = trim(numor.scan_type);
    // A q-scan reads rows 4 to 7 of the frame, and an omega or phi scan reads row 4; any other
    // scan type keeps the numor's own angles and needs no frame.
    const long rows_needed = scan == "q-scan" ? 7 : scan == "omega" || scan == "phi" ? 4 : 0;
    if (rows_needed > 0) {
        const Array2<float>& fv = numor.frame_values;
        // A frame outside 1 .. extent(2), or a table with too few rows for the scan, is refused
        // before any element is read.
        if (!fv.allocated() || frame < 1 || frame > fv.extent(2) || fv.extent(1) < rows_needed) {
            set_error(1, "Get_Z1_From_Pixel_Num: frame " + std::to_string(frame) + " is not held in the numor");
            return Vec3{};
        }
        if (scan == "omega") {
            omega = fv(4, frame);
        } else if (scan == "phi") {
            phi = fv(4, frame);
        } else {
            // For a q-scan, rows 4 to 7 hold gamma, omega, chi and phi, which is the reverse of
            // the order of numor.angles.
            gamma = fv(4, frame);
            omega = fv(5, frame);
            chi = fv(6, frame);
            phi = fv(7, frame);
        }
    }
    return get_z1_from_pixel_ang(psd, px, pz, current_orient.wave, gamma, omega, chi, phi);
}

}  // namespace harvo
