/*
 * Holds the run's one current instrument and orientation together with the 3x3 matrix helpers they
 * need. init_instrument gives a record fixed defaults. orientation_from builds an orientation from
 * a UB matrix, first multiplied by the optional setting matrix, and keeps it only if it can be
 * inverted; set_current_orient publishes it or records an error. set_default_instrument builds a
 * built-in Laue or four-circle instrument in a fixed order: clear the motors, set the detector and
 * first motor, apply the shared values, size the per-pixel arrays from the detector just set, then
 * install the default orientation. Fields these steps do not name, such as wave and the tilt, keep
 * what they held.
 */
#include "instrument/diffractometer.h"

#include <cmath>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/tolerance_sort.h"
#include "core/lu_determinants.h"
#include "core/matrix_inverse.h"

namespace harvo {

Diffractometer current_instrm;
Orientation current_orient;

Mat3 identity_mat3() {
    Mat3 m{};
    // Indices run from 1, so the diagonal is (1,1) to (3,3); m{} has already zeroed every other
    // element.
    for (int i = 1; i <= 3; ++i) m(i, i) = 1.0f;
    return m;
}

Mat3 mat3_product(const Mat3& a, const Mat3& b) {
    Mat3 m{};
    for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 3; ++i) {
            float sum = 0.0f;
            // Element (i, j) is row i of a against column j of b; with a the identity the result
            // equals b.
            for (int k = 1; k <= 3; ++k) sum += a(i, k) * b(k, j);
            m(i, j) = sum;
        }
    return m;
}

bool invert_mat3(const Mat3& m, Mat3& inv) {
    // Orientation matrices have small elements, so the determinant is judged
    // against the product of the row lengths (which bounds it) rather than
    // alone: a matrix whose rows are (nearly) dependent is singular.
    float rows = 1.0f;
    for (int i = 1; i <= 3; ++i) rows *= std::sqrt(m(i, 1) * m(i, 1) + m(i, 2) * m(i, 2) + m(i, 3) * m(i, 3));
    // Written as a negated comparison so that a NaN determinant also fails. Example: three rows
    // each of length 0.2 give rows = 0.008, and the determinant must exceed kEpss times 0.008.
    if (!(std::fabs(deter3_r(m)) > kEpss * rows)) return false;
    const Mat3 r = inverse_matrix_r(m);
    // Even when the determinant passes, the inverse is scanned for infinities or NaN before inv is
    // written, so inv is only changed on success.
    for (float v : r)
        if (!std::isfinite(v)) return false;
    inv = r;
    return true;
}

void init_current_instrument() { init_instrument(current_instrm); }

void init_instrument(Diffractometer& d) {
    d.info = fixlen("Current_Instrument", kInfoLen);
    d.name = fixlen("", kInstrNameLen);
    d.geom = fixlen("Eulerian_4C", kGeomLen);
    d.bl_frame = fixlen("z-up", kBlFrameLen);
    d.dist_units = fixlen("mm", kUnitsLen);
    d.rot_order = fixlen("xyz", kRotOrderLen);
    d.angl_units = fixlen("deg", kUnitsLen);
    d.det_type = fixlen("", kDetTypeLen);
    d.data_ordering = fixlen("unknown", kDetTypeLen);
    d.dist_det = 0.0f;
    d.wave = 0.5f;
    // Both limits equal the default wavelength of 0.5 until an instrument sets its own range.
    d.wave_limits = {{0.5f, 0.5f}};
    d.vert_size = 0.0f;
    d.horiz_size = 0.0f;
    d.agap = 0.0f;
    d.cgap = 0.0f;
    d.np_vert = 0;
    d.np_horiz = 0;
    d.tilted = false;
    // The tilt matrix is the identity while tilted is false, so an untilted detector applies no
    // rotation.
    d.tilt_matrix = identity_mat3();
    d.gn_centre = {{0.0f, 0.0f}};
    d.tilt_angles = {{0.0f, 0.0f, 0.0f}};
    d.igeom = 0;
    d.ipsd = 0;
    d.setting = identity_mat3();
    d.limits_given = false;
    d.gam_pos_limits = {{0.0f, 140.0f}};
    d.gam_neg_limits = {{0.0f, 0.0f}};
    d.nu_limits = {{-15.0f, 15.0f}};
    d.d_min = 0.5f;
    d.x_limits = {{0.0f, 40.0f}};
    d.z_limits = {{0.0f, 40.0f}};
    d.num_ang = 0;
    d.ang_names = detail::blank_names<kMaxAngMotors>(kMotorNameLen);
    d.ang_limits.fill(0.0f);
    d.ang_offsets.fill(0.0f);
    d.ang_velocity.fill(1.0f);
    d.num_disp = 0;
    d.disp_names = detail::blank_names<kMaxDispMotors>(kMotorNameLen);
    d.disp_limits.fill(0.0f);
    d.disp_offsets.fill(0.0f);
    d.det_offsets.fill(0.0f);
    d.range_time_given = false;
    d.shifts_given = false;
    d.alphas_given = false;
    d.sigma_alphas_given = false;
    d.alpha_file = fixlen("", kAlphaFileLen);
    d.res_surface_given = false;
}

