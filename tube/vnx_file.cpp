#include "tube/vnx_file.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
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

namespace {

constexpr int kKeywordLen = 100;
constexpr int kExclWords = 40;
constexpr int kExclWordLen = 10;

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
template <class T>
bool read_number(std::string_view value, T& out) {
    T v = out;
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

// Whether the calibration named in the file can be applied, decided once the
// whole file is read.
void end_of_file_rules(VnxK7n& vnx, std::ostream& console) {
    const std::string& gen = vnx.calibration_gen;
    if (gen == "mantid") {
        if (vnx.calibration_file_given && vnx.calibration_path_given) {
            vnx.apply_calibration = true;
        } else if (vnx.calibration_file_given) {
            fwrite(console, "(4X,A,1X,A)", " => Warning: Calibration path not given, calibration cannot be applied");
        } else if (vnx.calibration_path_given) {
            fwrite(console, "(4X,A,1X,A)", " => Warning: Calibration file not given, calibration cannot be applied");
        }
    } else if (gen == "koru" || gen == "calib_1d") {
        if (vnx.calibration_file_given) vnx.apply_calibration = true;
    }
}

// One keyword line as its keyword sees it.
struct KeywordLine {
    std::string_view line;   // the whole line
    std::string_view value;  // what follows the keyword and a blank; the whole line when nothing does
    std::string rest;        // that value left-adjusted, without trailing blanks
    bool has_value = false;  // something follows the keyword
    const TextFile& file;    // the file, for the lines a keyword takes after its own
    int line_no = 0;
    std::ostream& console;
    std::string_view bad_value;  // the keyword's message for a value it cannot take
    // The instrument of the file's instrument_file line, once one is read.
    std::optional<InstrumentDefinition>& instrument;

    // A value the keyword cannot take: with a message, the reading ends
    // (false, the error set); without one, the line is passed over (true).
    bool refuse() const {
        if (bad_value.empty()) return true;
        vnx_error(bad_value);
        return false;
    }
};

// What a keyword does with its line; false when the line ends the reading
// with an error (err_vorn set).
using KeywordAction = bool (*)(VnxK7n&, const KeywordLine&);

// A keyword (lowered), what it does with its line and the message for a
// value it cannot take (none when empty: such a value is passed over).
struct Keyword {
    std::string_view word;
    KeywordAction apply;
    std::string_view bad_value = {};
};

// A keyword that acts alone sets its switch.
bool switch_on(bool& on) {
    on = true;
    return true;
}

// A number marked as given once read; a value that is not a number is
// refused, or passed over when the keyword has no message.
bool given_number(const KeywordLine& l, float& number, bool& given) {
    if (!read_number(l.value, number)) return l.refuse();
    given = true;
    return true;
}

bool instrument_name(VnxK7n& vnx, const KeywordLine& l) {
    if (!read_word(l.value, vnx.instrm)) return l.refuse();
    vnx.instrm = cut(adjustl(vnx.instrm), kVnxInstrmLen);
    return true;
}

bool pixel_window(VnxK7n& vnx, const KeywordLine& l) {
    if (!read_two_ints(l.value, vnx.nz1, vnx.nz2)) return l.refuse();
    vnx.nz1_nz2_given = true;
    vnx.nz_int = window_width(vnx.nz1, vnx.nz2);
    return true;
}

bool monitor(VnxK7n& vnx, const KeywordLine& l) {
    if (!read_number(l.value, vnx.monitor)) return l.refuse();
    if (!positive_value(vnx.monitor, "normalization monitor", l.value)) return false;
    vnx.monitor_given = true;
    return true;
}

bool scale_factor(VnxK7n& vnx, const KeywordLine& l) {
    if (!read_number(l.value, vnx.scale_fac)) {
        vnx.scale_fac = 1.0f;
        return true;
    }
    return positive_value(vnx.scale_fac, "scale factor", l.value);
}

bool scan_path(VnxK7n& vnx, const KeywordLine& l) {
    if (!l.has_value) return l.refuse();
    vnx.scan_path = cut(l.rest, kVnxPathLen);
    if (vnx.scan_path.empty() || vnx.scan_path.back() != '/') vnx.scan_path += '/';
    return true;
}

// The scan list of a numors line: one name per run number of the range.
bool numors(VnxK7n& vnx, const KeywordLine& l) {
    int first = 0, last = 0;
    const std::int64_t count = read_two_ints(l.value, first, last) ? static_cast<std::int64_t>(last) - first + 1 : 0;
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
bool scans(VnxK7n& vnx, const KeywordLine& l) {
    int n = 0;
    if (!read_number(l.value, n) || n < 1 || n > l.file.nlines - l.line_no) return l.refuse();
    vnx.scans.allocate(n);
    for (int i = 1; i <= n; ++i) {
        const std::string name = adjustl(l.file.line(l.line_no + i).str);
        if (len_trim(name) == 0) break;
        vnx.scans(i) = cut(name, kVnxPathLen);
    }
    vnx.nscans = n;
    return true;
}

// The instrument file of the run, read into the instrument that the VNX file
// gives (a later instrument_file line reads into it again, as into the
// instrument of the run); false (and the error set) when it is missing or
// cannot be read.
bool instrument_file(VnxK7n& vnx, const KeywordLine& l) {
    const std::string& name = l.rest;
    if (!file_exists(name)) {
        vnx_error("read_vnx: instrument file " + name + " not found");
        return false;
    }
    InstrumentDefinition& instrument = l.instrument ? *l.instrument : l.instrument.emplace();
    if (const Outcome read = read_instrument_file(name, instrument.instrm, instrument.orient); !read) {
        // The reading ends with the instrument reader's message, flag and code 1.
        set_error(1, read.failure().message);
        return false;
    }
    if (index(l_case(instrument.instrm.name), "k7n") > 0) vnx.is_k7n = true;
    fwrite(l.console, "(A)", "   CURRENT INSTRUMENT FILE " + name + " READ");
    write_instrument(l.console, instrument.instrm, instrument.orient);
    vnx.instrument_file = name;
    return true;
}

bool calibration_file(VnxK7n& vnx, const KeywordLine& l) {
    const std::string& name = l.rest;
    if (!file_exists(name)) {
        vnx_error("read_vnx: calibration file " + name + " not found");
        return false;
    }
    // A FIFO or a device would hold the calibration read waiting for ever.
    if (file_kind(name) == FileKind::other) {
        vnx_error("read_vnx: calibration file " + name + " is not a regular file");
        return false;
    }
    vnx.calibration_file = cut(name, kVnxPathLen);
    vnx.calibration_file_given = true;
    return true;
}

bool suffix(VnxK7n& vnx, const KeywordLine& l) {
    if (read_word(l.value, vnx.suffix))
        vnx.suffix = cut(adjustl(vnx.suffix), kVnxSuffixLen);
    else
        vnx.suffix = suffix_default;
    return true;
}

// Every keyword of a VNX file, with what it reads and where it goes; a line
// of any other keyword is passed over. A text taken as the rest of the line
// is cut to its width where it has one.
constexpr Keyword kKeywords[] = {
    {"tubes_output", [](VnxK7n& vnx, const KeywordLine&) { return switch_on(vnx.tubes_output); }},
    {"integ_1d", [](VnxK7n& vnx, const KeywordLine&) { return switch_on(vnx.integ_1d); }},
    {"raw", [](VnxK7n& vnx, const KeywordLine&) { return switch_on(vnx.raw); }},
    {"apply_shifts", [](VnxK7n& vnx, const KeywordLine&) { return switch_on(vnx.apply_shifts); }},
    {"verbose", [](VnxK7n& vnx, const KeywordLine&) { return switch_on(vnx.verbose); }},
    {"align", [](VnxK7n& vnx, const KeywordLine&) { return switch_on(vnx.align); }},
    {"single", [](VnxK7n& vnx, const KeywordLine&) { return switch_on(vnx.single); }},
    {"instrm", instrument_name, " Error reading the instrument name"},
    {"nz1-nz2", pixel_window, " Error reading the vertical pixels items  nz1 & nz2"},
    {"nz_int",
     [](VnxK7n& vnx, const KeywordLine& l) {
         if (!read_number(l.value, vnx.nz_int)) vnx.nz_int = 100;  // the width when it cannot be read
         return true;
     }},
    {"monitor", monitor, "read_vnx: error reading the normalization monitor"},
    {"ef_cutoff", [](VnxK7n& vnx, const KeywordLine& l) { return given_number(l, vnx.ef_cutoff, vnx.ef_cutoff_given); },
     "read_vnx: error reading the Efficiency cutoff"},
    {"scan_path", scan_path, "read_vnx: error reading the scan_path name"},
    {"numors", numors},
    {"combine",
     [](VnxK7n& vnx, const KeywordLine& l) {
         vnx.combine = true;
         vnx.combine_name = l.has_value ? cut(l.rest, kVnxPathLen) : "gsc";
         return true;
     }},
    {"instrument_file", instrument_file},
    {"calibration_file", calibration_file},
    {"calibration_gen",
     [](VnxK7n& vnx, const KeywordLine& l) {
         vnx.calibration_gen = cut(l.rest, kVnxGenLen);
         return true;
     }},
    {"calibration_path",
     [](VnxK7n& vnx, const KeywordLine& l) {
         vnx.calibration_path = cut(l.rest, kVnxPathLen);
         vnx.calibration_path_given = true;
         return true;
     }},
    {"suffix", suffix},
    {"nsigma",
     [](VnxK7n& vnx, const KeywordLine& l) {
         if (!read_number(l.value, vnx.nsigma)) vnx.nsigma = 3.0f;  // the width when it cannot be read
         return true;
     }},
    {"scans", scans, "read_vnx: Error Reading the number of Scans"},
    {"scale_fac", scale_factor},
    {"sum",
     [](VnxK7n& vnx, const KeywordLine& l) {
         vnx.label_sum = l.rest;
         vnx.label_sum_given = true;
         return true;
     }},
    {"label",
     [](VnxK7n& vnx, const KeywordLine& l) {
         vnx.label = l.rest;
         vnx.label_given = true;
         return true;
     }},
    {"tth_min", [](VnxK7n& vnx, const KeywordLine& l) { return given_number(l, vnx.tth_min, vnx.tth_min_given); }},
    {"tth_max", [](VnxK7n& vnx, const KeywordLine& l) { return given_number(l, vnx.tth_max, vnx.tth_max_given); }},
    {"excl_dets",
     [](VnxK7n& vnx, const KeywordLine& l) {
         return read_exclusions(l.line, vnx.excl_dets, vnx.excl_dets_given) || l.refuse();
     },
     " Error reading the EXCL_DETS instruction"},
    {"excl_cells",
     [](VnxK7n& vnx, const KeywordLine& l) {
         return read_exclusions(l.line, vnx.excl_cells, vnx.excl_cells_given) || l.refuse();
     },
     " Error reading the EXCL_CELLS instruction"},
};

// One keyword line; false when it ends the reading with an error.
bool apply_keyword(VnxK7n& vnx, const std::string& line, const TextFile& file, int line_no, std::ostream& console,
                   std::optional<InstrumentDefinition>& instrument) {
    const std::size_t blank = line.find(' ');
    const bool has_value = blank != std::string::npos;
    const std::string keyword = cut(l_case(line.substr(0, blank)), kKeywordLen);
    const std::string_view value = has_value ? std::string_view(line).substr(blank + 1) : std::string_view(line);
    for (const Keyword& k : kKeywords)
        if (k.word == keyword)
            return k.apply(
                vnx, {line, value, trim(adjustl(value)), has_value, file, line_no, console, k.bad_value, instrument});
    return true;
}

}  // namespace

std::string vnx_line_text(std::string_view line) {
    std::string text = adjustl(line);
    if (const std::size_t remark = text.find(" !"); remark != std::string::npos) text.resize(remark);
    return trim(text);
}

std::optional<InstrumentDefinition> read_vnx_k7n(std::string_view filename, VnxK7n& vnx, std::ostream& console) {
    vnx = VnxK7n{};
    clear_error();
    std::optional<InstrumentDefinition> instrument;
    TextFile file = reading_file(filename);
    for (TextLine& l : file.line) l.str = vnx_line_text(l.str);
    for (int i = 1; i <= file.nlines; ++i) {
        const std::string& line = file.line(i).str;
        if (line.empty()) continue;
        if (!apply_keyword(vnx, line, file, i, console, instrument)) return instrument;
    }
    if (file.nlines > 0) end_of_file_rules(vnx, console);
    return instrument;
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
