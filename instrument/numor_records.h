// Numor records: one run of a powder or single-crystal diffractometer held in memory.
//
// Texts are kept blank-padded to their record width; arrays are 1-based and
// column-major (one column per frame). Sizes passed to the initialising
// operations are optional: their presence alone decides whether they are
// stored and whether they take part in creating an array.
#pragma once

#include <optional>
#include <string>

#include "core/farray.h"

namespace harvo {

inline constexpr int kNumorHeaderLen = 32;
inline constexpr int kNumorInstrmLen = 12;
inline constexpr int kPowderTitleLen = 32;
inline constexpr int kSxtalTitleLen = 60;
inline constexpr int kScanTypeLen = 8;
inline constexpr int kSxtalFilenameLen = 512;

struct PowderNumor {
    int numor = 0;
    int manip = 0;           // code of the principal (scanned) angle
    int calc_angl_type = 0;  // angle-calculation type
    std::string header = std::string(kNumorHeaderLen, ' ');
    std::string instrm = std::string(kNumorInstrmLen, ' ');
    std::string title = std::string(kPowderTitleLen, ' ');
    std::string scan_type = std::string(kScanTypeLen, ' ');
    FVec<float, 5> angles{};  // phi, chi, omega, gamma, psi (degrees)
    FVec<float, 3> scan{};    // start, step, width (degrees)
    float monitor = 0.0f;
    float time = 0.0f;            // seconds
    float wave = 0.0f;            // angstroms
    FVec<float, 5> conditions{};  // set-point, regulation, sample temperature (K), voltmeter, field
    int npix = 0;
    int nframes = 0;
    int nangles = 0;
    FVec<int, 11> control_words{};
    // (rows, nframes): row 1 time (s), row 2 monitor, row 3 as the filling
    // reader stores it (angle for K3M and K5, total counts for K7N and NeXus
    // runs), angles after that.
    Array2<float> frame_values;
    Array2<float> counts;  // (npix, nframes)
};

struct SxtalNumor {
    std::string filename = std::string(kSxtalFilenameLen, ' ');
    int numor = 0;
    int manip = 0;
    int calc_angl_type = 0;
    std::string header = std::string(kNumorHeaderLen, ' ');
    std::string instrm = std::string(kNumorInstrmLen, ' ');
    std::string title = std::string(kSxtalTitleLen, ' ');
    std::string scan_type = std::string(kScanTypeLen, ' ');
    FVec<float, 3> hkl_min{};
    FVec<float, 3> hkl_max{};
    FVec<float, 5> angles{};
    Mat3 ub{};
    FVec<float, 3> delta_hkl{};
    FVec<float, 3> scan{};
    float preset = 0.0f;
    float wave = 0.0f;
    float value_f30 = 0.0f;
    float coupling_fact = 0.0f;
    FVec<float, 5> conditions{};
    int npix = 0;
    int nframes = 0;
    int nangles = 0;
    FVec<int, 11> control_words{};
    int header_lines = 0;
    int frame_lines = 0;
    Array1<int> frames;
    Array2<float> frame_values;  // (nangles + 3, frames held)
    Array2<float> counts;        // (npix, frames held)
};

// Resets the record (arrays released, numbers 0, texts blank), stores the
// sizes given and creates frame_values (nangles + 3, nframes) and counts
// (npix, nframes), zero-filled, when the sizes they need are given and >= 1.
void init_powder_numor(PowderNumor& num, std::optional<int> nangles = std::nullopt,
                       std::optional<int> npix = std::nullopt, std::optional<int> nframes = std::nullopt);

// Releases the array and every array inside its records, creates n records
// (an empty array when n < 1) and passes each to init_powder_numor with the
// sizes given. Note the order: pixels before angles.
void allocate_powder_numors(int n, std::optional<int> npix, std::optional<int> nangles, std::optional<int> nframes,
                            Array1<PowderNumor>& num);

// As init_powder_numor, for the single-crystal record (frames is released
// and never created here).
void init_sxtal_numor(SxtalNumor& num, std::optional<int> nangles = std::nullopt,
                      std::optional<int> npix = std::nullopt, std::optional<int> nframes = std::nullopt);

void allocate_sxtal_numors(int n, std::optional<int> npix, std::optional<int> nangles, std::optional<int> nframes,
                           Array1<SxtalNumor>& num);

}  // namespace harvo
