#include "patterns/detector_calibration.h"

#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>
#include <vector>

#include "core/fortran_read.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/tolerance_sort.h"
#include "core/text_files.h"
#include "core/words.h"

namespace harvo {

namespace {

// The readers' failures keep their messages exactly as written (leading blank
// included), with the flag and code 1.
void fail(std::string_view message) { set_error_verbatim(1, message); }

// The whole file as 512-character lines; false when it is missing or empty.
bool load_lines(std::string_view filename, Array1<std::string>& lines) {
    const int n = number_lines(filename);
    if (n < 1) return false;
    lines.allocate(n, std::string(512, ' '));
    reading_lines(filename, n, lines, 512);
    return true;
}

// Start of the readers that take the whole file as lines: the calibration
// reset, then sized for the instrument; false (and the failure set) when the
// file is missing or empty.
bool start_reader(std::string_view filename, std::string_view code, int ndet, int npoints, std::uint8_t active,
                  CalibrationDetector& cal, Array1<std::string>& lines) {
    cal = CalibrationDetector{};
    clear_error();
    if (!load_lines(filename, lines)) {
        fail(" Problems reading Calibration File for " + std::string(code) + " Instrument");
        return false;
    }
    cal = CalibrationDetector(code, ndet, npoints, 1.0f, active);
    return true;
}

// Line l of the file, or a blank line past its end.
std::string line_at(const Array1<std::string>& lines, long l) {
    return l >= 1 && l <= lines.size() ? lines(l) : std::string();
}

// First line (from line 1) that contains the keyword as written; 0 when none.
long find_keyword(const Array1<std::string>& lines, std::string_view keyword) {
    for (long l = 1; l <= lines.size(); ++l)
        if (index(lines(l), keyword) > 0) return l;
    return 0;
}

// Numbers of one line: reals, their integer parts and their count.
struct LineNumbers {
    Array1<float> vet = Array1<float>(25, 0.0f);
    Array1<int> ivet = Array1<int>(25, 0);
    int count = 0;
    void read(std::string_view line) { get_num(line, vet, ivet, count); }
};

// Status of a free-form read of k reals from one line.
int probe_read(std::string_view line, std::size_t k) {
    std::vector<float> tmp(k, 0.0f);
    return list_read(line, tmp);
}

// Free-form read of values.size() reals that may run over several lines: a
// line supplies as many values as it holds and the read goes on with the next
// line. The next read starts on the line after the last one used. False when
// the file ends first or a value cannot be read.
bool read_values_over_lines(std::istream& in, std::vector<float>& values) {
    std::size_t pos = 0;
    std::string line;
    while (pos < values.size() && std::getline(in, line)) {
        const std::size_t remaining = values.size() - pos;
        std::size_t k = remaining;
        const int status = probe_read(line, remaining);
        if (status != kReadOk && status != kReadEnd) return false;
        if (status == kReadEnd) {
            // The line holds fewer values: find how many (reads of up to that
            // many succeed, longer ones reach the end of the line).
            std::size_t lo = 0, hi = remaining - 1;
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo + 1) / 2;
                if (probe_read(line, mid) == kReadOk)
                    lo = mid;
                else
                    hi = mid - 1;
            }
            k = lo;
        }
        if (k > 0 && list_read(line, std::span<float>(values.data() + pos, k)) != kReadOk) return false;
        pos += k;
    }
    return pos == values.size();
}

}  // namespace

CalibrationDetector::CalibrationDetector(std::string_view code, int ndet_, int npoints_, float efficiency,
                                         std::uint8_t active_flag)
    : name(fixlen(code, 12)), ndet(ndet_), npoints(npoints_) {
    positions.allocate(ndet, 0.0f);
    effic.allocate(npoints, ndet, efficiency);
    active.allocate(npoints, ndet, active_flag);
}

void read_calibration_file(std::string_view filename, std::string_view instrm, CalibrationDetector& cal) {
    cal = CalibrationDetector{};
    clear_error();
    const std::string code = u_case(trim(instrm));
    if (code == "K3M") {
        read_calibration_file_k3m(filename, cal);
    } else if (code == "K7N") {
        read_calibration_file_k7n(filename, cal);
    } else if (code == "K5") {
        read_calibration_file_k5(filename, cal);
    } else if (code == "K40") {
        read_calibration_file_k40(filename, cal);
    } else {
        fail(" Problems reading Calibration File for " + trim(instrm) + " Instrument");
    }
}

