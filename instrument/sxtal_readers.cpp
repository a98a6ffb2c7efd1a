#include "instrument/sxtal_readers.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/messages.h"
#include "core/text_files.h"
#include "core/words.h"
#include "instrument/numor_blocks.h"
#include "instrument/numor_file.h"

namespace harvo {

namespace {

constexpr int kAText = 80;        // the A-block text the readers see: the first character line
constexpr float kMilli = 0.001f;  // ms -> s, millidegrees -> degrees

// What sets one instrument's reader apart from the others.
struct SxtalLayout {
    std::string code;         // looked for in characters 1-4 of the first A block
    bool upper_code;          // those characters are upper-cased first
    bool blank_scan_is_q;     // an all-blank scan type marks a scan in reciprocal space
    bool area_detector_only;  // numors of the point detector are refused
    bool exact_frame_values;  // a frame holds exactly nangles + 3 values (else 4 or more, or none)
};

const SxtalLayout kK8{"K8", false, true, false, false};
const SxtalLayout kK12{"K12", false, true, true, false};
const SxtalLayout kK17{"K17", false, true, true, true};
const SxtalLayout kK22{"K22", true, false, false, true};

const std::string kQScan = fixlen("q-scan", kScanTypeLen);

// A frame number as the messages show it (five digits at most).
std::string frame_text(int k) { return trim_left(fmt_i(k, 5)); }

void fail_frame_values(int k, int numor) {
    numor_fail("Problem reading Time, Monitor, Counts, Angles parameters in the Frame: " + frame_text(k) +
               ", Numor:" + numor_digits(numor));
}

void fail_frame_counts(int k) { numor_fail("Problem reading Counts in the Frame: " + frame_text(k)); }

void fail_sizes(const SxtalNumor& num) {
    numor_fail("Problem with the sizes in Numor:" + numor_digits(num.numor) + ": pixels " + std::to_string(num.npix) +
               ", frames " + std::to_string(num.nframes) + ", angles " + std::to_string(num.nangles));
}

// Whether characters 1-4 of the first A block name the instrument.
bool names_instrument(const std::string& a1, const SxtalLayout& lay) {
    std::string code = substr(a1, 1, 4);
    if (lay.upper_code) code = u_case(code);
    return index(code, lay.code) > 0;
}

// The header blocks R1, A2, I1 and F1 (A1's text already read); false when a
// block cannot be decoded or the numor is refused (err_vorn says why).
bool read_header(NumorFile& file, const SxtalLayout& lay, const std::string& a1, bool a1_has, SxtalNumor& num) {
    if (!file.r(1, num.numor)) return false;
    if (a1_has) {
        num.instrm = fixlen(substr(a1, 1, 4), kNumorInstrmLen);
        num.header = fixlen(substr(a1, 5, 14) + "   " + substr(a1, 15, 32), kNumorHeaderLen);
    }
    std::string text;
    bool has = false;
    if (!file.a(2, kAText, text, has)) return false;
    if (has) {
        num.title = substr(text, 1, kSxtalTitleLen);
        num.scan_type = substr(text, 73, 80);
        if (lay.blank_scan_is_q && len_trim(num.scan_type) == 0) num.scan_type = kQScan;
    }

    IntBlock ints;
    if (!file.i(1, 31, num.numor, ints)) return false;
    if (ints.has()) {
        if (lay.area_detector_only && ints(2) != 2) {
            numor_fail("This numor was made using Point detector in the " + lay.code + " Instrument");
            return false;
        }
        take_scan_layout(ints, num);
    }

    RealBlock reals;
    if (!file.f(1, 50, num.numor, reals)) return false;
    if (reals.has()) {
        for (int c = 1; c <= 3; ++c) num.hkl_min(c) = reals(c);
        for (int c = 1; c <= 5; ++c) num.angles(c) = reals(3 + c);
        // The file gives UB row by row.
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= 3; ++j) num.ub(i, j) = reals(9 + 3 * (i - 1) + (j - 1));
        num.wave = reals(18);
        for (int c = 1; c <= 3; ++c) {
            num.hkl_max(c) = reals(21 + c);
            num.delta_hkl(c) = reals(24 + c);
            num.scan(c) = reals(35 + c);
        }
        num.value_f30 = reals(30);
        num.preset = reals(39);
        num.coupling_fact = reals(43);
        for (int c = 1; c <= 5; ++c) num.conditions(c) = reals(45 + c);
    }
    return true;
}

// Column `col` of the frame table from the m values of the frame's F block:
// time (ms), monitor, total counts, then the angles (millidegrees).
void store_frame_values(SxtalNumor& num, long col, const RealBlock& reals, int m) {
    if (m < 1) return;
    num.frame_values(1, col) = reals(1) * kMilli;
    num.frame_values(2, col) = reals(2);
    num.frame_values(3, col) = reals(3);
    for (int r = 4; r <= m; ++r) num.frame_values(r, col) = reals(r) * kMilli;
}

// Column `col` of the counts from the frame's I block; false (error B) unless
// it holds exactly npix values.
bool store_frame_counts(SxtalNumor& num, long col, const IntBlock& ints, int k) {
    if (ints.count != num.npix) {
        fail_frame_counts(k);
        return false;
    }
    for (int p = 1; p <= num.npix; ++p) num.counts(p, col) = static_cast<float>(ints(p));
    return true;
}

// Creates the zeroed tables of `cols` frames once the sizes are known to fit:
// a frame holds at most `pix_limit` counts, and the tables of all frames at
// most `total_limit` values (what the numor's lines can hold, so that a
// damaged header cannot ask for a huge allocation). A negative pixel or frame
// count counts as 0; a negative angle count leaves no room for the three
// fixed rows and is refused.
bool allocate_frames(SxtalNumor& num, std::int64_t cols, std::int64_t pix_limit, std::int64_t total_limit) {
    const std::int64_t rows = static_cast<std::int64_t>(num.nangles) + 3;
    const std::int64_t npix = num.npix < 0 ? 0 : num.npix;
    if (cols < 0) cols = 0;
    if (num.nangles < 0 || npix > pix_limit || rows > pix_limit || npix * cols > total_limit ||
        rows * cols > total_limit) {
        fail_sizes(num);
        return false;
    }
    num.counts.allocate(npix, cols, 0.0f);
    num.frame_values.allocate(rows, cols, 0.0f);
    return true;
}

// K8, K12 and K17: the whole numor, frame k in the blocks F(k+1) and I(k+1).
void read_whole_numor(std::string_view filename, SxtalNumor& num, const SxtalLayout& lay, bool info_only) {
    num = SxtalNumor{};
    clear_error();
    NumorFile file;
    if (!file.load(filename, " Problems trying to read the Numor for " + lay.code + " Instrument in file ")) return;
    file.locate();

    std::string a1;
    bool a1_has = false;
    if (!file.a(1, kAText, a1, a1_has)) return;
    if (!names_instrument(a1, lay)) return numor_fail("This numor does not correspond with " + lay.code + " Format");
    if (!read_header(file, lay, a1, a1_has, num)) return;
    if (info_only) return;

    const std::int64_t limit = 10 * static_cast<std::int64_t>(file.nlines());
    if (!allocate_frames(num, num.nframes, limit, limit)) return;
    const int rows = num.nangles + 3;
    bool q_frames = false;
    RealBlock reals;
    IntBlock ints;
    for (int k = 1; k <= num.nframes; ++k) {
        if (!file.f(k + 1, 0, num.numor, reals)) return;
        const int m = reals.has() ? reals.count : 0;
        // Time, monitor and total counts come with at least one angle, and a
        // frame holds no more angles than the numor declares.
        const bool usable = lay.exact_frame_values ? m == rows : m < 1 || (m >= 4 && m <= rows);
        if (!usable) return fail_frame_values(k, num.numor);
        store_frame_values(num, k, reals, m);
        if (!lay.exact_frame_values && m >= 6) q_frames = true;
        if (!file.i(k + 1, 0, num.numor, ints)) return;
        if (!store_frame_counts(num, k, ints, k)) return;
    }
    if (q_frames) num.scan_type = kQScan;
}

// Reads the next line as the numor readers hold it (80 characters; a carriage
// return before the line feed is part of the line end).
bool next_numor_line(std::istream& in, std::string& line) {
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = fixlen(line, kNumorLineLen);
    return true;
}

// A K22 numor read piece by piece. Every frame has the same number of lines,
// so frame k starts header_lines + (k - 1) * frame_lines lines into the file.
// The start of every frame passed is remembered: going back to a frame is a
// seek, going forward a skip of whole frames; the file is never loaded whole.
class FramedNumor {
  public:
    FramedNumor(const std::string& name, int header_lines, int frame_lines)
        : in_(name, std::ios::in | std::ios::binary), header_lines_(header_lines), frame_lines_(frame_lines) {}
    bool is_open() const { return in_.is_open(); }

