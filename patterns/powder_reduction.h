// Turning groups of powder numors into normalised patterns: the dispatcher
// and the adders of each detector kind (banana detectors K3N and K40,
// scanning detectors K3M and K40X, the nine banks of K5).
//
// Common conventions:
//  - numors(1..n) are considered; active[i - 1] is the flag of numors(i)
//    (flags past the end of `active`, and entries past the end of `numors`,
//    count as not in the group);
//  - an optional argument switches its behaviour by its presence: a null
//    calibration pointer is an absent calibration;
//  - failures set err_vorn (flag, code 1, message) and return.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/farray.h"
#include "instrument/numor_records.h"
#include "patterns/detector_calibration.h"
#include "patterns/diffraction_pattern.h"

namespace harvo {

// Adds the group with the adder of the first member's instrument code and
// appends " Numors added from <first> to <last>" to the title. A code with no
// adder (K7N, unknown codes) is an error. use_cal_positions and use_order
// count only with a calibration (K3N/K40); bank goes to the K5 adder only;
// threshold (outlier factor, 3.0 when absent) to the K3N/K40 and K3M/K40X adders.
void powdernumors_to_diffpattern(const Array1<powder_numor_type>& numors, int n,
                                 const std::vector<bool>& active, diffpat_e_type& pattern,
                                 std::optional<float> vnorm = std::nullopt,
                                 std::optional<int> bank = std::nullopt,
                                 const calibration_detector_type* calibration = nullptr,
                                 bool use_cal_positions = false, bool use_order = false,
                                 std::optional<float> threshold = std::nullopt);

// Banana detectors (K3N, K40): adds the first frames of the active numors cell
// by cell into numor_sum (a copy of the first active numor), rejecting
// outlying values; monitor and time are summed. With a calibration every
// cell is divided by its efficiency effic(1, cell); inactive cells and cells
// of non-positive efficiency are left out (0 counts).
void adding_numors_k3n_k40(const Array1<powder_numor_type>& numors, int n,
                           const std::vector<bool>& active, powder_numor_type& numor_sum,
                           const calibration_detector_type* calibration = nullptr,
                           std::optional<float> threshold = std::nullopt);

// One banana numor to a pattern of npix points (variances in sigma). vnorm >= 0:
// normalise to that monitor; vnorm < 0: to the counting time -vnorm. With a
// calibration, use_cal_positions takes the abscissae from the calibrated
// positions in angular order (ipoint), use_order the angular order on the
// regular grid; left-out cells get y 0, sigma 1 and no contribution.
void numork3nk40_to_diffpattern(const powder_numor_type& banana_numor, diffpat_e_type& pattern,
                                std::optional<float> vnorm = std::nullopt,
                                const calibration_detector_type* calibration = nullptr,
                                bool use_cal_positions = false, bool use_order = false);

// Scanning detectors: instrument "K3M " or "K40X". Every cell of every frame
// gets an angle, each cell a spline over the frames; the splines covering a
// grid point are averaged after outlier rejection (standard deviations in
// sigma). vnorm: the monitor of the calibrated normalisation (frame 1's
// monitor of the first active numor when absent).
void adding_numors_scanban_diffpattern(std::string_view instrument,
                                       const Array1<powder_numor_type>& numors, int n,
                                       const std::vector<bool>& active, diffpat_e_type& pattern,
                                       std::optional<float> vnorm = std::nullopt,
                                       const calibration_detector_type* calibration = nullptr,
                                       std::optional<float> threshold = std::nullopt);

// K5: nine banks of 64 cells onto a 0.125-degree grid; each point is the mean
// of the bank splines covering it (variance of the mean in sigma). vnorm: the
// monitor to normalise to (the first active numor's when absent); bank: the
// only bank that contributes.
void adding_numors_k5_diffpattern(const Array1<powder_numor_type>& numors, int n,
                                  const std::vector<bool>& active, diffpat_e_type& pattern,
                                  std::optional<float> vnorm = std::nullopt,
                                  std::optional<int> bank = std::nullopt,
                                  const calibration_detector_type* calibration = nullptr);

}  // namespace harvo
