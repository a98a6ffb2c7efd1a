#include "tube/calibrations.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>

#include "core/fortran_format.h"
#include "core/fortran_read.h"
#include "core/ftext.h"
#include "core/output_file.h"
#include "core/error_record.h"
#include "core/words.h"
#include "instrument/diffractometer.h"
#include "instrument/instrument_writer.h"
#include "core/degrees.h"

namespace harvo {

namespace {

bool file_exists(const std::string& name) {
    std::error_code ec;
    return !name.empty() && std::filesystem::exists(name, ec);
}

// The common start of the one-dimensional and KORU readers: the record reset,
// the error record cleared, the file present and the instrument a K7N.
bool start_tube_reader(const std::string& name, const Diffractometer& instrument, CalibrationDetector& c) {
    c = CalibrationDetector{};
    clear_error();
    if (!file_exists(name)) {
        set_code_and_message(1, "read_calibration: file " + name + " not found");
        return false;
    }
    const std::string inst = l_case(substr(instrument.name, 1, 10));
    if (index(inst, "k7n") == 0) {
        set_code_and_message(1, "read_calibration: calibration for instrument " + trim(inst) + " not implemented");
        return false;
    }
    return true;
}

// Reads values.size() values free-form from the next lines of the stream. A
// line ends the values it holds like a blank, so a read that needs more goes
// on with the following lines; values after the last one needed on its line
// are dropped. Status as the free-form reads give it (-1 at the end of file).
int read_free_values(std::istream& in, std::span<float> values) {
    std::string record, line;
    while (std::getline(in, line)) {
        record += line;
        record += ' ';
        const int status = list_read(record, values);
        if (status != kReadEnd) return status;
    }
    return kReadEnd;
}

bool skip_lines(std::istream& in, int n) {
    std::string line;
    for (int i = 0; i < n; ++i)
        if (!std::getline(in, line)) return false;
    return true;
}

// Fixed-layout KORU file failures: the read status and the message.
void koru_failure(int status, std::string_view what, const std::string& name) {
    set_code_and_message(status, "read_calibration: error reading the " + std::string(what) + " of the file " + name);
}

}  // namespace

void read_calibration_1d(std::string_view filename, const Diffractometer& instrument, CalibrationDetector& c) {
    const std::string name = trim(filename);
    if (!start_tube_reader(name, instrument, c)) return;
    c = CalibrationDetector("K7N-1D", kK7nTubes, kK7nPixels);
    c.col3.allocate(kK7nTubes, 0.0f);
    c.sigma_effic.allocate(kK7nPixels, kK7nTubes, 0.0f);

    std::ifstream in(name);
    if (!in) {
        set_error(1, "read_calibration: cannot open the file " + name);
        return;
    }
    std::string line;
    int status = std::getline(in, line) ? kReadOk : kReadEnd;  // header
    int t = 1;
    for (; status == kReadOk && t <= kK7nTubes; ++t) {
        if (!std::getline(in, line)) {
            status = kReadEnd;
            break;
        }
        // (I4,5F12.4): a short line reads as padded with blanks.
        int st[6] = {};
        read_fixed_int(substr(line, 1, 4), &st[0]);
        const float a = read_fixed_real(substr(line, 5, 16), 4, &st[1]);
        const float b = read_fixed_real(substr(line, 17, 28), 4, &st[2]);
        const float col3 = read_fixed_real(substr(line, 29, 40), 4, &st[3]);
        const float factor = read_fixed_real(substr(line, 41, 52), 4, &st[4]);
        const float sigma = read_fixed_real(substr(line, 53, 64), 4, &st[5]);
        status = *std::max_element(std::begin(st), std::end(st));
        // A field that reads as NaN or infinity is no number either.
        for (const float v : {a, b, col3, factor, sigma})
            if (status == kReadOk && !std::isfinite(v)) status = kReadBadValue;
        if (status != kReadOk) break;
        c.col3(t) = col3;
        c.effic(1, t) = factor;
        c.sigma_effic(1, t) = sigma;
        c.positions(t) = a - b;
    }
    if (status != kReadOk)
        set_error(status, fline("(A,I4)", "Error reading the calibration file: " + name + " at line: ", t + 1));
    for (int tube = 1; tube <= kK7nTubes; ++tube)
        for (int p = 2; p <= kK7nPixels; ++p) {
            c.effic(p, tube) = c.effic(1, tube);
            c.sigma_effic(p, tube) = c.sigma_effic(1, tube);
        }
    c.effic_inverted = false;
}

void read_calibration_koru(std::string_view filename, const Diffractometer& instrument, CalibrationDetector& c,
                           std::ostream& console) {
    const std::string name = trim(filename);
    if (!start_tube_reader(name, instrument, c)) return;
    read_calibration_file(name, "K7N", c);
    if (c.positions_read) fwrite(console, "(12F10.4)", c.positions);
    // The calibration-file reader's failures carry the flag and code 1, which
    // the run tests: only the message is echoed.
    if (err_vorn.flag) fwrite(console, "(A)", err_msg());
}

namespace {

// The active zones of the 64 tube pairs, after the two header lines: 0-based
// pixel numbers along the pair seen as one tube of 256 pixels, its second
// tube counted backwards. None (the failure set) when they cannot be read.
std::optional<Array2<int>> read_koru_zones(std::istream& in, const std::string& name) {
    if (!skip_lines(in, 2)) {
        koru_failure(kReadEnd, "header", name);
        return std::nullopt;
    }
    Array2<int> zone(4, kK7nTubes / 2, 0);
    std::string line;
    for (int m = 1; m <= kK7nTubes / 2; ++m) {
        if (!std::getline(in, line)) {
            koru_failure(kReadEnd, "active zones", name);
            return std::nullopt;
        }
        line = substr(line, 1, 256);
        if (const int star = index(line, "*"); star > 0) line.resize(static_cast<std::size_t>(star - 1));
        std::int32_t z[4] = {};
        if (const int status = list_read(line, z[0], z[1], z[2], z[3]); status != kReadOk) {
            koru_failure(status, "active zones", name);
            return std::nullopt;
        }
        for (int k = 0; k < 4; ++k) zone(k + 1, m) = z[k];
    }
    return zone;
}

// The efficiencies after one line: per tube 21 records of six values and one
// of two; even tubes run backwards. False (the failure set) when they cannot
// be read.
bool read_koru_efficiencies(std::istream& in, const std::string& name, CalibrationDetector& c) {
    if (!skip_lines(in, 1)) {
        koru_failure(kReadEnd, "efficiencies", name);
        return false;
    }
    float buffer[kK7nPixels];
    for (int t = 1; t <= kK7nTubes; ++t) {
        for (int r = 0; r < 22; ++r) {
            const std::size_t n = r < 21 ? 6 : 2;
            if (const int status = read_free_values(in, std::span<float>(buffer + 6 * r, n)); status != kReadOk) {
                koru_failure(status, "efficiencies", name);
                return false;
            }
        }
        for (int p = 1; p <= kK7nPixels; ++p) c.effic(t % 2 == 1 ? p : kK7nPixels + 1 - p, t) = buffer[p - 1];
    }
    return true;
}

// The pixels outside their pair's zone get -1.0; then every pixel of a
// positive value is active, with the reciprocal as its efficiency.
void apply_koru_zones(const Array2<int>& zone, CalibrationDetector& c) {
    for (int m = 1; m <= kK7nTubes / 2; ++m) {
        // Zone limits as written may lie anywhere: formed in 64 bits.
        const std::int64_t lo[2] = {zone(1, m) + std::int64_t{1}, 2 * kK7nPixels - std::int64_t{zone(4, m)}};
        const std::int64_t hi[2] = {zone(2, m) + std::int64_t{1}, 2 * kK7nPixels - std::int64_t{zone(3, m)}};
        for (int k = 0; k < 2; ++k)
            for (int p = 1; p <= kK7nPixels; ++p)
                if (p < lo[k] || p > hi[k]) c.effic(p, 2 * m - 1 + k) = -1.0f;
    }
    for (int t = 1; t <= kK7nTubes; ++t)
        for (int p = 1; p <= kK7nPixels; ++p) {
            float& e = c.effic(p, t);
            c.active(p, t) = e > 0.0f ? 1 : 0;
            if (e > 0.0f) e = 1.0f / e;
        }
}

}  // namespace

void read_calibration_koru_k7n(std::string_view filename, CalibrationDetector& c) {
    const std::string name = trim(filename);
    c = CalibrationDetector("K7N-Koru", kK7nTubes, kK7nPixels);
    clear_error();

    std::ifstream in(name);
    if (!in) {
        set_code_and_message(1, "read_calibration: cannot open the file " + name);
        return;
    }
    const std::optional<Array2<int>> zone = read_koru_zones(in, name);
    if (!zone || !read_koru_efficiencies(in, name, c)) return;
    const int status = skip_lines(in, 1) ? read_free_values(in, c.positions.span()) : kReadEnd;
    if (status == kReadOk)
        c.positions_read = true;
    else
        koru_failure(status, "tube positions", name);
    apply_koru_zones(*zone, c);
    c.effic_inverted = false;
}

void set_state(CalibrationDetector& cal, const Diffractometer& instrument, float ef_cutoff) {
    const float lo = 1.0f / (ef_cutoff + 1.0f);
    const float hi = 1.0f / (1.0f - ef_cutoff);
    // Only the pixels that both the instrument and the calibration hold.
    const long nv = std::min({static_cast<long>(instrument.np_vert), cal.effic.extent(1), cal.active.extent(1)});
    const long nh = std::min({static_cast<long>(instrument.np_horiz), cal.effic.extent(2), cal.active.extent(2)});
    for (long col = 1; col <= nh; ++col)
        for (long r = 1; r <= nv; ++r)
            if (cal.effic(r, col) < lo || cal.effic(r, col) > hi) cal.active(r, col) = 0;
}

Outcome set_alphas_shifts_k7n(const CalibrationDetector& c, InstrumentDefinition& instrument, std::ostream& console) {
    Diffractometer& d = instrument.instrm;
    const long nv = std::max(d.np_vert, 0), nh = std::max(d.np_horiz, 0);
    d.alphas.deallocate();
    d.sigma_alphas.deallocate();
    d.shifts.deallocate();
    d.shifts.allocate(nh, 0.0f);

    // The efficiencies keep the detector's shape: a calibration of another
    // size gives the pixels it covers, the others keep 1.0 (sigma 0.0).
    if (c.effic.allocated() && (c.effic.extent(1) != nv || c.effic.extent(2) != nh)) {
        fwrite(console, "(4X,A)", " => Warning! The calibration does not match the size of the detector");
        fwrite(console, "(8X,A,2I6)", "Calibration (pixels, tubes):", c.effic.extent(1), c.effic.extent(2));
        fwrite(console, "(8X,A,2I6)", "Detector    (pixels, tubes):", nv, nh);
    }
    if (c.effic.allocated()) {
        d.alphas.allocate(nv, nh, 1.0f);
        const long mv = std::min(nv, c.effic.extent(1)), mh = std::min(nh, c.effic.extent(2));
        for (long col = 1; col <= mh; ++col)
            for (long r = 1; r <= mv; ++r)
                d.alphas(r, col) = c.effic_inverted ? 1.0f / c.effic(r, col) : c.effic(r, col);
        const long av = std::min(nv, c.active.extent(1)), ah = std::min(nh, c.active.extent(2));
        for (long col = 1; col <= ah; ++col)
            for (long r = 1; r <= av; ++r)
                if (!c.active(r, col)) d.alphas(r, col) = -1.0f;
    }
    if (c.sigma_effic.allocated()) {
        d.sigma_alphas.allocate(nv, nh, 0.0f);
        const long mv = std::min(nv, c.sigma_effic.extent(1)), mh = std::min(nh, c.sigma_effic.extent(2));
        for (long col = 1; col <= mh; ++col)
            for (long r = 1; r <= mv; ++r) d.sigma_alphas(r, col) = c.sigma_effic(r, col);
    }
    // Arc length (mm) by which each tube lies below its nominal position.
    const long nt = std::min(nh, c.positions.size());
    for (long t = 1; t <= nt; ++t) {
        const float dt = (static_cast<float>(t - 1) * 1.25f - 158.75f - c.positions(t)) * kRadPerDegF;
        d.shifts(t) = dt * d.dist_det;
    }
    d.alphas_given = true;
    d.sigma_alphas_given = true;
    d.shifts_given = true;

    // The file of an earlier run stays as it was unless the new one is written whole.
    std::ostringstream geom;
    write_instrument(geom, d, instrument.orient, true);
    if (OutputProblem problem; !replace_file(kCalibratedInstrumentFile, geom.str(), &problem))
        return Failure{with_reason(
            std::string("set_alphas_shifts_k7n: error writing the instrument file ") + kCalibratedInstrumentFile,
            problem.reason)};
    return {};
}

}  // namespace harvo
