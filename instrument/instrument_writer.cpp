#include "instrument/instrument_writer.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/fortran_format.h"
#include "core/fortran_read.h"
#include "core/ftext.h"
#include "core/output_file.h"
#include "core/error_record.h"
#include "core/text_files.h"
#include "instrument/diffractometer.h"
#include "instrument/instrument_file.h"
#include "instrument/listing_rule.h"

namespace harvo {

namespace {

constexpr int kMaxBlockPixels = 512;  // larger detectors are written without their pixel blocks
constexpr int kUpdateLineLen = 120;

bool is_laue(const Diffractometer& d) { return d.geom.find("Laue") != std::string::npos; }

// One line of the keyword file. Numbers are written with their edit
// descriptor; one that would not read back as the same value in free format
// (a field of asterisks, or a field that runs into the text before it) is
// written in the free-format text of the value instead, or after a blank.
class KwLine {
  public:
    explicit KwLine(std::string_view text = {}) : s_(text) {}
    KwLine& a(std::string_view text) {
        s_ += text;
        return *this;
    }
    KwLine& f(float v, int w, int d) { return put(fmt_f(v, w, d), list_text(v)); }
    KwLine& i(int v, int w) { return put(fmt_i(v, w), list_text(static_cast<std::int32_t>(v))); }
    const std::string& str() const { return s_; }

