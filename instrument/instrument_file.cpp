#include "instrument/instrument_file.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/fortran_read.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/text_files.h"
#include "instrument/diffractometer.h"

namespace harvo {

namespace {

// Keyword lines are examined as texts of this many characters.
constexpr std::size_t kKeywordLineLen = 120;
// Data lines of the blocks are read whole, up to this length (a longer line
// is refused rather than held).
constexpr std::size_t kMaxDataLineLen = std::size_t{1} << 20;
// Largest number of pixels (and of resolution-surface points) accepted from a
// file, so that a bad size never turns into a huge allocation.
constexpr long long kMaxPixels = 1LL << 24;

// A text file read line by line, holding at most a given number of
// characters of each line.
class LineSource {
  public:
    // Only a regular file is opened: a FIFO or a device would hold the read
    // waiting for ever.
    explicit LineSource(const std::string& name) {
        if (file_kind(name) == FileKind::regular) in_.open(name, std::ios::in | std::ios::binary);
    }
    bool is_open() const { return in_.is_open(); }

    // The next line cut to `keep` characters; false at the end of the file.
    bool next(std::string& line, std::size_t keep, bool* overlong = nullptr) {
        return in_.is_open() && detail::read_text_line(in_, line, keep, overlong);
    }
    // The next line as a keyword-file text (cut to 120 characters).
    bool next_text(std::string& line) { return next(line, kKeywordLineLen); }

  private:
    std::ifstream in_;
};

// One free-format record: starts on the next line, continues onto further
// lines while values are missing, drops what is left on the last line used.
// False when the file ends first, a value cannot be read or a line is too long.
bool read_record(LineSource& src, const std::vector<ListTarget>& targets) {
    std::size_t filled = 0;
    std::string line;
    for (;;) {
        bool overlong = false;
        if (!src.next(line, kMaxDataLineLen, &overlong) || overlong) return false;
        const std::size_t rest = targets.size() - filled;
        if (rest == 0) return true;
        auto probe = [&](std::size_t k) {
            auto first = targets.begin() + static_cast<std::ptrdiff_t>(filled);
            return list_read_targets(line, std::vector<ListTarget>(first, first + static_cast<std::ptrdiff_t>(k)));
        };
        int st = probe(rest);
        if (st == kReadOk) return true;
        if (st != kReadEnd) return false;
        // The line holds fewer values than are missing: find how many it holds
        // (a read of k values succeeds exactly when k is at most that count).
        // Every probe stores the same leading values, so nothing else is needed.
        std::size_t lo = 0, hi = rest;
        while (hi - lo > 1) {
            std::size_t mid = lo + (hi - lo) / 2;
            st = probe(mid);
            if (st == kReadOk)
                lo = mid;
            else if (st == kReadEnd)
                hi = mid;
            else
                return false;
        }
        filled += lo;
    }
}

template <class... Args>
bool read_record_of(LineSource& src, Args&... targets) {
    std::vector<ListTarget> t;
    (detail::push_target(t, targets), ...);
    return read_record(src, t);
}

// Row i of a (rows, columns) array as targets.
std::vector<ListTarget> row_targets(Array2<float>& a, long i) {
    std::vector<ListTarget> t;
    t.reserve(static_cast<std::size_t>(a.extent(2)));
    for (long j = 1; j <= a.extent(2); ++j) t.emplace_back(&a(i, j));
    return t;
}

bool read_rows(LineSource& src, Array2<float>& a) {
    for (long i = 1; i <= a.extent(1); ++i)
        if (!read_record(src, row_targets(a, i))) return false;
    return true;
}

bool pixel_counts_ok(long long n1, long long n2) {
    return n1 >= 0 && n2 >= 0 && n1 <= kMaxPixels && n2 <= kMaxPixels && n1 * n2 <= kMaxPixels;
}

// Reads the keyword lines of one file into an instrument; a failure is noted
// and ends the reading.
class InstrumentFileReader {
  public:
    InstrumentFileReader(std::string fname, LineSource& src, Diffractometer& instrument)
        : fname_(std::move(fname)), src_(src), d_(instrument) {}

