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
    const float product = angle * length;
    return static_cast<float>(plus + static_cast<double>(product) * kRadPerDeg - minus);
}

void geometry_failure(std::string_view msg = {}) { set_code_and_message(-1, msg); }

}  // namespace

PsdDetector set_psd(std::optional<float> dist, std::optional<float> cgap, std::optional<float> agap,
                    std::optional<int> np_horiz, std::optional<int> np_vert, std::optional<int> ipsd) {
    if (dist && cgap && agap && np_horiz && np_vert && ipsd)
        return PsdDetector{0.0f, 0.0f, *dist, 0.0f, *cgap, *agap, *np_horiz, *np_vert, *ipsd};
    const Diffractometer& d = current_instrm;
    return PsdDetector{d.det_offsets(1), d.det_offsets(3), d.dist_det, d.det_offsets(2), d.cgap, d.agap,
                       d.np_horiz,       d.np_vert,        d.ipsd};
}

void psd_convert(const Diffractometer& instrm, int f, int code, float gamma_d, float nu_d, float& px, float& pz,
                 float& x, float& z, float& gamma, float& nu, bool apply_shifts, int origin) {
    clear_error();
    // The columns subdivided f times.
    const float nh = static_cast<float>(static_cast<long long>(instrm.np_horiz) * f);
    const float ph = instrm.cgap / static_cast<float>(f);
    const float nv = static_cast<float>(instrm.np_vert);
    const float pv = instrm.agap;
    const float ch = nh * 0.5f;
    const float cv = nv * 0.5f;
    const bool mirror_v = origin == 0 || origin == 1;
    const bool mirror_h = origin == 1 || origin == 2;
    const int type = instrm.ipsd;
    const float xoff = instrm.det_offsets(1), yoff = instrm.det_offsets(2), zoff = instrm.det_offsets(3);
    const float dist = instrm.dist_det;

    // Shift of the column px designates on entry: columns are counted from 1,
    // column k centred on px = k (it only moves a cylindrical detector).
    float u = 0.0f;
    if (apply_shifts && type == 3) {
        if (!nint_in_range(px) || nint(px) < 1 || nint(px) > instrm.shifts.size()) {
            geometry_failure("No shift for the pixel column");
            return;
        }
        u = instrm.shifts(nint(px));
    }

    if (code == 0) {
        const float pxm = mirror_h ? nh + 1.0f - px : px;
        const float pzm = mirror_v ? nv + 1.0f - pz : pz;
        x = (pxm - 0.5f - ch) * ph;
        z = (pzm - 0.5f - cv) * pv;
        float big_x, big_y;
        if (type == 2) {
            big_x = x + xoff;
            big_y = dist + yoff;
        } else if (type == 3) {
            // The shift is an arc length along the cylinder, as x is: the
            // column turns about the axis, whatever its angle from the centre.
            const float phi = (x - u) / dist;
            big_x = xoff + dist * std::sin(phi);
            big_y = dist * std::cos(phi) + yoff;
        } else {
            geometry_failure("Unknown detector");
            return;
        }
        const float big_z = z + zoff;
        gamma = gamma_d + atan2d(big_x, big_y);
        nu = nu_d + atan2d(big_z, std::sqrt(big_y * big_y + big_x * big_x));
        return;
    }

    if (type != 2 && type != 3) {
        geometry_failure("Unknown detector");
        return;
    }
    const float g = gamma - gamma_d;
    const float n = nu - nu_d;
    const float h = yoff + dist;
    if (type == 2) {
        x = tand(g) * h - xoff;
        z = tand(n) * h / cosd(g) - zoff;
    } else {
        x = arc_length(g, h, u, xoff);
        z = tand(n) * h - zoff;
    }
    px = x / ph + ch;
    pz = z / pv + cv;
    if (mirror_v) pz = nv + 1.0f - pz;
    if (mirror_h) px = nh + 1.0f - px;
}