void read_calibration_file_k3m(std::string_view filename, CalibrationDetector& cal) {
    constexpr int kDet = 25;
    Array1<std::string> lines;
    if (!start_reader(filename, "K3M", kDet, 1, 1, cal, lines)) return;

    LineNumbers num;
    num.read(line_at(lines, 2));
    if (num.count != kDet) {
        fail(" Problems reading Positions of Detectors for K3M Instrument");
        return;
    }
    for (int j = 1; j <= kDet; ++j) cal.positions(j) = num.vet(j);
    cal.positions_read = true;

    num.read(line_at(lines, 3));
    if (num.count != kDet) {
        fail(" Problems reading Efficiency values for Detectors of K3M Instrument");
        return;
    }
    for (int j = 1; j <= kDet; ++j) {
        cal.effic(1, j) = num.vet(j);
        if (num.vet(j) < 0.0f) cal.active(1, j) = 0;
    }
    cal.complete = true;
}

namespace {

constexpr int kTubes = 128, kTubePixels = 128;

// Tube angles, one to six a line after the "angles" line, until all tubes
// have one; false after setting the failure.
bool read_tube_angles(const Array1<std::string>& lines, CalibrationDetector& cal) {
    const char* kAngles = " Problems reading Angles positions for Detectors in K7N Instrument";
    const long la = find_keyword(lines, "angles");
    if (la == 0) {
        fail(kAngles);
        return false;
    }
    LineNumbers num;
    int nang = 0;
    for (long l = la + 1; l <= lines.size() && nang < kTubes; ++l) {
        num.read(lines(l));
        if (num.count < 1) {
            fail(kAngles);
            return false;
        }
        for (int v = 1; v <= num.count && nang < kTubes; ++v) cal.positions(++nang) = num.vet(v);
    }
    cal.positions_read = true;
    return true;
}

// Active zones of the 64 tube pairs after the "zones" line; a pair is one
// tube of 256 pixels counted from 0, its second tube read backwards. False
// after setting the failure, or after a word that is not a number on the
// last zone line (the number reader's error, flag clear).
bool read_tube_zones(const Array1<std::string>& lines, CalibrationDetector& cal) {
    const long lz = find_keyword(lines, "zones");
    if (lz == 0) {
        fail(" Problems reading Zones values for Detectors in K7N Instrument");
        return false;
    }
    const char* kZones = " Problems reading active zones for Detectors in K7N Instrument";
    LineNumbers num;
    for (int k = 1; k <= kTubes / 2; ++k) {
        if (lz + k > lines.size()) {
            fail(kZones);
            return false;
        }
        std::string text = lines(lz + k);
        if (const int star = index(text, "*"); star > 0) text = substr(text, 1, star - 1);
        num.read(text);
        if (num.count != 4) {
            fail(kZones);
            return false;
        }
        const int a = num.ivet(1), b = num.ivet(2), c = num.ivet(3), d = num.ivet(4);
        if (a < 0 || b > 127 || c < 128 || d > 255) {
            fail(kZones);
            return false;
        }
        for (int p = a + 1; p <= b + 1; ++p) cal.active(p, 2 * k - 1) = 1;
        for (int p = 256 - d; p <= 256 - c; ++p) cal.active(p, 2 * k) = 1;
    }
    return err_vorn.ierr != 1;
}

// Efficiencies after the "efficiencies" line: per tube, lines of six values
// closed by a line of two; the second tube of a pair read backwards. False
// after setting the failure, or after the number reader's error.
bool read_tube_efficiencies(const Array1<std::string>& lines, CalibrationDetector& cal) {
    const char* kEffic = " Problems reading Efficiencies values for Detectors in K7N Instrument";
    const long le = find_keyword(lines, "efficiencies");
    if (le == 0) {
        fail(kEffic);
        return false;
    }
    LineNumbers num;
    std::vector<float> buffer(kTubePixels, 1.0f);
    int held = 0, tube = 0;
    for (long l = le + 1; l <= lines.size() && tube < kTubes; ++l) {
        num.read(lines(l));
        if ((num.count != 6 && num.count != 2) || held + num.count > kTubePixels) {
            fail(kEffic);
            return false;
        }
        for (int v = 1; v <= num.count; ++v) buffer[static_cast<std::size_t>(held++)] = num.vet(v);
        if (num.count == 2) {
            ++tube;
            for (int p = 1; p <= kTubePixels; ++p)
                cal.effic(p, tube) = buffer[static_cast<std::size_t>(tube % 2 == 1 ? p - 1 : kTubePixels - p)];
            std::fill(buffer.begin(), buffer.end(), 1.0f);
            held = 0;
        }
    }
    return err_vorn.ierr != 1;
}

}  // namespace

void read_calibration_file_k7n(std::string_view filename, CalibrationDetector& cal) {
    Array1<std::string> lines;
    if (!start_reader(filename, "K7N", kTubes, kTubePixels, 0, cal, lines)) return;
    if (!read_tube_angles(lines, cal) || !read_tube_zones(lines, cal) || !read_tube_efficiencies(lines, cal)) return;
    // Reciprocal efficiencies; a pixel outside the zones or of no positive efficiency gets -1.
    for (int t = 1; t <= kTubes; ++t) {
        for (int p = 1; p <= kTubePixels; ++p) {
            float& e = cal.effic(p, t);
            if (e <= 0.0f)
                cal.active(p, t) = 0;
            else
                e = 1.0f / e;
            if (!cal.active(p, t)) e = -1.0f;
        }
    }
    cal.complete = true;
}

