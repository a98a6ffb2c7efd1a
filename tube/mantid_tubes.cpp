#include "tube/mantid_tubes.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/ftext.h"
#include "core/error_record.h"
#include "core/memory_limit.h"
#include "core/words.h"
#include "instrument/diffractometer.h"
#include "nexus/mantid_calibration.h"
#include "nexus/read_messages.h"
#include "tube/calibrations.h"

namespace harvo {

namespace {

// Memory wanting is said by its own code: it stops the run.
void mantid_failure(std::string_view message, bool memory = false) {
    set_code_and_message(memory ? kNoMemoryCode : 1, message);
}

}  // namespace

void read_calibration_mantid(ReaderProcess& reader, std::string_view filename, std::string_view dataset,
                             const Diffractometer& instrument, CalibrationDetector& c) {
    c = CalibrationDetector{};
    clear_error();
    const std::string name = trim(filename);
    std::error_code ec;
    if (name.empty() || !std::filesystem::exists(name, ec))
        return mantid_failure(table_failure({ReadProblem::Kind::file_missing}, name).message);
    // [pixel][tube]: the pixels of a tube slowest, the tubes fastest.
    const Result<MantidTable> read = read_mantid_table(
        reader, name, trim(dataset), [&instrument](const std::vector<std::uint64_t>& dims) -> Outcome {
            // Instrument codes are compared without regard to letter case.
            if (index(l_case(instrument.name), "k7n") == 0)
                return Failure{"read_calibration: calibration cannot be applied, only implemented for k7n."};
            if (dims.size() != 2 || dims[0] > kK7nPixels || dims[1] > kK7nTubes)
                return Failure{"read_calibration: calibration data are not an array of at most 128 x 128 values."};
            return {};
        });
    if (!read) return mantid_failure(read.failure().message, read.failure().memory);

    c = CalibrationDetector("K7N-Mantid", kK7nTubes, kK7nPixels);
    c.positions_read = true;
    for (int t = 1; t <= kK7nTubes; ++t) c.positions(t) = k7n_nominal_tube_angle(t);
    const auto npix = static_cast<long>(read->slow), ntubes = static_cast<long>(read->fast);
    for (long p = 1; p <= npix; ++p)
        for (long t = 1; t <= ntubes; ++t) {
            // A value that is not a number leaves the pixel as it is.
            const float v = read->values[static_cast<std::size_t>((p - 1) * ntubes + (t - 1))];
            if (v <= 0.0f)
                c.active(p, t) = 0;
            else if (v > 0.0f)
                c.effic(p, t) = 1.0f / v;
        }
}

}  // namespace harvo
