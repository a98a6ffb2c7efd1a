// The scan description of a facility run: scanned variables, motor angles,
// moving motors and scan kind; the virtual-detector items of files without a
// scanned-variables table.
#include "reader/scan_description.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/ftext.h"
#include "core/words.h"
#include "reader/h5_values.h"

namespace harvo::run_file {

namespace {

// Width that each scanned-variable name is brought to with fixlen before it is lowered and matched
// in variable_target.
constexpr std::size_t kVariableNameWidth = 20;

// Motor names of the angle rows 1 to 8, as the value datasets are named.
constexpr std::array<const char*, 8> kMotors = {"phi", "chi", "omega", "gamma", "psi", "canne", "nu", "2theta"};

// Targets of the scanned variables besides the angle rows 1 to 8.
enum : int { target_none = 0, target_monitor = 9, target_time = 10, target_total = 11 };

// Maps a lowered variable name to an angle row (row_phi to row_tth) or to the monitor, time or
// total target; unknown names give target_none. Several names share a target: "a3" fills the omega
// row and "analyser" the 2theta row.
int variable_target(std::string_view lowered) {
    static constexpr std::pair<const char*, int> table[] = {{"phi", row_phi},
                                                            {"chi", row_chi},
                                                            {"omega", row_omega},
                                                            {"a3", row_omega},
                                                            {"gamma", row_gamma},
                                                            {"psi", row_psi},
                                                            {"canne", row_canne},
                                                            {"canne-ech", row_canne},
                                                            {"nu", row_nu},
                                                            {"2theta", row_tth},
                                                            {"analyser", row_tth},
                                                            {"monitor1", target_monitor},
                                                            {"monitor_1", target_monitor},
                                                            {"acquisitionspy", target_time},
                                                            {"detector", target_total},
                                                            {"multi", target_total}};
    for (const auto& [name, target] : table)
        if (text_equal(lowered, name)) return target;
    return target_none;
}

// Any row not listed, row_tth included, gives is_tth, so callers pass only rows 1 to 8.
bool& motor_flag(NexusRun& nxs, int row) {
    switch (row) {
        case row_phi:
            return nxs.is_phi;
        case row_chi:
            return nxs.is_chi;
        case row_omega:
            return nxs.is_omega;
        case row_gamma:
            return nxs.is_gamma;
        case row_psi:
            return nxs.is_psi;
        case row_canne:
            return nxs.is_canne;
        case row_nu:
            return nxs.is_nu;
        default:
            return nxs.is_tth;
    }
}

// A missing dataset gives nullopt without a library failure; failures while reading are noted in
// watch under path.
std::optional<float> read_value(h5::DamageWatch& watch, const std::string& path) {
    return watch(path, [&]() -> std::optional<float> {
        const h5::Dataset ds = watch.open(path);
        if (!ds) return std::nullopt;
        return h5::read_scalar<float>(watch, ds);
    });
}

void fill_row(NexusRun& nxs, int row, float value) {
    // The frame count is taken from the angles' second extent, so the row must already be
    // allocated.
    for (int k = 1; k <= nxs.angles.extent(2); ++k) nxs.angles(row, k) = value;
}

// The data table is stored row after row, so `first` is where this variable's nf frame values
// begin.
void set_per_frame(Array1<float>& target, bool& flag, const std::vector<float>& data, std::size_t first, int nf) {
    flag = true;
    target.allocate(nf, 0.0f);
    for (int k = 1; k <= nf; ++k) target(k) = data[first + static_cast<std::size_t>(k - 1)];
}

// One moving motor names the scan after itself; two moving motors are described only for the omega
// pairs and the gamma-2theta pair. Example: nf=5, row values 10.0 to 12.0 give width 2.0 and step
// 0.5.
void describe_scan(NexusRun& nxs, const std::array<bool, 9>& moving) {
    const int nf = nxs.nframes;
    int r = 0;
    bool coupled = false;
    if (nxs.nmoving == 1) {
        // The search starts at index 1 because index 0 is never a row. With nmoving 1, exactly one
        // later entry is true.
        r = static_cast<int>(std::find(moving.begin() + 1, moving.end(), true) - moving.begin());
        nxs.scan_type = kMotors[static_cast<std::size_t>(r - 1)];
        switch (r) {
            case row_phi:
                nxs.manip = 4;
                break;
            case row_chi:
                nxs.manip = 3;
                break;
            case row_omega:
                nxs.manip = 2;
                break;
            case row_gamma:
            case row_tth:
                nxs.manip = 1;
                break;
            default:
                break;  // psi, canne, nu: no scan kind of their own
        }
    } else if (nxs.nmoving == 2 && moving[row_omega] && (moving[row_gamma] || moving[row_tth])) {
        nxs.manip = 2;
        nxs.scan_type = "omega";
        r = row_omega;
        coupled = true;
    } else if (nxs.nmoving == 2 && moving[row_gamma] && moving[row_tth]) {
        // A coupled gamma and 2theta scan is described by the canne row.
        nxs.manip = 2;
        nxs.scan_type = "canne";
        r = row_canne;
        coupled = true;
    }
    // r stays 0 with no moving motor, more than two, or a pair not listed above; the start, width
    // and step are then left as they were.
    if (r == 0) return;
    nxs.scan_start = nxs.angles(r, 1);
    nxs.scan_width = nxs.angles(r, nf) - nxs.scan_start;
    // A single frame leaves the step unchanged; its width is 0.
    if (nf >= 2) nxs.scan_step = nxs.scan_width / static_cast<float>(nf - 1);
    if (coupled) {
        const float gamma_change = nxs.angles(row_gamma, nf) - nxs.angles(row_gamma, 1);
        // The coupling is the scanned row's change per degree of gamma. A gamma that did not move
        // gives 0 rather than a division by zero.
        nxs.f_coupling = gamma_change != 0.0f ? nxs.scan_width / gamma_change : 0.0f;
    }
}

const std::string kScanBase = "entry0/data_scan/scanned_variables/";
const std::string kNames = kScanBase + "variables_names/name";
const std::string kFlags = kScanBase + "variables_names/scanned";
const std::string kData = kScanBase + "data";

void read_scanned_variables(h5::DamageWatch& watch, const std::string& grp, const h5::Dataset& names_ds,
                            const h5::Dataset& flags_ds, const h5::Dataset& data_ds, NexusRun& nxs) {
    // A negative frame count is read as 0 frames.
    const int nf = std::max(nxs.nframes, 0);
    std::optional<std::vector<std::string>> names;
    std::optional<std::vector<float>> data;
    hsize_t nvar = 0;
    // Only a one-dimensional names dataset is used, and its length sets nvar. The flags are read
    // only if the names were read, and the data only if both were, as nvar by nf floats.
    if (const auto dims = names_ds.extents(); dims && dims->size() == 1) {
        nvar = (*dims)[0];
        names = watch(kNames, [&] { return h5::read_vlen_strings(names_ds, nvar); });
        // The scanned flags must be there and readable; their values are not used.
        if (names && watch(kFlags, [&] { return h5::read_values<std::int32_t>(watch, flags_ds, {nvar}); }))
            data = watch(kData, [&] {
                return h5::read_values<float>(watch, data_ds, {nvar, static_cast<hsize_t>(nf)});
            });
    }

    // Index 0 is unused, so rows index the array directly.
    std::array<bool, 9> moving{};  // index = angle row
    // The angles are allocated, all zero, before the data check, so a failed table still leaves an
    // 8 by nf array.
    nxs.angles.allocate(8, nf, 0.0f);
    // Without data the per-frame values are not set and no scan is described.
    if (!data) return;

    for (std::size_t i = 0; i < names->size(); ++i) {
        // Example: a name "A3" becomes "a3" and fills the omega row.
        const int target = variable_target(l_case(fixlen((*names)[i], kVariableNameWidth)));
        const std::size_t first = i * static_cast<std::size_t>(nf);
        if (target >= row_phi && target <= row_tth) {
            motor_flag(nxs, target) = true;
            for (int k = 1; k <= nf; ++k) nxs.angles(target, k) = (*data)[first + static_cast<std::size_t>(k - 1)];
            // Only the first and last frames are compared. A motor going from 10.0 to 10.005 is
            // not moving, even if the frames in between differ.
            if (nf >= 1 && std::fabs(nxs.angles(target, nf) - nxs.angles(target, 1)) > 0.01f) moving[target] = true;
        } else if (target == target_monitor) {
            set_per_frame(nxs.monitor, nxs.is_monitor, *data, first, nf);
        } else if (target == target_time) {
            set_per_frame(nxs.timef, nxs.is_timef, *data, first, nf);
        } else if (target == target_total) {
            set_per_frame(nxs.total_counts, nxs.is_total_counts, *data, first, nf);
        }
    }

    // Motors that did not scan keep the value of their own dataset in every frame.
    for (int row = row_phi; row <= row_tth; ++row) {
        // Rows already filled from the table keep their per-frame values.
        if (motor_flag(nxs, row)) continue;
        // The canne dataset is skipped once omega is present. Omega's row 3 comes before canne's
        // row 6, so this also covers an omega value read in this same loop.
        if (row == row_canne && nxs.is_omega) continue;
        // The path is, for example, grp + "/phi/value".
        const auto value = read_value(watch, grp + "/" + kMotors[static_cast<std::size_t>(row - 1)] + "/value");
        if (!value) continue;
        motor_flag(nxs, row) = true;
        fill_row(nxs, row, *value);
    }

    // Motors filled from their own datasets never count as moving.
    nxs.nmoving = static_cast<int>(std::count(moving.begin(), moving.end(), true));
    describe_scan(nxs, moving);
}

// The Detector path is tried first, then Det1. A read failure is noted under the Detector path
// even when the Det1 dataset was the one opened.
void read_virtual_detector(h5::DamageWatch& watch, const std::string& grp, NexusRun& nxs) {
    const std::string path = grp + "/Detector/virtual_cgap", fallback = grp + "/Det1/virtual_cgap";
    h5::Dataset ds = watch.open(path);
    if (!ds) ds = watch.open(fallback);
    if (!ds) return;
    const auto cgap = watch(path, [&] { return h5::read_scalar<float>(watch, ds); });
    if (!cgap) return;
    nxs.virtual_cgap = *cgap;
    nxs.is_virtual = true;
    // The angles are allocated only once a cgap has been read.
    nxs.angles.allocate(8, std::max(nxs.nframes, 0), 0.0f);

    // For the brimfel instrument, the detector angle comes from the 2theta dataset but still fills
    // the gamma row.
    const std::string detector_angle = text_equal(nxs.instrument_name, "brimfel") ? "/2theta/value" : "/gamma/value";
    const auto gamma = read_value(watch, grp + detector_angle);
    // Without a detector angle, every row stays zero and nu is not read.
    if (!gamma) return;
    fill_row(nxs, row_gamma, *gamma);
    // A missing nu value fills its row with 0.
    fill_row(nxs, row_nu, read_value(watch, grp + "/nu/value").value_or(0.0f));
}

}  // namespace

std::string text_before_nul(const std::string& buffer) {
    const auto nul = buffer.find('\0');
    // Example: "ab\0cd" gives "ab".
    return nul == std::string::npos ? std::string() : buffer.substr(0, nul);
}

// The three datasets are opened in order, each only if the one before it opened. Their paths are
// fixed under entry0, not under grp.
bool read_scan_description(h5::DamageWatch& watch, const std::string& grp, NexusRun& nxs) {
    const h5::Dataset names_ds = watch.open(kNames);
    const h5::Dataset flags_ds = names_ds ? watch.open(kFlags) : h5::Dataset();
    const h5::Dataset data_ds = flags_ds ? watch.open(kData) : h5::Dataset();
    if (!data_ds) {
        read_virtual_detector(watch, grp, nxs);
        return false;
    }
    read_scanned_variables(watch, grp, names_ds, flags_ds, data_ds, nxs);
    return true;
}

}  // namespace harvo::run_file