void read_calibration_file_k40(std::string_view filename, CalibrationDetector& cal) {
    cal = CalibrationDetector{};
    clear_error();
    const std::string fname = trim(filename);
    std::error_code ec;
    std::ifstream in;
    if (file_kind(fname) == FileKind::regular) in.open(fname);
    if (!in.is_open()) {
        fail(" Problems reading Calibration File: " + fname + ", for K40 Instrument");
        return;
    }

    // Cell count between the parentheses of the first line.
    const std::string count_msg =
        " Problem reading the number of points of the K40 detector in calibration file: " + fname;
    std::string line;
    if (!std::getline(in, line)) {
        fail(count_msg);
        return;
    }
    line = fixlen(line, 160);
    std::int32_t n = 0;
    if (list_read(substr(line, index(line, "(") + 1, index(line, ")") - 1), n) != kReadOk || n < 1) {
        fail(count_msg);
        return;
    }
    // Every cell needs a position and an efficiency in the file: a count that
    // the file cannot hold is not taken as a size.
    const auto file_bytes = std::filesystem::file_size(fname, ec);
    if (ec || static_cast<std::uintmax_t>(n) > file_bytes) {
        fail(count_msg);
        return;
    }

    cal = CalibrationDetector("K40", n, 1);
    cal.order.allocate(n, 0);

    std::vector<float> values(static_cast<std::size_t>(n), 0.0f);
    if (!read_values_over_lines(in, values)) {
        fail(" Problem reading cell positions of K40 detector in calibration file: " + fname);
        return;
    }
    for (int j = 1; j <= n; ++j) cal.positions(j) = values[static_cast<std::size_t>(j - 1)];
    cal.positions_read = true;

    std::fill(values.begin(), values.end(), 1.0f);
    if (!read_values_over_lines(in, values)) {
        fail(" Problem reading efficiencies of K40 detector in calibration file: " + fname);
        return;
    }
    cal.order = sort_r(cal.positions.span(), n);
    for (int j = 1; j <= n; ++j) {
        const float e = values[static_cast<std::size_t>(j - 1)];
        if (e <= 0.0f) {
            cal.active(1, j) = 0;
            cal.effic(1, j) = e;
        } else {
            cal.effic(1, j) = 1.0f / e;
        }
    }
    cal.complete = true;
}

void read_calibration_file_k5(std::string_view filename, CalibrationDetector& cal) {
    constexpr int kBanks = 9, kCells = 64;
    Array1<std::string> lines;
    if (!start_reader(filename, "K5", kBanks, kCells, 1, cal, lines)) return;
    const long nlines = lines.size();
    auto fail_released = [&cal](std::string_view message) {
        cal.positions.deallocate();
        cal.effic.deallocate();
        cal.active.deallocate();
        fail(message);
    };
    // A line of the sections: left-adjusted, 80 characters; blank lines and
    // comment lines are skipped.
    auto section_line = [&lines](long l, std::string& s) {
        s = fixlen(adjustl(lines(l)), 80);
        return len_trim(s) > 0 && s[0] != '#';
    };
    LineNumbers num;
    std::string s;

    const char* kAngles = " Problems reading Angles positions for Detectors in K5 Instrument";
    const long la = find_keyword(lines, "angles");
    if (la == 0) {
        fail_released(kAngles);
        return;
    }
    int nang = 0;
    for (long l = la + 1; l <= nlines && nang < kBanks; ++l) {
        if (!section_line(l, s)) continue;
        num.read(s);
        if (num.count != 2) {
            fail_released(kAngles);
            return;
        }
        cal.positions(++nang) = num.vet(2);
    }
    cal.positions_read = true;

    const char* kEffic = " Problems reading Efficiencies values for Detectors in K5 Instrument";
    const long le = find_keyword(lines, "effic");
    if (le == 0) {
        fail_released(kEffic);
        return;
    }
    for (long l = le + 1; l <= nlines; ++l) {
        if (!section_line(l, s)) continue;
        num.read(s);
        const int b = num.ivet(1), c = num.ivet(2);
        if (num.count != 3 || b < 1 || b > kBanks || c < 1 || c > kCells) {
            fail_released(kEffic);
            return;
        }
        cal.effic(c, b) = num.vet(3);
    }
    for (int b = 1; b <= kBanks; ++b)
        for (int c = 1; c <= kCells; ++c)
            if (cal.effic(c, b) < 0.0f) cal.active(c, b) = 0;
    cal.complete = true;
}

}  // namespace harvo
