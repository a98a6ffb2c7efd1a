/*
 * Converts between detector pixels and the scattering angles gamma and nu for the area detector of
 * a Diffractometer, and also offers older conversions on PsdDetector and TofDetector values.
 * pixel_to_angles and angles_to_pixel build a PixelFrame from the instrument and the counting
 * options, and take a column's arc shift from column_shift on cylindrical detectors. They work
 * through the point (X, Y, Z) in the sample frame: gamma comes from atan2(X, Y) and nu from atan2
 * of Z over the horizontal distance. ganu_from_xz builds a temporary Diffractometer and goes
 * through pixel_to_angles. Failures are set by geometry_failure with code -1, after err_vorn is
 * cleared on entry.
 */
#include "instrument/pixel_geometry.h"

#include <cmath>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/degrees.h"

namespace harvo {

namespace {

// pi/180 in double precision.
constexpr double kRadPerDeg = 1.0 / kDegPerRad;

// angle x length x pi/180 (+ the other summands) in double precision, rounded once.
float arc_length(float angle, float length, double plus, double minus) {
    // The product is formed in float, and only the scaling and the sums in double. For example,
    // angle 10 and length 500 give 5000 x pi/180 ≈ 87.27 mm before plus and minus are applied.
    const float product = angle * length;
    return static_cast<float>(plus + static_cast<double>(product) * kRadPerDeg - minus);
}

// The empty default serves the older conversions, which fail with the code alone.
void geometry_failure(std::string_view msg = {}) { set_code_and_message(-1, msg); }

}  // namespace

PsdDetector set_psd(std::optional<float> dist, std::optional<float> cgap, std::optional<float> agap,
                    std::optional<int> np_horiz, std::optional<int> np_vert, std::optional<int> ipsd) {
    // PsdDetector's field order is xoff, zoff, dist, yoff, which is why det_offsets(3) fills zoff
    // and det_offsets(2) fills yoff in the fallback below.
    if (dist && cgap && agap && np_horiz && np_vert && ipsd)
        return PsdDetector{0.0f, 0.0f, *dist, 0.0f, *cgap, *agap, *np_horiz, *np_vert, *ipsd};
    const Diffractometer& d = current_instrm;
    return PsdDetector{d.det_offsets(1), d.det_offsets(3), d.dist_det, d.det_offsets(2), d.cgap, d.agap,
                       d.np_horiz,       d.np_vert,        d.ipsd};
}

namespace {

// A detector as the conversions count it: its columns subdivided, the
// centres of its axes, the axes mirrored, its type, offsets and distance.
struct PixelFrame {
    float nh, ph, nv, pv, ch, cv;
    bool mirror_v, mirror_h;
    int type;
    float xoff, yoff, zoff, dist;