    // The next n lines from where the file stands; false when the file ends first.
    bool read(long n, Array1<std::string>& lines) {
        lines.allocate(n, std::string(kNumorLineLen, ' '));
        for (long i = 1; i <= n; ++i)
            if (!next_numor_line(in_, lines(i))) return false;
        return true;
    }

    // Puts the file at the first line of frame k (k >= 1); false when the file ends before it.
    bool seek_frame(int k) {
        in_.clear();
        if (starts_.empty()) {
            in_.seekg(0);
            if (!skip(header_lines_)) return false;
            starts_.push_back(in_.tellg());
        }
        const auto have = static_cast<long>(starts_.size());
        if (k <= have) {
            in_.seekg(starts_[static_cast<std::size_t>(k - 1)]);
            return true;
        }
        in_.seekg(starts_.back());
        while (static_cast<long>(starts_.size()) < k) {
            if (!skip(frame_lines_)) return false;
            starts_.push_back(in_.tellg());
        }
        return true;
    }

  private:
    // Skips n lines; false unless a further line follows them.
    bool skip(long n) {
        std::string line;
        for (long i = 0; i < n; ++i)
            if (!std::getline(in_, line)) return false;
        return in_.peek() != std::ifstream::traits_type::eof();
    }

    std::ifstream in_;
    int header_lines_;
    int frame_lines_;
    std::vector<std::streampos> starts_;  // starts_[k - 1]: first line of frame k
};

bool regular_file(const std::string& name) { return file_kind(name) == FileKind::regular; }

// The frames wanted: the entries of the list within 1 .. nframes, in order,
// repeats kept; without a list all frames.
std::vector<int> frame_selection(const std::optional<std::vector<int>>& frames, int nframes) {
    std::vector<int> sel;
    if (frames) {
        for (int k : *frames)
            if (k >= 1 && k <= nframes) sel.push_back(k);
    } else {
        for (int k = 1; k <= nframes; ++k) sel.push_back(k);
    }
    return sel;
}

}  // namespace

