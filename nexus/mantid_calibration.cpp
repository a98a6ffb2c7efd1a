#include "nexus/mantid_calibration.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <new>
#include <span>
#include <system_error>
#include <utility>

#include "core/ftext.h"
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

MantidTableRead read_mantid_table(ReaderProcess& reader, const std::string& file, const std::string& dataset,
                                  const std::function<std::string(const std::vector<std::uint64_t>&)>& refuse) {
    MantidTableRead r;
    const auto fail = [&r](MantidTableFailure why) {
        r.failure = why;
        return r;
    };
    ReaderProcess::Reply reply =
        reader.ask({ReadRequest::Kind::table, file, false, dataset, reader.settings().memory.bytes()});
    if (!reply.answer) {
        r.refusal = "read_calibration: the file " + file + " cannot be read: " + reply.failure + ".";
        return fail(MantidTableFailure::refused);
    }
    const ReadAnswer& a = *reply.answer;
    // The extents are judged before the values are.
    if (a.table_failure == TableFailure::none || a.table_failure == TableFailure::unreadable) {
        r.refusal = refuse(a.table_dims);
        if (!r.refusal.empty()) return fail(MantidTableFailure::refused);
    }
    switch (a.table_failure) {
        case TableFailure::none:
            break;
        case TableFailure::not_opened:
            return fail(MantidTableFailure::not_opened);
        case TableFailure::no_dataset:
            return fail(MantidTableFailure::no_dataset);
        case TableFailure::no_extents:
            return fail(MantidTableFailure::no_extents);
        case TableFailure::outside:
            // Values from another file are not the calibration this file names.
            r.refusal = "read_calibration: the calibration data of " + file + " are stored outside the file.";
            return fail(MantidTableFailure::refused);
        case TableFailure::unreadable:
            return fail(MantidTableFailure::unreadable);
    }
    const StoredValues& stored = a.values;
    if (stored.dims.size() != 2 || a.values_held_back) return fail(MantidTableFailure::unreadable);
    try {
        std::vector<float> values(static_cast<std::size_t>(stored.values()));
        if (decode_reals(stored, values, ThreadCount::of(1))) return fail(MantidTableFailure::unreadable);
        r.table.values = std::move(values);
    } catch (const std::bad_alloc&) {
        return fail(MantidTableFailure::unreadable);
    }
    r.table.slow = static_cast<std::size_t>(stored.dims[0]);
    r.table.fast = static_cast<std::size_t>(stored.dims[1]);
    return r;
}

void read_calibration(ReaderProcess& reader, std::string_view filename, std::string_view dataset,
                      std::string_view instrm, CalibrationDetector& cal) {
    cal = CalibrationDetector{};
    const std::string name(filename);
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return fail(cal, "read_calibration: file " + trim(name) + " not found");

    // [ndet][npoints]: detectors slowest, the points of one detector fastest.
    constexpr std::uint64_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    const MantidTableRead read =
        read_mantid_table(reader, name, std::string(dataset), [](const std::vector<std::uint64_t>& dims) {
            return dims.size() == 2 && dims[0] <= kMaxInt && dims[1] <= kMaxInt
                       ? std::string()
                       : std::string("read_calibration: error reading calibration data.");
        });
    switch (read.failure) {
        case MantidTableFailure::none:
            break;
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
