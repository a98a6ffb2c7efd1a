/*
 * Hands a group of powder numors to the adder of its detector kind, chosen by the first active
 * member's instrument code, and appends the range of numors added to the resulting title.
 */
#include "patterns/powder_reduction.h"
#include "patterns/banana_adder.h"
#include "patterns/scanning_adder.h"
#include "patterns/nine_banks_adder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/words.h"
#include "patterns/reduction_helpers.h"

namespace harvo {

void powdernumors_to_diffpattern(const Array1<PowderNumor>& numors, int n, const std::vector<bool>& active,
                                 DiffPatternE& pattern, std::optional<float> vnorm, std::optional<int> bank,
                                 const CalibrationDetector* calibration, bool use_cal_positions, bool use_order,
                                 std::optional<float> threshold, const PatternHold& hold) {
    // The pattern is reset first, so the early returns below leave it empty; when the list is
    // empty, group_members has already set the failure.
    pattern = DiffPatternE{};
    PowderNumor work;
    clear_error();
    const std::vector<int> list = reduction::group_members(numors, n, active);
    if (list.empty()) return;
    const PowderNumor& first = numors(list.front());

    // The code is cut to four characters before it is left-adjusted.
    std::string code = u_case(adjustl(fixlen(first.instrm, 4)));
    if (len_trim(code) == 0) {
        reduction::fail(" The Instrument name for the first active numor was empty!");
        return;
    }
    // A K40 numor with two or more frames goes to the scanning adder as K40X; the four-character
    // code "K40 " is trimmed before it is compared.
    if (trim(code) == "K40" && first.nframes >= 2) code = "K40X";
    const std::string inst = trim(code);

    if (inst == "K3N" || inst == "K40") {
        adding_numors_k3n_k40(numors, n, active, work, calibration, threshold, hold);
        // The conversion to a pattern runs only when adding into work set no failure.
        if (!err_vorn.flag) {
            // The two flags count only with a calibration; the positions take precedence.
            const bool cal_positions = calibration != nullptr && use_cal_positions;
            const bool order = calibration != nullptr && !use_cal_positions && use_order;
            numork3nk40_to_diffpattern(work, pattern, vnorm, calibration, cal_positions, order, hold);
        }
    } else if (inst == "K3M" || inst == "K40X") {
        adding_numors_scanban_diffpattern(code, numors, n, active, pattern, vnorm, calibration, threshold, hold);
    } else if (inst == "K5") {
        adding_numors_k5_diffpattern(numors, n, active, pattern, vnorm, bank, calibration, hold);
    } else {
        // Without an adder there is no pattern: the caller must not write one.
        reduction::fail(" No adding of numors is available for the Instrument: " + inst);
    }

    // This runs even when the adder failed. I7 right-justifies each numor in seven columns, e.g.
    // 1234 to 1240 give " Numors added from    1234 to    1240".
    const std::string range =
        fixlen(fline("(2(A,I7))", " Numors added from ", first.numor, " to ", numors(list.back()).numor), 50);
    // The combined title is cut or blank-padded to 180 characters, so a long title can lose the
    // range at its end.
    pattern.title = fixlen(trim(pattern.title) + " " + trim(range), 180);
}

}  // namespace harvo