void read_sxtal_numor(std::string_view filename, std::string_view instrm, SxtalNumor& num, std::optional<bool> info,
                      const std::optional<std::vector<int>>& frames) {
    clear_error();
    if (len_trim(filename) == 0 || len_trim(instrm) == 0) return;
    const std::string code = trim(fixlen(u_case(trim_left(instrm)), 6));
    if (index(filename, ".Z") > 0) {
        numor_fail(" Numor file is compressed. Please uncompress the numor before to use this routine");
        return;
    }
    const bool info_only = info.value_or(false);
    const std::string path = trim(filename);
    if (code == "K8") {
        read_numor_k8(path, num, info_only);
    } else if (code == "K12") {
        read_numor_k12(path, num, info_only);
    } else if (code == "K17") {
        read_numor_k17(path, num, info_only);
    } else if (code == "K22" || code == "K22_HB") {
        info_message("Reading ASCII files");
        read_numor_k22(path, num, frames, info_only);
    } else {
        numor_fail(" Not Implemented for the SXTAL Instrument name: " + trim(instrm));
    }
}

void read_numor_k8(std::string_view filename, SxtalNumor& num, bool info_only) {
    read_whole_numor(filename, num, kK8, info_only);
}
void read_numor_k12(std::string_view filename, SxtalNumor& num, bool info_only) {
    read_whole_numor(filename, num, kK12, info_only);
}
void read_numor_k17(std::string_view filename, SxtalNumor& num, bool info_only) {
    read_whole_numor(filename, num, kK17, info_only);
}

