#include "nexus/mantid_calibration.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <new>
#include <span>
#include <system_error>
#include <utility>

#include "core/ftext.h"
#include "nexus/chunked_read.h"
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

MantidTableRead read_mantid_table(const std::string& file, const std::string& dataset,
                                  const std::function<std::string(const h5::Extents&)>& refuse) {
    MantidTableRead r;
    const auto fail = [&r](MantidTableFailure why) {
        r.failure = why;
        return r;
    };
    if (!h5::open_library()) return fail(MantidTableFailure::no_library);
    const h5::ErrorSilencer quiet;
    const h5::File f = h5::File::open_readonly(file);
    if (!f) return fail(MantidTableFailure::not_opened);
    h5::DatasetLookup found = h5::Dataset::lookup(f, dataset);
    switch (found.found.way) {
        case h5::FileChecks::Way::sound:
            break;
        case h5::FileChecks::Way::outside:
            // Values from another file are not the calibration this file names.
            r.refusal = "read_calibration: the calibration data of " + file + " are stored outside the file.";
            return fail(MantidTableFailure::refused);
        case h5::FileChecks::Way::damaged:
            return fail(MantidTableFailure::unreadable);
        default:
            return fail(MantidTableFailure::no_dataset);
    }
    h5::Dataset& ds = found.dataset;
    const auto dims = ds.extents();
    if (!dims) return fail(MantidTableFailure::no_extents);
    r.refusal = refuse(*dims);
    if (!r.refusal.empty()) return fail(MantidTableFailure::refused);
    if (dims->size() != 2 || !ds.holds_numbers(*dims)) return fail(MantidTableFailure::unreadable);
    const h5::StoredValues stored = h5::StoredValues::survey(ds, *dims, H5T_NATIVE_FLOAT);
    if (stored.problem().fault == h5::ReadFault::outside) {
        r.refusal = "read_calibration: the calibration data of " + file + " are stored outside the file.";
        return fail(MantidTableFailure::refused);
    }
    if (stored.problem()) return fail(MantidTableFailure::unreadable);
    try {
        std::vector<float> values(static_cast<std::size_t>(stored.bytes() / sizeof(float)));
        if (stored.read(ds, std::as_writable_bytes(std::span<float>(values))) || !ds.close())
            return fail(MantidTableFailure::unreadable);
        r.table.values = std::move(values);
    } catch (const std::bad_alloc&) {
        return fail(MantidTableFailure::unreadable);
    }
    r.table.slow = static_cast<std::size_t>((*dims)[0]);
    r.table.fast = static_cast<std::size_t>((*dims)[1]);
    return r;
}

void read_calibration(std::string_view filename, std::string_view dataset, std::string_view instrm,
                      CalibrationDetector& cal) {
    cal = CalibrationDetector{};
    const std::string name(filename);
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return fail(cal, "read_calibration: file " + trim(name) + " not found");

    // [ndet][npoints]: detectors slowest, the points of one detector fastest.
    constexpr hsize_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    const MantidTableRead read = read_mantid_table(name, std::string(dataset), [](const h5::Extents& dims) {
        return dims.size() == 2 && dims[0] <= kMaxInt && dims[1] <= kMaxInt
                   ? std::string()
                   : std::string("read_calibration: error reading calibration data.");
    });
    switch (read.failure) {
        case MantidTableFailure::none:
            break;
        case MantidTableFailure::no_library:
            return fail(cal, "read_calibration: error initializing the HDF5 library.");
        case MantidTableFailure::not_opened:
            return fail(cal, "read_calibration: error opening nexus file");
        case MantidTableFailure::no_dataset:
            return fail(cal, "read_calibration: wrong path.");
        case MantidTableFailure::refused:
            return fail(cal, read.refusal);
        case MantidTableFailure::no_extents:
        case MantidTableFailure::unreadable:
            return fail(cal, "read_calibration: error reading calibration data.");
    }
    const std::vector<float>& values = read.table.values;

    const int ndet = static_cast<int>(read.table.slow);
    const int npoints = static_cast<int>(read.table.fast);
    cal = CalibrationDetector(instrm, ndet, npoints, 0.0f);
    for (int i = 1; i <= npoints; ++i)
        for (int j = 1; j <= ndet; ++j) {
            float v = values[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(npoints) +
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
