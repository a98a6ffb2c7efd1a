/*
 * Reads the ASCII numor files of five powder instruments into a PowderNumor record.
 * read_powder_numor picks a reader by the upper-cased instrument code. Each reader resets the
 * record and the error, loads a NumorFile, checks the file's block pattern or its instrument code,
 * and then reads numbered R, A, I, F (or J) blocks, copying values by their position. Any failure
 * goes through numor_fail and ends the reader at once, so the record keeps what was copied so far.
 * Sizes taken from the file pass sizes_fit before any array is allocated. After a whole read, the
 * dispatcher checks the monitors, then the angles.
 */
#include "instrument/powder_readers.h"

#include <cmath>
#include <cstdint>

#include "core/fortran_format.h"
#include "core/ftext.h"
#include "core/error_record.h"
#include "core/words.h"
#include "instrument/numor_blocks.h"
#include "instrument/numor_file.h"

namespace harvo {

namespace {

constexpr int kAText = 80;        // A-block text seen by most readers: the first character line
constexpr int kAText40 = 1024;    // K40 reads its A blocks whole
constexpr float kMilli = 0.001f;  // ms -> s, millidegrees -> degrees

// Instrument code and header from the text of the first A block.
void header_from_a1(const std::string& text, PowderNumor& num, bool upper) {
    // Positions are counted from 1 and include both ends. The code is characters 1–4, and the
    // header is characters 5–14 and 15–32 joined by three blanks.
    std::string code = substr(text, 1, 4);
    // Only the K5 reader passes upper as true.
    if (upper) code = u_case(code);
    num.instrm = fixlen(code, kNumorInstrmLen);
    num.header = fixlen(substr(text, 5, 14) + "   " + substr(text, 15, 32), kNumorHeaderLen);
}

// The reset of the K3N and K40 readers once the blocks are located.
void reset_single_frame(PowderNumor& num) {
    // Wipes every field before setting one frame and the 2theta scan type, so the caller must fill
    // everything else after this call.
    num = PowderNumor{};
    num.nframes = 1;
    num.scan_type = fixlen("2theta", kScanTypeLen);
}

// Sizes read from a numor become array extents only when they are not
// negative and the arrays fit in what the numor's lines can hold (at most ten
// values a line), so a damaged header cannot ask for a huge allocation.
bool sizes_fit(const NumorFile& file, std::int64_t rows, std::int64_t cols) {
    // For example, a file of 200 lines allows 2000 values, so 64 rows by 9 columns (576) fits. The
    // 64-bit product keeps a product of two huge int sizes from overflowing.
    return rows >= 0 && cols >= 0 && rows * cols <= 10 * static_cast<std::int64_t>(file.nlines());
}

// The message lists all three sizes, so the one at fault can be seen.
void fail_sizes(const PowderNumor& num) {
    numor_fail("Problem with the sizes in Numor:" + numor_digits(num.numor) + ": pixels " + std::to_string(num.npix) +
               ", frames " + std::to_string(num.nframes) + ", angles " + std::to_string(num.nangles));
}

// The opening of the readers that know their numor by the instrument code at
// the start of the first A block: the record and the error reset, the file
// loaded and located, that block read into `a1` (`has`: it holds text) and
// its code checked. False, with the error set, when a step fails; a numor of
// another code fails with `wrong_format`.
bool open_coded_numor(std::string_view filename, std::string_view code, const std::string& wrong_format,
                      NumorFile& file, PowderNumor& num, std::string& a1, bool& has) {
    // The reset comes before the load, so a file that fails to load leaves an empty record.
    num = PowderNumor{};
    clear_error();
    if (!file.load(filename, " Problems trying to read the Numor for " + std::string(code) + " Instrument in file "))
        return false;
    file.locate();
    if (!file.a(1, kAText, a1, has)) return false;
    // The first four characters are upper-cased before the search, so "k7n" matches. index returns
    // 0 when the code is absent, which sends the numor to wrong_format.
    if (index(u_case(substr(a1, 1, 4)), code) > 0) return true;
    numor_fail(wrong_format);
    return false;
}

}  // namespace

void read_powder_numor(std::string_view filename, std::string_view instrm, PowderNumor& num, std::optional<bool> info) {
    num = PowderNumor{};
    clear_error();
    // A blank name or code returns with the error cleared and the record empty.
    if (len_trim(filename) == 0 || len_trim(instrm) == 0) return;
    // For example, "  k3n" becomes "K3N": leading blanks go, the text is upper-cased, fitted to
    // four characters and trimmed again.
    const std::string key = trim(fixlen(u_case(trim_left(instrm)), 4));
    // The name is the part after the last "/", searched from the back, so ".Z" is looked for only
    // in the file name.
    const std::string name(filename.substr(static_cast<std::size_t>(index(filename, "/", true))));
    if (index(name, ".Z") > 0) {
        numor_fail(" Numor file is compressed. Please uncompress the numor before to use this routine");
        return;
    }
    const bool info_only = info.value_or(false);
    const std::string path = trim(filename);
    if (key == "K3M")
        read_numor_k3m(path, num, info_only);
    else if (key == "K3N")
        read_numor_k3n(path, num, info_only);
    else if (key == "K7N")
        read_numor_k7n(path, num, info_only);
    else if (key == "K5")
        read_numor_k5(path, num, info_only);
    else if (key == "K40")
        read_numor_k40(path, num, info_only);
    else
        numor_fail(" Not Implemented for the Powder Instrument name: " + trim(instrm));
    // A header-only read skips both checks, because its counts and frame table may never have been
    // filled.
    if (info_only) return;
    // Every frame of a K3M numor is normalised by its own monitor.
    if (!err_vorn.flag) check_powder_monitors(num, key == "K3M");
    // The angle check runs only when the monitors passed, so at most one failure message is set.
    if (!err_vorn.flag) check_powder_angles(num);
}

bool check_powder_monitors(const PowderNumor& num, bool frames) {
    // A NaN fails here, because both the isfinite test and the comparison with 0 are false for it.
    auto fails = [&num](const std::string& what, float v) {
        if (std::isfinite(v) && v > 0.0f) return false;
        numor_fail("The monitor of " + what + "Numor:" + numor_digits(num.numor) + " is not a positive number (" +
                   list_text(v) + "): the numor cannot be used");
        return true;
    };
    if (fails("", num.monitor)) return false;
    // Frame monitors are checked only on request and only when the table has at least the monitor
    // row.
    if (!frames || !num.frame_values.allocated() || num.frame_values.extent(1) < 2) return true;
    for (long f = 1; f <= num.frame_values.extent(2); ++f)
        if (fails("frame " + std::to_string(f) + " of ", num.frame_values(2, f))) return false;
    return true;
}

bool check_powder_angles(const PowderNumor& num) {
    auto fails = [&num](const std::string& what, float v) {
        if (std::isfinite(v)) return false;
        numor_fail("The 2theta of " + what + "Numor:" + numor_digits(num.numor) + " is not a finite number (" +
                   list_text(v) + "): the numor cannot be used");
        return true;
    };
    // The instrument is taken from the record's own code (its first four characters, left-adjusted
    // and upper-cased), not from the code the caller asked for.
    const std::string code = trim(u_case(adjustl(fixlen(num.instrm, 4))));
    // Row 3 holds the frame angle, so the table counts only when it has at least three rows.
    const bool table = num.frame_values.allocated() && num.frame_values.extent(1) >= 3;
    if (code == "K3N" || (code == "K40" && num.nframes < 2)) return !fails("", num.scan(1));
    // For K5 only column 1 is checked, and a missing table passes.
    if (code == "K5") return !(table && num.frame_values.extent(2) >= 1 && fails("", num.frame_values(3, 1)));
    if ((code == "K3M" || code == "K40") && table)
        for (long f = 1; f <= num.frame_values.extent(2); ++f)
            if (fails("frame " + std::to_string(f) + " of ", num.frame_values(3, f))) return false;
    // K7N, and any other code not named above, passes without a check.
    return true;
}

void read_numor_k3m(std::string_view filename, PowderNumor& num, bool info_only) {
    const std::string wrong_format = "This numor does not correspond with K3M Format";
    const std::string counts_problem = "Counts problems in Numor format for K3M Instrument";
    num = PowderNumor{};
    clear_error();
    NumorFile file;
    if (!file.load(filename, " Problems trying to read the Numor for K3M Instrument in file ")) return;
    // The file's block pattern must equal this list exactly before any block is read.
    if (!file.pattern_is({1, 2, 1, 1, 2, 0, 0})) return numor_fail(wrong_format);
    file.locate();

    if (!file.r(1, num.numor)) return;
    std::string text;
    bool has = false;
    RealBlock reals;
    IntBlock ints;
    if (!file.a(1, kAText, text, has)) return;
    if (has) header_from_a1(text, num, false);
    if (index(u_case(num.instrm), "K3M") == 0) return numor_fail(wrong_format);
    if (!file.a(2, kAText, text, has)) return;
    if (has) num.title = substr(text, 1, kPowderTitleLen);

    // I1 holds 24 integers: manip at 4, the number of angles at 5, frames at 7 and pixels at 24.
    if (!file.i(1, 24, num.numor, ints)) return;
    if (ints.has()) {
        num.manip = ints(4);
        num.nangles = ints(5);
        num.nframes = ints(7);
        num.npix = ints(24);
    }
    if (!file.f(1, 50, num.numor, reals)) return;
    if (reals.has()) {
        num.scan_type = fixlen("2theta", kScanTypeLen);
        num.wave = reals(18);
        for (int c = 1; c <= 5; ++c) num.conditions(c) = reals(45 + c);
    }
    if (info_only) return;

    // Every frame is monitor, time, angles, counts in I2; the frame angle (row 3
    // of the table) is the first of the angles, so a frame must have one.
    const std::int64_t per_frame = static_cast<std::int64_t>(num.nangles) + num.npix + 2;
    // Worked example: 2 angles and 1600 pixels give 1604 values a frame. With 10 frames that is
    // 16040 values, which needs a file of at least 1604 lines. Zero angles fail, because row 3
    // needs the first angle.
    if (num.nangles < 1 || num.npix < 0 || !sizes_fit(file, per_frame, num.nframes)) return numor_fail(counts_problem);
    num.counts.allocate(num.npix, num.nframes, 0.0f);
    // Only rows 1–3 are filled below; the other nangles-1 rows stay at zero.
    num.frame_values.allocate(num.nangles + 2, num.nframes, 0.0f);

    if (!file.i(2, 0, num.numor, ints)) return;
    // With an empty I2 block the counts and the table stay at zero, and the time and the monitor
    // are left untouched.
    if (!ints.has()) return;
    if (ints.count != per_frame * num.nframes) return numor_fail(counts_problem);
    float time = 0.0f, monitor = 0.0f;
    for (int f = 1; f <= num.nframes; ++f) {
        // b is the offset of frame f. Its values are the monitor at b+1, the time in ms at b+2 and
        // the first angle in millidegrees at b+3. The counts follow the angles: with 2 angles they
        // start at b+5.
        const long b = static_cast<long>(f - 1) * per_frame;
        num.frame_values(1, f) = static_cast<float>(ints(b + 2)) * kMilli;
        num.frame_values(2, f) = static_cast<float>(ints(b + 1));
        num.frame_values(3, f) = static_cast<float>(ints(b + 3)) * kMilli;
        for (int p = 1; p <= num.npix; ++p) num.counts(p, f) = static_cast<float>(ints(b + num.nangles + 2 + p));
        time = time + num.frame_values(1, f);
        monitor = monitor + num.frame_values(2, f);
    }
    num.time = time;
    // The time is the sum over all frames; the monitor is the mean per frame.
    num.monitor = monitor / static_cast<float>(num.nframes);
}

namespace {

// R1, A1, A2 and what I1 and F1 hold in each K3N layout; false when a block
// cannot be decoded.
bool read_k3n_header(NumorFile& file, int layout, PowderNumor& num) {
    if (!file.r(1, num.numor)) return false;
    // Every layout takes its step from the numor number alone, and no block changes it afterwards.
    num.scan(2) = num.numor <= 102576 ? 0.2f : 0.1f;
    std::string text;
    bool has = false;
    if (!file.a(1, kAText, text, has)) return false;
    if (has) header_from_a1(text, num, false);
    if (!file.a(2, kAText, text, has)) return false;
    if (has) num.title = substr(text, 1, kPowderTitleLen);

    IntBlock ints;
    // Layout 1 reads 31 integers. The others read 8 and keep only the eighth, as control word 1.
    if (!file.i(1, layout == 1 ? 31 : 8, num.numor, ints)) return false;
    if (ints.has()) {
        if (layout == 1) {
            num.manip = ints(4);
            num.nangles = ints(5);
            num.calc_angl_type = ints(9);
            num.npix = ints(24);
            for (int c = 1; c <= 7; ++c) num.control_words(c) = ints(24 + c);
        } else {
            num.control_words(1) = ints(8);
        }
    }
    RealBlock reals;
    if (!file.f(1, layout == 1 ? 50 : layout == 2 ? 48 : 18, num.numor, reals)) return false;
    if (reals.has()) {
        if (layout == 1) {
            num.wave = reals(18);
            for (int c = 1; c <= 5; ++c) num.conditions(c) = reals(45 + c);
            num.scan(1) = reals(7);
        } else if (layout == 2) {
            num.wave = reals(18);
            for (int c = 1; c <= 3; ++c) num.conditions(c) = reals(45 + c);
        } else {
            num.monitor = reals(1);
            num.time = reals(2);
            num.scan(1) = reals(3);
            for (int c = 1; c <= 3; ++c) num.conditions(c) = reals(14 + c);
            num.wave = reals(18);
        }
    }
    return true;
}

// Layout 1: one frame, its time, monitor, total counts and angles in F2, the counts in I2.
void read_k3n_frame(NumorFile& file, PowderNumor& num, bool info_only) {
    if (!sizes_fit(file, num.npix, 1) || !sizes_fit(file, num.nangles, 1)) return fail_sizes(num);
    // nframes is still the 1 set by reset_single_frame, because layout 1's I1 does not carry it.
    num.counts.allocate(num.npix, num.nframes, 0.0f);
    num.monitor = 0.0f;
    num.time = 0.0f;
    const std::string frame_problem =
        "Problem reading Time, Monitor, Counts, Angles parameters in Numor:" + numor_digits(num.numor);
    RealBlock reals;
    if (!file.f(2, 0, num.numor, reals)) return;
    // The frame's time, monitor and total counts must all be there.
    if (!reals.has() || reals.count < 3) return numor_fail(frame_problem);
    // Rows are the F2 values plus nangles. For example, 5 values and 2 angles give 7 rows: rows
    // 4–5 are filled in degrees and rows 6–7 stay at zero.
    num.frame_values.allocate(static_cast<long>(reals.count) + num.nangles, num.nframes, 0.0f);
    num.frame_values(1, 1) = reals(1) * kMilli;
    num.frame_values(2, 1) = reals(2);
    num.frame_values(3, 1) = reals(3);
    for (int r = 4; r <= reals.count; ++r) num.frame_values(r, 1) = reals(r) * kMilli;
    num.time = num.frame_values(1, 1);
    num.monitor = num.frame_values(2, 1);
    if (info_only) return;
    IntBlock ints;
    if (!file.i(2, 0, num.numor, ints)) return;
    // The I2 block must hold exactly npix counts.
    if (ints.count != num.npix) return numor_fail("Problem reading Counts in Numor:" + numor_digits(num.numor));
    for (int p = 1; p <= num.npix; ++p) num.counts(p, 1) = static_cast<float>(ints(p));
}

// Layout 2: monitor, time, start angle and the counts all in I2.
void read_k3n_integer_counts(NumorFile& file, PowderNumor& num, bool info_only) {
    // Dropping the counts first means a header-only or short read leaves no count array.
    num.counts.deallocate();
    IntBlock ints;
    if (!file.i(2, 3, num.numor, ints)) return;
    if (!ints.has()) return;
    // The first three values are the monitor, the time and the start, so 1603 values give 1600
    // pixels.
    num.npix = ints.count - 3;
    num.monitor = static_cast<float>(ints(1));
    num.time = static_cast<float>(ints(2)) * kMilli;
    num.scan(1) = static_cast<float>(ints(3)) * kMilli;
    if (info_only || ints.count <= 3) return;
    num.counts.allocate(num.npix, 1, 0.0f);
    for (int p = 1; p <= num.npix; ++p) num.counts(p, 1) = static_cast<float>(ints(p + 3));
}

// Layout 3: the counts as reals in F2.
void read_k3n_real_counts(NumorFile& file, PowderNumor& num, bool info_only) {
    num.counts.deallocate();
    RealBlock reals;
    if (!file.f(2, 0, num.numor, reals)) return;
    if (!reals.has()) return;
    // Here the pixel count comes only from the number of F2 values.
    num.npix = reals.count;
    if (info_only) return;
    num.counts.allocate(num.npix, 1, 0.0f);
    for (int p = 1; p <= num.npix; ++p) num.counts(p, 1) = reals(p);
}

}  // namespace

void read_numor_k3n(std::string_view filename, PowderNumor& num, bool info_only) {
    num = PowderNumor{};
    clear_error();
    NumorFile file;
    if (!file.load(filename, " Problems trying to read the Numor for K3N Instrument in file ")) return;
    int layout = 0;
    // The three layouts are told apart only by their block pattern. Layout 2 has the same pattern
    // that read_numor_k3m requires.
    if (file.pattern_is({1, 2, 1, 2, 2, 0, 0}))
        layout = 1;
    else if (file.pattern_is({1, 2, 1, 1, 2, 0, 0}))
        layout = 2;
    else if (file.pattern_is({1, 2, 1, 2, 1, 0, 0}))
        layout = 3;
    else
        return numor_fail("This numor does not correspond with K3N Format");
    file.locate();
    // The reset comes after the pattern test and locate but before any block is read.
    reset_single_frame(num);

    if (!read_k3n_header(file, layout, num)) return;
    if (layout == 1)
        read_k3n_frame(file, num, info_only);
    else if (layout == 2)
        read_k3n_integer_counts(file, num, info_only);
    else
        read_k3n_real_counts(file, num, info_only);
}

void read_numor_k7n(std::string_view filename, PowderNumor& num, bool info_only) {
    NumorFile file;
    std::string text;
    bool has = false;
    if (!open_coded_numor(filename, "K7N", "This numor does not correspond to K7N Format", file, num, text, has))
        return;
    RealBlock reals;
    IntBlock ints;
    if (!file.r(1, num.numor)) return;
    if (has) header_from_a1(text, num, false);
    if (!file.a(2, kAText, text, has)) return;
    if (has) {
        num.title = substr(text, 1, kPowderTitleLen);
        // The scan type is taken from characters 73–80 of A2.
        num.scan_type = substr(text, 73, 80);
    }

    if (!file.i(1, 31, num.numor, ints)) return;
    if (ints.has()) take_scan_layout(ints, num);
    if (!file.f(1, 50, num.numor, reals)) return;
    if (reals.has()) {
        num.wave = reals(18);
        // The scan start, step and width are F1 values 36–38.
        for (int c = 1; c <= 3; ++c) num.scan(c) = reals(35 + c);
        for (int c = 1; c <= 5; ++c) num.conditions(c) = reals(45 + c);
    }

    // Each frame's table column needs nangles+3 rows: the time, the monitor and the third value,
    // then the angles.
    if (num.nangles < 0 || !sizes_fit(file, num.npix, num.nframes) ||
        !sizes_fit(file, static_cast<std::int64_t>(num.nangles) + 3, num.nframes))
        return fail_sizes(num);
    num.counts.allocate(num.npix, num.nframes, 0.0f);
    num.frame_values.allocate(num.nangles + 3, num.nframes, 0.0f);
    num.monitor = 0.0f;
    num.time = 0.0f;
    for (int f = 1; f <= num.nframes; ++f) {
        // Frame f is described by block F(f+1) and counted in block I(f+1).
        if (!file.f(f + 1, 0, num.numor, reals)) return;
        // Every frame's F block must hold exactly nangles+3 values.
        if (!reals.has() || reals.count != num.nangles + 3)
            return numor_fail("Problem reading Time, Monitor, Counts, Angles parameters in Frame: " +
                              std::to_string(f) + " Numor:" + numor_digits(num.numor));
        num.frame_values(1, f) = reals(1) * kMilli;
        num.frame_values(2, f) = reals(2);
        num.frame_values(3, f) = reals(3);
        for (int r = 4; r <= num.nangles + 3; ++r) num.frame_values(r, f) = reals(r) * kMilli;
        num.time = num.time + num.frame_values(1, f);
        num.monitor = num.monitor + num.frame_values(2, f);
        // With info_only the loop ends after frame 1's values, before its counts are read.
        if (info_only) return;
        if (!file.i(f + 1, 0, num.numor, ints)) return;
        if (ints.count != num.npix) return numor_fail("Problem reading Counts in Frame: " + std::to_string(f));
        for (int p = 1; p <= num.npix; ++p) num.counts(p, f) = static_cast<float>(ints(p));
    }
    // The mean monitor per frame; a numor without frames keeps 0.
    if (num.nframes >= 1) num.monitor = num.monitor / static_cast<float>(num.nframes);
}

void read_numor_k5(std::string_view filename, PowderNumor& num, bool info_only) {
    constexpr int kCells = 64;
    constexpr int kBanks = 9;
    NumorFile file;
    std::string text;
    bool has = false;
    if (!open_coded_numor(filename, "K5", "This numor does not correspond with K5 Format", file, num, text, has))
        return;
    RealBlock reals;
    IntBlock ints;
    // The sizes are fixed at 64 cells by 9 banks, and both arrays are allocated before R1. They
    // therefore exist even when a later block fails.
    num.npix = kCells;
    num.nframes = kBanks;
    num.counts.allocate(kCells, kBanks, 0.0f);
    num.frame_values.allocate(12, kBanks, 0.0f);
    if (!file.r(1, num.numor)) return;
    if (has) header_from_a1(text, num, true);

    if (!file.a(2, kAText, text, has)) return;
    if (has) {
        // "Title : <title> ... Subtitle": the title follows the first colon.
        if (const int i = index(text, "Title"); i > 0) {
            // For example, "Title : Si std  Subtitle" gives the part ": Si std  ", and the title
            // becomes "Si std".
            const std::string part = trim_left(substr(text, i + 5, index(text, "Subtitle") - 1));
            if (const int c = index(part, ":"); c > 0)
                num.title = fixlen(trim(std::string_view(part).substr(static_cast<std::size_t>(c))), kPowderTitleLen);
        }
        num.scan_type = fixlen("2Theta", kScanTypeLen);
    }

    if (!file.f(1, 39, num.numor, reals)) return;
    if (reals.has()) {
        num.monitor = reals(1);
        num.time = reals(2);
        num.wave = reals(5);
        num.scan(1) = reals(12);
        // Only column 1 of the table is filled: the time, the monitor, F1 value 11, then F1 values
        // 31–39 in rows 4–12. The other eight columns stay at zero.
        num.frame_values(1, 1) = reals(2);
        num.frame_values(2, 1) = reals(1);
        num.frame_values(3, 1) = reals(11);
        for (int r = 4; r <= 12; ++r) num.frame_values(r, 1) = reals(27 + r);
    }
    // F2 lists the temperatures as sample, regulation, setpoint, the reverse of the order in
    // conditions.
    if (!file.f(2, 3, num.numor, reals)) return;
    if (reals.has()) {
        num.conditions(3) = reals(1);
        num.conditions(2) = reals(2);
        num.conditions(1) = reals(3);
    }
    if (info_only) return;
    for (int b = 1; b <= kBanks; ++b) {
        if (!file.i(b, 0, num.numor, ints)) return;
        if (ints.count != kCells)
            return numor_fail("Problem reading Counts for Detector " + std::to_string(b) + " for K5 Instrument");
        for (int p = 1; p <= kCells; ++p) num.counts(p, b) = static_cast<float>(ints(p));
    }
}

void read_numor_k40(std::string_view filename, PowderNumor& num, bool info_only) {
    num = PowderNumor{};
    clear_error();
    NumorFile file;
    // load_k40 replaces the load, pattern test and locate used by the other readers, and no
    // instrument code is checked.
    if (!file.load_k40(filename)) return;
    reset_single_frame(num);

    if (!file.r(1, num.numor)) return;
    std::string text;
    bool has = false;
    RealBlock reals;
    IntBlock ints;
    if (!file.a(1, kAText40, text, has)) return;
    if (has) header_from_a1(text, num, false);
    if (!file.a(2, kAText40, text, has)) return;
    if (has) {
        // "Title : <title>" up to the line of "Local", then "<sample>--<title>".
        if (const int i = index(text, "Title :"); i > 0)
            num.title = fixlen(trim(substr(text, i + 7, index(text, "Local") - 2)), kPowderTitleLen);
        // The offsets 7 and 20 skip the labels. When a sample line is present, the title becomes
        // "<sample>--<title>" built from the title found just before.
        if (const int k = index(text, "SAMPLE             :"); k > 0)
            num.title = fixlen(trim(substr(text, k + 20, index(text, "Experimentalist") - 2)) + "--" + trim(num.title),
                               kPowderTitleLen);
    }

    // Wanted values are scattered over F1, F5 and F6: the wavelength is F1 value 4, the monitor
    // and time are F5 values 51–52, and the temperatures and scan start are F6 values 2–5.
    if (!file.f(1, 4, num.numor, reals)) return;
    if (reals.has()) num.wave = reals(4);
    if (!file.f(5, 52, num.numor, reals)) return;
    if (reals.has()) {
        num.monitor = reals(51);
        num.time = reals(52);
    }
    if (!file.f(6, 5, num.numor, reals)) return;
    if (reals.has()) {
        for (int c = 1; c <= 3; ++c) num.conditions(c) = reals(1 + c);
        num.scan(1) = reals(5);
    }
    if (info_only) return;
    if (!file.j(1, 0, num.numor, ints)) return;
    // The number of J1 values sets npix.
    num.npix = ints.count;
    if (num.npix < 0) return fail_sizes(num);
    // Degrees per cell of the 160-degree banana; a numor without counts keeps 0.
    if (num.npix >= 1) num.scan(2) = 160.0f / static_cast<float>(num.npix);
    // An empty J1 block leaves no count array.
    if (!ints.has()) return;
    num.counts.allocate(num.npix, 1, 0.0f);
    for (int p = 1; p <= num.npix; ++p) num.counts(p, 1) = static_cast<float>(ints(p));
}

}  // namespace harvo