    // The columns are subdivided while the total width is kept: 256 columns of cgap with
    // subdivision 4 give 1024 columns of cgap/4. The product is formed in long long so it cannot
    // overflow int. ch and cv are the centres at half the counts.
    PixelFrame(const Diffractometer& instrm, PixelCounting counting)
        : nh(static_cast<float>(static_cast<long long>(instrm.np_horiz) * counting.subdivision)),
          ph(instrm.cgap / static_cast<float>(counting.subdivision)),
          nv(static_cast<float>(instrm.np_vert)),
          pv(instrm.agap),
          ch(nh * 0.5f),
          cv(nv * 0.5f),
          mirror_v(counting.origin == 0 || counting.origin == 1),
          mirror_h(counting.origin == 1 || counting.origin == 2),
          type(instrm.ipsd),
          xoff(instrm.det_offsets(1)),
          yoff(instrm.det_offsets(2)),
          zoff(instrm.det_offsets(3)),
          dist(instrm.dist_det) {}
};

// The arc (mm) by which the column nint(column) of a cylindrical detector is
// moved: 0 without a column or on another type; none (the failure set) when
// the column has no shift.
std::optional<float> column_shift(const Diffractometer& instrm, std::optional<float> column) {
    // With no column, or on any type but 3, no shift is applied.
    if (!column || instrm.ipsd != 3) return 0.0f;
    // nint_in_range is checked before nint is used, and the rounded column must index shifts
    // within 1..size.
    if (!nint_in_range(*column) || nint(*column) < 1 || nint(*column) > instrm.shifts.size()) {
        geometry_failure("No shift for the pixel column");
        return std::nullopt;
    }
    return instrm.shifts(nint(*column));
}

}  // namespace

std::optional<ScatteringAngles> pixel_to_angles(const Diffractometer& instrm, DetectorPixel pixel,
                                                ScatteringAngles centre, bool apply_shifts, PixelCounting counting) {
    // Cleared first, so a successful conversion leaves no stale error behind.
    clear_error();
    const PixelFrame f(instrm, counting);
    const std::optional<float> u = column_shift(instrm, apply_shifts ? std::optional<float>(pixel.px) : std::nullopt);
    if (!u) return std::nullopt;
    // Mirroring maps pixel k to nh + 1 - k: with nh 100, px 1 becomes 100.
    const float pxm = f.mirror_h ? f.nh + 1.0f - pixel.px : pixel.px;
    const float pzm = f.mirror_v ? f.nv + 1.0f - pixel.pz : pixel.pz;
    // Pixel centre k maps to (k - 0.5 - ch) x ph: with nh 100, ch is 50, so px 50.5 lands at x =
    // 0, the boundary between pixels 50 and 51.
    const float x = (pxm - 0.5f - f.ch) * f.ph;
    const float z = (pzm - 0.5f - f.cv) * f.pv;
    float big_x, big_y;
    if (f.type == 2) {
        big_x = x + f.xoff;
        big_y = f.dist + f.yoff;
    } else if (f.type == 3) {
        // The shift is an arc length along the cylinder, as x is: the
        // column turns about the axis, whatever its angle from the centre.
        const float phi = (x - *u) / f.dist;
        // phi is the arc over the radius, so the column lies on a circle of radius dist about the
        // vertical axis, moved by the offsets.
        big_x = f.xoff + f.dist * std::sin(phi);
        big_y = f.dist * std::cos(phi) + f.yoff;
    } else {
        geometry_failure("Unknown detector");
        return std::nullopt;
    }
    // z is taken straight, because neither type bends the vertical axis.
    const float big_z = z + f.zoff;
    // Both angles are measured from the centre: gamma adds the horizontal angle of (X, Y), and nu
    // adds the elevation over sqrt(X² + Y²).
    return ScatteringAngles{centre.gamma + atan2d(big_x, big_y),
                            centre.nu + atan2d(big_z, std::sqrt(big_y * big_y + big_x * big_x))};
}

std::optional<DetectorPoint> angles_to_pixel(const Diffractometer& instrm, ScatteringAngles angles,
                                             ScatteringAngles centre, std::optional<float> shifted_column,
                                             PixelCounting counting) {
    clear_error();
    const PixelFrame f(instrm, counting);
    // The shift comes from shifted_column, since the pixel is not yet known in this direction.
    const std::optional<float> u = column_shift(instrm, shifted_column);
    if (!u) return std::nullopt;
    // The type is checked before any geometry, so unsupported types fail with the same message as
    // in pixel_to_angles.
    if (f.type != 2 && f.type != 3) {
        geometry_failure("Unknown detector");
        return std::nullopt;
    }
    const float g = angles.gamma - centre.gamma;
    const float n = angles.nu - centre.nu;
    const float h = f.yoff + f.dist;
    DetectorPoint p;
    if (f.type == 2) {
        // Flat plane at distance h: x = tan(g) x h - xoff. z is divided by cos(g) because the ray
        // at horizontal angle g covers h / cos(g) to reach the plane; g = 0 gives x = -xoff.
        p.x = tand(g) * h - f.xoff;
        p.z = tand(n) * h / cosd(g) - f.zoff;
    } else {
        // This is u + g x h x pi/180 - xoff: with g 10, h 500, u 0 and xoff 0 it gives 87.27 mm.
        p.x = arc_length(g, h, *u, f.xoff);
        p.z = tand(n) * h - f.zoff;
    }
    // Millimetres to pixels about the centre: x = 0 gives px = ch.
    p.px = p.x / f.ph + f.ch;
    p.pz = p.z / f.pv + f.cv;
    if (f.mirror_v) p.pz = f.nv + 1.0f - p.pz;
    if (f.mirror_h) p.px = f.nh + 1.0f - p.px;
    return p;
}

void ganu_from_xz(float px, float pz, float gamma_d, float nu_d, int ipsd, const std::array<int, 2>& npix,
                  const std::array<float, 2>& pix_size, float dist, const Vec3& offsets, int origin, float& gamma,
                  float& nu, int f) {
    // Only the fields set below are read by PixelFrame and column_shift, because shifts are not
    // consulted when apply_shifts is false.
    Diffractometer det;
    det.ipsd = ipsd;
    det.np_horiz = npix[0];
    det.np_vert = npix[1];
    det.cgap = pix_size[0];
    det.agap = pix_size[1];
    det.dist_det = dist;
    det.det_offsets = offsets;
    // {f, origin} fills PixelCounting as {subdivision, origin}. On failure, gamma and nu keep
    // their values.
    if (const std::optional<ScatteringAngles> a = pixel_to_angles(det, {px, pz}, {gamma_d, nu_d}, false, {f, origin})) {
        gamma = a->gamma;
        nu = a->nu;
    }
}

void psd_convert_old(const PsdDetector& p, int mode, float gamma_d, float& gamma, float& nu, float& x, float& z,
                     float& px, float& pz) {
    clear_error();
    // With pixels counted from 0, the centre lies between 0 and np - 1: 256 pixels give 127.5.
    const float ch = static_cast<float>(p.np_horiz - 1) * 0.5f;
    const float cv = static_cast<float>(p.np_vert - 1) * 0.5f;
    if (mode >= 0) {
        // x grows as px decreases.
        x = (ch - px) * p.cgap;
        float big_x, big_y, big_z;
        switch (p.ipsd) {
            case 1:
                // Type 1 bends about the horizontal axis: z is an arc, and Y and Z follow from its
                // angle z / dist.
                z = (cv - pz) * p.agap;
                big_x = x + p.xoff;
                big_y = p.dist * std::cos(z / p.dist) + p.yoff;
                big_z = p.dist * std::sin(z / p.dist) + p.zoff;
                break;
            case 2:
                // On the flat type, z grows with pz, unlike on types 1 and 3.
                z = (pz - cv) * p.agap;
                big_x = x + p.xoff;
                big_y = p.dist + p.yoff;
                big_z = z + p.zoff;
                break;
            case 3:
                z = (cv - pz) * p.agap;
                big_x = p.dist * std::sin(x / p.dist) + p.xoff;
                big_y = p.dist * std::cos(x / p.dist) + p.yoff;
                big_z = z + p.zoff;
                break;
            // An unknown type returns with the outputs unchanged and no failure set.
            default:
                return;
        }
        gamma = gamma_d + atan2d(big_x, big_y);
        // Unlike the newer conversion, nu carries no centre offset here.
        nu = atan2d(big_z, std::sqrt(big_y * big_y + big_x * big_x));
        return;
    }
    const float g = gamma - gamma_d;
    const float tg = tand(g);
    const float tn = tand(nu);
    const float h = p.yoff + p.dist;
    switch (p.ipsd) {
        case 1: {
            // t = Z / Y of the ray, since X = Y x tan(g). Solving dist x (sin a - t cos a) = t x
            // yoff - zoff for the arc angle a gives atan(t) + asin(...), and z = dist x a.
            const float t = tn * std::sqrt(1.0f + tg * tg);
            z = p.dist * (std::atan(t) + std::asin((t * p.yoff - p.zoff) / (p.dist * std::sqrt(1.0f + t * t))));
            x = (p.dist * std::cos(z / p.dist) + p.yoff) * tg - p.xoff;
            pz = cv - z / p.agap;
            px = ch - x / p.cgap;
            break;
        }
        case 2:
            z = h * tn / cosd(g) - p.zoff;
            x = tg * h - p.xoff;
            pz = cv + z / p.agap;
            px = ch - x / p.cgap;
            break;
        case 3:
            z = h * tn - p.zoff;
            x = arc_length(g, h, 0.0, p.xoff);
            pz = cv - z / p.agap;
            px = ch - x / p.cgap;
            break;
        default:
            break;
    }
    // Only strictly inside the outer pixel centres is on the detector.
    if (!(px > 0.0f && px < static_cast<float>(p.np_horiz - 1) && pz > 0.0f && pz < static_cast<float>(p.np_vert - 1)))
        geometry_failure();
}

void k22psd(const PsdDetector& p, int mode, float& gamma, float& nu, float& px, float& pz) {
    clear_error();
    const float ch = static_cast<float>(p.np_horiz - 1) * 0.5f;
    const float cv = static_cast<float>(p.np_vert - 1) * 0.5f;
    if (mode >= 0) {
        const float big_x = (ch - px) * p.cgap + p.xoff;
        const float w = (cv - pz) * p.agap;
        const float big_y = p.dist * std::cos(w / p.dist) + p.yoff;
        const float big_z = p.dist * std::sin(w / p.dist) + p.zoff;
        // gamma is added to its incoming value (the detector's gamma).
        gamma = gamma + atan2d(big_x, big_y);
        nu = atan2d(big_z, std::sqrt(big_y * big_y + big_x * big_x));
        return;
    }
    // The column where X = 0: the detector's own gamma.
    px = ch + p.xoff / p.cgap;
    if (!(px > 0.0f && px < static_cast<float>(p.np_horiz - 1))) {
        geometry_failure();
        return;
    }
    // With X = 0, nu = atan2(Z, Y). Solving dist x sin(a - nu) = yoff x sin(nu) - zoff x cos(nu)
    // gives the arc angle a = nu - s, so pz = cv - a x dist / agap, written below as cv + (s - nu)
    // x dist / agap. gamma is not read in this direction.
    const float s = std::asin((p.zoff * cosd(nu) - p.yoff * sind(nu)) / p.dist);
    const float angle = static_cast<float>(static_cast<double>(s) - static_cast<double>(nu) * kRadPerDeg);
    pz = cv + angle * p.dist / p.agap;
    if (!(pz > 0.0f && pz < static_cast<float>(p.np_vert - 1))) geometry_failure();
}

void sxdpsd(const TofDetector& s, int mode, float gamma_d, float& wave, float& nu, float& gamma, float& x, float& z,
            float& px, float& tof, float& pz) {
    clear_error();
    // Integer division: 255 pixels give a centre of 127. Pixels are counted from the centre, so
    // |px| must stay within ch.
    const float ch = static_cast<float>(s.np_horiz / 2);
    const float cv = static_cast<float>(s.np_vert / 2);
    const float d = s.yoff + s.dist;
    if (mode >= 0) {
        if (std::fabs(px) > ch || std::fabs(pz) > cv) {
            geometry_failure();
            return;
        }
        // Each pixel spans size / count millimetres.
        x = px * s.horiz_size / static_cast<float>(s.np_horiz);
        z = pz * s.vert_size / static_cast<float>(s.np_vert);
        const float big_x = x + s.xoff;
        const float big_z = z + s.zoff;
        const float rho = std::sqrt(d * d + big_x * big_x);
        const float len = std::sqrt(rho * rho + big_z * big_z);
        gamma = gamma_d + atan2d(big_x, d);
        nu = atan2d(big_z, rho);
        // The wavelength is proportional to the time, with the offset added, over the total path:
        // sample to pixel plus flight_path.
        wave = (s.time_offset + tof) * s.tof_factor / (len + s.flight_path);
        return;
    }
    // At 90° or beyond, the ray never meets the flat plane, and the tangent below would diverge.
    if (std::fabs(gamma - gamma_d) >= 90.0f) {
        geometry_failure();
        return;
    }
    const float tg = tand(gamma - gamma_d);
    const float big_x = d * tg;
    x = big_x - s.xoff;
    px = static_cast<float>(s.np_horiz) * x / s.horiz_size;
    // The horizontal distance to the pixel is d x sqrt(1 + tan²g), so Z is tan(nu) times that.
    const float big_z = tand(nu) * d * std::sqrt(1.0f + tg * tg);
    z = big_z - s.zoff;
    pz = static_cast<float>(s.np_vert) * z / s.vert_size;
    if (std::fabs(px) > ch || std::fabs(pz) > cv) {
        geometry_failure();
        return;
    }
    // This inverts the wavelength formula above, taking wave as input.
    tof = (std::sqrt(big_z * big_z + d * d + big_x * big_x) + s.flight_path) * wave / s.tof_factor - s.time_offset;
}

}  // namespace harvo