    // Reads the keyword lines up to the end of the file; false after a failure.
    bool read_keywords() {
        std::string raw;
        while (src_.next_text(raw)) {
            std::string line = trim_left(raw);
            if (len_trim(line) == 0 || line[0] == '!' || line[0] == '#') continue;
            std::size_t blank = line.find(' ');
            std::string keyword = to_upper(line.substr(0, std::min<std::size_t>(blank, 20)));
            std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
            if (!apply(keyword, value, line)) return false;
        }
        return true;
    }

    // The end-of-file actions; false when the orientation cannot be set.
    bool finish(Orientation& orientation) {
        Diffractometer& d = d_;
        d.limits_given = gam_limits_ && nu_limits_ && x_limits_ && z_limits_;
        if (ub_given_) {
            // Without "WAVE" or "WAVE_LIMITS" the record's wavelength is the orientation's.
            float wave = orient_wave_set_ ? orient_wave_ : d.wave;
            const std::optional<Orientation> o = orientation_from(wave, ub_, setting_given_ ? &d.setting : nullptr);
            if (!o) return failure(", the UB-matrix is singular");
            orientation = *o;
        }
        return true;
    }

    // Why the reading ended early.
    Failure why() const { return Failure{failure_}; }

  private:
    std::string in_file(const std::string& suffix) const { return "Error in file: " + fname_ + suffix; }
    bool fail(std::string message) {
        failure_ = std::move(message);
        return false;
    }
    bool failure(const std::string& suffix) { return fail(in_file(suffix)); }
    template <class... Args>
    bool values(const std::string& value, const std::string& suffix, Args&... targets) {
        if (list_read(value, targets...) == kReadOk) return true;
        return failure(suffix);
    }
    static std::string text_value(const std::string& value, int width) { return fixlen(trim_left(value), width); }

    // Applies one keyword line; false after a failure.
    bool apply(const std::string& kw, const std::string& value, const std::string& line);
    // The keywords of one kind each: no value when the keyword is not of the
    // kind, else whether it was applied without a failure.
    std::optional<bool> apply_detector(const std::string& kw, const std::string& value);
    std::optional<bool> apply_wavelength(const std::string& kw, const std::string& value);
    std::optional<bool> apply_limits(const std::string& kw, const std::string& value);
    std::optional<bool> apply_orientation(const std::string& kw, const std::string& value);
    std::optional<bool> apply_motors(const std::string& kw, const std::string& value);
    std::optional<bool> apply_pixel_data(const std::string& kw, const std::string& value, const std::string& line);
    bool read_geom(const std::string& value);
    bool read_det_type(const std::string& value);
    bool read_dimensions(const std::string& value);
    bool read_count(const std::string& value, int limit, const std::string& what, int& record_count, int& working);
    bool read_ang_limits();
    bool read_disp_limits();
    bool read_range_time();
    bool read_alpha_file(const std::string& line);
    bool read_det_shifts();
    bool read_resolution_surface(const std::string& value);

