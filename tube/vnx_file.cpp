#include "tube/vnx_file.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "core/fortran_format.h"
#include "core/fortran_read.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/text_files.h"
#include "core/words.h"
#include "instrument/diffractometer.h"
#include "instrument/instrument_file.h"
#include "instrument/instrument_writer.h"

namespace harvo {

const std::string suffix_default = "k7n";
bool is_k7n = false;

namespace {

constexpr int kKeywordLen = 100;
constexpr int kExclWords = 40;
constexpr int kExclWordLen = 10;

// Keywords that act alone: they set their switch.
struct Switch {
    const char* keyword;
    bool VnxK7n::*flag;
};
constexpr Switch kSwitches[] = {
    {"tubes_output", &VnxK7n::tubes_output},
    {"integ_1d", &VnxK7n::integ_1d},
    {"raw", &VnxK7n::raw},
    {"apply_shifts", &VnxK7n::apply_shifts},
    {"verbose", &VnxK7n::verbose},
    {"align", &VnxK7n::align},
    {"single", &VnxK7n::single},
};

bool file_exists(const std::string& name) {
    std::error_code ec;
    return !name.empty() && std::filesystem::exists(name, ec);
}

// A text cut to a width, without trailing blanks.
std::string cut(std::string_view s, int width) { return trim(substr(s, 1, width)); }

// A failure of the reader: code 1 and the message; the flag is left as it is.
void vnx_error(std::string_view message) { set_code_and_message(1, message); }

// Free-form reads of the value text; false when a value is missing or of the
// wrong kind. The targets change only when the read succeeds.
bool read_real(std::string_view value, float& out) {
    float v = out;
    if (list_read(value, v) != kReadOk) return false;
    out = v;
    return true;
}

bool read_int(std::string_view value, int& out) {
    std::int32_t v = out;
    if (list_read(value, v) != kReadOk) return false;
    out = v;
    return true;
}

bool read_two_ints(std::string_view value, int& a, int& b) {
    std::int32_t x = a, y = b;
    if (list_read(value, x, y) != kReadOk) return false;
    a = x;
    b = y;
    return true;
}

// A normalisation that is not a positive number would turn every point into
// nonsense (NaN, infinite or negative): false, with the error set.
bool positive_value(float v, std::string_view what, std::string_view value) {
    if (v > 0.0f && std::isfinite(v)) return true;
    std::string text = trim(adjustl(value));
    if (const std::size_t end = text.find_first_of(" ,"); end != std::string::npos) text.resize(end);
    vnx_error("read_vnx: the " + std::string(what) + " must be a positive number, not " + text);
    return false;
}

bool read_word(std::string_view value, std::string& out) {
    std::string w = out;
    if (list_read(value, w) != kReadOk) return false;
    out = w;
    return true;
}

// The integers after the keyword of an exclusion line, cut before any
// comment; false when a word is not an integer. A line with more words than
// the table takes the first ones and leaves "Dimension of DIRE exceeded" in
// the error record; the reading goes on.
bool read_exclusions(std::string_view line, Array1<int>& list, bool& given) {
    std::string text(line);
    if (const int p = index(text, "!"); p > 0) text.resize(static_cast<std::size_t>(p - 1));
    if (const int p = index(text, "#"); p > 0) text.resize(static_cast<std::size_t>(p - 1));
    Array1<std::string> words(kExclWords, std::string(kExclWordLen, ' '));
    int nw = 0;
    get_words(text, words, nw);
    if (nw < 2) {
        given = false;
        return true;
    }
    Array1<int> values(nw - 1, 0);
    for (int k = 2; k <= nw; ++k) {
        std::int32_t v = 0;
        if (list_read(words(k), v) != kReadOk) return false;
        values(k - 1) = v;
    }
    list = std::move(values);
    given = true;
    return true;
}

// The instrument file of the run replaces the current instrument; false (and
// the error set) when it is missing or cannot be read.
bool read_instrument_file(const std::string& name) {
    if (!file_exists(name)) {
        vnx_error("read_vnx: instrument file " + name + " not found");
        return false;
    }
    read_current_instrm(name);
    if (err_vorn.flag) {
        set_error_verbatim(1, err_vorn.msg);
        return false;
    }
    if (index(l_case(current_instrm.name), "k7n") > 0) is_k7n = true;
    fwrite(std::cout, "(A)", "   CURRENT INSTRUMENT FILE " + name + " READ");
    write_current_instrm_data();
    return true;
}

// Whether the calibration named in the file can be applied, decided once the
// whole file is read.
void end_of_file_rules(VnxK7n& vnx) {
    const std::string& gen = vnx.calibration_gen;
    if (gen == "mantid") {
        if (vnx.calibration_file_given && vnx.calibration_path_given) {
            vnx.apply_calibration = true;
        } else if (vnx.calibration_file_given) {
            fwrite(std::cout, "(4X,A,1X,A)", " => Warning: Calibration path not given, calibration cannot be applied");
        } else if (vnx.calibration_path_given) {
            fwrite(std::cout, "(4X,A,1X,A)", " => Warning: Calibration file not given, calibration cannot be applied");
        }
    } else if (gen == "koru" || gen == "calib_1d") {
        if (vnx.calibration_file_given) vnx.apply_calibration = true;
    }
}

// The scan list of a numors line: one name per run number of the range.
bool set_numors(VnxK7n& vnx, std::string_view value) {
    int first = 0, last = 0;
    const std::int64_t count = read_two_ints(value, first, last) ? static_cast<std::int64_t>(last) - first + 1 : 0;
    if (count < 1 || count > kVnxMaxScans) {
        vnx_error("read_vnx: error reading numors");
        return false;
    }
    if (vnx.scan_path.empty()) {
        vnx_error("read_vnx: error, scan_path should be provided before reading numors");
        return false;
    }
    vnx.nscans = static_cast<int>(count);
    vnx.scans.allocate(vnx.nscans);
    for (int i = 1; i <= vnx.nscans; ++i)
        vnx.scans(i) = cut(fline("(A,I6.6,A)", vnx.scan_path, first + (i - 1), ".nxs"), kVnxPathLen);
    vnx.numors(1) = first;
    vnx.numors(2) = last;
    vnx.numors_given = true;
    return true;
}

// The scan list of a scans line: the names are the n lines after it, up to a
// blank line; the count must fit in the lines that follow.
bool set_scans(VnxK7n& vnx, std::string_view value, const TextFile& file, int line_no) {
    int n = 0;
    if (!read_int(value, n) || n < 1 || n > file.nlines - line_no) {
        vnx_error("read_vnx: Error Reading the number of Scans");
        return false;
    }
    vnx.scans.allocate(n);
    for (int k = 1; k <= n; ++k) {
        const std::string name = adjustl(file.line(line_no + k).str);
        if (len_trim(name) == 0) break;
        vnx.scans(k) = cut(name, kVnxPathLen);
    }
    vnx.nscans = n;
    return true;
}

// One keyword line; false when it ends the reading with an error.
bool apply_keyword(VnxK7n& vnx, const std::string& line, const TextFile& file, int line_no) {
    const std::size_t blank = line.find(' ');
    const bool has_value = blank != std::string::npos;
    const std::string keyword = cut(l_case(line.substr(0, blank)), kKeywordLen);
    // Values read free-form, and the left-adjusted rest of the line.
    const std::string value = has_value ? line.substr(blank + 1) : line;
    const std::string rest = trim(adjustl(value));

    for (const auto& [name, flag] : kSwitches)
        if (keyword == name) {
            vnx.*flag = true;
            return true;
        }
    if (keyword == "instrm") {
        if (!read_word(value, vnx.instrm)) {
            vnx_error(" Error reading the instrument name");
            return false;
        }
        vnx.instrm = cut(adjustl(vnx.instrm), kVnxInstrmLen);
    } else if (keyword == "nz1-nz2") {
        if (!read_two_ints(value, vnx.nz1, vnx.nz2)) {
            vnx_error(" Error reading the vertical pixels items  nz1 & nz2");
            return false;
        }
        vnx.nz1_nz2_given = true;
        vnx.nz_int = window_width(vnx.nz1, vnx.nz2);
    } else if (keyword == "nz_int") {
        if (!read_int(value, vnx.nz_int)) vnx.nz_int = 100;
    } else if (keyword == "monitor") {
        if (!read_real(value, vnx.monitor)) {
            vnx_error("read_vnx: error reading the normalization monitor");
            return false;
        }
        if (!positive_value(vnx.monitor, "normalization monitor", value)) return false;
        vnx.monitor_given = true;
    } else if (keyword == "ef_cutoff") {
        if (!read_real(value, vnx.ef_cutoff)) {
            vnx_error("read_vnx: error reading the Efficiency cutoff");
            return false;
        }
        vnx.ef_cutoff_given = true;
    } else if (keyword == "scan_path") {
        if (!has_value) {
            vnx_error("read_vnx: error reading the scan_path name");
            return false;
        }
        vnx.scan_path = cut(rest, kVnxPathLen);
        if (vnx.scan_path.empty() || vnx.scan_path.back() != '/') vnx.scan_path += '/';
    } else if (keyword == "numors") {
        return set_numors(vnx, value);
    } else if (keyword == "combine") {
        vnx.combine = true;
        vnx.combine_name = has_value ? cut(rest, kVnxPathLen) : "gsc";
    } else if (keyword == "instrument_file") {
        if (!read_instrument_file(rest)) return false;
        vnx.instrument_file = rest;
    } else if (keyword == "calibration_file") {
        if (!file_exists(rest)) {
            vnx_error("read_vnx: calibration file " + rest + " not found");
            return false;
        }
        // A FIFO or a device would hold the calibration read waiting for ever.
        if (file_kind(rest) == FileKind::other) {
            vnx_error("read_vnx: calibration file " + rest + " is not a regular file");
            return false;
        }
        vnx.calibration_file = cut(rest, kVnxPathLen);
        vnx.calibration_file_given = true;
    } else if (keyword == "calibration_gen") {
        vnx.calibration_gen = cut(rest, kVnxGenLen);
    } else if (keyword == "calibration_path") {
        vnx.calibration_path = cut(rest, kVnxPathLen);
        vnx.calibration_path_given = true;
    } else if (keyword == "suffix") {
        if (read_word(value, vnx.suffix))
            vnx.suffix = cut(adjustl(vnx.suffix), kVnxSuffixLen);
        else
            vnx.suffix = suffix_default;
    } else if (keyword == "nsigma") {
        if (!read_real(value, vnx.nsigma)) vnx.nsigma = 3.0f;
    } else if (keyword == "scans") {
        return set_scans(vnx, value, file, line_no);
    } else if (keyword == "scale_fac") {
        if (!read_real(value, vnx.scale_fac))
            vnx.scale_fac = 1.0f;
        else if (!positive_value(vnx.scale_fac, "scale factor", value))
            return false;
    } else if (keyword == "sum") {
        vnx.label_sum = rest;
        vnx.label_sum_given = true;
    } else if (keyword == "label") {
        vnx.label = rest;
        vnx.label_given = true;
    } else if (keyword == "tth_min") {
        if (read_real(value, vnx.tth_min)) vnx.tth_min_given = true;
    } else if (keyword == "tth_max") {
        if (read_real(value, vnx.tth_max)) vnx.tth_max_given = true;
    } else if (keyword == "excl_dets") {
        if (!read_exclusions(line, vnx.excl_dets, vnx.excl_dets_given)) {
            vnx_error(" Error reading the EXCL_DETS instruction");
            return false;
        }
    } else if (keyword == "excl_cells") {
        if (!read_exclusions(line, vnx.excl_cells, vnx.excl_cells_given)) {
            vnx_error(" Error reading the EXCL_CELLS instruction");
            return false;
        }
    }
    return true;
}

}  // namespace

void read_vnx_k7n(std::string_view filename, VnxK7n& vnx) {
    vnx = VnxK7n{};
    clear_error();
    const TextFile file = reading_file(filename);
    for (int i = 1; i <= file.nlines; ++i) {
        const std::string line = trim(adjustl(file.line(i).str));
        if (line.empty()) continue;
        if (!apply_keyword(vnx, line, file, i)) return;
    }
    if (file.nlines > 0) end_of_file_rules(vnx);
}

void write_vnx(const VnxK7n& vnx, std::ostream& os) {
    fwrite(os, "(A)", " =>      Content of the VNX file: ");
    fwrite(os, "(A)", "                 Instrument Name: " + vnx.instrm);
    fwrite(os, "(A,I7)", "                          nscans: ", vnx.nscans);
    fwrite(os, "(A,I7)", "  Vertical integration  (nz_int): ", vnx.nz_int);
    if (vnx.nz1_nz2_given) fwrite(os, "(A,2I7)", "   Vertical integration (pixels): ", vnx.nz1, vnx.nz2);
    if (vnx.numors_given) fwrite(os, "(A,2I7)", "                          Numors: ", vnx.numors);
    fwrite(os, "(A,F7.3)", "                    Scale Factor: ", vnx.scale_fac);
    if (vnx.tth_min_given) fwrite(os, "(A,F7.3)", "                       2ThetaMin: ", vnx.tth_min);
    if (vnx.tth_max_given) fwrite(os, "(A,F7.3)", "                       2ThetaMax: ", vnx.tth_max);
    if (vnx.nsigma_given) fwrite(os, "(A,F7.3)", "       Nsigma for 2D integration: ", vnx.nsigma);
    if (vnx.monitor_given) fwrite(os, "(A,F7.3)", "           Normalization Monitor: ", vnx.monitor);
    fwrite(os, "(A)",
           vnx.integ_1d ? "              Integration Method: Vertical Straight Sums"
                        : "              Integration Method: 2Theta-Arcs in 2D");
    if (vnx.ef_cutoff_given) fwrite(os, "(A,F7.3)", "              Efficiency cut-off: ", vnx.ef_cutoff);
    // The label stands alone on the line after its caption.
    if (vnx.label_given) fwrite(os, "(A)", "                           Label: ", trim(vnx.label));
    if (vnx.label_sum_given) fwrite(os, "(A)", "                       Label Sum: " + trim(vnx.label_sum));
    if (!vnx.apply_calibration) {
        fwrite(os, "(A)", "       No calibration is applied  ");
    } else {
        if (vnx.calibration_path_given) fwrite(os, "(A)", "       Path for calibration file: " + vnx.calibration_path);
        if (vnx.calibration_file_given) fwrite(os, "(A)", "        Name of calibration file: " + vnx.calibration_file);
        fwrite(os, "(A)", "        Type of calibration file: " + vnx.calibration_gen);
        if (vnx.apply_shifts) fwrite(os, "(A)", "  Shifts of detectors taken into account  ");
    }
    if (vnx.tubes_output) fwrite(os, "(A)", "  Output of the diffraction pattern of individual detectors  ");
    if (vnx.align) fwrite(os, "(A)", "  Align applied!  ");
    if (vnx.verbose) fwrite(os, "(A)", "  Long output  ");
    if (vnx.raw) fwrite(os, "(A)", "  Raw data of Nexus Files will be used  ");
    if (vnx.combine) fwrite(os, "(A,/)", "  Combined (all scans) Name of the final file: " + vnx.combine_name);
    for (long i = 1; i <= vnx.scans.size(); ++i) fwrite(os, "(A,I3,A)", "  Scan#", i, "  " + vnx.scans(i));
    fwrite(os, "(A,/)", "  User-provided suffix: " + vnx.suffix);
}

}  // namespace harvo
