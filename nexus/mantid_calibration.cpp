#include "nexus/mantid_calibration.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/ftext.h"
#include "nexus/h5_handles.h"
#include "nexus/run_record.h"

namespace harvo {

namespace {

void fail(CalibrationDetector& cal, const std::string& message) {
    cal = CalibrationDetector{};
    set_nexus_error(message);
}

// Below this magnitude a value marks its point unusable.
constexpr float kSmallest = 0.001f;

}  // namespace

void read_calibration(std::string_view filename, std::string_view dataset, std::string_view instrm,
                      CalibrationDetector& cal) {
    cal = CalibrationDetector{};
    const std::string name(filename);
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return fail(cal, "read_calibration: file " + trim(name) + " not found");
    if (!h5::open_library()) return fail(cal, "read_calibration: error initializing the HDF5 library.");
    h5::silence_errors();
    const h5::File file = h5::File::open_readonly(name);
    if (!file) return fail(cal, "read_calibration: error opening nexus file");
    h5::Dataset ds = h5::Dataset::open(file, std::string(dataset));
    if (!ds) return fail(cal, "read_calibration: wrong path.");

    // [ndet][npoints]: detectors slowest, the points of one detector fastest.
    const auto dims = ds.extents();
    constexpr hsize_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    std::optional<std::vector<float>> values;
    if (dims && dims->size() == 2 && (*dims)[0] <= kMaxInt && (*dims)[1] <= kMaxInt) values = ds.read<float>(*dims);
    if (!ds.close() || !values) return fail(cal, "read_calibration: error reading calibration data.");

    const int ndet = static_cast<int>((*dims)[0]);
    const int npoints = static_cast<int>((*dims)[1]);
    cal.name = fixlen(instrm, 12);
    cal.ndet = ndet;
    cal.npoints = npoints;
    cal.positions.allocate(ndet, 0.0f);
    cal.effic.allocate(npoints, ndet, 0.0f);
    cal.active.allocate(npoints, ndet, 1);
    for (int i = 1; i <= npoints; ++i)
        for (int j = 1; j <= ndet; ++j) {
            float v = (*values)[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(npoints) +
                                static_cast<std::size_t>(i - 1)];
            if (std::fabs(v) < kSmallest) {
                cal.active(i, j) = 0;
                v = kSmallest;
            }
            // Stored as reciprocals, as the banana and tube calibrations are: the adders divide counts by them.
            cal.effic(i, j) = 1.0f / v;
        }

    const std::string code = trim(instrm);
    const float step = code == "K3N" ? 0.1f : code == "K40" ? 0.05f : code == "K7N" ? 1.25f : 0.0f;
    for (int k = 1; k <= ndet; ++k) cal.positions(k) = static_cast<float>(k - 1) * step;
}

}  // namespace harvo
