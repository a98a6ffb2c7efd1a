// Degrees and radians, and single-precision trigonometry in degrees.
//
// Results written to the pattern and NeXus files depend on the exact factor
// and on the precision of each conversion, so there are two constants and
// each site keeps the one it was written with: 180/pi in double precision,
// and pi/180 rounded once to single precision. The derived values (the float
// of kDegPerRad, 1.0 / kDegPerRad) are the rounded values of 180/pi and pi/180
// in their precision, as the checks below hold.
#pragma once

#include <cmath>
#include <numbers>

namespace harvo {

// Degrees per radian, 180/pi in double precision.
inline constexpr double kDegPerRad = 57.29577951308232;
// Radians per degree, pi/180 in single precision.
inline constexpr float kRadPerDegF = 0.017453292f;
// The derived forms the code uses are the correctly rounded values.
static_assert(kDegPerRad == 180.0 / std::numbers::pi && 1.0 / kDegPerRad == std::numbers::pi / 180.0);
static_assert(static_cast<float>(kDegPerRad) == static_cast<float>(180.0 / std::numbers::pi));
static_assert(kRadPerDegF == static_cast<float>(std::numbers::pi / 180.0));

inline float sind(float a) { return std::sin(a * kRadPerDegF); }
inline float cosd(float a) { return std::cos(a * kRadPerDegF); }
inline float tand(float a) { return std::tan(a * kRadPerDegF); }
inline float atan2d(float y, float x) { return std::atan2(y, x) * static_cast<float>(kDegPerRad); }

}  // namespace harvo
