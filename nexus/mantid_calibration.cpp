/*
 * Reads a two-dimensional Mantid calibration table through the reader process and turns it into a
 * detector calibration record. read_mantid_table asks the reader for the dataset, lets the caller
 * judge its extents, books memory for the decoded floats against the answer's held allowance and
 * then decodes them. read_calibration checks that the file exists, accepts only extents that fit
 * an int32, and fills efficiencies, active flags and detector positions from the table. Every
 * failure goes through fail, which resets the record and sets the nexus error message.
 */
#include "nexus/mantid_calibration.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <new>
#include <span>
#include <system_error>
#include <utility>

#include "core/ftext.h"
#include "nexus/read_messages.h"
#include "nexus/run_record.h"
#include "nexus/values_decoder.h"

namespace harvo {

namespace {

// The record is reset before the message is set, so a failure never leaves a partly filled
// calibration behind.
void fail(CalibrationDetector& cal, const std::string& message) {
    cal = CalibrationDetector{};
    set_nexus_error(message);
}

// Below this magnitude a value marks its point unusable.
constexpr float kSmallest = 0.001f;

}  // namespace

Result<MantidTable> read_mantid_table(ReaderProcess& reader, const std::string& file, const std::string& dataset,
                                      const std::function<Outcome(const std::vector<std::uint64_t>&)>& check_extents) {
    using Kind = ReadProblem::Kind;
    Answered<TableAnswer> answered = reader.ask(TableRequest{reader_path(file), dataset, {}});
    const TableAnswer& a = answered.answer;
    // The extents are judged before the values are, once the dataset was found.
    const bool found =
        !a.problem || (a.problem->kind != Kind::not_opened && a.problem->kind != Kind::item_missing &&
                       a.problem->kind != Kind::outside && a.problem->kind != Kind::reader_failed && !a.dims.empty());
    if (found) {
        if (Outcome judged = check_extents(a.dims); !judged) return judged.failure();
    }
    if (a.problem) return table_failure(*a.problem, file);
    // Values the reader held back instead of handing over count as exceeding the memory allowed.
    if (a.handover.way == Handover::Way::held_back) return table_failure({Kind::beyond_memory}, file);
    if (!a.values || a.values->dims.size() != 2) return table_failure({Kind::unreadable}, file);
    const StoredValues& stored = *a.values;
    MantidTable table;
    // The values are booked beside their stored bytes before they are made.
    if (!answered.held.resize(saturated_sum(answered.held.bytes(), saturated_product(stored.values(), sizeof(float)))))
        return table_failure({Kind::beyond_memory}, file);
    try {
        table.values.resize(static_cast<std::size_t>(stored.values()));
        // Decoding runs on one thread. A decoding problem becomes a calibration failure, and an
        // allocation failure in resize becomes no_memory.
        if (Problem p = decode_reals(stored, table.values, ThreadCount::of(1))) return table_failure(*p, file);
    } catch (const std::bad_alloc&) {
        return table_failure({Kind::no_memory}, file);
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
    // The error_code overload does not throw; an error while checking also reports the file as not
    // found.
    if (!std::filesystem::exists(name, ec))
        return fail(cal, table_failure({ReadProblem::Kind::file_missing}, trim(name)).message);

    // [ndet][npoints]: detectors slowest, the points of one detector fastest.
    constexpr std::uint64_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    const Result<MantidTable> read =
        read_mantid_table(reader, name, std::string(dataset), [&](const std::vector<std::uint64_t>& dims) -> Outcome {
            // Rank 2 and each extent at most INT32_MAX, so the int casts of slow and fast below
            // cannot overflow.
            if (dims.size() == 2 && dims[0] <= kMaxInt && dims[1] <= kMaxInt) return {};
            return table_failure({ReadProblem::Kind::unreadable}, name);
        });
    if (!read) return fail(cal, read.failure().message);
    const std::vector<float>& values = read->values;

    const int ndet = static_cast<int>(read->slow);
    const int npoints = static_cast<int>(read->fast);
    // The record is sized by the read extents, its values starting at 0.
    cal = CalibrationDetector(instrm, ndet, npoints, 0.0f);
    for (int i = 1; i <= npoints; ++i)
        for (int j = 1; j <= ndet; ++j) {
            // Row-major index: detector j's row starts at (j − 1) × npoints. With npoints 4, point
            // i = 2 of detector j = 3 reads values[9].
            float v = values[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(npoints) +
                             static_cast<std::size_t>(i - 1)];
            // A value of magnitude below 0.001 switches the point off and is replaced by 0.001, so
            // its efficiency becomes 1000 rather than a division by zero.
            if (std::fabs(v) < kSmallest) {
                cal.active(i, j) = 0;
                v = kSmallest;
            }
            // Stored as reciprocals, as the banana and tube calibrations are: the adders divide counts by them.
            cal.effic(i, j) = 1.0f / v;
        }

    const std::string code = trim(instrm);
    // The trimmed code is compared case-sensitively; any other code gives step 0, so every
    // position is 0. With "K7N", detector 3 sits at 2.5.
    const float step = code == "K3N" ? 0.1f : code == "K40" ? 0.05f : code == "K7N" ? 1.25f : 0.0f;
    for (int k = 1; k <= ndet; ++k) cal.positions(k) = static_cast<float>(k - 1) * step;
}

}  // namespace harvo
