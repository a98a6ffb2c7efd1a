// Writes the seed corpus of one fuzz target into a directory: the small
// fixtures of tests/data and examples/data where the target reads such files,
// and small valid inputs made with the test writers where there are none.
// Usage: make_seeds TARGET DIRECTORY
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "nexus/wire.h"
#include "support/nexus_writer.h"
#include "support/numor_writer.h"

namespace fs = std::filesystem;
using namespace harvo;

namespace {

// Set by main before any maker runs; every seed, and the temporary NeXus file, goes into it.
fs::path out_dir;
// Counts seeds across the run, so names go seed_1, seed_2 and so on and never repeat within one
// call of the program.
int serial = 0;

// Reads the whole file as bytes. A file that cannot be opened gives empty text rather than an
// error, and that empty text is still written as a seed.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One seed: the selector byte (when the target takes one), then the bytes.
void seed(const std::string& bytes, int selector = -1) {
    std::ofstream out(out_dir / ("seed_" + std::to_string(++serial)), std::ios::binary);
    if (selector >= 0) out.put(static_cast<char>(selector));
    out << bytes;
}

// The path is taken relative to the source tree named by HARVO_SOURCE_DIR.
void seed_file(const fs::path& path, int selector = -1) {
    seed(file_text(fs::path(HARVO_SOURCE_DIR) / path), selector);
}

// Selectors follow fuzz_numor's code table (0 K3M, 1 K3N, 2 K7N, 3 K5, 4 K40) with the high bit
// clear, so each seed is read whole rather than header only. The K7N run has two frames whose
// angles step from 20 by 0.5.
void numor_seeds() {
    seed_file("examples/data/052001", 0);  // K3M
    seed_file("examples/data/134501", 1);  // K3N
    K7nNumor k7n;
    k7n.wave = 2.52f;
    k7n.scan = {20.0f, 0.5f, 1.0f};
    for (int f = 0; f < 2; ++f) k7n.frames.push_back({60.0f, 1000.0f, 40.0f, {20.0f + 0.5f * f}, {1, 2, 3, 4}});
    seed(numor_text(k7n), 2);
    K5Numor k5;
    k5.monitor = 1000.0f;
    k5.time = 60.0f;
    for (auto& bank : k5.counts) bank.assign(64, 7);
    seed(numor_text(k5), 3);
    K40Numor k40;
    k40.monitor = 1000.0f;
    k40.time = 60.0f;
    k40.counts.assign(16, 9);
    seed(numor_text(k40), 4);
}

// Each line of the example run list becomes one seed, followed by one line that strings many
// options together.
void option_line_seeds() {
    std::ifstream in(fs::path(HARVO_SOURCE_DIR) / "examples/run_examples");
    for (std::string line; std::getline(in, line);) seed(line);
    seed("-ins k40 -dir data -num 4001 4009 -2 -nxs -add T 2.5 -cex 3 4 -xmin 10 -xmax 90 -det 2");
}

void vnx_seeds() {
    seed(
        "! K7N run\ninstrm K7N\nscan_path data\nnumors 101 102\nNZ1-NZ2 41 87\nscale_fac 2.5\n"
        "tth_min 10.0\ntth_max 150 ! degrees\ncalibration_gen calib_1d\ncalibration_file tubes.cal\n"
        "integ_1d\ntubes_output\ncombine sum\nraw\nsingle\nnz_int 2\nmonitor 1000\n");
}

// These seeds take no selector byte, since fuzz_instrument_file reads the whole input as the file.
void instrument_file_seeds() {
    for (const char* f : {"tests/data/instrm_def/listing_keywords.geom", "tests/data/instrm_def/defaults_keywords.geom",
                          "tests/data/instrm_def/listing.geom", "tests/data/tube/k7n.geom"})
        seed_file(f);
}

// Selectors follow fuzz_calibration: 0 gives a K3M file, 2 a K40 file and 3 a K5 file. The
// one-dimensional tube table goes to every K7N reader (1, 4, 5, 6); its rows give tube t the angle
// -158.75 + 1.25 (t - 1), so tube 4 sits at -155.
void calibration_seeds() {
    seed_file("examples/data/k3m_calib.cal", 0);
    seed("K40 banana (3 cells) 2024\n 3.0 1.0\n2.0\n-1.0, 0.5\n 2.0\n", 2);
    seed("(4)\n1\n2\n3\n4 99\n2*0.5 1.0\n 4.0\n", 2);
    seed("K5 calibration\n 3 17 0.98\n# comment\n\n   2 5 -0.5\n9 64 0.0\n", 3);
    std::string one_d;
    for (int t = 1; t <= 4; ++t)
        one_d += std::to_string(t) + " " + std::to_string(-158.75 + 1.25 * (t - 1)) + " 1.0 0.98\n";
    for (int sel : {1, 4, 5, 6}) seed(one_d, sel);
}

// Every operation gets both sample lines. Then the first 40 lines of the Fortran read cases each
// give the text before their first tab (the whole line when there is none), spread over the
// selectors by k % 8.
void text_kit_seeds() {
    for (int sel = 0; sel < 8; ++sel) {
        seed(" 1.5, 2 'abc' T 3.25D0 3*0.5 /", sel);
        seed("  12.345E-2 1/2,1/2,0 1.2345(12) (3F10.4,2X,I5)", sel);
    }
    std::ifstream in(fs::path(HARVO_SOURCE_DIR) / "tests/data/fortran-io/cases-read.tsv");
    int k = 0;
    for (std::string line; std::getline(in, line) && k < 40; ++k) seed(line.substr(0, line.find('\t')), k % 8);
}

// Each NeXus file is written to tmp.nxs in the output directory, copied into a seed and removed at
// the end, so only seed files remain. The seeds are a K3N run of two frames on a 5 by 3 detector,
// a raw run with virtual_cgap set, and a Mantid calibration of 3 by 4 values.
void nexus_seeds() {
    fixtures::FacilityRun run;
    run.instrument_name = "K3N";
    run.run_number = 7;
    run.wavelength = 1.5f;
    run.user = "Doe";
    run.data_ordering = "TopLeft_RowMajor";
    run.nz = 5;
    run.nx = 3;
    run.nframes = 2;
    run.variables = {"Omega", "Monitor1", "2theta", "AcquisitionSpy", "Multi"};
    // One series per variable, in the same order, each holding a value for each of the two frames.
    run.series = {{10, 12}, {1000, 1000}, {20, 20}, {60, 60}, {15, 15}};
    run.motor_values = {{"phi", 1.0f}, {"chi", 2.0f}};
    const fs::path tmp = out_dir / "tmp.nxs";
    fixtures::write_facility_run(tmp.string(), run);
    seed(file_text(tmp));
    fixtures::FacilityRun virt;
    virt.nz = 4;
    virt.nx = 2;
    virt.nframes = 1;
    virt.raw = true;
    virt.virtual_cgap = 1.2f;
    virt.motor_values = {{"gamma", 30.0f}, {"nu", 0.5f}};
    fixtures::write_facility_run(tmp.string(), virt);
    seed(file_text(tmp));
    fixtures::write_mantid_calibration(tmp.string(), 3, 4, {1, 2, 0, 4, 5, 6, 7, 8, 9, 10, -1, 12});
    seed(file_text(tmp));
    fs::remove(tmp);
}

// Answers of the reader: counts in one piece, and in two deflated chunks.
void wire_seeds() {
    for (const bool chunked : {false, true}) {
        RunAnswer a;
        initialize_nexus(a.record);
        a.record.nz = 4;
        a.record.nx = 1;
        a.record.nframes = 2;
        StoredValues& s = a.counts.emplace();
        // These dimensions give 2 x 1 x 4 = 8 values, matching the record's two frames, one nx and
        // four nz.
        s.dims = {2, 1, 4};
        s.type = {NumberType::Kind::signed_integer, 4, false};
        s.file_size = 4096;
        if (chunked) {
            s.layout = StoredValues::Layout::chunked;
            // Chunks of 1 x 1 x 4 split the 2 x 1 x 4 counts into two chunks, one per frame.
            s.chunk_dims = {1, 1, 4};
            s.pipeline = {{kFilterShuffle, "shuffle", {4}}, {kFilterDeflate, "deflate", {6}}};
            s.chunks = {{.address = 800, .size = 12, .at = 0}, {.address = 900, .size = 12, .at = 12}};
        }
        const std::vector<std::byte> b = encode(a);
        // The 32 bytes of 0x01 follow the encoded answer in the input. fuzz_wire adopts the whole
        // input as the answer's stored bytes, so these bytes are part of what the count decoder is
        // given.
        seed(std::string(reinterpret_cast<const char*>(b.data()), b.size()) + std::string(32, '\x01'));
    }
}

}  // namespace

// Exits with 2 and the usage text when the argument count is wrong or the target is unknown.
// Otherwise it creates the directory and its parents, then runs that target's maker.
int main(int argc, char** argv) {
    const std::map<std::string, void (*)()> makers = {{"numor", numor_seeds},
                                                      {"option_line", option_line_seeds},
                                                      {"vnx", vnx_seeds},
                                                      {"instrument_file", instrument_file_seeds},
                                                      {"calibration", calibration_seeds},
                                                      {"text_kit", text_kit_seeds},
                                                      {"nexus", nexus_seeds},
                                                      {"wire", wire_seeds}};
    const auto maker = argc == 3 ? makers.find(argv[1]) : makers.end();
    if (maker == makers.end()) {
        std::cerr << "usage: make_seeds TARGET DIRECTORY (targets: numor option_line vnx instrument_file "
                     "calibration text_kit nexus wire)\n";
        return 2;
    }
    out_dir = argv[2];
    fs::create_directories(out_dir);
    maker->second();
    return 0;
}
