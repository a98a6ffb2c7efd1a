#include "patterns/pattern_writers.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/fortran_format.h"
#include "core/output_file.h"
#include "core/ftext.h"
#include "core/error_record.h"

namespace harvo {

namespace {

// Points i1..i2 of the pattern that a writer puts in the file.
struct Window {
    int i1 = 1;
    int i2 = 0;
};

Window find_window(const DiffPattern& pat, std::optional<float> xmin, std::optional<float> xmax) {
    Window w{1, pat.npts};
    if (xmin) {
        for (int i = 1; i <= pat.npts; ++i) {
            if (pat.x(i) >= *xmin) {
                w.i1 = i;
                break;
            }
        }
    }
    if (xmax) {
        for (int i = pat.npts; i >= 1; --i) {
            if (pat.x(i) <= *xmax) {
                w.i2 = i;
                break;
            }
        }
    }
    return w;
}

bool is_excluded(const std::vector<bool>* excluded, int k) {
    return excluded && k >= 1 && static_cast<std::size_t>(k) <= excluded->size() && (*excluded)[k - 1];
}

// The step written in the headers: to the next point, or to the previous one
// when the window starts at the last point (there is no next point to read).
float window_step(const DiffPattern& pat, int i1) {
    if (i1 < pat.npts) return pat.x(i1 + 1) - pat.x(i1);
    return pat.x(i1) - pat.x(i1 - 1);
}

// Refuses a pattern that cannot be written (fewer than two points, or arrays
// shorter than its point count) before any file exists, then starts the file.
// False, with the error set, when nothing is to be written.
bool open_pattern_file(ReplacementFile& out, const std::string& fname, const DiffPattern& pat, bool needs_sigma,
                       std::string_view who) {
    if (pat.npts < 2) {
        set_code_and_message(1, std::string(who) + "At least two points are needed to write the file: " + fname);
        return false;
    }
    if (pat.x.size() < pat.npts || pat.y.size() < pat.npts || (needs_sigma && pat.sigma.size() < pat.npts)) {
        set_code_and_message(1, std::string(who) + "The arrays of the pattern hold fewer values than its points, " +
                                    "no file written: " + fname);
        return false;
    }
    if (!out.open(fname)) {
        set_code_and_message(1, with_reason(std::string(who) + "Problems opening the file: " + fname, out.reason()));
        return false;
    }
    return true;
}

// Excluded points strictly inside the window take the mean of the nearest kept
// point below (down to point 1) and above (up to i2); with a kept point on one
// side only, its value; with none, the point keeps its own value.
void smooth_excluded(DiffPattern& pat, const std::vector<bool>* excluded, const Window& w) {
    if (!excluded) return;
    for (int i = w.i1 + 1; i <= w.i2 - 1; ++i) {
        if (!is_excluded(excluded, i)) continue;
        int j1 = 0;
        for (int j = i - 1; j >= 1; --j) {
            if (!is_excluded(excluded, j)) {
                j1 = j;
                break;
            }
        }
        int j2 = 0;
        for (int j = i + 1; j <= w.i2; ++j) {
            if (!is_excluded(excluded, j)) {
                j2 = j;
                break;
            }
        }
        if (j1 > 0 && j2 > 0) {
            pat.y(i) = 0.5f * (pat.y(j1) + pat.y(j2));
        } else if (j1 > 0) {
            pat.y(i) = pat.y(j1);
        } else if (j2 > 0) {
            pat.y(i) = pat.y(j2);
        }
    }
}

// What the values of a file came out as: numbers too large for their field
// (asterisks) and values that are not finite numbers. Records made only of
// numbers of one width are counted from their text; a value in a header
// record is checked on its own, with the field it is written in.
class ValueCount {
  public:
    // Each run of asterisks holds run / w whole fields. Most records have
    // none, so the text is searched for them rather than walked by character.
    void fields(std::string_view records, int w) {
        for (std::size_t start = records.find('*'); start != std::string_view::npos;) {
            const std::size_t end = std::min(records.find_first_not_of('*', start), records.size());
            written_.overflowed += static_cast<int>((end - start) / static_cast<std::size_t>(w));
            start = records.find('*', end);
        }
    }
    // A field wide enough for the word NaN or Infinity shows it, never asterisks.
    void f(float v, int w, int d) {
        if (!std::isfinite(v))
            ++written_.non_finite;
        else
            fields(fmt_f(v, w, d), w);
    }
    void i(long long v, int w) { fields(fmt_i(v, w), w); }
    void values(float v) {
        if (!std::isfinite(v)) ++written_.non_finite;
    }
    void values(const std::vector<float>& v) {
        for (const float x : v) values(x);
    }
    void values(const std::vector<int>&) {}
    // Infinities written as integers: their fields show asterisks, but they
    // are counted as values that are not finite numbers.
    void infinities_as_asterisks(int n) { written_.overflowed -= n; }
    void temperatures(float tsample, float tsetting) {
        if (!std::isfinite(tsample) || !std::isfinite(tsetting)) written_.temperatures = {tsample, tsetting};
    }
    const WrittenValues& written() const { return written_; }

