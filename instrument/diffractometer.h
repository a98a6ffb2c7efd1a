// The current instrument definition and crystal orientation.
//
// One diffractometer is described by a Diffractometer record: name and
// geometry, units, detector (distance, size, pixels, type, offsets, centre,
// tilt), wavelength, angular and displacement motors, setting matrix and
// optional per-pixel data. The run keeps one current instrument and one
// current orientation; the keyword instrument file fills them
// (instrument/instrument_file.h) and the instrument writer writes them back
// (instrument/instrument_writer.h).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/farray.h"

namespace harvo {

// Widths of the record's fixed-length texts (kept blank-padded to them).
inline constexpr int kInfoLen = 80;
inline constexpr int kInstrNameLen = 12;
inline constexpr int kGeomLen = 15;
inline constexpr int kBlFrameLen = 6;
inline constexpr int kUnitsLen = 4;
inline constexpr int kRotOrderLen = 3;
inline constexpr int kDetTypeLen = 30;
inline constexpr int kMotorNameLen = 12;
inline constexpr int kAlphaFileLen = 512;
// Motor slots and range-time pairs per motor the record holds.
inline constexpr int kMaxAngMotors = 15;
inline constexpr int kMaxDispMotors = 10;
inline constexpr int kMaxRangeTimePairs = 10;

namespace detail {
template <long N>
FVec<std::string, N> blank_names(int width) {
    FVec<std::string, N> v;
    v.fill(std::string(static_cast<std::size_t>(width), ' '));
    return v;
}
}  // namespace detail

struct Diffractometer {
    std::string info = std::string(kInfoLen, ' ');
    std::string name = std::string(kInstrNameLen, ' ');
    std::string geom = std::string(kGeomLen, ' ');  // Laue when it contains "Laue"
    std::string bl_frame = std::string(kBlFrameLen, ' ');
    std::string dist_units = std::string(kUnitsLen, ' ');
    std::string rot_order = std::string(kRotOrderLen, ' ');
    std::string angl_units = std::string(kUnitsLen, ' ');
    std::string det_type = std::string(kDetTypeLen, ' ');
    std::string data_ordering = std::string(kDetTypeLen, ' ');
    float dist_det = 0.0f;
    float wave = 0.0f;
    FVec<float, 2> wave_limits{};
    float vert_size = 0.0f;
    float horiz_size = 0.0f;
    float agap = 0.0f;  // vertical pixel size
    float cgap = 0.0f;  // horizontal pixel size
    int np_vert = 0;
    int np_horiz = 0;
    bool tilted = false;
    Mat3 tilt_matrix{};
    FVec<float, 2> gn_centre{};
    Vec3 tilt_angles{};
    int igeom = 0;
    int ipsd = 0;    // 2 flat, 3 cylindrical about the vertical axis
    Mat3 setting{};  // columns e1, e2, e3
    bool limits_given = false;
    FVec<float, 2> gam_pos_limits{};
    FVec<float, 2> gam_neg_limits{};
    FVec<float, 2> nu_limits{};
    float d_min = 0.0f;
    FVec<float, 2> x_limits{};
    FVec<float, 2> z_limits{};
    int num_ang = 0;
    FVec<std::string, kMaxAngMotors> ang_names = detail::blank_names<kMaxAngMotors>(kMotorNameLen);
    FMat<float, kMaxAngMotors, 2> ang_limits{};  // column 1 minimum, column 2 maximum
    FVec<float, kMaxAngMotors> ang_offsets{};
    FVec<float, kMaxAngMotors> ang_velocity{};
    int num_disp = 0;
    FVec<std::string, kMaxDispMotors> disp_names = detail::blank_names<kMaxDispMotors>(kMotorNameLen);
    FMat<float, kMaxDispMotors, 2> disp_limits{};
    FVec<float, kMaxDispMotors> disp_offsets{};
    Vec3 det_offsets{};
    bool range_time_given = false;
    Array3<float> range_time;    // (2, 10, motors): (range, time) pairs per angular motor
    Array2<float> alphas;        // (np_vert, np_horiz) pixel efficiencies
    Array2<float> sigma_alphas;  // (np_vert, np_horiz)
    bool shifts_given = false;
    Array1<float> shifts;  // (np_horiz) horizontal shift per column
    bool alphas_given = false;
    bool sigma_alphas_given = false;
    std::string alpha_file = std::string(kAlphaFileLen, ' ');
    bool res_surface_given = false;
    int res_n2 = 0;
    int res_n1 = 0;
    Array2<float> res_surface;  // (res_n1, res_n2)
    // A complete instrument file has been read into the record, or the
    // built-in instrument set; resetting the fields leaves it as it is.
    bool is_set = false;

    bool operator==(const Diffractometer&) const = default;
};

struct Orientation {
    bool orient_set = false;
    float wave = 0.0f;
    Mat3 ub{};  // setting matrix times the UB matrix given
    Mat3 inverse_ub{};
    Mat3 setting{};  // identity when none was given
    bool operator==(const Orientation&) const = default;
};

// An instrument as a value: the diffractometer that an instrument file
// describes and the crystal orientation it gives (none set without "UBMAT").
struct InstrumentDefinition {
    Diffractometer instrm;
    Orientation orient;
    bool operator==(const InstrumentDefinition&) const = default;
};

// The current instrument: state the whole program shares, alive for the
// whole run and the one place where the instrument in use is held.
// - current_instrm: the keyword instrument file fills it (read_current_instrm,
//   update_current_instrm_ub), set_default_instrument and
//   init_current_instrument reset it; the K7N run, which reads and calibrates
//   an instrument of its own, makes it that instrument once. Read by the
//   listings, the frame images, set_psd and the NeXus writer.
// - current_orient: the crystal orientation, from "UBMAT" of the instrument
//   file or set_current_orient.
// Only the program's main thread touches them; nothing here is guarded.
extern Diffractometer current_instrm;
extern Orientation current_orient;

Mat3 identity_mat3();
// a x b in single precision.
Mat3 mat3_product(const Mat3& a, const Mat3& b);
// The inverse of an orientation (or setting) matrix; false, inv untouched,
// when the matrix is singular.
[[nodiscard]] bool invert_mat3(const Mat3& m, Mat3& inv);

// Gives the instrument its default values; the dynamically sized arrays (and
// res_n1, res_n2) keep their allocation, only their flags are lowered.
void init_instrument(Diffractometer& d);
// init_instrument of current_instrm.
void init_current_instrument();

// The orientation from the wavelength, the UB matrix and the optional setting
// matrix (ub in use = setting x ub); none when that matrix is singular.
std::optional<Orientation> orientation_from(float wave, const Mat3& ub, const Mat3* setting = nullptr);

// current_orient from the wavelength, the UB matrix and the optional setting
// matrix (ub in use = setting x ub). A singular matrix is refused: the error
// record gets flag, ierr = 1 and a message, current_orient is left unchanged
// and the result is false.
bool set_current_orient(float wave, const Mat3& ub, const Mat3* setting = nullptr);

// Fills current_instrm with a built-in instrument: the Laue diffractometer when
// laue is true (wave_limits used when given), else the four-circle one.
void set_default_instrument(bool laue = false, const FVec<float, 2>* wave_limits = nullptr);

}  // namespace harvo
