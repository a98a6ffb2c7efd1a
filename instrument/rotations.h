// Rotation matrices of the diffractometer circles and the scattering vector
// in the frames of a single-crystal diffractometer.
//
// Angles in degrees, wavelengths in angstroms, scattering vectors in
// reciprocal angstroms (|z| = 2 sin theta / wavelength). Frames: z4 the
// laboratory (y along the incident beam, x horizontal, z up), z3 turning with
// omega, z2 with chi, z1 with phi; z1 = Phi^T X^T Omega^T z4.
#pragma once

#include "core/farray.h"
#include "instrument/numor_records.h"
#include "instrument/pixel_geometry.h"

namespace harvo {

// Rows (c, 0, s), (0, 1, 0), (-s, 0, c).
Mat3 chi_mat(float chi);
// Rows (c, s, 0), (-s, c, 0), (0, 0, 1); omega turns in the same form.
Mat3 phi_mat(float phi);
// Rows (1, 0, 0), (0, c, -s), (0, s, c).
Mat3 psi_mat(float psi);

// The scattering vector of a detector at gamma, nu in the laboratory frame.
Vec3 z4frgn(float wave, float gamma, float nu);

// Towards the crystal.
Vec3 z1frz4(const Vec3& z4, float omega, float chi, float phi);
Vec3 z1frz3(const Vec3& z3, float chi, float phi);
Vec3 z1frz2(const Vec3& z2, float phi);
// Towards the laboratory (the exact inverses).
Vec3 z2frz1(const Vec3& z1, float phi);
Vec3 z3frz1(const Vec3& z1, float chi, float phi);
Vec3 z4frz1(const Vec3& z1, float omega, float chi, float phi);

// Four-circle geometry, detector at 2theta in the horizontal plane; the
// second is the same vector in closed form.
Vec3 z1frfc(float wave, float two_theta, float omega, float chi, float phi);
Vec3 get_z1_k8angls(float wave, float two_theta, float omega, float chi, float phi);

// Normal-beam geometry: detector at gamma, nu; omega alone, then on a cradle.
Vec3 z1frnb(float wave, float gamma, float omega, float nu);
Vec3 z1frmd(float wave, float chi, float phi, float gamma, float omega, float nu);

// The scattering vector of pixel (px, pz) (counted from 0) of the detector
// (made by set_psd), the detector at gamma_d. A detector type the pixel
// conversion does not know gives the zero vector and a geometry failure
// (ierr -1, "Unknown detector").
Vec3 get_z1_from_pixel_ang(const PsdDetector& psd, int px, int pz, float wave, float gamma_d, float omega, float chi,
                           float phi);

// As get_z1_from_pixel_ang, with the angles of the numor, those of the scan
// taken from the frame (column of frame_values), and the wavelength of the
// current orientation. A frame the numor does not hold gives the zero vector
// and a failure (flag, ierr 1).
Vec3 get_z1_from_pixel_num(const PsdDetector& psd, int px, int pz, int frame, const SxtalNumor& numor);

}  // namespace harvo