  private:
    KwLine& put(std::string field, const std::string& free_text) {
        if (field.find('*') != std::string::npos) field = free_text;
        if (!s_.empty() && s_.back() != ' ' && !field.empty() && field.front() != ' ') s_ += ' ';
        s_ += field;
        return *this;
    }
    std::string s_;
};

void put_line(std::ostream& os, const KwLine& l) { os << l.str() << '\n'; }

// Values written `per_line` to a line, each line beginning with `lead`; an
// empty list still takes one (empty) line, as one record is read for it.
template <class Values>
void put_values(std::ostream& os, const Values& v, long n, int per_line, int w, int d, std::string_view lead = {}) {
    if (n <= 0) {
        os << '\n';
        return;
    }
    for (long k = 0; k < n; k += per_line) {
        KwLine l(lead);
        for (long j = k; j < std::min(n, k + per_line); ++j) l.f(v(j + 1), w, d);
        put_line(os, l);
    }
}

// A motor name as one free-format word: quoted when it is blank or holds a
// character that ends or changes a word.
std::string motor_word(const std::string& name) {
    const std::string t = trim(name);
    if (!t.empty() && t.find_first_of(" ,/'\"*\t") == std::string::npos) return fixlen(name, kMotorNameLen);
    std::string q = "'";
    for (char c : t) {
        q += c;
        if (c == '\'') q += '\'';
    }
    q += '\'';
    return q.size() < static_cast<std::size_t>(kMotorNameLen) ? fixlen(q, kMotorNameLen) : q;
}

// Name, limits and offset of a motor (an angular motor's velocity follows).
KwLine motor_record(const std::string& name, float min, float max, float offset) {
    KwLine l("      ");
    l.a(motor_word(name)).f(min, 8, 2).f(max, 8, 2).f(offset, 10, 4);
    return l;
}

// Number of (range, time) pairs of motor m that are written: up to the last
// pair holding a value, so that no pair given is lost.
int range_time_pairs(const Diffractometer& d, int m) {
    int n = 0;
    for (int p = 1; p <= kMaxRangeTimePairs; ++p)
        if (d.range_time(1, p, m) != 0.0f || d.range_time(2, p, m) != 0.0f) n = p;
    return n;
}

// Whether the range-time table matches the motor count it is written for.
bool range_time_written(const Diffractometer& d) {
    return d.range_time_given && d.range_time.extent(1) == 2 && d.range_time.extent(2) == kMaxRangeTimePairs &&
           d.range_time.extent(3) == std::clamp(d.num_ang, 0, kMaxAngMotors);
}

bool resolution_written(const Diffractometer& d) {
    return d.res_surface_given && d.res_surface.extent(1) == std::max(d.res_n1, 0) &&
           d.res_surface.extent(2) == std::max(d.res_n2, 0);
}

bool pixel_block_fits(const Diffractometer& d, const Array2<float>& a) {
    return a.allocated() && a.extent(1) == d.np_vert && a.extent(2) == d.np_horiz;
}

// "DET_TYPE": the type text followed by its code, so that reading it back
// gives the same code; a text that already names the code is written as is.
std::string det_type_line(const Diffractometer& d) {
    std::string text = trim(d.det_type);
    const int p = index(text, "ipsd");
    if (p > 0) {
        int code = 0;
        if (list_read(std::string_view(text).substr(static_cast<std::size_t>(p + 3)), code) == kReadOk &&
            code == d.ipsd)
            return "DET_TYPE " + text;
        text = trim(text.substr(0, static_cast<std::size_t>(p - 1)));
    }
    // The text and its code must fit the 30 characters the reader keeps.
    const std::string code = " ipsd " + fmt_i(d.ipsd, 3);
    const std::size_t room = static_cast<std::size_t>(kDetTypeLen) - std::min<std::size_t>(code.size(), kDetTypeLen);
    if (text.size() > room) text = trim(text.substr(0, room));
    return "DET_TYPE " + text + code;
}

void resolution_rows(std::ostream& os, const Diffractometer& d) {
    for (long i = 1; i <= d.res_surface.extent(1); ++i) {
        auto row = [&](long j) { return d.res_surface(i, j); };
        put_values(os, row, d.res_surface.extent(2), 20, 10, 4, std::string(12, ' '));
    }
}

// The resolution surface under its heading (in the keyword file with the
// keyword line that announces its size), or the note that there is none.
void put_resolution(std::ostream& os, const Diffractometer& d, bool keyword_form) {
    if (!resolution_written(d)) {
        os << "\n => No resolution surface has been provided\n";
        return;
    }
    os << "\nRESOLUTION SURFACE OF THE INSTRUMENT: " << trim(d.name) << '\n';
    if (keyword_form) put_line(os, KwLine("RESOLUTION_SURFACE").i(d.res_n1, 6).i(d.res_n2, 6));
    resolution_rows(os, d);
}

void pixel_rows(std::ostream& os, const Array2<float>& a) {
    for (long i = 1; i <= a.extent(1); ++i) {
        auto row = [&](long j) { return a(i, j); };
        put_values(os, row, a.extent(2), 16, 8, 4);
    }
}

// ------------------------------------------------------------ keyword file

// What the instrument is: its names, geometry, frames, units and detector type.
void put_identity_keywords(std::ostream& os, const Diffractometer& d) {
    os << "INFO " << d.info << '\n';
    os << "NAME " << d.name << '\n';
    put_line(os, KwLine("GEOM ").i(d.igeom, 3).a("  ").a(d.geom));
    os << "BLFR " << d.bl_frame << '\n';
    os << "ROT_ORDER " << d.rot_order << '\n';
    os << "DIST_UNITS " << d.dist_units << '\n';
    os << "ANGL_UNITS " << d.angl_units << '\n';
    os << "DATA_ORDERING " << d.data_ordering << '\n';
    os << det_type_line(d) << '\n';
}

// The detector's size, place and pixels, the wavelength, the resolution and
// the angular limits.
void put_detector_keywords(std::ostream& os, const Diffractometer& d, bool laue) {
    put_line(os, KwLine("DIST_DET ").f(d.dist_det, 8, 3));
    put_line(os, KwLine("DIM_XZP     ").f(d.horiz_size, 8, 3).f(d.vert_size, 8, 3).i(d.np_horiz, 5).i(d.np_vert, 5));
    put_line(os, KwLine("GAPS_CA_AN  ").f(d.cgap, 8, 4).f(d.agap, 8, 4));
    put_line(os, KwLine("WAVE        ").f(d.wave, 8, 5));
    // After "WAVE", which sets both limits to the wavelength when read.
    if (laue || d.wave_limits(1) != d.wave || d.wave_limits(2) != d.wave)
        put_line(os, KwLine("WAVE_LIMITS ").f(d.wave_limits(1), 8, 3).f(d.wave_limits(2), 8, 3));
    put_line(os, KwLine("GN_CENTRE   ").f(d.gn_centre(1), 8, 5).f(d.gn_centre(2), 8, 5));
    put_line(os, KwLine("TILT_ANGLES ").f(d.tilt_angles(1), 8, 5).f(d.tilt_angles(2), 8, 5).f(d.tilt_angles(3), 8, 5));
    put_line(os, KwLine("RESOL       ").f(d.d_min, 8, 5));
    if (!d.limits_given) return;
    const std::pair<const char*, const FVec<float, 2>*> limits[] = {{"GAM+_LIMITS ", &d.gam_pos_limits},
                                                                    {"GAM-_LIMITS ", &d.gam_neg_limits},
                                                                    {"NU_LIMITS   ", &d.nu_limits},
                                                                    {"X_LIMITS    ", &d.x_limits},
                                                                    {"Z_LIMITS    ", &d.z_limits}};
    for (const auto& [label, lim] : limits) put_line(os, KwLine(label).f((*lim)(1), 8, 5).f((*lim)(2), 8, 5));
}

// The UB matrix as given, before the setting matrix, which the reader applies
// again (nothing when no orientation is set: a zero matrix cannot be read);
// then the setting matrix.
void put_orientation_keywords(std::ostream& os, const Diffractometer& d, const Orientation& o, bool laue) {
    Mat3 setting_inv{};
    bool setting_invertible = false;
    {
        const ErrorRecordKeeper keep;  // the writer reports nothing
        setting_invertible = invert_mat3(d.setting, setting_inv);
    }
    if (!laue && o.orient_set && setting_invertible) {
        const Mat3 ub = mat3_product(setting_inv, o.ub);
        os << "UBMAT\n";
        for (int i = 1; i <= 3; ++i) put_line(os, KwLine().f(ub(i, 1), 14, 9).f(ub(i, 2), 14, 9).f(ub(i, 3), 14, 9));
    }
    KwLine setting("SETTING  ");
    for (float v : d.setting) setting.f(v, 6, 1);
    put_line(os, setting);
}

// The motor counts, the angular motors with their range-time tables, the
// displacement motors.
void put_motor_keywords(std::ostream& os, const Diffractometer& d) {
    put_line(os, KwLine("NUM_ANG  ").i(d.num_ang, 4));
    put_line(os, KwLine("NUM_DISP ").i(d.num_disp, 4));
    if (d.num_ang > 0) {
        os << "ANG_LIMITS         Min      Max    Offset  Velocity(deg/s)\n";
        for (int k = 1; k <= std::min(d.num_ang, kMaxAngMotors); ++k)
            put_line(os, motor_record(d.ang_names(k), d.ang_limits(k, 1), d.ang_limits(k, 2), d.ang_offsets(k))
                             .f(d.ang_velocity(k), 10, 4));
    }
    if (range_time_written(d)) {
        os << "RANGE_TIME\n";
        for (int m = 1; m <= d.range_time.extent(3); ++m) {
            const int n = range_time_pairs(d, m);
            put_line(os, KwLine(motor_word(d.ang_names(m))).i(n, 4));
            for (int p = 1; p <= n; ++p)
                put_line(os, KwLine().f(d.range_time(1, p, m), 10, 4).f(d.range_time(2, p, m), 10, 4));
        }
    }
    if (d.num_disp > 0) {
        os << "DISP_LIMITS\n";
        for (int k = 1; k <= std::min(d.num_disp, kMaxDispMotors); ++k)
            put_line(os, motor_record(d.disp_names(k), d.disp_limits(k, 1), d.disp_limits(k, 2), d.disp_offsets(k)));
    }
}

// The pixel efficiencies, their sigmas and the column shifts that were given
// and fit the detector.
void put_pixel_keywords(std::ostream& os, const Diffractometer& d) {
    if (d.alphas_given && pixel_block_fits(d, d.alphas)) {
        os << "DET_ALPHAS\n";
        pixel_rows(os, d.alphas);
    }
    if (d.sigma_alphas_given && pixel_block_fits(d, d.sigma_alphas)) {
        os << "DET_SIGMA_ALPHAS\n";
        pixel_rows(os, d.sigma_alphas);
    }
    if (d.shifts_given && d.shifts.allocated() && d.shifts.size() == std::max(d.np_horiz, 0)) {
        // The reader passes over the line under the keyword: it holds the count.
        os << "DET_SHIFTS\n";
        put_line(os, KwLine().i(d.np_horiz, 5));
        auto shift = [&](long j) { return d.shifts(j); };
        put_values(os, shift, d.shifts.size(), 12, 10, 4);
    }
}

void write_keyword_form(std::ostream& os, const Diffractometer& d, const Orientation& o) {
    const bool laue = is_laue(d);
    put_identity_keywords(os, d);
    put_detector_keywords(os, d, laue);
    put_orientation_keywords(os, d, o, laue);
    put_motor_keywords(os, d);
    put_resolution(os, d, true);
    put_line(os, KwLine("DET_OFF ").f(d.det_offsets(1), 10, 4).f(d.det_offsets(2), 10, 4).f(d.det_offsets(3), 10, 4));
    if (laue || d.np_vert > kMaxBlockPixels || d.np_horiz > kMaxBlockPixels) return;
    put_pixel_keywords(os, d);
}

// ----------------------------------------------------------------- listing

// The heading, what the instrument is, and its detector.
void list_description(std::ostream& os, const Diffractometer& d, bool laue) {
    os << kListingRule << '\n'
       << " ---   INFORMATION ABOUT THE CURRENT INSTRUMENT AND ORIENTATION MATRIX   ---\n"
       << kListingRule << '\n'
       << " \n";
    os << "        INFO: " << d.info << '\n'
       << "        NAME: " << d.name << '\n'
       << "        GEOM: " << d.geom << '\n'
       << "    BL_FRAME: " << d.bl_frame << '\n'
       << "  DIST_UNITS: " << d.dist_units << '\n'
       << "  ANGL_UNITS: " << d.angl_units << '\n'
       << "    DET_TYPE: " << d.det_type << '\n';
    fwrite(os, "(A,F8.3,1X,A)", "  DIST_SDETR: ", d.dist_det, d.dist_units);
    if (laue) {
        fwrite(os, "(A,F8.3,A)", "  LAMBDA_MIN: ", d.wave_limits(1), " Angstroms");
        fwrite(os, "(A,F8.3,A)", "  LAMBDA_MAX: ", d.wave_limits(2), " Angstroms");
    }
    fwrite(os, "(A,F8.3,1X,A)", "  HORIZ_SIZE: ", d.horiz_size, d.dist_units);
    fwrite(os, "(A,F8.3,1X,A)", "   VERT_SIZE: ", d.vert_size, d.dist_units);
    fwrite(os, "(A,F8.3,1X,A)", "   ANODE_GAP: ", d.agap, d.dist_units);
    fwrite(os, "(A,F8.3,1X,A)", " CATHODE_GAP: ", d.cgap, d.dist_units);
    fwrite(os, "(A,I5)", "  HORIZ_PXEL: ", d.np_horiz);
    fwrite(os, "(A,I5)", "   VERT_PXEL: ", d.np_vert);
    fwrite(os, "(A,2F9.3)", "   GN_CENTRE: ", d.gn_centre);
}

// The angular and the displacement motors.
void list_motors(std::ostream& os, const Diffractometer& d) {
    if (d.num_ang > 0) {
        fwrite(os, "(A,I5)", "  NUMBER_ANG: ", d.num_ang);
        os << "  Names of Angular Motors, Limits (Min-Max), Offsets and velocities (deg/s):   \n";
        for (int k = 1; k <= std::min(d.num_ang, kMaxAngMotors); ++k)
            fwrite(os, "(9X,A,4F9.3)", d.ang_names(k), d.ang_limits(k, 1), d.ang_limits(k, 2), d.ang_offsets(k),
                   d.ang_velocity(k));
    }
    if (d.num_disp > 0) {
        fwrite(os, "(A,I5)", "  NUMBER_DISP: ", d.num_disp);
        os << "  Names of Displacement Motors, Limits (Min-Max) and Offsets:   \n";
        for (int k = 1; k <= std::min(d.num_disp, kMaxDispMotors); ++k)
            fwrite(os, "(9X,A,3F9.3)", d.disp_names(k), d.disp_limits(k, 1), d.disp_limits(k, 2), d.disp_offsets(k));
    }
}

// The detector offsets, the setting matrix by columns and, when an
// orientation is set, the UB matrix beside its inverse.
void list_orientation(std::ostream& os, const Diffractometer& d, const Orientation& o, bool laue) {
    fwrite(os, "(A,3F8.2)", "  DET_OFFSET: ", d.det_offsets);
    const char* labels[] = {"   e1_COMPNT: ", "   e2_COMPNT: ", "   e3_COMPNT: "};
    for (int j = 1; j <= 3; ++j)
        fwrite(os, "(A,3F8.3)", labels[j - 1], d.setting(1, j), d.setting(2, j), d.setting(3, j));
    if (!o.orient_set) return;
    os << " \n"
       << "       ORIENTATION MATRIX  UB                       INVERSE OF UB-MATRIX\n"
       << kListingRule << '\n'
       << " \n";
    for (int i = 1; i <= 3; ++i)
        fwrite(os, "(2X,3F11.6,8X,3F11.5)", o.ub(i, 1), o.ub(i, 2), o.ub(i, 3), o.inverse_ub(i, 1), o.inverse_ub(i, 2),
               o.inverse_ub(i, 3));
    os << " \n";
    if (!laue) fwrite(os, "(A,F8.4,A)", "  WAVELENGTH:", o.wave, " angstroms");
}

void list_range_time(std::ostream& os, const Diffractometer& d) {
    if (!range_time_written(d)) return;
    os << "RANGE_TIME:\n";
    for (int m = 1; m <= d.range_time.extent(3); ++m) {
        const int n = range_time_pairs(d, m);
        fwrite(os, "(12X,A,I4)", d.ang_names(m), n);
        for (int p = 1; p <= n; ++p) fwrite(os, "(12X,2F10.4)", d.range_time(1, p, m), d.range_time(2, p, m));
    }
}

void write_listing(std::ostream& os, const Diffractometer& d, const Orientation& o) {
    const bool laue = is_laue(d);
    list_description(os, d, laue);
    list_motors(os, d);
    list_orientation(os, d, o, laue);
    list_range_time(os, d);
    put_resolution(os, d, false);
}

// The lines, each ended by a new line.
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + '\n';
    return text;
}

void update_failure(const std::string& msg) { set_error_verbatim(1, msg); }

}  // namespace

