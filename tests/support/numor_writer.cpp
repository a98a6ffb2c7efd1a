#include "numor_writer.h"

#include <fstream>
#include <stdexcept>

#include "core/fortran_format.h"
#include "core/ftext.h"

namespace harvo {

namespace {

// Width of each separator line and each character line.
constexpr int kLine = 80;

// Values the file stores in milli-units (ms, mdeg).
float milli(float v) { return v * 1000.0f; }
// Times and angles are stored in thousandths, rounded with nint: 0.25 s becomes 250.
int milli_int(float v) { return nint(v * 1000.0f); }

// The first A block: code, the two header parts, blank to the end of the line.
NumorBlock head_block(const NumorHead& h) {
    // Fields of 4, 10 and 18 characters, 32 in all, then padded to one full line.
    return a_block(fixlen(fixlen(h.instrm, 4) + fixlen(h.user, 10) + fixlen(h.date, 18), kLine));
}

// A block of `n` zeros with some positions set (1-based).
template <class T>
std::vector<T> values_with(std::size_t n, std::initializer_list<std::pair<std::size_t, T>> set) {
    // Positions are 1-based: values_with<int>(5, {{2, 7}}) gives {0,7,0,0,0}. Position 0, or one
    // past n, makes at() throw std::out_of_range.
    std::vector<T> v(n, T{});
    for (const auto& [pos, value] : set) v.at(pos - 1) = value;
    return v;
}

}  // namespace

NumorBlock r_block(int numor, std::vector<std::string> text, int third) {
    NumorBlock b;
    b.kind = 'R';
    // The counts row is the numor, the number of text lines, then `third`.
    b.counts = {numor, static_cast<int>(text.size()), third};
    b.text = std::move(text);
    return b;
}

NumorBlock a_block(std::string_view chars, std::vector<std::string> text) {
    NumorBlock b;
    b.kind = 'A';
    b.counts = {static_cast<int>(chars.size()), static_cast<int>(text.size())};
    b.text = std::move(text);
    // Chars are cut into 80-character lines, the last one possibly shorter: 170 characters give
    // lines of 80, 80 and 10, while counts records 170.
    for (std::size_t i = 0; i < chars.size(); i += kLine) b.chars.emplace_back(chars.substr(i, kLine));
    return b;
}

NumorBlock s_block(std::array<int, 5> fields, std::vector<std::string> text) {
    NumorBlock b;
    b.kind = 'S';
    // The text line count goes in fifth place, between fields[3] and fields[4].
    b.counts = {fields[0], fields[1], fields[2], fields[3], static_cast<int>(text.size()), fields[4]};
    b.text = std::move(text);
    return b;
}

NumorBlock f_block(std::vector<float> values, std::vector<std::string> text) {
    NumorBlock b;
    b.kind = 'F';
    b.counts = {static_cast<int>(values.size()), static_cast<int>(text.size())};
    b.text = std::move(text);
    b.reals = std::move(values);
    return b;
}

NumorBlock i_block(std::vector<int> values, std::vector<std::string> text) {
    NumorBlock b;
    b.kind = 'I';
    b.counts = {static_cast<int>(values.size()), static_cast<int>(text.size())};
    b.text = std::move(text);
    b.ints = std::move(values);
    return b;
}

NumorBlock j_block(std::vector<int> values, std::vector<std::string> text) {
    NumorBlock b = i_block(std::move(values), std::move(text));
    b.kind = 'J';
    return b;
}

// V blocks hold only lines and are written with no counts row.
NumorBlock v_block(std::vector<std::string> lines) {
    NumorBlock b;
    b.kind = 'V';
    b.text = std::move(lines);
    return b;
}

// Each block starts with a line of 80 copies of its kind letter. Then come counts as (10I8) except
// for V, text lines, character lines, reals as (5E16.8), and integers as (8I10) for J or (10I8)
// otherwise. Empty parts write nothing.
std::string numor_text(const NumorBlocks& blocks) {
    std::string out;
    for (const NumorBlock& b : blocks) {
        out += std::string(kLine, b.kind) + '\n';
        if (b.kind != 'V') out += fformat("(10I8)", b.counts);
        for (const std::string& t : b.text) out += t + '\n';
        for (const std::string& c : b.chars) out += c + '\n';
        if (!b.reals.empty()) out += fformat("(5E16.8)", b.reals);
        if (!b.ints.empty()) out += fformat(b.kind == 'J' ? "(8I10)" : "(10I8)", b.ints);
    }
    return out;
}

std::string numor_name(int numor) { return fmt_i(numor, 6, 6); }

void write_numor_file(const std::string& path, const std::string& text) {
    std::ofstream os(path, std::ios::binary | std::ios::trunc);
    os << text;
    // Throws std::runtime_error when opening or writing leaves the stream failed.
    if (!os) throw std::runtime_error("cannot write " + path);
}

NumorBlocks k3m_blocks(const K3mNumor& n) {
    // Angle and pixel counts come from the first frame, so all frames are expected to share its
    // sizes.
    const int nangles = n.frames.empty() ? 0 : static_cast<int>(n.frames.front().angles.size());
    const int npix = n.frames.empty() ? 0 : static_cast<int>(n.frames.front().counts.size());
    std::vector<int> frames;
    // Each frame adds its monitor, time in ms, angles in mdeg, then its counts; 2 frames with 3
    // angles and 4 pixels give 18 integers.
    for (const K3mFrame& f : n.frames) {
        frames.push_back(f.monitor);
        frames.push_back(milli_int(f.time));
        for (float a : f.angles) frames.push_back(milli_int(a));
        frames.insert(frames.end(), f.counts.begin(), f.counts.end());
    }
    auto f1 = values_with<float>(50, {{18, n.wave}});
    // Index 45 + c is 1-based position 46 to 50.
    for (std::size_t c = 0; c < 5; ++c) f1[45 + c] = n.conditions[c];
    return {
        r_block(n.head.numor),
        head_block(n.head),
        a_block(fixlen(n.head.title, kLine)),
        i_block(values_with<int>(31, {{4, n.manip}, {5, nangles}, {7, static_cast<int>(n.frames.size())}, {24, npix}})),
        f_block(f1),
        s_block(),
        i_block(frames)};
}

NumorBlocks k3n_blocks(const K3nNumor& n) {
    std::vector<int> i1(31, 0);
    auto f1 = values_with<float>(50, {{18, n.wave}});
    // Indices here are zero-based, so i1[3] is position 4. Layout 1 sets manip, angle count, angle
    // type and pixel count, puts control words at positions 25..31, conditions at 46..50 and scan
    // start at 7. Other layouts put control word 0 at position 8.
    if (n.layout == 1) {
        i1[3] = n.manip;
        i1[4] = static_cast<int>(n.angles.size());
        i1[8] = n.calc_angl_type;
        i1[23] = static_cast<int>(n.counts.size());
        for (std::size_t c = 0; c < 7; ++c) i1[24 + c] = n.control_words[c];
        for (std::size_t c = 0; c < 5; ++c) f1[45 + c] = n.conditions[c];
        f1[6] = n.scan_start;
    } else {
        i1[7] = n.control_words[0];
        // Layout 2 puts three conditions at 46..48. Any other layout puts monitor, time and scan
        // start at 1..3 and conditions at 15..17.
        if (n.layout == 2) {
            for (std::size_t c = 0; c < 3; ++c) f1[45 + c] = n.conditions[c];
        } else {
            f1[0] = n.monitor;
            f1[1] = n.time;
            f1[2] = n.scan_start;
            for (std::size_t c = 0; c < 3; ++c) f1[14 + c] = n.conditions[c];
        }
    }
    NumorBlocks blocks{r_block(n.head.numor), head_block(n.head), a_block(fixlen(n.head.title, kLine)),
                       i_block(i1),           f_block(f1),        s_block()};
    if (n.layout == 1) {
        std::vector<float> f2{milli(n.time), n.monitor, n.total_counts};
        for (float a : n.angles) f2.push_back(milli(a));
        blocks.push_back(f_block(f2));
        blocks.push_back(i_block(n.counts));
    } else if (n.layout == 2) {
        std::vector<int> i2{nint(n.monitor), milli_int(n.time), milli_int(n.scan_start)};
        i2.insert(i2.end(), n.counts.begin(), n.counts.end());
        blocks.push_back(i_block(i2));
    } else {
        blocks.push_back(f_block(std::vector<float>(n.counts.begin(), n.counts.end())));
    }
    return blocks;
}

NumorBlocks k7n_blocks(const K7nNumor& n) {
    const int nangles = n.frames.empty() ? 0 : static_cast<int>(n.frames.front().angles.size());
    const int npix = n.frames.empty() ? 0 : static_cast<int>(n.frames.front().counts.size());
    std::vector<int> i1 = values_with<int>(
        31, {{4, n.manip}, {5, nangles}, {7, static_cast<int>(n.frames.size())}, {9, n.calc_angl_type}, {24, npix}});
    // i1[24] is position 25, so the control words fill 25..31, right after the pixel count at 24.
    for (std::size_t c = 0; c < 7; ++c) i1[24 + c] = n.control_words[c];
    auto f1 = values_with<float>(50, {{18, n.wave}});
    for (std::size_t c = 0; c < 3; ++c) f1[35 + c] = n.scan[c];
    for (std::size_t c = 0; c < 5; ++c) f1[45 + c] = n.conditions[c];
    // The text A block is the title in 72 characters and the scan type in 8, exactly one line.
    NumorBlocks blocks{r_block(n.head.numor), head_block(n.head),
                       a_block(fixlen(n.head.title, 72) + fixlen(n.scan_type, 8)), i_block(i1), f_block(f1)};
    int k = 0;
    // Each frame adds an S block numbered from 1, then an F block of time, monitor, total counts
    // and angles, then its counts.
    for (const K7nFrame& f : n.frames) {
        std::vector<float> fv{milli(f.time), f.monitor, f.total_counts};
        for (float a : f.angles) fv.push_back(milli(a));
        blocks.push_back(s_block({++k, 0, 0, 0, 0}));
        blocks.push_back(f_block(fv));
        blocks.push_back(i_block(f.counts));
    }
    return blocks;
}

NumorBlocks k5_blocks(const K5Numor& n) {
    auto f1 =
        values_with<float>(39, {{1, n.monitor}, {2, n.time}, {5, n.wave}, {11, n.detector_angle}, {12, n.scan_start}});
    // Bank angles fill positions 31..39, the end of the 39-value block.
    for (std::size_t b = 0; b < 9; ++b) f1[30 + b] = n.bank_angles[b];
    // The text line is "Title : " plus the title, padded to 44 characters, then the subtitle,
    // padded to one line.
    NumorBlocks blocks{r_block(n.head.numor), head_block(n.head),
                       a_block(fixlen(fixlen("Title : " + n.head.title, 44) + "Subtitle : " + n.subtitle, kLine)),
                       f_block(f1), f_block({n.t_sample, n.t_regulation, n.t_setpoint})};
    for (const std::vector<int>& bank : n.counts) blocks.push_back(i_block(bank));
    return blocks;
}

NumorBlocks k40_blocks(const K40Numor& n) {
    // Each part fills exactly one line, so the A block has three lines, or four with a sample.
    std::string a2 = fixlen("Title : " + n.head.title, kLine) + fixlen("Local contact : " + n.local_contact, kLine);
    if (!n.sample.empty()) a2 += fixlen("SAMPLE             : " + n.sample, kLine);
    a2 += fixlen("Experimentalist : " + n.experimentalist, kLine);
    // Temperatures go at positions 2..4 and scan start at 5; position 1 stays zero.
    auto f6 = values_with<float>(
        5, {{2, n.temperatures[0]}, {3, n.temperatures[1]}, {4, n.temperatures[2]}, {5, n.scan_start}});
    // Order: R, head A, text A, empty S, then six F blocks: wavelength, three zero blocks, monitor
    // and time at 51..52, temperatures. The counts come last as a J block.
    return {r_block(n.head.numor),
            head_block(n.head),
            a_block(a2),
            s_block(),
            f_block(values_with<float>(10, {{4, n.wave}})),
            f_block(std::vector<float>(10, 0.0f)),
            f_block(std::vector<float>(10, 0.0f)),
            f_block(std::vector<float>(10, 0.0f)),
            f_block(values_with<float>(55, {{51, n.monitor}, {52, n.time}})),
            f_block(f6),
            j_block(n.counts)};
}

namespace {

NumorBlocks sxtal_header_blocks(const SxtalNumorData& n) {
    const int nangles = n.frames.empty() ? 0 : static_cast<int>(n.frames.front().angles.size());
    const int npix = n.frames.empty() ? 0 : static_cast<int>(n.frames.front().counts.size());
    std::vector<int> i1 = values_with<int>(31, {{2, n.detector},
                                                {4, n.manip},
                                                {5, nangles},
                                                {7, static_cast<int>(n.frames.size())},
                                                {9, n.calc_angl_type},
                                                {24, npix}});
    for (std::size_t c = 0; c < 7; ++c) i1[24 + c] = n.control_words[c];
    auto f1 = values_with<float>(50, {{18, n.wave}, {30, n.value_f30}, {39, n.preset}, {43, n.coupling_fact}});
    // The 1-based ranges interleave without overlapping: hkl_min 1..3, angles 4..8, ub 9..17,
    // wavelength 18, hkl_max 22..24, delta_hkl 25..27, value_f30 30, scan 36..38, preset 39,
    // coupling_fact 43, conditions 46..50.
    for (std::size_t c = 0; c < 3; ++c) {
        f1[c] = n.hkl_min[c];
        f1[21 + c] = n.hkl_max[c];
        f1[24 + c] = n.delta_hkl[c];
        f1[35 + c] = n.scan[c];
    }
    for (std::size_t c = 0; c < 5; ++c) {
        f1[3 + c] = n.angles[c];
        f1[45 + c] = n.conditions[c];
    }
    for (std::size_t c = 0; c < 9; ++c) f1[8 + c] = n.ub[c];
    return {r_block(n.head.numor), head_block(n.head), a_block(fixlen(n.head.title, 72) + fixlen(n.scan_type, 8)),
            i_block(i1), f_block(f1)};
}

}  // namespace

NumorBlocks sxtal_frame_blocks(const SxtalFrame& f) {
    std::vector<float> fv{milli(f.time), f.monitor, f.total_counts};
    for (float a : f.angles) fv.push_back(milli(a));
    return {f_block(fv), i_block(f.counts)};
}

NumorBlocks sxtal_blocks(const SxtalNumorData& n) {
    NumorBlocks blocks = sxtal_header_blocks(n);
    for (const SxtalFrame& f : n.frames)
        for (NumorBlock& b : sxtal_frame_blocks(f)) blocks.push_back(std::move(b));
    return blocks;
}

NumorBlocks k22_blocks(const SxtalNumorData& n) {
    NumorBlocks blocks = sxtal_header_blocks(n);
    int k = 0;
    for (const SxtalFrame& f : n.frames) {
        // Unlike sxtal_blocks, each frame is preceded by an S block numbered from 1.
        blocks.push_back(s_block({++k, 0, 0, 0, 0}));
        for (NumorBlock& b : sxtal_frame_blocks(f)) blocks.push_back(std::move(b));
    }
    return blocks;
}

// Each overload builds its layout's blocks and renders them as one text.
std::string numor_text(const K3mNumor& n) { return numor_text(k3m_blocks(n)); }
std::string numor_text(const K3nNumor& n) { return numor_text(k3n_blocks(n)); }
std::string numor_text(const K7nNumor& n) { return numor_text(k7n_blocks(n)); }
std::string numor_text(const K5Numor& n) { return numor_text(k5_blocks(n)); }
std::string numor_text(const K40Numor& n) { return numor_text(k40_blocks(n)); }

}  // namespace harvo
