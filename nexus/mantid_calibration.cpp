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

// What a table whose values cannot be read is said to be.
constexpr const char kUnreadable[] = "read_calibration: error reading calibration data.";

// Below this magnitude a value marks its point unusable.
constexpr float kSmallest = 0.001f;

}  // namespace

Result<MantidTable> read_mantid_table(ReaderProcess& reader, const std::string& file, const std::string& dataset,
                                      const std::function<Outcome(const std::vector<std::uint64_t>&)>& check_extents) {
    ReaderProcess::Reply reply =
        reader.ask({ReadRequest::Kind::table, file, false, dataset, reader.settings().memory.bytes()});
    if (!reply.answer)
        return Failure{"read_calibration: the file " + file + " cannot be read: " + reply.failure.message + ".",
                       reply.failure.memory};
    const ReadAnswer& a = *reply.answer;
    // The extents are judged before the values are.
    if (a.table_failure == TableFailure::none || a.table_failure == TableFailure::unreadable) {
        if (Outcome judged = check_extents(a.table_dims); !judged) return judged.failure();
    }
    switch (a.table_failure) {
        case TableFailure::none:
            break;
        case TableFailure::not_opened:
            return Failure{"read_calibration: error opening nexus file"};
        case TableFailure::no_dataset:
            return Failure{"read_calibration: wrong path."};
        case TableFailure::outside:
            // Values from another file are not the calibration this file names.
            return Failure{"read_calibration: the calibration data of " + file + " are stored outside the file."};
        case TableFailure::no_extents:
        case TableFailure::unreadable:
            return Failure{kUnreadable};
    }
    const StoredValues& stored = a.values;
    if (stored.dims.size() != 2) return Failure{kUnreadable};
    if (a.values_held_back) return Failure::of_memory(kUnreadable);
    MantidTable table;
    try {
        table.values.resize(static_cast<std::size_t>(stored.values()));
        // Named by no subject: whatever keeps the values from decoding, the table is said to be unreadable.
        const ValueNames names{"read_calibration", {}, kUnreadable};
        Outcome decoded = decode_reals(stored, table.values, ThreadCount::of(1), names);
        if (!decoded) return decoded.failure();
    } catch (const std::bad_alloc&) {
        return Failure::of_memory(kUnreadable);
    }
    table.slow = static_cast<std::size_t>(stored.dims[0]);
    table.fast = static_cast<std::size_t>(stored.dims[1]);
    return table;
}

void read_calibration(ReaderProcess& reader, std::string_view filename, std::string_view dataset,
                      std::string_view instrm, CalibrationDetector& cal) {
    cal = CalibrationDetector{};
    const std::string name(filename);
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return fail(cal, "read_calibration: file " + trim(name) + " not found");

    // [ndet][npoints]: detectors slowest, the points of one detector fastest.
    constexpr std::uint64_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    const Result<MantidTable> read =
        read_mantid_table(reader, name, std::string(dataset), [](const std::vector<std::uint64_t>& dims) -> Outcome {
            if (dims.size() == 2 && dims[0] <= kMaxInt && dims[1] <= kMaxInt) return {};
            return Failure{kUnreadable};
        });
    if (!read) return fail(cal, read.failure().message);
    const std::vector<float>& values = read->values;

    const int ndet = static_cast<int>(read->slow);
    const int npoints = static_cast<int>(read->fast);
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
