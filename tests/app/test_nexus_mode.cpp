// The program on NeXus numors (-nxs): the run report in the log, the patterns
// of banana, scanning and nine-bank groups, calibrations read but not
// applied, the information file, and numors that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "app_fixtures.h"
#include "core/workers.h"
#include "support/nexus_writer.h"

namespace harvo::app_test {
namespace {

using namespace harvo::testing;
using Filter = harvo::fixtures::H5Builder::Filter;
namespace fs = std::filesystem;

// A peak of height 400 over a background of 100, scaled.
std::int32_t peak(double x, double centre, double width, double scale) {
    return static_cast<std::int32_t>(
        std::lround(scale * (100.0 + 400.0 * std::exp(-0.5 * std::pow((x - centre) / width, 2)))));
}

// The scanned variables: 2theta, monitor, time and the total counts of each frame.
void scan_table(fixtures::FacilityRun& r, const std::vector<float>& two_theta, float monitor, float time) {
    const auto frames = static_cast<std::size_t>(r.nframes);
    r.scan_2theta(two_theta, std::vector<float>(frames, monitor), std::vector<float>(frames, time), true);
}

// A banana run (K3N or K40) of one frame: 32 cells from 2theta 20.
fixtures::FacilityRun banana_run(const std::string& inst, int numor, double scale) {
    fixtures::FacilityRun r = fixtures::typical_run(inst, numor);
    r.nz = 1;
    r.nx = 32;
    r.nframes = 1;
    for (int c = 0; c < r.nx; ++c) r.counts.push_back(peak(c, 15.5, 2.0, scale));
    scan_table(r, {20.0f}, 1000.0f, 60.0f);
    return r;
}

// A K3M scan: 3 cells 6 degrees apart, 2theta 30 to 36 over 7 frames.
fixtures::FacilityRun k3m_run(int numor, double scale) {
    fixtures::FacilityRun r = fixtures::typical_run("K3M", numor);
    r.nz = 1;
    r.nx = 3;
    r.nframes = 7;
    std::vector<float> two_theta;
    for (int f = 0; f < r.nframes; ++f) {
        two_theta.push_back(30.0f + static_cast<float>(f));
        for (int p = 0; p < r.nx; ++p) r.counts.push_back(peak(30.0 + f - 6.0 * p, 27.0, 2.0, scale));
    }
    scan_table(r, two_theta, 1000.0f, 10.0f);
    return r;
}

// A K5 position: 64 cells of each of the 9 banks, one bank per frame, at 2theta 12.5.
fixtures::FacilityRun k5_run(int numor) {
    fixtures::FacilityRun r = fixtures::typical_run("K5", numor);
    r.nz = 64;
    r.nx = 1;
    r.nframes = 9;
    for (int b = 0; b < r.nframes; ++b)
        for (int c = 0; c < r.nz; ++c) r.counts.push_back(peak(12.5 + 15.0 * b + 0.125 * c, 16.0, 0.5, 1.0));
    scan_table(r, std::vector<float>(9, 12.5f), 1000.0f, 10.0f);
    return r;
}

void write_run(const fs::path& file, const fixtures::FacilityRun& r) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(fixtures::write_facility_run(file.string(), r)) << file;
}

// The decompressed copy of a numor has a name made unique per run.
std::string mask_copy_names(const std::string& text) {
    static const std::regex copy("(harvo_[0-9]{6}_)[A-Za-z0-9]{6}");
    return std::regex_replace(text, copy, "$1XXXXXX");
}

void expect_golden_log(const ScratchDir& dir, const std::string& golden) {
    write_text(dir / "harvo.log.masked", mask_copy_names(read_text(dir / "harvo.log")));
    expect_golden(dir / "harvo.log.masked", golden);
}

HarvoRun run_file(const ScratchDir& dir, const std::string& instructions) {
    write_text(dir / "run", instructions);
    return run_harvo({"-fil", "run"}, dir.path());
}

// Two K3N runs, the second only as a gzip-compressed ".nxs.Z", added into one
// pattern; every run is reported in the log, and the copy is removed.
TEST(NexusMode, BananaGroupFromPlainAndCompressedFiles) {
    ScratchDir dir;
    write_run(dir / "data" / "001001.nxs", banana_run("K3N", 1001, 1.0));
    write_run(dir / "src" / "001002.nxs", banana_run("K3N", 1002, 1.5));
    const HarvoRun gz = run_program("/bin/gzip", {"-c", (dir / "src" / "001002.nxs").string()}, dir.path());
    ASSERT_EQ(gz.status, 0);
    write_text(dir / "data" / "001002.nxs.Z", gz.out);

    const HarvoRun run =
        run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1002", "-nxs", "-add", "-cod", "k3nx"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(contains(run.out, kError)) << run.out;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("harvo_", 0), 0u) << "left behind: " << entry.path();
    expect_golden(dir / "k3nx_0001.xys", "nxs/banana/k3nx_0001.xys");
    expect_golden_log(dir, "nxs/banana/harvo.log");
}

// Scanning (K3M) and nine-bank (K5) groups take each frame's detector angle,
// not its total counts: the K3M cells cover 2theta 18 to 36, the K5 banks
// start at 12.5. A K5 run whose banks are not its frames fails in the adder,
// and that failure does not spill over to the next command's numors.
TEST(NexusMode, ScanningAndNineBankGroupsAtTheirDetectorAngles) {
    ScratchDir dir;
    write_run(dir / "data" / "002001.nxs", k3m_run(2001, 1.0));
    write_run(dir / "data" / "002002.nxs", k3m_run(2002, 2.0));
    write_run(dir / "data" / "003001.nxs", k5_run(3001));
    fixtures::FacilityRun banks_as_tubes = k5_run(3002);
    banks_as_tubes.nx = 9;
    banks_as_tubes.nframes = 1;
    scan_table(banks_as_tubes, {12.5f}, 1000.0f, 90.0f);
    write_run(dir / "data" / "003002.nxs", banks_as_tubes);
    const HarvoRun run = run_file(dir,
                                  "-ins k3m -dir data -num 2001 2002 -nxs -add -cod k3mx\n"
                                  "-ins k5 -dir data -num 3002 -nxs -cod k5x\n"
                                  "-ins k5 -dir data -num 3001 -nxs -cod k5x -xmax 20.0\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, kError + " Numor 003002 does not hold 64 cells by 9 banks and its detector angle!\n"))
        << run.out;
    EXPECT_FALSE(fs::exists(dir / "k5x_003002.xys"));
    const std::string k3m = read_text(dir / "k3mx_0001.xys");
    EXPECT_TRUE(contains(k3m, "\n      18.00000 ") && contains(k3m, "\n      36.00000 ")) << k3m;
    EXPECT_TRUE(contains(read_text(dir / "k5x_003001.xys"), "\n      12.50000 ")) << read_text(dir / "k5x_003001.xys");
    expect_golden(dir / "k3mx_0001.xys", "nxs/scan/k3mx_0001.xys");
    expect_golden(dir / "k5x_003001.xys", "nxs/scan/k5x_003001.xys");
    expect_golden_log(dir, "nxs/scan/harvo.log");
}

// A calibration named with -cal is read (Mantid file, or ASCII with -asc) and
// not applied to NeXus banana numors: a warning when it was read, the error
// when it could not be, and the same pattern in every case.
TEST(NexusMode, CalibrationIsReadButNotApplied) {
    ScratchDir dir;
    write_run(dir / "data" / "004001.nxs", banana_run("K40", 4001, 1.0));
    std::vector<float> values(32, 1.0f);
    values[3] = 0.0f;
    ASSERT_TRUE(fixtures::write_mantid_calibration((dir / "mantid.nxs").string(), 32, 1, values));
    std::string ascii = "K40 calibration (32 cells)\n";
    for (int c = 0; c < 32; ++c) ascii += std::to_string(0.05 * c) + "\n";
    for (int c = 0; c < 32; ++c) ascii += "2.0\n";
    write_text(dir / "k40.cal", ascii);
    write_text(dir / "notes.txt", "not a calibration\n");

    const std::string cmd = "-ins k40 -dir data -num 4001 -nxs -cod ";
    const HarvoRun run =
        run_file(dir, cmd + "plain\n" + cmd + "mantid -cal mantid.nxs\n" + cmd + "broken -cal notes.txt\n" + cmd +
                          "ascii -cal k40.cal -asc\n" + cmd + "asciibad -cal notes.txt\n");
    EXPECT_EQ(run.status, 0);
    const std::string log = read_text(dir / "harvo.log");
    for (const std::string file : {"mantid.nxs", "k40.cal"}) {
        const std::string warning =
            " => WARNING! Calibration file: " + file + " read but not applied to NeXus numors of K40\n";
        EXPECT_TRUE(contains(run.out, warning)) << run.out;
        EXPECT_TRUE(contains(log, "\n" + warning)) << log;
    }
    EXPECT_TRUE(contains(run.out, kError + "read_calibration: error opening nexus file: notes.txt\n")) << run.out;
    EXPECT_TRUE(contains(run.out, kError + " Problem reading the number of points of the K40 detector in "
                                           "calibration file: notes.txt\n"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "WARNING! Calibration file: notes.txt")) << run.out;
    const std::string plain = read_text(dir / "plain_004001.xys");
    ASSERT_FALSE(plain.empty());
    for (const std::string code : {"mantid", "broken", "ascii", "asciibad"})
        EXPECT_EQ(read_text(dir / (code + "_004001.xys")), plain) << code;
}

// How many times part stands in text.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// harvo installed without its reader: a NeXus command says so once, with
// where the reader was looked for, and writes nothing; the commands after it
// are not run.
TEST(NexusMode, ACommandWithoutItsReaderIsSaidOnceAndWritesNothing) {
    ScratchDir dir;
    write_run(dir / "data" / "001001.nxs", banana_run("K3N", 1001, 1.0));
    write_run(dir / "data" / "001002.nxs", banana_run("K3N", 1002, 1.5));
    fs::create_directory(dir / "bin");
    fs::copy_file(HARVO_BINARY, dir / "bin" / "harvo");
    const std::string cmd = "-ins k3n -dir data -num 1001 1002 -nxs -cod ";
    write_text(dir / "run.txt", cmd + "one\n" + cmd + "two\n");
    const HarvoRun run = run_program((dir / "bin" / "harvo").string(), {"-fil", "run.txt"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(count(run.out, kError), 1u) << run.out;
    EXPECT_TRUE(contains(run.out, kError + "The reader process " + (dir / "bin" / "harvo-reader").string() +
                                      " cannot be started (No such file or directory)"))
        << run.out;
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".xys") << e.path();
}

// Information mode on NeXus numors: a file that is not HDF5, a K3N run
// without its scan table, a run without frames and a missing numor are
// reported and skipped; the others are listed.
TEST(NexusMode, InformationModeSkipsUnreadableNumors) {
    ScratchDir dir;
    write_run(dir / "data" / "001001.nxs", banana_run("K3N", 1001, 1.0));
    write_run(dir / "data" / "001002.nxs", banana_run("K3N", 1002, 2.0));
    write_text(dir / "data" / "001003.nxs", "not a nexus file\n");
    fixtures::FacilityRun no_scan = banana_run("K3N", 1004, 1.0);
    no_scan.variables.clear();
    write_run(dir / "data" / "001004.nxs", no_scan);
    fixtures::FacilityRun no_frames = fixtures::typical_run("K3N", 1005);
    no_frames.nz = 1;
    no_frames.nx = 32;
    write_run(dir / "data" / "001005.nxs", no_frames);

    const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1006", "-nxs", "-inf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    for (const std::string message :
         {"read_nexus: error opening nexus file: data/001003.nxs",
          "read_nexus_zeb: scanned variables not found in nexus. (file data/001004.nxs)",
          "read_nexus_zeb: no frames in nexus data. (file data/001005.nxs)", "The Numor data/001006.nxs doesn't exist"})
        EXPECT_TRUE(contains(run.out, kError + message + "\n")) << message << "\n" << run.out;
    expect_golden(dir / "info_data_k3n.inf", "nxs/info/info_data_k3n.inf");
    expect_golden_log(dir, "nxs/info/harvo.log");
}

// A VNX file of another instrument is read and becomes one option line; its
// runs then take the ordinary NeXus path. Three K3N runs of 8 cells (2theta
// 10, step 128 / 8 = 16) with monitors 1000, 1000 and 500 are added: the
// middle value of each cell is the reference, a value more than 3 times it
// away is dropped, and a cell holds (sum kept) * 3 / (number kept). So cell 2
// (46, 50, 400) drops 400 and holds 96 * 3 / 2 = 144; cell 5 (all 75) leaves
// one copy of its single extreme out and keeps all. The cells are chosen so
// that every sum is a square: sigma is its root. Normalised to 50000 the
// factor is 50000 / 2500 = 20, y = 20 * sum and sigma = 20 * root.
TEST(NexusMode, VnxFileOfAnotherInstrumentRunsItsNumors) {
    const std::vector<std::vector<std::int32_t>> cells = {
        {30, 46, 50, 64, 75, 0, 100, 96}, {40, 50, 60, 64, 75, 0, 90, 97}, {30, 400, 59, 68, 75, 0, 66, 96}};
    const std::vector<float> monitors = {1000.0f, 1000.0f, 500.0f};
    const std::vector<int> roots = {10, 12, 13, 14, 15, 0, 16, 17};
    const std::string runs = "scan_path data\nnumors 2001 2003\n";
    const std::string mantid =
        "calibration_gen mantid\ncalibration_file cal.nxs\n"
        "calibration_path mantid_workspace_1/workspace/values\n";
    struct Case {
        std::string vnx;
        std::string line;     // the option line, echoed and logged
        std::string pattern;  // the file written
        int factor;           // of the normalisation
        std::string note;     // a console line of the run
    };
    const std::vector<Case> cases = {
        // No combine line: the reader's name "gsc", all numors added.
        {"! three runs\ninstrm K3N\n" + runs + "monitor 50000\n",
         "-ins K3N  -num     2001    2003  -dir data/  -nxs  -fmt 1 -add  -cod gsc -nor     50000.00", "gsc_0001.xys",
         20, " => Writing file: gsc_0001.xys\n"},
        // A usable calibration reaches the line; NeXus banana runs read it and go on without it.
        {"instrm k3n\n" + runs + "combine k3nsum\n" + mantid,
         "-ins k3n  -num     2001    2003  -dir data/  -nxs  -fmt 1 -add  -cod k3nsum -cal cal.nxs", "k3nsum_0001.xys",
         1, " => WARNING! Calibration file: cal.nxs read but not applied to NeXus numors of K3N\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        for (int k = 0; k < 3; ++k) {
            fixtures::FacilityRun r = fixtures::typical_run("K3N", 2001 + k);
            r.nz = 1;
            r.nx = 8;
            r.nframes = 1;
            r.counts = cells[static_cast<std::size_t>(k)];
            scan_table(r, {10.0f}, monitors[static_cast<std::size_t>(k)], 60.0f);
            write_run(dir / "data" / ("00" + std::to_string(2001 + k) + ".nxs"), r);
        }
        ASSERT_TRUE(fixtures::write_mantid_calibration((dir / "cal.nxs").string(), 8, 1, std::vector<float>(8, 1.0f)));
        write_text(dir / "run.vnx", c.vnx);
        const HarvoRun run = run_harvo({"-fil", "run.vnx"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_FALSE(contains(run.out, kError)) << run.out;
        EXPECT_TRUE(contains(run.out, "\n" + c.line + "\n")) << run.out;
        EXPECT_TRUE(contains(run.out, c.note)) << run.out;
        EXPECT_TRUE(contains(read_text(dir / "harvo.log"), "\n => Final command line: \n   " + c.line + "\n"));

        std::string expected =
            "XYDATA\n"
            "TITLE nexus sample, Instr: k3n, Header:DoeRoe12-Mar-24 10:15:00  Numors added from    2001 to    2003\n"
            "COND: neutrons_cw-2theta\n"
            "TEMP    10.100    10.000\n"
            "INTER   1.0000  1.0000  0 0.00000 <- internal multipliers for X, Y-Sigma, Interpol, StepIn\n"
            "! INFO: \n"
            "! NORM. MONITOR & N-POINTS      2500.00       8\n"
            "! Scatt. Var., Profile Intensity, Standard Deviation \n"
            "! Excluded points (absent in the file):\n"
            "!     2theta            Y          Sigma \n";
        for (std::size_t i = 0; i < roots.size(); ++i) {
            char data[64];
            std::snprintf(data, sizeof data, "%14.5f%14.5f%14.5f\n", 10.0 + 16.0 * static_cast<double>(i),
                          static_cast<double>(c.factor * roots[i] * roots[i]),
                          static_cast<double>(c.factor * roots[i]));
            expected += data;
        }
        EXPECT_EQ(read_text(dir / c.pattern), expected) << c.pattern;
    }
}

// A K3N run of three frames of 8 cells, each frame a chunk of 32 bytes, deflated.
fixtures::FacilityRun three_frames(int numor) {
    fixtures::FacilityRun r = fixtures::typical_run("K3N", numor);
    r.nz = 1;
    r.nx = 8;
    r.nframes = 3;
    r.deflate = 6;
    for (int f = 0; f < 3; ++f)
        for (int c = 0; c < 8; ++c) r.counts.push_back(100 * f + c);
    scan_table(r, {20.0f, 20.5f, 21.0f}, 1000.0f, 60.0f);
    return r;
}

// The values of frame f of three_frames, as a chunk stores them.
std::string frame_bytes(int f) {
    std::vector<std::int32_t> v;
    for (int c = 0; c < 8; ++c) v.push_back(100 * f + c);
    return fixtures::int32_bytes(v);
}

fixtures::H5Builder::Chunk chunk(hsize_t frame, std::string bytes, std::uint32_t mask = 0) {
    return {{frame, 0, 0}, mask, std::move(bytes)};
}

std::string run_name(int numor) {
    char name[16];
    std::snprintf(name, sizeof name, "%06d.nxs", numor);
    return name;
}

// The chunk index of the counts: a version-1 B-tree node ("TREE", type 1) of
// a 24-byte head, then keys of 40 bytes (chunk size, filter mask, four 8-byte
// offsets) between child addresses of 8 bytes.
std::size_t chunk_tree(const fixtures::FileBytes& f) { return f.find(std::string("TREE\x01\x00", 6)); }
std::size_t chunk_key(const fixtures::FileBytes& f, int i) { return chunk_tree(f) + 24 + 48 * i; }
std::size_t chunk_child(const fixtures::FileBytes& f, int i) { return chunk_key(f, i) + 40; }

// Where the chunk at `offset` of the counts lies in the file, and its bytes.
std::pair<std::uint64_t, std::uint64_t> chunk_place(const std::string& file, const h5::Extents& offset) {
    const h5::File f = h5::open_readonly(file);
    const h5::Dataset ds = h5::open_dataset(f, "entry0/data_scan/detector_data/data");
    unsigned mask = 0;
    haddr_t address = 0;
    hsize_t size = 0;
    if (H5Dget_chunk_info_by_coord(ds.id(), offset.data(), &mask, &address, &size) < 0) return {0, 0};
    return {address, size};
}

// Every kind of damage to the counts, and counts kept outside the run file,
// ends in a message that names the run and says what is wrong, with no
// pattern written; a sound run among them is reduced as usual.
TEST(NexusMode, CountsThatAreNotWhatTheFileHoldsEndInAMessage) {
    ScratchDir dir;
    const std::string source = (dir / "source.nxs").string();
    write_run(dir / "source.nxs", three_frames(99));
    const std::string fifo = (dir / "pipe").string();
    struct Case {
        const char* what;
        std::function<void(fixtures::FacilityRun&)> build;
        std::function<void(fixtures::FileBytes&)> damage;  // after writing
        std::string message;  // after "read_nexus_zeb: " unless it starts "read_nexus: "; RUN for the run
    };
    const std::string zlib_half = fixtures::zlib_stream(frame_bytes(1).substr(0, 16));
    const std::string zlib_long = fixtures::zlib_stream(frame_bytes(1) + frame_bytes(2));
    const std::string zlib_empty_giant = fixtures::zlib_stream(std::string(4096, '\0'));
    const auto raw = [](std::vector<fixtures::H5Builder::Chunk> chunks) {
        return [chunks](fixtures::FacilityRun& r) { r.raw_chunks = chunks; };
    };
    const auto kept = [](fixtures::FacilityRun::Kept where, std::string file) {
        return [where, file](fixtures::FacilityRun& r) {
            r.counts_kept = where;
            r.counts_source = file;
        };
    };
    const std::vector<Case> cases = {
        {"no chunk written", raw({}), nullptr, "the counts of RUN were never written (no chunk stored)."},
        {"a chunk missing",
         raw({chunk(0, fixtures::zlib_stream(frame_bytes(0))), chunk(2, fixtures::zlib_stream(frame_bytes(2)))}),
         nullptr, "the counts of RUN were never written (1 of 3 chunks missing)."},
        {"2^28 cells declared over a chunk of a few bytes",
         [&](fixtures::FacilityRun& r) {
             r.nx = 16384;
             r.nz = 16384;
             r.nframes = 1;
             r.counts.clear();
             r.raw_chunks = {chunk(0, zlib_empty_giant)};
             r.scan_2theta({20.0f}, {1000.0f}, {60.0f});
         },
         nullptr,
         "the counts of RUN declare 1073741824 bytes, more than their stored chunks can hold (" +
             std::to_string((zlib_empty_giant.size() + 1) * 1032) + " bytes)."},
        {"chunk index with no entry", nullptr, [](fixtures::FileBytes& f) { f.set(chunk_tree(f) + 6, 2, 0); },
         "the counts of RUN were never written (no chunk stored)."},
        {"two entries at one address", nullptr,
         [](fixtures::FileBytes& f) { f.set(chunk_child(f, 1), 8, f.get(chunk_child(f, 0), 8)); },
         "the chunk table of the counts of RUN is damaged: the chunks at (0, 0, 0) and (1, 0, 0) stored in the same "
         "bytes."},
        {"chunk coordinates moved", nullptr, [](fixtures::FileBytes& f) { f.set(chunk_key(f, 1) + 8, 8, 7); },
         "the chunk table of the counts of RUN is damaged: it lists 3 chunks for the 3 cells of the chunk grid, yet none "
         "is found at (1, 0, 0)."},
        {"chunk coordinates swapped", nullptr,
         [](fixtures::FileBytes& f) {
             f.set(chunk_key(f, 0) + 8, 8, 1);
             f.set(chunk_key(f, 1) + 8, 8, 0);
         },
         "the chunk table of the counts of RUN is damaged: it lists 3 chunks for the 3 cells of the chunk grid, yet none "
         "is found at (1, 0, 0)."},
        {"chunk listed with no bytes", nullptr, [](fixtures::FileBytes& f) { f.set(chunk_key(f, 1), 4, 0); },
         "the chunk table of the counts of RUN is damaged: the chunk at (1, 0, 0) is empty (0 bytes stored)."},
        {"chunk reaching past the end of the file", nullptr,
         [](fixtures::FileBytes& f) { f.set(chunk_key(f, 1), 4, 0x7fffff00); },
         "the chunk table of the counts of RUN is damaged: the chunk at (1, 0, 0) stored outside the file."},
        {"chunk flagged as stored without compression, short",
         raw({chunk(0, fixtures::zlib_stream(frame_bytes(0))), chunk(1, frame_bytes(1).substr(0, 10), 1),
              chunk(2, fixtures::zlib_stream(frame_bytes(2)))}),
         nullptr,
         "the counts of RUN cannot be read: the chunk at (1, 0, 0) is stored raw in 10 bytes where 32 bytes are due."},
        {"deflate stream shorter than its chunk",
         raw({chunk(0, fixtures::zlib_stream(frame_bytes(0))), chunk(1, zlib_half),
              chunk(2, fixtures::zlib_stream(frame_bytes(2)))}),
         nullptr,
         "the counts of RUN cannot be read: the deflate stream of the chunk at (1, 0, 0) ends after 16 of its 32 "
         "bytes."},
        {"deflate stream longer than its chunk",
         raw({chunk(0, fixtures::zlib_stream(frame_bytes(0))), chunk(1, zlib_long),
              chunk(2, fixtures::zlib_stream(frame_bytes(2)))}),
         nullptr,
         "the counts of RUN cannot be read: the deflate stream of the chunk at (1, 0, 0) holds more than its 32 "
         "bytes."},
        {"shuffled and deflated chunk that inflates short",
         [&](fixtures::FacilityRun& r) {
             raw({chunk(0, fixtures::zlib_stream(frame_bytes(0))), chunk(1, zlib_half),
                  chunk(2, fixtures::zlib_stream(frame_bytes(2)))})(r);
             r.raw_filters = {Filter::shuffle(), Filter::deflate(6)};
         },
         nullptr,
         "the counts of RUN cannot be read: the deflate stream of the chunk at (1, 0, 0) ends after 16 of its 32 "
         "bytes."},
        {"checksum of a chunk that does not match its bytes",
         [](fixtures::FacilityRun& r) { r.counts_filters = {Filter::shuffle(), Filter::deflate(6), Filter::fletcher32()}; },
         [](fixtures::FileBytes& f) {
             const auto [address, size] = chunk_place(f.path, {1, 0, 0});
             ASSERT_GE(size, 4u);
             f.set(address + size - 1, 1, f.get(address + size - 1, 1) ^ 0x40);
         },
         "the counts of RUN cannot be read: the chunk at (1, 0, 0) fails its fletcher32 checksum."},
        {"chunks through a filter harvo does not undo",
         [&](fixtures::FacilityRun& r) {
             raw({chunk(0, frame_bytes(0)), chunk(1, frame_bytes(1)), chunk(2, frame_bytes(2))})(r);
             r.raw_filters = {{32000, {4, 0, 32}}};
         },
         nullptr, "the counts of RUN are stored through the filter 32000, which harvo does not read."},
        {"corrupt deflate stream",
         raw({chunk(0, fixtures::zlib_stream(frame_bytes(0))), chunk(1, "not a deflate stream"),
              chunk(2, fixtures::zlib_stream(frame_bytes(2)))}),
         nullptr, "the counts of RUN cannot be read: the deflate stream of the chunk at (1, 0, 0) is corrupt."},
        {"virtual dataset whose source is missing",
         kept(fixtures::FacilityRun::Kept::virtual_dataset, (dir / "absent.nxs").string()), nullptr,
         "the counts of RUN are stored outside the file (a virtual dataset)."},
        {"virtual dataset mapped onto itself", kept(fixtures::FacilityRun::Kept::virtual_dataset, "."), nullptr,
         "the counts of RUN are stored outside the file (a virtual dataset)."},
        {"external link to another run file", kept(fixtures::FacilityRun::Kept::external_link, source), nullptr,
         "the counts of RUN are stored outside the file (an external link)."},
        {"external link to a system file", kept(fixtures::FacilityRun::Kept::external_link, "/etc/passwd"), nullptr,
         "the counts of RUN are stored outside the file (an external link)."},
        {"external raw storage in a FIFO", kept(fixtures::FacilityRun::Kept::external_storage, fifo), nullptr,
         "the counts of RUN are stored outside the file (external raw storage)."},
        // The library reads a shared message from the file's table of shared
        // messages, which a file of the oldest format does not have.
        {"fill value flagged as kept in the shared-message table", nullptr,
         [](fixtures::FileBytes& f) {
             const std::size_t fill = fixtures::header_message(
                 f, fixtures::object_header_address(f.path, "entry0/wavelength").value_or(0), 0x05);
             ASSERT_NE(fill, std::string::npos);
             f.set(fill + 4, 1, 0x02);    // flags: shared
             f.set(fill + 8, 2, 0x0102);  // sharing record of version 2, kept in the table
         },
         "read_nexus: the file RUN cannot be read: the HDF5 library stopped on it (segmentation fault)."},
        // The library makes room for a header chunk as large as a continuation says, then fails to read it.
        {"counts header continued in a chunk of 16 GiB", nullptr,
         [](fixtures::FileBytes& f) {
             const std::uint64_t header =
                 fixtures::object_header_address(f.path, "entry0/data_scan/detector_data/data").value_or(0);
             const std::size_t space = fixtures::header_message(f, header, 0x01);
             ASSERT_NE(space, std::string::npos);
             // The dataspace message made 24 bytes shorter, its tail a continuation message.
             const std::uint64_t size = f.get(space + 2, 2);
             f.set(space + 2, 2, size - 24);
             const std::size_t cont = space + 8 + size - 24;
             f.set(cont, 2, 0x10);
             f.set(cont + 2, 2, 16);
             f.set(cont + 4, 4, 0);
             f.set(cont + 8, 8, header);
             f.set(cont + 16, 8, 0x400000000);
         },
         "the file RUN is damaged (entry0/data_scan/detector_data/data cannot be read)."},
    };
    int numor = 1;  // the sound run; the cases follow
    write_run(dir / "data" / "000001.nxs", [] {
        fixtures::FacilityRun r = banana_run("K3N", 1, 1.0);
        r.deflate = 6;
        return r;
    }());
    for (const Case& c : cases) {
        const fs::path file = dir / "data" / run_name(++numor);
        fixtures::FacilityRun r = three_frames(numor);
        if (c.build) c.build(r);
        write_run(file, r);
        if (!c.damage) continue;
        fixtures::FileBytes bytes(file.string());
        c.damage(bytes);
        ASSERT_TRUE(bytes.save()) << c.what;
    }
    // The FIFO takes the place of the raw-storage file once the run is written.
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const HarvoRun run = run_harvo(
        {"-ins", "k3n", "-dir", "data", "-num", "1", std::to_string(10 + numor), "-nxs", "-cod", "k3nd"}, dir.path());
    EXPECT_EQ(run.status, 0);
    numor = 1;
    for (const Case& c : cases) {
        std::string message = c.message;
        message.replace(message.find("RUN"), 3, "data/" + run_name(++numor));
        if (message.rfind("read_nexus: ", 0) != 0) message = "read_nexus_zeb: " + message;
        EXPECT_TRUE(contains(run.out, kError + message + "\n")) << c.what << "\n" << run.out;
    }
    std::vector<std::string> patterns;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".xys") patterns.push_back(e.path().filename().string());
    EXPECT_EQ(patterns, std::vector<std::string>{"k3nd_000001.xys"});
}

// Damaged and unusual run files (tests/data/nexus-damage): those damaged by
// a mutation fuzzer, each of which once crashed or hung the program inside
// the HDF5 library, leaked from it or made it run away in memory; chunk
// indexes of the newer kinds whose headers lie consistently; chunks that
// undo to fewer bytes than they hold; counts that are no counts. Each ends in
// one message saying what happened, and none gives a pattern, except the
// extensible-array indexes whose counts are intact: those are read.
TEST(NexusMode, DamagedRunFilesEndInAMessage) {
    ScratchDir dir;
    // Which signal ends the reader depends on the build: an address-sanitized
    // one may find the fault first and abort.
    const std::string crash = "the HDF5 library stopped on it (";
    const std::string runaway = "the HDF5 library ";  // ran out of memory, or (sanitized builds) worked without end
    const std::map<std::string, std::string> said = {
        {"bigmem", runaway},
        {"btree2-bignode", runaway},
        {"btree2-fpe", crash},
        {"btree2-segv", crash},
        {"btree2-type", crash},
        {"counts-beyond-int32", "hold values that are no counts: 96 values, the first 1099511627816 at (0, 0, 0)."},
        {"counts-inf", "hold values that are no counts: 19 values, the first Infinity at (0, 0, 0)."},
        {"counts-nan", "hold values that are no counts: 19 values, the first NaN at (0, 0, 0)."},
        {"crash", runaway},
        {"earray-hang", ""},
        {"earray-slow", ""},
        {"leak", "is damaged (entry0/data_scan/detector_data/data cannot be read)."},
        {"overread-maskskip", "the chunk at (0, 0, 0) is stored raw in 64 bytes where 128 bytes are due."},
        {"overread-shuffle", "the deflate stream of the chunk at (0, 0, 0) ends after 64 of its 128 bytes."},
        {"overread-shuffleskip", "the deflate stream of the chunk at (0, 0, 0) ends after 64 of its 128 bytes."},
        {"segv1", crash},
        {"segv2", crash},
        {"segv3", crash},
        {"segv4", "read_nexus_zeb: error reading counts. (file data/"},
        {"segv5", "read_nexus_zeb: error reading counts. (file data/"},
        {"timeout", runaway},
    };
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(std::string(HARVO_TEST_DATA) + "/nexus-damage"))
        names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), said.size());
    fs::create_directories(dir / "data");
    for (std::size_t k = 0; k < names.size(); ++k)
        fs::copy_file(names[k], dir / "data" / run_name(static_cast<int>(k + 1)));

    const HarvoRun run = run_harvo(
        {"-ins", "k3n", "-dir", "data", "-num", "1", std::to_string(names.size()), "-nxs", "-cod", "d"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(contains(run.out, "doesn't exist")) << run.out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const std::string kind = fs::path(names[k]).stem().string(), run_file = "data/" + run_name(int(k + 1));
        const std::string& message = said.at(kind);
        // The message of this run: the error line that names its file.
        std::string line;
        for (std::size_t at = run.out.find(kError); at != std::string::npos; at = run.out.find(kError, at + 1)) {
            const std::string l = run.out.substr(at, run.out.find('\n', at) - at);
            if (contains(l, run_file)) line = l;
        }
        EXPECT_TRUE(message.empty() ? line.empty() : contains(line, message)) << kind << ": " << line;
    }
    // The two runs read are both run 78 (as their files say): one pattern name, written twice.
    EXPECT_EQ(count(run.out, " => Writing file: d_000078.xys\n"), 2u) << run.out;
    std::vector<std::string> patterns;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".xys") patterns.push_back(e.path().filename().string());
    EXPECT_EQ(patterns, std::vector<std::string>{"d_000078.xys"});
    EXPECT_EQ(count(run.out, kError), names.size() - 2) << run.out;
}

// Runs added in one command, one of which ends its reader (the library
// crashes on it): the others give the pattern they give when that run is
// missing, with one error line for it.
TEST(NexusMode, AddedRunsGoOnPastAFileThatEndsTheReader) {
    ScratchDir dir;
    fs::create_directories(dir / "data");
    for (const int numor : {1, 3}) write_run(dir / "data" / run_name(numor), three_frames(numor));
    const std::vector<std::string> args = {"-ins", "k3n",  "-dir", "data", "-num", "1",
                                           "3",    "-nxs", "-add", "-cod", "s"};
    const HarvoRun missing = run_harvo(args, dir.path());
    const std::string without = read_text(dir / "s_0001.xys");

    fs::copy_file(std::string(HARVO_TEST_DATA) + "/nexus-damage/segv2.nxs", dir / "data" / run_name(2));
    const HarvoRun run = run_harvo(args, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(count(run.out, kError), 1u) << run.out;
    EXPECT_TRUE(contains(run.out, kError + "read_nexus: the file data/000002.nxs cannot be read: the HDF5 library "
                                           "stopped on it ("))
        << run.out;
    EXPECT_EQ(read_text(dir / "s_0001.xys"), without);
}

// A sound run of 100,000 cells stored as 100,000 one-value chunks gives the
// pattern the same counts give stored in one piece (the chunk table is read
// cell by cell, each looked up once).
TEST(NexusMode, RunOfOneValueChunksReadsAsOnePiece) {
    ScratchDir dir;
    fs::create_directories(dir / "data");
    fixtures::FacilityRun r = banana_run("K40", 201, 2.42);
    r.nz = 100000;
    r.nx = 1;
    r.nframes = 1;
    r.counts.clear();
    for (int i = 0; i < r.nz; ++i) r.counts.push_back(100 + (i * 37) % 1000);
    write_run(dir / "data" / run_name(201), r);
    const std::vector<std::string> args = {"-ins", "k40", "-dir", "data", "-num", "201", "-nxs", "-cod", "c"};
    ASSERT_EQ(run_harvo(args, dir.path()).status, 0);
    const std::string whole = read_text(dir / "c_000201.xys");
    ASSERT_FALSE(whole.empty());

    r.deflate = 4;
    r.counts_chunk = h5::Extents{1, 1, 1};
    write_run(dir / "data" / run_name(201), r);
    const HarvoRun run = run_harvo(args, dir.path());
    EXPECT_FALSE(contains(run.out, kError)) << run.out;
    EXPECT_EQ(read_text(dir / "c_000201.xys"), whole);
}

// The pattern files in `folder`, by name.
std::map<std::string, std::string> patterns_in(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".xys") found[e.path().filename().string()] = read_text(e.path());
    return found;
}

// A command of ten K3N runs read by a reader that does one thing wrong: a
// scripted reader installed beside a copy of harvo, which reads the files as
// the reader does. Each lie costs at most the run it concerns, in its words,
// and so does a reader that ends: the runs it never took up are read by the
// next. Every other run is written as with the real reader, on one thread and
// on several. In the folder "crash", run 3 is a file on which the library
// crashes: that costs it as with the real reader. A reader killed from
// outside while it reads a run costs that run, in words that say so.
TEST(NexusMode, AReaderThatMisbehavesCostsTheRunItConcernsAtMost) {
    ScratchDir dir;
    for (const char* data : {"data", "crash"})
        for (int numor = 1; numor <= 10; ++numor)
            write_run(dir / data / run_name(numor), banana_run("K3N", numor, 1.0 + 0.1 * numor));
    fs::copy_file(std::string(HARVO_TEST_DATA) + "/nexus-damage/segv1.nxs", dir / "crash" / run_name(3),
                  fs::copy_options::overwrite_existing);
    const auto args = [](const std::string& data) {
        return std::vector<std::string>{"-ins", "k3n", "-dir", "../" + data, "-num", "1", "10", "-nxs", "-cod", "p"};
    };
    std::map<std::string, std::map<std::string, std::string>> real;
    std::string crashed;  // what the real reader's crash is said in
    for (const std::string data : {"data", "crash"}) {
        fs::create_directory(dir / ("real-" + data));
        const HarvoRun run = run_harvo(args(data), dir / ("real-" + data));
        ASSERT_EQ(count(run.out, kError), data == "crash" ? 1u : 0u) << run.out;
        if (const std::size_t at = run.out.find(kError); data == "crash" && at != std::string::npos)
            crashed = run.out.substr(at, run.out.find('\n', at) - at);
        real[data] = patterns_in(dir / ("real-" + data));
        ASSERT_EQ(real[data].size(), data == "crash" ? 9u : 10u);
    }
    fs::create_directory(dir / "bin");
    fs::copy_file(HARVO_BINARY, dir / "bin" / "harvo");
    fs::copy_file(HARVO_SCRIPTED_READER, dir / "bin" / "harvo-reader");

    const std::string malformed = "the reader process sent a malformed answer (";
    struct Case {
        const char* script;
        const char* data;
        int refused;  // the run that gets an error, or 0
        std::string why;
        int starts;  // readers started
    };
    const Case cases[] = {
        {"read-twice", "data", 3, malformed + "a second answer to one request).", 2},
        {"read-swapped", "data", 2, malformed + "a request taken up out of turn).", 2},
        {"read-end-after-answer", "data", 0, "", 10},
        {"read-killed-at-first-start", "data", 0, "", 2},
        {"read-killed-at-restart", "crash", 3, "", 3},
        {"read-killed-while-reading", "data", 3, "the reader process was killed while it read it.", 2},
    };
    for (const Case& c : cases) {
        for (const unsigned threads : {1u, std::min(8u, ThreadCount::most())}) {
            SCOPED_TRACE(c.script + (" on " + std::to_string(threads) + " threads"));
            const fs::path out = dir / (c.script + std::to_string(threads));
            fs::create_directory(out);
            const HarvoRun run = run_program(
                (dir / "bin" / "harvo").string(), args(c.data), out,
                {"HARVO_READER_SCRIPT=" + std::string(c.script), "HARVO_READER_LOG=" + (out / "starts").string(),
                 "HARVO_THREADS=" + std::to_string(threads)});
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(count(run.out, kError), c.refused ? 1u : 0u) << run.out;
            std::map<std::string, std::string> expected = real[c.data];
            if (c.refused) {
                const std::string said = c.why.empty() ? crashed
                                                       : kError + "read_nexus: the file ../" + c.data + "/" +
                                                             run_name(c.refused) + " cannot be read: " + c.why;
                EXPECT_TRUE(contains(run.out, said)) << run.out;
                expected.erase("p_" + run_name(c.refused).substr(0, 6) + ".xys");
            }
            EXPECT_TRUE(patterns_in(out) == expected) << run.out;
            EXPECT_EQ(count(read_text(out / "starts"), "started"), static_cast<std::size_t>(c.starts));
        }
    }
}

// A reader that cannot be started again after the first ended (every new
// one is ended as it starts: a limit of processes, a security policy) is
// said so once, and the command stops as it does when the first cannot
// start, writing nothing: no run after the one that ended the first reader
// is said to be unreadable for it.
TEST(NexusMode, AReaderThatCannotBeStartedAgainStopsTheCommandOnce) {
    ScratchDir dir;
    for (int numor = 1; numor <= 10; ++numor)
        write_run(dir / "crash" / run_name(numor), banana_run("K3N", numor, 1.0 + 0.1 * numor));
    fs::copy_file(std::string(HARVO_TEST_DATA) + "/nexus-damage/segv1.nxs", dir / "crash" / run_name(3),
                  fs::copy_options::overwrite_existing);
    fs::create_directory(dir / "bin");
    fs::copy_file(HARVO_BINARY, dir / "bin" / "harvo");
    fs::copy_file(HARVO_SCRIPTED_READER, dir / "bin" / "harvo-reader");
    fs::create_directory(dir / "out");
    const HarvoRun run = run_program(
        (dir / "bin" / "harvo").string(), {"-ins", "k3n", "-dir", "../crash", "-num", "1", "10", "-nxs", "-cod", "p"},
        dir / "out",
        {"HARVO_READER_SCRIPT=read-killed-at-every-restart", "HARVO_READER_LOG=" + (dir / "out" / "starts").string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(count(run.out, kError), 2u) << run.out;
    EXPECT_TRUE(contains(run.out, kError + "read_nexus: the file ../crash/" + run_name(3) +
                                      " cannot be read: the HDF5 library stopped on it ("))
        << run.out;
    EXPECT_TRUE(contains(run.out, kError +
                                      "The reader process could not be started: it was ended as it started, twice in "
                                      "a row (killed).\n"))
        << run.out;
    EXPECT_TRUE(patterns_in(dir / "out").empty()) << run.out;
    EXPECT_EQ(count(read_text(dir / "out" / "starts"), "started"), 3u);
}

}  // namespace
}  // namespace harvo::app_test
