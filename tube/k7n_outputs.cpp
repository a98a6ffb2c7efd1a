/*
 * Builds the output file names of a K7N run, lists the files it reads, and checks before anything
 * is written that no output lands on an input and that the 2theta window is usable. It also fills
 * the header of the pattern merged from the tube patterns. check_k7n_outputs tests names against
 * the RunInputs that k7n_run_inputs builds, so that list must be made first.
 */
#include "tube/k7n_outputs.h"

#include <cmath>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "instrument/diffractometer.h"
#include "tube/calibrations.h"
#include "tube/virtual_detector.h"

namespace harvo {

std::string final_pattern_name(const VnxK7n& vnx) { return trim(vnx.combine_name) + ".xys"; }

std::string virtual_detector_name(const VnxK7n& vnx) {
    return trim(vnx.combine_name) + "_" + trim(vnx.suffix) + ".nxs";
}

std::string tube_pattern_name(int nz1, int nz2, bool shifts, int t) {
    // Each number is padded to three digits: nz1 5, nz2 60 and tube 7 without shifts give
    // "NZ_005_060_tube_007.xys".
    return trim(fline("(3(A,I3.3),A)", "NZ_", nz1, "_", nz2, shifts ? "_Shift_tube_" : "_tube_", t, ".xys"));
}

RunInputs k7n_run_inputs(std::string_view fileins, const VnxK7n& vnx, const Diffractometer& instrument) {
    RunInputs inputs;
    inputs.add(trim(fileins), "VNX file");
    inputs.add(vnx.instrument_file, "instrument file");
    inputs.add(trim(instrument.alpha_file), "alpha file");
    if (vnx.calibration_file_given) inputs.add(trim(vnx.calibration_file), "calibration file");
    // Bounded by both nscans and the list's size, so a count larger than the list reads nothing
    // past its end; scans are indexed from 1.
    const long n = std::min<long>(vnx.nscans, vnx.scans.size());
    for (long i = 1; i <= n; ++i) inputs.add(trim(vnx.scans(i)), "scan");
    return inputs;
}

Outcome check_k7n_outputs(const RunInputs& inputs, const VnxK7n& vnx, const Diffractometer& instrument) {
    Outcome free;
    const auto check = [&](const std::string& name, std::string_view what) {
        // After the first clash the remaining checks are skipped, so the result names only that
        // file.
        if (free) free = inputs.check_output(name, what);
    };
    // The calibrated instrument file is written only when the instrument
    // file gives no efficiencies.
    if (!instrument.alphas_given) check(kCalibratedInstrumentFile, "calibrated instrument file");
    if (!vnx.integ_1d) check(virtual_detector_name(vnx), "virtual-detector file");
    if (!vnx.integ_1d || vnx.combine) check(final_pattern_name(vnx), "pattern file");
    if (vnx.integ_1d && vnx.tubes_output)
        for (int t = 1; t <= kK7nTubes && free; ++t)
            check(tube_pattern_name(vnx.nz1, vnx.nz2, vnx.apply_shifts, t), "tube pattern file");
    return free;
}

Outcome check_k7n_window(const VnxK7n& vnx) {
    const bool lo = vnx.tth_min_given, hi = vnx.tth_max_given;
    // The tube patterns are written whole: the window is for the single-scan and final patterns only.
    const bool windowed = vnx.single || !vnx.integ_1d || vnx.combine;
    // With no limit given, or no pattern the window bounds, there is nothing to check.
    if ((!lo && !hi) || !windowed) return {};
    std::string window = " (";
    if (lo) window += "tth_min " + list_text(vnx.tth_min);
    if (hi) window += std::string(lo ? ", " : "") + "tth_max " + list_text(vnx.tth_max);
    window += ")";
    // NaN is tested first because a comparison with NaN is false and would slip past the inversion
    // test.
    if ((lo && std::isnan(vnx.tth_min)) || (hi && std::isnan(vnx.tth_max)))
        return Failure{"The 2theta window is not a number" + window + ": no pattern is written"};
    if (lo && hi && vnx.tth_min > vnx.tth_max)
        return Failure{"The 2theta window is inverted" + window + ": no pattern is written"};
    return {};
}

float mean_frame_monitor(std::span<const NexusRun> scans) {
    float sum = 0.0f;
    for (const NexusRun& s : scans) {
        if (s.nframes < 1) continue;
        float m = 0.0f;
        // Frames beyond the monitor list add 0: three frames with monitors {4, 6} sum to 10 and
        // add 10/3.
        for (int k = 1; k <= s.nframes; ++k) m = m + (k <= s.monitor.size() ? s.monitor(k) : 0.0f);
        sum = sum + m / static_cast<float>(s.nframes);
    }
    // The divisor counts every scan, so a scan without frames pulls the mean down as a 0.
    return scans.empty() ? 0.0f : sum / static_cast<float>(scans.size());
}

void set_merged_header(std::span<const NexusRun> scans, DiffPatternE& pattern) {
    if (scans.empty()) return;
    pattern.title = fixlen(trim(scans.front().experiment_id), 180);
    float tsum = 0.0f;
    for (const NexusRun& s : scans) tsum = tsum + s.temperature;
    pattern.tsample = tsum / static_cast<float>(scans.size());
    pattern.tsetting = scans.front().set_temp;
    pattern.monitor = mean_frame_monitor(scans);
}

}  // namespace harvo