void write_instrument(std::ostream& os, const Diffractometer& instrument, const Orientation& orientation,
                      bool keyword_form) {
    if (keyword_form)
        write_keyword_form(os, instrument, orientation);
    else
        write_listing(os, instrument, orientation);
}

void write_current_instrm_data(std::ostream* unit, bool keyword_form) {
    write_instrument(unit ? *unit : std::cout, current_instrm, current_orient, keyword_form);
}

namespace {

// The first n lines of the file, each cut or padded to kUpdateLineLen; false
// when it cannot be opened.
bool read_update_lines(const std::string& name, int n, std::vector<std::string>& lines) {
    std::ifstream in(name, std::ios::in | std::ios::binary);
    if (!in) return false;
    lines.reserve(static_cast<std::size_t>(n) + 10);
    std::string line;
    for (int k = 1; k <= n && detail::read_text_line(in, line, kUpdateLineLen); ++k)
        lines.push_back(fixlen(line, kUpdateLineLen));
    return true;
}

// Line numbers (from 1, 0 for none) of the latest "WAVE" and "UBMAT" lines up
// to the point where both have been seen, and the column after the keyword of
// the "WAVE" line.
struct WaveUbLines {
    int wave_line = 0;
    int wave_blank = 0;
    int ub_line = 0;
};

WaveUbLines find_wave_ub_lines(const std::vector<std::string>& lines) {
    WaveUbLines at;
    for (int k = 1; k <= static_cast<int>(lines.size()) && !(at.wave_line > 0 && at.ub_line > 0); ++k) {
        const std::string l = trim_left(lines[static_cast<std::size_t>(k - 1)]);
        if (len_trim(l) == 0 || l[0] == '!' || l[0] == '#') continue;
        const std::size_t blank = l.find(' ');
        const std::string kw = to_upper(l.substr(0, std::min<std::size_t>(blank, 10)));
        if (kw == "WAVE") {
            at.wave_line = k;
            at.wave_blank = static_cast<int>(blank == std::string::npos ? l.size() : blank) + 1;
        } else if (kw == "UBMAT") {
            at.ub_line = k;
        }
    }
    return at;
}

// Writes the wavelength and the three rows of the matrix over the lines that
// hold them, or adds them at the end.
void put_wave_ub(std::vector<std::string>& lines, const WaveUbLines& at, const Mat3& ub, float wave) {
    const std::string wave_text = fmt_f(wave, 10, 5);
    if (at.wave_line > 0) {
        std::string& l = lines[static_cast<std::size_t>(at.wave_line - 1)];
        l = fixlen(substr(trim_left(l), 1, at.wave_blank) + wave_text, kUpdateLineLen);
    } else {
        lines.push_back(fixlen("WAVE " + wave_text, kUpdateLineLen));
    }
    std::size_t row_at = lines.size();  // index of the line that receives row 1
    if (at.ub_line > 0) {
        row_at = static_cast<std::size_t>(at.ub_line);
    } else {
        lines.push_back(fixlen("UBMAT", kUpdateLineLen));
        row_at = lines.size();
    }
    for (int i = 1; i <= 3; ++i) {
        const std::string row = fixlen(fline("(3F16.9)", ub(i, 1), ub(i, 2), ub(i, 3)), kUpdateLineLen);
        const std::size_t at_row = row_at + static_cast<std::size_t>(i - 1);
        // A "UBMAT" line near the end of the file gets its rows all the same.
        if (at_row < lines.size())
            lines[at_row] = row;
        else
            lines.push_back(row);
    }
}

}  // namespace

