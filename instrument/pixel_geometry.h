// Detector pixel geometry: pixels of an area detector and the two scattering
// angles under which the sample sees them (gamma horizontal, nu elevation),
// both in degrees; distances and pixel sizes in millimetres.
//
// Frame: origin at the sample, y towards the detector centre, x horizontal
// towards increasing gamma, z up. Every conversion clears err_vorn on entry
// and reports a geometry failure as ierr = -1, leaving flag false.
#pragma once

#include <array>
#include <optional>

#include "core/farray.h"
#include "instrument/diffractometer.h"

namespace harvo {

struct PsdDetector {
    float xoff = 0.0f;
    float zoff = 0.0f;
    float dist = 0.0f;
    float yoff = 0.0f;
    float cgap = 0.0f;
    float agap = 0.0f;
    int np_horiz = 0;
    int np_vert = 0;
    int ipsd = 0;  // 1 curved about a horizontal axis, 2 flat, 3 curved about the vertical axis
    bool operator==(const PsdDetector&) const = default;
};

// A flat time-of-flight detector.
struct TofDetector {
    float flight_path = 0.0f;
    float dist = 0.0f;
    float horiz_size = 0.0f;
    float vert_size = 0.0f;
    float xoff = 0.0f;
    float yoff = 0.0f;
    float zoff = 0.0f;
    float time_offset = 0.0f;
    float tof_factor = 0.0f;
    int np_horiz = 0;
    int np_vert = 0;
    bool operator==(const TofDetector&) const = default;
};

// The detector of the six values when all are given (offsets 0), otherwise
// entirely that of current_instrm (offsets included).
PsdDetector set_psd(std::optional<float> dist = std::nullopt, std::optional<float> cgap = std::nullopt,
                    std::optional<float> agap = std::nullopt, std::optional<int> np_horiz = std::nullopt,
                    std::optional<int> np_vert = std::nullopt, std::optional<int> ipsd = std::nullopt);

// A position on a detector in pixels: columns and rows counted from 1, pixel
// k centred on k.
struct DetectorPixel {
    float px = 0.0f;
    float pz = 0.0f;
};

// The angles under which the sample sees a point, degrees: gamma horizontal,
// nu the elevation.
struct ScatteringAngles {
    float gamma = 0.0f;
    float nu = 0.0f;
};

// Where angles meet a detector: the position in pixels and the position on
// its surface (mm from the centre; arc length on a cylinder).
struct DetectorPoint {
    float px = 0.0f;
    float pz = 0.0f;
    float x = 0.0f;
    float z = 0.0f;
};

// How a conversion counts the pixels of a detector: each column subdivided
// `subdivision` times (1 = none), and which axes are mirrored (origin 0: the
// vertical; 1: both; 2: the horizontal; any other value: none).
struct PixelCounting {
    int subdivision = 1;
    int origin = 0;
};

// Pixel to angles on the detector of `instrm`, whose centre the sample sees
// at `centre`. apply_shifts moves each column of a cylindrical detector along
// the cylinder by its shift (an arc length: the shift of column nint(px)
// turns the column by shift / dist_det radians). None for a detector type
// other than 2 or 3 ("Unknown detector") or, with apply_shifts, a column
// without a shift ("No shift for the pixel column"): err_vorn ierr -1 and the
// message, flag false. Pixels beyond the detector are converted as well.
std::optional<ScatteringAngles> pixel_to_angles(const Diffractometer& instrm, DetectorPixel pixel,
                                                ScatteringAngles centre, bool apply_shifts = false,
                                                PixelCounting counting = {});

// Angles to pixel on the same detector: the way back of pixel_to_angles
// (pixel k spans k - 0.5 .. k + 0.5 there, k - 1 .. k here on an axis that is
// not mirrored, k .. k + 1 on a mirrored one). shifted_column: the column
// (nint) whose shift moves a cylindrical detector. Failures as pixel_to_angles.
std::optional<DetectorPoint> angles_to_pixel(const Diffractometer& instrm, ScatteringAngles angles,
                                             ScatteringAngles centre,
                                             std::optional<float> shifted_column = std::nullopt,
                                             PixelCounting counting = {});

// pixel_to_angles on a detector given by its values; gamma and nu keep their
// values when it fails. npix and pix_size: (horizontal, vertical); offsets (x, y, z).
void ganu_from_xz(float px, float pz, float gamma_d, float nu_d, int ipsd, const std::array<int, 2>& npix,
                  const std::array<float, 2>& pix_size, float dist, const Vec3& offsets, int origin, float& gamma,
                  float& nu, int f = 1);

// Older conversions on a detector of set_psd, with pixels counted from 0:
// mode >= 0 pixel to angles, mode < 0 angles to pixel.
void psd_convert_old(const PsdDetector& psd, int mode, float gamma_d, float& gamma, float& nu, float& x, float& z,
                     float& px, float& pz);
// Detector curved about a horizontal axis; gamma enters as the detector's and
// leaves as the pixel's in the pixel-to-angles direction.
void k22psd(const PsdDetector& psd, int mode, float& gamma, float& nu, float& px, float& pz);
// Flat time-of-flight detector, pixels counted from its centre.
void sxdpsd(const TofDetector& sxd, int mode, float gamma_d, float& wave, float& nu, float& gamma, float& x, float& z,
            float& px, float& tof, float& pz);

}  // namespace harvo