std::optional<Orientation> orientation_from(float wave, const Mat3& ub, const Mat3* setting) {
    Orientation o;
    o.setting = setting ? *setting : identity_mat3();
    // With no setting matrix, ub is used exactly as given; otherwise the stored ub is setting
    // times ub.
    o.ub = setting ? mat3_product(*setting, ub) : ub;
    // Returns before orient_set is raised, so a caller never receives a half-built orientation.
    if (!invert_mat3(o.ub, o.inverse_ub)) return std::nullopt;
    o.orient_set = true;
    o.wave = wave;
    return o;
}

bool set_current_orient(float wave, const Mat3& ub, const Mat3* setting) {
    const std::optional<Orientation> o = orientation_from(wave, ub, setting);
    if (!o) {
        set_error_verbatim(1, "Set_Current_Orient@INSTRM: the UB-matrix (setting matrix included) is singular");
        return false;
    }
    // current_orient is assigned only here, after the matrix has inverted.
    current_orient = *o;
    return true;
}

namespace {

// What the two built-in instruments differ in: their names, detector and
// first angular motor, and the wavelength of their default orientation.
struct BuiltIn {
    const char *info, *name, *geom;
    int igeom;
    float orient_wave;
    int np_vert, np_horiz;
    float vert_size, horiz_size, agap, cgap;
    const char* motor1;
    float motor1_min, motor1_max;
};
// Laue detector: 1980 x 2560 pixels over 198 x 256 in the distance units, with a first motor
// "gamm" from 2 to 175.
constexpr BuiltIn kLaue{.info = "Default Laue diffractrometer",
                        .name = "LaueDiff",
                        .geom = "Laue",
                        .igeom = 3,
                        .orient_wave = 2.0f,
                        .np_vert = 1980,
                        .np_horiz = 2560,
                        .vert_size = 198.0f,
                        .horiz_size = 256.0f,
                        .agap = 0.0f,
                        .cgap = 0.0f,
                        .motor1 = "gamm",
                        .motor1_min = 2.0f,
                        .motor1_max = 175.0f};
// Four-circle detector: 32 x 32 pixels of size 2 over 64 x 64 (32 times 2 = 64), first motor
// "2Theta" from 2 to 130.
constexpr BuiltIn kFourCircle{.info = "Default 4-cercles diffractrometer",
                              .name = "4C-Diff",
                              .geom = "4C-Diff High-Ch",
                              .igeom = 2,
                              .orient_wave = 0.71f,
                              .np_vert = 32,
                              .np_horiz = 32,
                              .vert_size = 64.0f,
                              .horiz_size = 64.0f,
                              .agap = 2.0f,
                              .cgap = 2.0f,
                              .motor1 = "2Theta",
                              .motor1_min = 2.0f,
                              .motor1_max = 130.0f};

// No motor names, limits or offsets; the identity setting matrix.
void clear_motors_and_setting(Diffractometer& d) {
    d.det_offsets.fill(0.0f);
    d.disp_offsets.fill(0.0f);
    d.disp_limits.fill(0.0f);
    d.ang_limits.fill(0.0f);
    d.disp_names = detail::blank_names<kMaxDispMotors>(kMotorNameLen);
    // Must run before set_built_in_detector, since blanking the names afterwards would erase motor
    // slot 1.
    d.ang_names = detail::blank_names<kMaxAngMotors>(kMotorNameLen);
    d.setting = identity_mat3();
}

// The names, the detector and the first angular motor of a built-in instrument.
void set_built_in_detector(Diffractometer& d, const BuiltIn& b) {
    d.info = fixlen(b.info, kInfoLen);
    d.name = fixlen(b.name, kInstrNameLen);
    d.geom = fixlen(b.geom, kGeomLen);
    d.igeom = b.igeom;
    d.np_vert = b.np_vert;
    d.np_horiz = b.np_horiz;
    d.vert_size = b.vert_size;
    d.horiz_size = b.horiz_size;
    d.agap = b.agap;
    d.cgap = b.cgap;
    // Only slot 1 is set here; slots 2 to 4 come from set_shared_defaults.
    d.ang_names(1) = fixlen(b.motor1, kMotorNameLen);
    d.ang_limits(1, 1) = b.motor1_min;
    d.ang_limits(1, 2) = b.motor1_max;
}

// What both built-in instruments share: the detector distance, frame and
// units, a flat rectangular detector, and the circles Omega, Chi and Phi
// after the first motor.
void set_shared_defaults(Diffractometer& d) {
    d.dist_det = 488.0f;
    d.bl_frame = fixlen("z-up", kBlFrameLen);
    d.dist_units = fixlen("mm", kUnitsLen);
    d.angl_units = fixlen("deg", kUnitsLen);
    d.det_type = fixlen("Flat_rect", kDetTypeLen);
    d.ipsd = 2;
    // Four angular motors: slot 1 from set_built_in_detector plus the three named below.
    d.num_ang = 4;
    d.num_disp = 0;
    const char* names[] = {"Omega", "Chi", "Phi"};
    const float lims[3][2] = {{1.0f, 49.0f}, {77.0f, 202.0f}, {-180.0f, 180.0f}};
    for (int k = 0; k < 3; ++k) {
        // k + 2 places Omega, Chi and Phi in slots 2, 3 and 4, after the instrument's first motor.
        d.ang_names(k + 2) = fixlen(names[k], kMotorNameLen);
        d.ang_limits(k + 2, 1) = lims[k][0];
        d.ang_limits(k + 2, 2) = lims[k][1];
    }
}

// The default UB matrix as the current orientation at the given wavelength.
void set_default_orientation(float wave) {
    const float rows[3][3] = {{-0.0989455f, 0.0045075f, -0.1588914f},
                              {0.0671905f, -0.1487497f, -0.0460609f},
                              {-0.1005396f, -0.0642365f, 0.0607861f}};
    Mat3 ub{};
    for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 3; ++j) ub(i, j) = rows[i - 1][j - 1];
    // No setting matrix is passed. The result is not checked: on a singular matrix the error
    // record holds the message and current_orient stays as it was.
    set_current_orient(wave, ub);
}

}  // namespace

void set_default_instrument(bool laue, const FVec<float, 2>* wave_limits) {
    Diffractometer& d = current_instrm;
    const BuiltIn& b = laue ? kLaue : kFourCircle;
    clear_motors_and_setting(d);
    set_built_in_detector(d, b);
    // Only the Laue instrument changes wave_limits, to 0.7-5.5 when none is given; the four-circle
    // one keeps its previous range.
    if (laue) d.wave_limits = wave_limits ? *wave_limits : FVec<float, 2>{{0.7f, 5.5f}};
    set_shared_defaults(d);
    // Every pixel of full efficiency, no column shifted.
    d.alphas.allocate(d.np_vert, d.np_horiz, 1.0f);
    d.shifts.allocate(d.np_horiz, 0.0f);
    // 2.0 for Laue, 0.71 for four-circle; this sets current_orient.wave only, not d.wave.
    set_default_orientation(b.orient_wave);
    // Raised whether or not the default orientation was accepted.
    current_instrm.is_set = true;
}

}  // namespace harvo