namespace {

// Reads and keeps the header of a K22 numor new to the record. The record
// names the file only once the header has been read whole, so that a failed
// read is never taken for a cached header by the next call.
bool read_k22_header(const std::string& name, SxtalNumor& num) {
    init_sxtal_numor(num);
    define_numor_header_frame_size(name, num.header_lines, num.frame_lines);
    if (err_vorn.flag) return false;
    FramedNumor in(name, num.header_lines, num.frame_lines);
    Array1<std::string> lines;
    if (!in.is_open()) {
        numor_fail(" The file " + name + " cannot be opened.");
        return false;
    }
    if (!in.read(num.header_lines, lines)) {
        numor_fail(" " + name + " has no header.");
        return false;
    }
    NumorFile file;
    file.use_lines(std::move(lines));
    file.locate();
    std::string a1;
    bool a1_has = false;
    if (!file.a(1, kAText, a1, a1_has)) return false;
    if (!names_instrument(a1, kK22)) {
        numor_fail("This numor does not match with K22 Format");
        return false;
    }
    if (!read_header(file, kK22, a1, a1_has, num)) return false;
    num.filename = fixlen(name, kSxtalFilenameLen);
    return true;
}

// The frames of a K22 numor whose header the record holds.
void read_k22_frames(const std::string& name, SxtalNumor& num, const std::optional<std::vector<int>>& frames) {
    // The frames the header announces must fit in the file (a line takes one
    // byte at least), and a frame's frame_lines lines hold at most ten values a line.
    std::error_code ec;
    const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(name, ec));
    if (num.frame_lines < 1 || static_cast<std::int64_t>(num.nframes) * num.frame_lines > bytes) return fail_sizes(num);
    num.frames.deallocate();
    const std::vector<int> sel = frame_selection(frames, num.nframes);
    if (frames && sel.empty()) return numor_fail(" Invalid frames selection.");
    const auto n = static_cast<long>(sel.size());
    num.frames.allocate(n);
    for (long i = 1; i <= n; ++i) num.frames(i) = sel[static_cast<std::size_t>(i - 1)];
    const std::int64_t pix_limit = 10 * static_cast<std::int64_t>(num.frame_lines);
    if (!allocate_frames(num, n, pix_limit, pix_limit * n)) return;

    FramedNumor in(name, num.header_lines, num.frame_lines);
    if (!in.is_open()) return numor_fail(" The file " + name + " cannot be opened.");
    for (long i = 1; i <= n; ++i) {
        const int k = sel[static_cast<std::size_t>(i - 1)];
        Array1<std::string> lines;
        if (!in.seek_frame(k) || !in.read(num.frame_lines, lines))
            return numor_fail("End of file reached while reading the Frame: " + frame_text(k) +
                              ", Numor:" + numor_digits(num.numor));
        NumorFile file;
        file.use_lines(std::move(lines));
        file.locate();
        RealBlock reals;
        IntBlock ints;
        if (!file.f(1, 0, num.numor, reals)) return;
        if (!reals.has() || reals.count != num.nangles + 3) return fail_frame_values(k, num.numor);
        store_frame_values(num, i, reals, reals.count);
        if (!file.i(1, 0, num.numor, ints)) return;
        if (!store_frame_counts(num, i, ints, k)) return;
    }
}

}  // namespace

void read_numor_k22(std::string_view filename, SxtalNumor& num, const std::optional<std::vector<int>>& frames,
                    bool info_only) {
    clear_error();
    const std::string name = trim(filename);
    if (!regular_file(name)) return numor_fail(" The file " + name + " does not exist.");
    // A new file's header is read and kept in the record.
    if (!text_equal(name, num.filename) && !read_k22_header(name, num)) return;
    if (info_only) return;
    read_k22_frames(name, num, frames);
}

}  // namespace harvo