void ganu_from_xz(float px, float pz, float gamma_d, float nu_d, int ipsd, const std::array<int, 2>& npix,
                  const std::array<float, 2>& pix_size, float dist, const Vec3& offsets, int origin, float& gamma,
                  float& nu, int f) {
    Diffractometer det;
    det.ipsd = ipsd;
    det.np_horiz = npix[0];
    det.np_vert = npix[1];
    det.cgap = pix_size[0];
    det.agap = pix_size[1];
    det.dist_det = dist;
    det.det_offsets = offsets;
    float x = 0.0f, z = 0.0f;
    psd_convert(det, f, 0, gamma_d, nu_d, px, pz, x, z, gamma, nu, false, origin);
}

void psd_convert_old(const PsdDetector& p, int mode, float gamma_d, float& gamma, float& nu, float& x, float& z,
                     float& px, float& pz) {
    clear_error();
    const float ch = static_cast<float>(p.np_horiz - 1) * 0.5f;
    const float cv = static_cast<float>(p.np_vert - 1) * 0.5f;
    if (mode >= 0) {
        x = (ch - px) * p.cgap;
        float big_x, big_y, big_z;
        switch (p.ipsd) {
            case 1:
                z = (cv - pz) * p.agap;
                big_x = x + p.xoff;
                big_y = p.dist * std::cos(z / p.dist) + p.yoff;
                big_z = p.dist * std::sin(z / p.dist) + p.zoff;
                break;
            case 2:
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
            default:
                return;
        }
        gamma = gamma_d + atan2d(big_x, big_y);
        nu = atan2d(big_z, std::sqrt(big_y * big_y + big_x * big_x));
        return;
    }
    const float g = gamma - gamma_d;
    const float tg = tand(g);
    const float tn = tand(nu);
    const float h = p.yoff + p.dist;
    switch (p.ipsd) {
        case 1: {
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
    const float s = std::asin((p.zoff * cosd(nu) - p.yoff * sind(nu)) / p.dist);
    const float angle = static_cast<float>(static_cast<double>(s) - static_cast<double>(nu) * kRadPerDeg);
    pz = cv + angle * p.dist / p.agap;
    if (!(pz > 0.0f && pz < static_cast<float>(p.np_vert - 1))) geometry_failure();
}

void sxdpsd(const TofDetector& s, int mode, float gamma_d, float& wave, float& nu, float& gamma, float& x, float& z,
            float& px, float& tof, float& pz) {
    clear_error();
    const float ch = static_cast<float>(s.np_horiz / 2);
    const float cv = static_cast<float>(s.np_vert / 2);
    const float d = s.yoff + s.dist;
    if (mode >= 0) {
        if (std::fabs(px) > ch || std::fabs(pz) > cv) {
            geometry_failure();
            return;
        }
        x = px * s.horiz_size / static_cast<float>(s.np_horiz);
        z = pz * s.vert_size / static_cast<float>(s.np_vert);
        const float big_x = x + s.xoff;
        const float big_z = z + s.zoff;
        const float rho = std::sqrt(d * d + big_x * big_x);
        const float len = std::sqrt(rho * rho + big_z * big_z);
        gamma = gamma_d + atan2d(big_x, d);
        nu = atan2d(big_z, rho);
        wave = (s.time_offset + tof) * s.tof_factor / (len + s.flight_path);
        return;
    }
    if (std::fabs(gamma - gamma_d) >= 90.0f) {
        geometry_failure();
        return;
    }
    const float tg = tand(gamma - gamma_d);
    const float big_x = d * tg;
    x = big_x - s.xoff;
    px = static_cast<float>(s.np_horiz) * x / s.horiz_size;
    const float big_z = tand(nu) * d * std::sqrt(1.0f + tg * tg);
    z = big_z - s.zoff;
    pz = static_cast<float>(s.np_vert) * z / s.vert_size;
    if (std::fabs(px) > ch || std::fabs(pz) > cv) {
        geometry_failure();
        return;
    }
    tof = (std::sqrt(big_z * big_z + d * d + big_x * big_x) + s.flight_path) * wave / s.tof_factor - s.time_offset;
}

}  // namespace harvo