    std::string fname_;
    LineSource& src_;
    Diffractometer& d_;                 // the instrument being read
    std::string failure_;               // the message of the failure that ended the reading
    int np_vert_ = 32, np_horiz_ = 32;  // working pixel counts
    int num_ang_ = 0, num_disp_ = 0;    // working motor counts
    bool gam_limits_ = false, nu_limits_ = false, x_limits_ = false, z_limits_ = false;
    bool ub_given_ = false, setting_given_ = false;
    bool orient_wave_set_ = false;  // by "WAVE" or "WAVE_LIMITS"
    bool wave_line_seen_ = false;   // "WAVE" gives the orientation wavelength itself
    float orient_wave_ = 0.0f;
    Mat3 ub_{};
};

// The keywords that give one text of the record, and its width there.
struct TextKeyword {
    const char* keyword;
    std::string Diffractometer::*field;
    int width;
};
const TextKeyword kTextKeywords[] = {
    {"INFO", &Diffractometer::info, kInfoLen},
    {"NAME", &Diffractometer::name, kInstrNameLen},
    {"BLFR", &Diffractometer::bl_frame, kBlFrameLen},
    {"DIST_UNITS", &Diffractometer::dist_units, kUnitsLen},
    {"ANGL_UNITS", &Diffractometer::angl_units, kUnitsLen},
    {"DATA_ORDERING", &Diffractometer::data_ordering, kDetTypeLen},
    {"ROT_ORDER", &Diffractometer::rot_order, kRotOrderLen},
};

bool InstrumentFileReader::apply(const std::string& kw, const std::string& value, const std::string& line) {
    for (const TextKeyword& t : kTextKeywords) {
        if (kw == t.keyword) {
            d_.*t.field = text_value(value, t.width);
            return true;
        }
    }
    std::optional<bool> done = apply_detector(kw, value);
    if (!done) done = apply_wavelength(kw, value);
    if (!done) done = apply_limits(kw, value);
    if (!done) done = apply_orientation(kw, value);
    if (!done) done = apply_motors(kw, value);
    if (!done) done = apply_pixel_data(kw, value, line);
    return done.value_or(true);  // unknown keywords are passed over
}

std::optional<bool> InstrumentFileReader::apply_detector(const std::string& kw, const std::string& value) {
    Diffractometer& d = d_;
    if (kw == "GEOM") return read_geom(value);
    if (kw == "DET_TYPE") return read_det_type(value);
    if (kw == "DIST_DET") return values(value, ", reading the distance sample-detector", d.dist_det);
    if (kw == "DIM_XY" || kw == "DIM_XZ" || kw == "DIM_XZP") return read_dimensions(value);
    if (kw == "GAPS_DET" || kw == "GAPS_CA_AN")
        return values(value, ", reading the gaps between anodes and between cathodes", d.cgap, d.agap);
    if (kw == "GN_CENTRE" || kw == "GAMM_NU_CENTRE")
        return values(value, ", reading gamm and Nu of detector centre", d.gn_centre);
    if (kw == "TILT_ANGLES") {
        if (!values(value, ", reading the Tilt Angles", d.tilt_angles)) return false;
        for (float a : d.tilt_angles)
            if (std::fabs(a) > 1.0e-4f) d.tilted = true;
        return true;
    }
    if (kw == "RESOL") return values(value, ", reading the resolution d_min value", d.d_min);
    if (kw == "DET_OFF" || kw == "DISP_CENTRE") return values(value, ", reading the detector offsets", d.det_offsets);
    return std::nullopt;
}

std::optional<bool> InstrumentFileReader::apply_wavelength(const std::string& kw, const std::string& value) {
    Diffractometer& d = d_;
    if (kw == "WAVE") {
        if (!values(value, ", reading the wavelength", d.wave)) return false;
        d.wave_limits(1) = d.wave;
        d.wave_limits(2) = d.wave;
        orient_wave_ = d.wave;
        orient_wave_set_ = wave_line_seen_ = true;
        return true;
    }
    if (kw == "WAVE_LIMITS" || kw == "WAV_LIMITS") {
        if (!values(value, ", reading the wavelength limits", d.wave_limits(1), d.wave_limits(2))) return false;
        // A band gives the orientation its middle wavelength, unless "WAVE" gave one.
        if (!wave_line_seen_) {
            orient_wave_ = (d.wave_limits(1) + d.wave_limits(2)) * 0.5f;
            orient_wave_set_ = true;
        }
        return true;
    }
    return std::nullopt;
}

std::optional<bool> InstrumentFileReader::apply_limits(const std::string& kw, const std::string& value) {
    Diffractometer& d = d_;
    // Each limit pair counts towards the complete set of detector limits once it is read.
    auto limits = [&](const char* what, auto& pair, bool& given) {
        if (!values(value, what, pair)) return false;
        given = true;
        return true;
    };
    if (kw == "GAM+_LIMITS") return limits(", reading the gamm(positive) limits", d.gam_pos_limits, gam_limits_);
    if (kw == "GAM-_LIMITS") return limits(", reading the gamm(negative) limits", d.gam_neg_limits, gam_limits_);
    if (kw == "NU_LIMITS") return limits(", reading the Nu limits", d.nu_limits, nu_limits_);
    if (kw == "X_LIMITS") return limits(", reading the X limits", d.x_limits, x_limits_);
    if (kw == "Z_LIMITS") return limits(", reading the Z limits", d.z_limits, z_limits_);
    if (kw == "ANG_LIMITS") return read_ang_limits();
    if (kw == "DISP_LIMITS") return read_disp_limits();
    if (kw == "RANGE_TIME") return read_range_time();
    return std::nullopt;
}

std::optional<bool> InstrumentFileReader::apply_orientation(const std::string& kw, const std::string& value) {
    if (kw == "UBMAT") {
        for (int i = 1; i <= 3; ++i)
            if (!read_record_of(src_, ub_(i, 1), ub_(i, 2), ub_(i, 3))) return failure(", reading the UB-matrix");
        ub_given_ = true;
        return true;
    }
    if (kw == "SETTING") {
        // Stored column by column: e1, e2, e3.
        if (!values(value, ", reading the setting vectors", d_.setting)) return false;
        setting_given_ = true;
        return true;
    }
    return std::nullopt;
}

std::optional<bool> InstrumentFileReader::apply_motors(const std::string& kw, const std::string& value) {
    Diffractometer& d = d_;
    if (kw == "NUM_ANG")
        return read_count(value, kMaxAngMotors, ", the number of angular motors exceeds 15", d.num_ang, num_ang_);
    if (kw == "NUM_DISP")
        return read_count(value, kMaxDispMotors, ", the number of displacement motors exceeds 10", d.num_disp,
                          num_disp_);
    return std::nullopt;
}

std::optional<bool> InstrumentFileReader::apply_pixel_data(const std::string& kw, const std::string& value,
                                                           const std::string& line) {
    Diffractometer& d = d_;
    if (kw == "ALPHA_FILE") return read_alpha_file(line);
    if (kw == "DET_ALPHAS") {
        d.alphas.allocate(np_vert_, np_horiz_, 0.0f);
        if (!read_rows(src_, d.alphas)) return failure(", reading the efficiency of 2D-detector");
        d.alphas_given = true;
        return true;
    }
    if (kw == "DET_SIGMA_ALPHAS") {
        d.sigma_alphas.allocate(np_vert_, np_horiz_, 0.0f);
        if (!read_rows(src_, d.sigma_alphas)) return failure(", reading the sigma of efficiencies of 2D-detector");
        d.sigma_alphas_given = true;
        return true;
    }
    if (kw == "DET_SHIFTS") return read_det_shifts();
    if (kw == "RESOLUTION_SURFACE") return read_resolution_surface(value);
    return std::nullopt;
}

// "GEOM <code> <text>": the geometry code, then the geometry text.
bool InstrumentFileReader::read_geom(const std::string& value) {
    Diffractometer& d = d_;
    std::string v = trim_left(value);
    int code = 0;
    if (list_read(v, code) != kReadOk) return failure(", reading the geometry code");
    d.igeom = code;
    std::size_t blank = v.find(' ');
    d.geom = fixlen(blank == std::string::npos ? std::string() : trim_left(v.substr(blank + 1)), kGeomLen);
    return true;
}

// "DET_TYPE <text>": the detector type is 2 (flat) unless the text says "ipsd <n>".
bool InstrumentFileReader::read_det_type(const std::string& value) {
    Diffractometer& d = d_;
    d.det_type = text_value(value, kDetTypeLen);
    d.ipsd = 2;
    int p = index(d.det_type, "ipsd");
    if (p > 0 && list_read(std::string_view(d.det_type).substr(static_cast<std::size_t>(p + 3)), d.ipsd) != kReadOk)
        return failure(", reading the type of detector (ipsd)");
    return true;
}

bool InstrumentFileReader::read_dimensions(const std::string& value) {
    Diffractometer& d = d_;
    if (!values(value, ", reading the dimensions of the detector", d.horiz_size, d.vert_size, d.np_horiz, d.np_vert))
        return false;
    if (!pixel_counts_ok(d.np_vert, d.np_horiz))
        return failure(", the number of pixels of the detector is out of range");
    np_vert_ = d.np_vert;
    np_horiz_ = d.np_horiz;
    return true;
}

// "NUM_ANG" / "NUM_DISP": a count that cannot be read is passed over; one
// beyond the record's motor slots is refused.
bool InstrumentFileReader::read_count(const std::string& value, int limit, const std::string& what, int& record_count,
                                      int& working) {
    int n = 0;
    if (list_read(value, n) != kReadOk) return true;
    if (n > limit) return failure(what);
    record_count = n;
    working = n;
    return true;
}

bool InstrumentFileReader::read_ang_limits() {
    Diffractometer& d = d_;
    if (num_ang_ == 0) return failure(", Number of angular motors missing!");
    for (int k = 1; k <= num_ang_; ++k) {
        bool ok = read_record_of(src_, d.ang_names(k), d.ang_limits(k, 1), d.ang_limits(k, 2), d.ang_offsets(k),
                                 d.ang_velocity(k));
        d.ang_names(k) = fixlen(d.ang_names(k), kMotorNameLen);
        if (!ok) return failure(", reading the angular names, limits, offsets and velocities");
    }
    return true;
}

bool InstrumentFileReader::read_disp_limits() {
    Diffractometer& d = d_;
    if (num_disp_ == 0) return failure(", Number of displacement motors missing!");
    for (int k = 1; k <= num_disp_; ++k) {
        bool ok = read_record_of(src_, d.disp_names(k), d.disp_limits(k, 1), d.disp_limits(k, 2), d.disp_offsets(k));
        d.disp_names(k) = fixlen(d.disp_names(k), kMotorNameLen);
        if (!ok) return failure(", reading the displacement limits");
    }
    return true;
}

bool InstrumentFileReader::read_range_time() {
    Diffractometer& d = d_;
    if (num_ang_ == 0) return failure(", the number of angular motors is needed before giving range_time values");
    d.range_time_given = false;
    const int nmot = std::max(num_ang_, 0);
    d.range_time.allocate(2, kMaxRangeTimePairs, nmot, 0.0f);
    for (int m = 1; m <= nmot; ++m) {
        std::string header;
        do {
            if (!src_.next_text(header)) return failure(", reading section of pairs range - time");
            header = trim_left(header);
        } while (len_trim(header) == 0 || header[0] == '!' || header[0] == '#');
        // The motor's name (one word, possibly quoted) is not used.
        std::string name;
        int n = 0;
        if (list_read(header, name, n) != kReadOk)
            return failure(", reading name of motor and number of pairs range - time");
        if (n > kMaxRangeTimePairs) return failure(", too many pairs range - time for motor: " + trim(header));
        for (int p = 1; p <= n; ++p)
            if (!read_record_of(src_, d.range_time(1, p, m), d.range_time(2, p, m)))
                return failure(", reading pairs range - time for motor: " + trim(header));
    }
    d.range_time_given = true;
    return true;
}

bool InstrumentFileReader::read_alpha_file(const std::string& line) {
    Diffractometer& d = d_;
    // The name is all that follows the ten letters of the keyword, blanks included.
    const std::string name = trim(trim_left(substr(line, 11, static_cast<int>(kKeywordLineLen))));
    const FileKind kind = file_kind(name);
    if (kind == FileKind::missing) return fail("Error the alpha file: " + name + ", does not exist!");
    if (kind == FileKind::other) return fail("Error the alpha file: " + name + ", is not a regular file!");
    LineSource alpha(name);
    if (!alpha.is_open()) return fail("Error opening the file: " + name);
    const std::string in_alpha = "Error in file: " + name;
    std::string text;
    d.alphas.allocate(np_vert_, np_horiz_, 0.0f);
    alpha.next_text(text);  // title
    if (!read_rows(alpha, d.alphas))
        return fail(in_alpha + ", reading the efficiency of 2D-detector, efficiencies not applied!");
    if (alpha.next(text, 20)) {
        bool sigma_section = index(to_lower(text), "sigma") > 0;
        if (sigma_section) {
            d.sigma_alphas.allocate(np_vert_, np_horiz_, 0.0f);
            alpha.next_text(text);  // line under the header
            if (!read_rows(alpha, d.sigma_alphas))
                return fail(in_alpha +
                            ", reading the sigma of efficiency of 2D-detector, sigma-efficiencies not applied!");
            d.sigma_alphas_given = true;
        }
        // The shift section follows the efficiencies, or the sigmas when they are there.
        bool have_header = !sigma_section || alpha.next(text, 20);
        if (have_header && index(to_lower(text), "shift") > 0) {
            d.shifts.allocate(np_horiz_, 0.0f);
            d.shifts_given = true;
            if (!read_record_of(alpha, d.shifts)) {
                d.shifts_given = false;
                return fail(in_alpha + ", reading the pixel-shifts of 2D-detector, shifts not applied!");
            }
        }
    }
    d.alpha_file = fixlen(name, kAlphaFileLen);
    d.alphas_given = true;
    return true;
}

bool InstrumentFileReader::read_det_shifts() {
    Diffractometer& d = d_;
    if (!d.alphas_given) return true;  // shifts only come with efficiencies
    d.shifts.allocate(np_horiz_, 0.0f);
    std::string text;
    src_.next_text(text);  // the line under the keyword is not used
    if (!read_record_of(src_, d.shifts)) return failure(", reading the pixel-shifts of 2D-detector");
    d.shifts_given = true;
    return true;
}

bool InstrumentFileReader::read_resolution_surface(const std::string& value) {
    Diffractometer& d = d_;
    const std::string dim_msg = ", reading the dimension of resolution surface of the 2D-detector";
    if (!values(value, dim_msg, d.res_n1, d.res_n2)) return false;
    const long long n1 = std::max(d.res_n1, 0), n2 = std::max(d.res_n2, 0);
    if (!pixel_counts_ok(n1, n2)) return failure(dim_msg);
    d.res_surface.allocate(n1, n2, 0.0f);
    if (!read_rows(src_, d.res_surface)) return failure(", reading the resolution surface of 2D-detector");
    d.res_surface_given = true;
    return true;
}

}  // namespace

bool detail::read_text_line(std::istream& in, std::string& line, std::size_t keep, bool* overlong) {
    line.clear();
    if (overlong) *overlong = false;
    std::streambuf* sb = in.rdbuf();
    if (sb == nullptr) return false;
    using traits = std::char_traits<char>;
    int c = sb->sbumpc();
    if (c == traits::eof()) return false;
    while (c != traits::eof() && c != '\n') {
        if (line.size() < keep)
            line.push_back(static_cast<char>(c));
        else if (overlong)
            *overlong = true;
        c = sb->sbumpc();
    }
    return true;
}

Outcome read_instrument_file(std::string_view filename, Diffractometer& instrument, Orientation& orientation) {
    const std::string fname = trim(filename);
    if (file_kind(fname) == FileKind::other)
        return Failure{"Error the instrument file: " + fname + ", is not a regular file!"};
    LineSource src(fname);
    if (!src.is_open()) return Failure{"Error opening the file: " + fname};
    init_instrument(instrument);
    InstrumentFileReader reader(fname, src, instrument);
    if (!reader.read_keywords() || !reader.finish(orientation)) return reader.why();
    instrument.is_set = true;
    return {};
}

void read_current_instrm(std::string_view filename) {
    if (const Outcome read = read_instrument_file(filename, current_instrm, current_orient); !read)
        set_error(1, read.failure().message);
}

}  // namespace harvo
