// Writes ASCII numors from in-memory values, for test fixtures and example data.
//
// Two levels:
//  - blocks: NumorBlock holds one block as it is written (marker, counts line,
//    text lines, character or value lines); numor_text() lays blocks out in the
//    facility's fixed columns (counts and I values 10I8, F values 5E16.8, J
//    values 8I10, markers of 80 letters). Edit a block's fields to build a
//    damaged numor (a wrong count, a missing line).
//  - instruments: one struct per instrument with the values its reader
//    decodes, in the units of the record (seconds, degrees); *_blocks() lays
//    them out as that instrument's blocks, converting to milliseconds and
//    millidegrees where the instrument stores them so.
//
// Reals go through E16.8: eight significant digits, as the facility writes them.
// Needs only the core library (no test framework), so tools can use it too.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harvo {

struct NumorBlock {
    char kind = 'R';                 // R, A, S, F, I, J or V
    std::vector<int> counts;         // fields of the counts line (none for V)
    std::vector<std::string> text;   // text lines (V: every line after the marker)
    std::vector<std::string> chars;  // A: the character lines
    std::vector<float> reals;        // F values
    std::vector<int> ints;           // I and J values
};
using NumorBlocks = std::vector<NumorBlock>;

// Counts lines as the readers expect them: R numor, text lines, third value;
// A characters, text lines; S fields 1-4, text lines, field 6; F, I, J values,
// text lines.
NumorBlock r_block(int numor, std::vector<std::string> text = {}, int third = 0);
// chars is cut into lines of 80 characters; the count is its length.
NumorBlock a_block(std::string_view chars, std::vector<std::string> text = {});
NumorBlock s_block(std::array<int, 5> fields = {}, std::vector<std::string> text = {});
NumorBlock f_block(std::vector<float> values, std::vector<std::string> text = {});
NumorBlock i_block(std::vector<int> values, std::vector<std::string> text = {});
NumorBlock j_block(std::vector<int> values, std::vector<std::string> text = {});
NumorBlock v_block(std::vector<std::string> lines);

std::string numor_text(const NumorBlocks& blocks);
// The six-digit file name of a run number ("012345").
std::string numor_name(int numor);
// Writes the text to the file, replacing it.
void write_numor_file(const std::string& path, const std::string& text);

// First A block: characters 1-4 the instrument code, 5-14 and 15-32 the two
// parts of the header (the record's header is part 1, three blanks, part 2).
struct NumorHead {
    int numor = 1;
    std::string instrm;
    std::string user = "harvo";
    std::string date = "01-Jan-24 12:00:00";
    std::string title;
};
inline NumorHead numor_head(std::string instrm) {
    NumorHead h;
    h.instrm = std::move(instrm);
    return h;
}

// K3M: every frame in the second I block as monitor, time (ms), angles (mdeg), counts.
struct K3mFrame {
    int monitor = 0;
    float time = 0.0f;          // seconds
    std::vector<float> angles;  // degrees; the first is the frame's 2theta
    std::vector<int> counts;
};
struct K3mNumor {
    NumorHead head = numor_head("K3M");
    int manip = 1;
    float wave = 0.0f;
    std::array<float, 5> conditions{};  // set-point, regulation, sample T, voltmeter, field
    std::vector<K3mFrame> frames;       // angles and pixels per frame from the first frame
};
NumorBlocks k3m_blocks(const K3mNumor& n);

// K3N in its three layouts: 1 (F2 time/monitor/total/angles, I2 counts),
// 2 (I2 monitor, time, start, counts), 3 (F1 monitor, time, start; F2 counts).
struct K3nNumor {
    NumorHead head = numor_head("K3N");
    int layout = 1;
    int manip = 0;                       // layout 1
    int calc_angl_type = 0;              // layout 1
    std::array<int, 7> control_words{};  // layout 1: all seven; layouts 2 and 3: the first
    float wave = 0.0f;
    std::array<float, 5> conditions{};  // layouts 2 and 3 keep the first three
    float scan_start = 0.0f;            // degrees
    float monitor = 0.0f;
    float time = 0.0f;          // seconds
    float total_counts = 0.0f;  // layout 1
    std::vector<float> angles;  // layout 1, degrees
    std::vector<int> counts;
};
NumorBlocks k3n_blocks(const K3nNumor& n);