  private:
    WrittenValues written_;
};

// Writes records of numbers of width w and counts those that did not fit and
// those that are not finite numbers.
template <class... Args>
void put_numbers(std::ostream& out, ValueCount& count, int w, std::string_view layout, const Args&... args) {
    const std::string records = fformat(layout, args...);
    count.fields(records, w);
    (count.values(args), ...);
    out << records;
}

float standard_deviation(const DiffPattern& pat, int i) {
    return pat.sigma_is_variance ? std::sqrt(pat.sigma(i)) : pat.sigma(i);
}

// The whole file takes its name; a file that could not be written whole
// never does, and the earlier file of that name stays as it was.
bool finish_file(ReplacementFile& out, const std::string& fname, std::string_view who) {
    if (out.commit()) return true;
    set_code_and_message(1, with_reason(std::string(who) + "Problems writing the file: " + fname, out.reason()));
    return false;
}

}  // namespace

WrittenValues write_pattern(std::string_view filename, DiffPattern& pat, std::string_view mode,
                            const std::vector<bool>* excluded, std::optional<float> xmin, std::optional<float> xmax) {
    clear_error();
    const std::string code = substr(to_upper(adjustl(mode)), 1, 3);
    if (code == "FRE") return write_pattern_freeformat(filename, pat, excluded, xmin, xmax);
    if (code == "XYS") return write_pattern_xysig(filename, pat, excluded, xmin, xmax);
    if (code == "INS") return write_pattern_instrm5(filename, pat, excluded, xmin, xmax);
    set_code_and_message(1, "Write_Pattern@DIFFPATT: Type of format not available at this moment!");
    return {};
}

std::vector<std::string> written_value_warnings(std::string_view filename, const WrittenValues& written) {
    const std::string file = trim(filename);
    const auto values = [](int n) { return " => WARNING! " + std::to_string(n) + (n == 1 ? " value" : " values"); };
    std::vector<std::string> lines;
    if (written.overflowed > 0)
        lines.push_back(values(written.overflowed) +
                        " too large for the field written as asterisks in the file: " + file);
    if (written.non_finite > 0)
        lines.push_back(values(written.non_finite) +
                        (written.non_finite == 1 ? " that is not a finite number" : " that are not finite numbers") +
                        " (NaN or infinite) in the file: " + file);
    if (const auto& t = written.temperatures)
        lines.push_back(" => WARNING! The header of " + file +
                        " gives a temperature that is not a finite number (sample " + list_text((*t)[0]) +
                        ", setting " + list_text((*t)[1]) + ")");
    return lines;
}

Outcome check_window(const DiffPattern& pat, std::optional<float> lo, std::optional<float> hi, std::string_view lo_name,
                     std::string_view hi_name, std::string_view filename) {
    // A pattern without points is the writers' to refuse.
    if ((!lo && !hi) || pat.npts < 1) return {};
    const float from = lo.value_or(pat.xmin), to = hi.value_or(pat.xmax);
    const std::string window =
        " (" + std::string(lo_name) + " " + list_text(from) + ", " + std::string(hi_name) + " " + list_text(to) + ")";
    const std::string file = trim(filename);
    if (lo && hi && from > to)
        return Failure{"The 2theta window is inverted" + window + ": no file written for " + file};
    for (int i = 1; i <= pat.npts; ++i)
        if (pat.x(i) >= from && pat.x(i) <= to) return {};
    return Failure{"No point of the pattern lies in the 2theta window" + window + ", the pattern covers " +
                   list_text(pat.x(1)) + " to " + list_text(pat.x(pat.npts)) + ": no file written for " + file};
}

namespace {

// The numbers of the excluded points, each after the last non-blank character
// of a 256-character text; what passes its end is lost.
std::string excluded_list(const std::vector<bool>& excluded) {
    std::string text(256, ' ');
    for (std::size_t k = 1; k <= excluded.size(); ++k) {
        if (!excluded[k - 1]) continue;
        text =
            fixlen(text.substr(0, static_cast<std::size_t>(len_trim(text))) + fline("(I6)", static_cast<int>(k)), 256);
    }
    return text;
}

// The XYSigma header lines of an extended pattern after its COND line:
// temperatures, interpolation, information, monitor and count.
void xys_extended_header(std::ostream& out, const DiffPatternE& e, const Window& w, int count, ValueCount& over) {
    fwrite(out, "(A,2F10.3)", "TEMP", e.tsample, e.tsetting);
    over.f(e.tsample, 10, 3);
    over.f(e.tsetting, 10, 3);
    over.temperatures(e.tsample, e.tsetting);
    const int interpol = e.constant_step ? 2 : 0;
    const float step = e.constant_step ? window_step(e, w.i1) : 0.0f;
    fwrite(out, "(A,2F8.4,I3,F8.5,A)", "INTER ", 1.0f, 1.0f, interpol, step,
           " <- internal multipliers for X, Y-Sigma, Interpol, StepIn");
    over.f(step, 8, 5);
    out << "! INFO: " << trim(e.info) << '\n';
    fwrite(out, "(A,F12.2,I8)", "! NORM. MONITOR & N-POINTS ", e.monitor, count);
    over.f(e.monitor, 12, 2);
    over.i(count, 8);
}

// The XYSigma header lines of a plain pattern after its COND line: the file,
// the count and the wavelengths (or TOF constants) as the variable asks.
void xys_plain_header(std::ostream& out, const std::string& fname, const DiffPattern& pat, int count,
                      ValueCount& over) {
    out << "FILE: " << fname << '\n';
    fwrite(out, "(A,I8)", "!N POINTS ", count);
    over.i(count, 8);
    const std::string var = to_upper(pat.scat_var);
    if (index(var, "THET") > 0) {
        fwrite(out, "(A,3F9.5)", "FILE: " + fname + "   Wavelengths: ", pat.wavelengths);
        for (const float v : pat.wavelengths) over.f(v, 9, 5);
    } else if (index(var, "TOF") > 0) {
        fwrite(out, "(A,2F9.5)", "FILE: " + fname + "   TOF Dtt1, Dtt2: ", pat.wavelengths(1), pat.wavelengths(2));
        over.f(pat.wavelengths(1), 9, 5);
        over.f(pat.wavelengths(2), 9, 5);
    } else {
        out << "FILE: " << fname << '\n';
    }
}

// One record of three values for each point of the window kept. The records
// are formatted 64 at a time: one write for many records, and no buffer as
// large as the whole pattern.
void xys_points(std::ostream& out, const DiffPattern& pat, const Window& w, const std::vector<bool>* excluded,
                ValueCount& over) {
    constexpr std::size_t kBatch = 3 * 64;
    std::vector<float> values;
    values.reserve(kBatch);
    const auto put_batch = [&] {
        if (!values.empty()) put_numbers(out, over, 14, "(3F14.5)", values);
        values.clear();
    };
    for (int i = w.i1; i <= w.i2; ++i) {
        if (is_excluded(excluded, i)) continue;
        values.insert(values.end(), {pat.x(i), pat.y(i), standard_deviation(pat, i)});
        if (values.size() == kBatch) put_batch();
    }
    put_batch();
}

}  // namespace

WrittenValues write_pattern_xysig(std::string_view filename, const DiffPattern& pat, const std::vector<bool>* excluded,
                                  std::optional<float> xmin, std::optional<float> xmax) {
    constexpr std::string_view who = "Write_Pattern_XYSig@DIFFPATT: ";
    clear_error();
    const std::string fname = trim(filename);
    ReplacementFile out;
    if (!open_pattern_file(out, fname, pat, true, who)) return {};
    const Window w = find_window(pat, xmin, xmax);
    ValueCount over;
    int count = 0;
    for (int i = w.i1; i <= w.i2; ++i)
        if (!is_excluded(excluded, i)) ++count;

    out << "XYDATA\n";
    out << "TITLE " << trim(pat.title) << '\n';
    out << "COND: " << trim(pat.radiation) << '-' << trim(pat.scat_var) << '\n';
    if (const DiffPatternE* e = as_extended(pat))
        xys_extended_header(out, *e, w, count, over);
    else
        xys_plain_header(out, fname, pat, count, over);
    out << "! Scatt. Var., Profile Intensity, Standard Deviation \n";
    if (excluded) out << "! Excluded points (absent in the file):" << trim(excluded_list(*excluded)) << '\n';
    // The variable's 20-character text: its first ten characters, blanks included,
    // whether or not the producer padded it.
    fwrite(out, "(A,A10,A)", "!     ", fixlen(pat.scat_var, 20), "        Y          Sigma ");
    xys_points(out, pat, w, excluded, over);
    return finish_file(out, fname, who) ? over.written() : WrittenValues{};
}

WrittenValues write_pattern_freeformat(std::string_view filename, DiffPattern& pat, const std::vector<bool>* excluded,
                                       std::optional<float> xmin, std::optional<float> xmax) {
    constexpr std::string_view who = "Write_Pattern_FreeFormat@DIFFPATT: ";
    clear_error();
    const std::string fname = trim(filename);
    ReplacementFile out;
    if (!open_pattern_file(out, fname, pat, false, who)) return {};
    const Window w = find_window(pat, xmin, xmax);
    smooth_excluded(pat, excluded, w);
    ValueCount over;

    const float step = window_step(pat, w.i1);
    fwrite(out, "(3(1X,F14.6),2X,A)", pat.x(w.i1), step, pat.x(w.i2), trim(pat.title));
    for (const float v : {pat.x(w.i1), step, pat.x(w.i2)}) over.f(v, 14, 6);
    // A NaN intensity is written as 0, an infinite one as the largest integer.
    std::vector<int> counts;
    int infinite = 0;
    for (int i = w.i1; i <= w.i2; ++i) {
        counts.push_back(nint(pat.y(i)));
        over.values(pat.y(i));
        if (std::isinf(pat.y(i))) ++infinite;
    }
    if (!counts.empty()) put_numbers(out, over, 8, "(10I8)", counts);
    over.infinities_as_asterisks(infinite);
    return finish_file(out, fname, who) ? over.written() : WrittenValues{};
}

WrittenValues write_pattern_instrm5(std::string_view filename, DiffPattern& pat, const std::vector<bool>* excluded,
                                    std::optional<float> xmin, std::optional<float> xmax, bool with_sigma) {
    constexpr std::string_view who = "Write_Pattern_INSTRM5@DIFFPATT: ";
    clear_error();
    const DiffPatternE* e = as_extended(pat);
    if (!e) {
        set_code_and_message(1, "Write_Pattern_INSTRM5@DIFFPATT: Pattern class is not compatible!");
        return {};
    }
    const std::string fname = trim(filename);
    ReplacementFile out;
    if (!open_pattern_file(out, fname, pat, with_sigma, who)) return {};
    const Window w = find_window(pat, xmin, xmax);
    smooth_excluded(pat, excluded, w);
    ValueCount over;

    out << trim(pat.title) << '\n';
    fwrite(out, "(A,F10.5)",
           trim(pat.radiation) + " " + trim(pat.scat_var) + ", Wavelength (angstroms): ", pat.wavelengths(1));
    over.f(pat.wavelengths(1), 10, 5);
    out << "! Npoints TSample  TSetting Variance    Norm-Monitor           Monitor\n";
    if (pat.ymax > 1.0e9f) {
        // The counts do not fit the fields: the file keeps only its header and the warning.
        fwrite(out, "(A,F16.1)", "!  Warning! Maximum number of counts above the allowed format ", pat.ymax);
        if (finish_file(out, fname, who))
            set_code_and_message(1, std::string(who) + "Too high counts ... format error in the file: " + fname);
        return {};
    }
    const int n = w.i2 - w.i1 + 1;
    fwrite(out, "(I6,1X,2F10.3,I5,2F18.1)", n, e->tsample, e->tsetting, with_sigma ? 1 : 0, e->norm_monitor,
           e->monitor);
    over.i(n, 6);
    over.f(e->tsample, 10, 3);
    over.f(e->tsetting, 10, 3);
    over.temperatures(e->tsample, e->tsetting);
    over.f(e->norm_monitor, 18, 1);
    over.f(e->monitor, 18, 1);
    put_numbers(out, over, 12, "(3F12.5)", pat.x(w.i1), window_step(pat, w.i1), pat.x(w.i2));
    std::vector<float> values;
    for (int i = w.i1; i <= w.i2; ++i) values.push_back(pat.y(i));
    put_numbers(out, over, 14, "(8F14.2)", values);
    if (with_sigma) {
        values.clear();
        for (int i = w.i1; i <= w.i2; ++i) values.push_back(standard_deviation(pat, i));
        put_numbers(out, over, 14, "(8F14.2)", values);
    }
    return finish_file(out, fname, who) ? over.written() : WrittenValues{};
}

}  // namespace harvo