void update_current_instrm_ub(std::string_view filename, const Mat3& ub, float wave) {
    if (!current_instrm.is_set) {
        update_failure(" Current Instrument not set! (call subroutine: Read_Current_Instrm) ");
        return;
    }
    const std::string name = trim(filename);
    // A singular matrix is refused before any file is touched.
    Mat3 inv{};
    if (!invert_mat3(mat3_product(current_instrm.setting, ub), inv)) {
        update_failure("Error updating the file: " + name + " => singular UB-matrix!");
        return;
    }
    const int n = number_lines(name);
    if (n <= 0) {
        update_failure("Error opening the file: " + name + " => ZERO lines found!");
        return;
    }
    std::vector<std::string> lines;
    if (!read_update_lines(name, n, lines)) {
        update_failure("Error opening the file: " + name);
        return;
    }
    // Both files are replaced only by complete texts: the instrument file is
    // never left cut short, nor its backup taken for a whole copy.
    OutputProblem problem;
    if (!replace_file(name + ".bak", joined_lines(lines), &problem)) {
        update_failure(with_reason("Error opening the backup file: " + name + ".bak", problem.reason));
        return;
    }
    put_wave_ub(lines, find_wave_ub_lines(lines), ub, wave);
    set_current_orient(wave, ub, &current_instrm.setting);
    if (!replace_file(name, joined_lines(lines), &problem))
        update_failure(with_reason("Error updating the file: " + name, problem.reason));
}

}  // namespace harvo