// K7N: header blocks, then per frame an S marker, an F block (time in ms,
// monitor, total counts, angles in mdeg) and an I block of counts.
struct K7nFrame {
    float time = 0.0f;  // seconds
    float monitor = 0.0f;
    float total_counts = 0.0f;
    std::vector<float> angles;  // degrees
    std::vector<int> counts;
};
struct K7nNumor {
    NumorHead head = numor_head("K7N");
    std::string scan_type = "2theta";  // A2 characters 73-80
    int manip = 0;
    int calc_angl_type = 0;
    std::array<int, 7> control_words{};
    float wave = 0.0f;
    std::array<float, 3> scan{};  // start, step, width
    std::array<float, 5> conditions{};
    std::vector<K7nFrame> frames;  // angles and pixels per frame from the first frame
};
NumorBlocks k7n_blocks(const K7nNumor& n);

// K5: nine banks of 64 cells, one I block each.
struct K5Numor {
    NumorHead head = numor_head("K5");
    std::string subtitle = "none";
    float monitor = 0.0f;
    float time = 0.0f;  // seconds
    float wave = 0.0f;
    float detector_angle = 0.0f;  // reference angle of the banks
    float scan_start = 0.0f;
    std::array<float, 9> bank_angles{};
    float t_setpoint = 0.0f, t_regulation = 0.0f, t_sample = 0.0f;
    std::array<std::vector<int>, 9> counts;  // 64 each
};
NumorBlocks k5_blocks(const K5Numor& n);

// K40: one banana frame, counts in the J block; the second A block is the
// experiment text ("Title :", "Local contact", "SAMPLE", "Experimentalist" lines).
struct K40Numor {
    NumorHead head = numor_head("K40");
    std::string sample;  // no SAMPLE line when empty
    std::string local_contact = "contact";
    std::string experimentalist = "user";
    float wave = 0.0f;
    float monitor = 0.0f;
    float time = 0.0f;
    std::array<float, 3> temperatures{};  // set-point, regulation, sample
    float scan_start = 0.0f;
    std::vector<int> counts;
};
NumorBlocks k40_blocks(const K40Numor& n);

// Single-crystal numors (K8, K12, K17, K22). Header: R, A1, A2 (title in
// characters 1-60, scan type in 73-80), I1 (31 values: detector kind, sizes,
// control words), F1 (50 values: hkl range and step, angles, UB row by row,
// wavelength, scan, preset, coupling factor, conditions). Every frame is an F
// block (time in ms, monitor, total counts, angles in mdeg) and an I block of
// counts; in the K22 layout each frame begins with an S marker whose counts
// line holds the frame number. Sizes come from the first frame.
struct SxtalFrame {
    float time = 0.0f;  // seconds
    float monitor = 0.0f;
    float total_counts = 0.0f;
    std::vector<float> angles;  // degrees
    std::vector<int> counts;
};
struct SxtalNumorData {
    NumorHead head = numor_head("K8");
    std::string scan_type;  // A2 characters 73-80
    int detector = 2;       // I1 value 2: 2 for the area detector
    int manip = 0;
    int calc_angl_type = 0;
    std::array<int, 7> control_words{};
    std::array<float, 3> hkl_min{};
    std::array<float, 3> hkl_max{};
    std::array<float, 3> delta_hkl{};
    std::array<float, 5> angles{};  // phi, chi, omega, gamma, psi
    std::array<float, 9> ub{};      // row by row
    float wave = 0.0f;
    float value_f30 = 0.0f;
    std::array<float, 3> scan{};  // start, step, width
    float preset = 0.0f;
    float coupling_fact = 0.0f;
    std::array<float, 5> conditions{};
    std::vector<SxtalFrame> frames;
};
// The header blocks and the frames as K8, K12 and K17 write them.
NumorBlocks sxtal_blocks(const SxtalNumorData& n);
// The frame blocks of one frame (F and I), as both layouts write them.
NumorBlocks sxtal_frame_blocks(const SxtalFrame& f);
// The K22 layout: the header blocks, then each frame after its S marker.
NumorBlocks k22_blocks(const SxtalNumorData& n);

std::string numor_text(const K3mNumor& n);
std::string numor_text(const K3nNumor& n);
std::string numor_text(const K7nNumor& n);
std::string numor_text(const K5Numor& n);
std::string numor_text(const K40Numor& n);

}  // namespace harvo
