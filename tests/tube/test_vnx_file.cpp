/*
 * Tests reading VNX run description files into a VnxK7n record, and turning that record into a
 * listing and a command line. Each test writes the file text into the scratch directory through
 * read_lines, which calls read_vnx_k7n and keeps both the console text and the instrument that the
 * call returns. The tests then check the record's fields and the error state kept in err_vorn and
 * err_msg. Those globals are not reset between reads within one test, so each assertion holds only
 * for the read just before it. The final test drives vnx_to_commands on records built by hand.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/diffractometer.h"
#include "tube/vnx_file.h"
#include "tube/vnx_commands.h"
#include "tube/scratch_test.h"

using namespace harvo;

namespace {

// Fixture whose read_lines overwrites the same run.vnx each time, so one test can read many file
// texts in turn. Each call replaces console and instrument with the results of the latest read.
class Vnx : public tube_test::ScratchTest {
  protected:
    // Reads a VNX file of these lines; the console output is kept in
    // `console`, the instrument it gives in `instrument`.
    VnxK7n read_lines(const std::string& text) {
        write("run.vnx", text);
        VnxK7n vnx;
        std::ostringstream out;
        // The returned optional is empty when no instrument_file line was read successfully, as
        // InstrumentFile shows.
        instrument = read_vnx_k7n("run.vnx", vnx, out);
        console = out.str();
        return vnx;
    }
    std::string console;
    std::optional<InstrumentDefinition> instrument;
};

// Copies the scan names into a std::vector so gtest can compare and print them as one value.
std::vector<std::string> scan_names(const VnxK7n& vnx) {
    std::vector<std::string> v;
    for (const auto& s : vnx.scans) v.push_back(s);
    return v;
}

// Turns an Array1 into a std::vector for the same reason.
std::vector<int> ints(const Array1<int>& a) { return {a.begin(), a.end()}; }

}  // namespace

TEST_F(Vnx, FullFileAndListing) {
    // instrument_file names a path relative to the working directory, so the geometry file must be
    // copied into the scratch directory. calib.nxs only has to exist, because a missing
    // calibration file is an error.
    std::filesystem::copy_file(data("k7n.geom"), "k7n.geom");
    write("calib.nxs", "");
    const VnxK7n vnx = read_lines(
        "! K7N run of the test\n"
        "instrm K7N\n"
        "instrument_file k7n.geom\n"
        "   scan_path /data/k7n\n"
        "numors 564723 564725\n"
        "NZ1-NZ2 41 87\n"
        "scale_fac 2.5\n"
        "tth_min 10.0\n"
        "tth_max 150 ! degrees\n"
        "\n"
        "monitor 250.5\n"
        "ef_cutoff 0.1\n"
        "label run A\n"
        "sum all scans\n"
        "calibration_gen mantid\n"
        "calibration_file calib.nxs\n"
        "calibration_path entry/data\n"
        "apply_shifts\n"
        "tubes_output\n"
        "align\n"
        "verbose\n"
        "raw\n"
        "combine ymn ! remark\n"
        "excl_dets 31 56 122 ! broken\n"
        "excl_cells 7\n"
        "suffix virt\n"
        "nsigma 2.5\n"
        "single\n"
        "integ_1d\n"
        "unknown_keyword 12\n");
    // The later checks only make sense if the read succeeded, so a failure stops the test here.
    ASSERT_EQ(err_vorn.ierr, 0) << err_msg();
    EXPECT_TRUE(vnx.is_k7n);
    ASSERT_TRUE(instrument.has_value());
    EXPECT_EQ(trim(instrument->instrm.name), "K7N");
    EXPECT_EQ(instrument->instrm.np_horiz, 128);
    // The first console line reports the instrument file that was read. Reading k7n.geom also
    // makes is_k7n true.
    EXPECT_EQ(console.substr(0, console.find('\n')), "   CURRENT INSTRUMENT FILE k7n.geom READ");

    EXPECT_EQ(vnx.instrm, "K7N");
    // A slash is added to the end of scan_path, and the leading blanks on its line are accepted.
    EXPECT_EQ(vnx.scan_path, "/data/k7n/");
    // The numors range 564723..564725 gives 564725 - 564723 + 1 = 3 scans, named as path plus
    // number plus ".nxs".
    EXPECT_EQ(vnx.nscans, 3);
    EXPECT_EQ(scan_names(vnx),
              (std::vector<std::string>{"/data/k7n/564723.nxs", "/data/k7n/564724.nxs", "/data/k7n/564725.nxs"}));
    EXPECT_EQ(vnx.nz1, 41);
    EXPECT_EQ(vnx.nz2, 87);
    // The window 41..87 integrates 87 - 41 + 1 = 47 pixels.
    EXPECT_EQ(vnx.nz_int, 47);
    EXPECT_EQ(vnx.nsigma, 2.5f);
    EXPECT_FALSE(vnx.nsigma_given);
    EXPECT_EQ(vnx.label, "run A");
    EXPECT_EQ(vnx.label_sum, "all scans");
    EXPECT_EQ(vnx.combine_name, "ymn");
    EXPECT_EQ(ints(vnx.excl_dets), (std::vector<int>{31, 56, 122}));
    EXPECT_EQ(ints(vnx.excl_cells), (std::vector<int>{7}));
    EXPECT_TRUE(vnx.apply_calibration);
    EXPECT_TRUE(vnx.single && vnx.integ_1d && vnx.raw && vnx.align);

    std::ostringstream listing;
    write_vnx(vnx, listing);
    // The whole listing from write_vnx must match the stored expected text byte for byte.
    EXPECT_EQ(listing.str(), read(data("full_listing.txt")));
}

TEST_F(Vnx, DefaultsAndReplacedValues) {
    // A file without window keywords integrates pixels 51..77.
    VnxK7n vnx = read_lines("instrm k7n\n");
    EXPECT_EQ(err_vorn.ierr, 0);
    // 77 - 51 + 1 = 27 pixels in the default window.
    EXPECT_EQ(vnx.nz_int, 27);
    EXPECT_EQ(vnx.nz1, 51);
    EXPECT_EQ(vnx.nz2, 77);
    EXPECT_FALSE(vnx.combine);
    EXPECT_EQ(vnx.combine_name, "gsc");
    EXPECT_EQ(vnx.suffix, "k7n");
    EXPECT_EQ(vnx.scan_path, "");
    // Giving the instrument name k7n alone does not set is_k7n; only a K7N instrument file does.
    EXPECT_FALSE(vnx.is_k7n);

    // Unreadable values of these keywords are replaced or ignored silently.
    vnx = read_lines(
        "tth_min 5\ntth_max 100\nnsigma 4\nscale_fac 3\nsuffix abc\n"
        "nz_int 12.5\nnsigma x\nscale_fac y\ntth_min z\ntth_max\n");
    EXPECT_EQ(err_vorn.ierr, 0) << err_msg();
    // After nsigma 4 and scale_fac 3, the unreadable values reset them to 3.0 and 1.0 rather than
    // keeping the earlier numbers. The unreadable tth_min and the bare tth_max leave 5 and 100 in
    // place.
    EXPECT_EQ(vnx.nz_int, 100);
    EXPECT_EQ(vnx.nsigma, 3.0f);
    EXPECT_EQ(vnx.scale_fac, 1.0f);
    EXPECT_EQ(vnx.suffix, "abc");
    EXPECT_EQ(vnx.tth_min, 5.0f);
    EXPECT_TRUE(vnx.tth_min_given);
    EXPECT_EQ(vnx.tth_max, 100.0f);

    // A window too wide to count stands for every pixel, one with no width for none.
    vnx = read_lines("nz1-nz2 -2000000000 2000000000\n");
    EXPECT_EQ(err_vorn.ierr, 0) << err_msg();
    // -2000000000..2000000000 holds 4000000001 pixels, which is more than an int can count, so
    // nz_int is clamped to INT_MAX. The reversed window clamps to INT_MIN.
    EXPECT_EQ(vnx.nz_int, INT_MAX);
    vnx = read_lines("nz1-nz2 2000000000 -2000000000\n");
    EXPECT_EQ(vnx.nz_int, INT_MIN);

    // Texts are cut to their widths.
    vnx = read_lines("instrm abcdefghijklmnop\nsuffix " + std::string(30, 's') + "\n");
    // instrm keeps 12 characters and suffix keeps 20.
    EXPECT_EQ(vnx.instrm, "abcdefghijkl");
    EXPECT_EQ(vnx.suffix, std::string(20, 's'));
}

TEST_F(Vnx, KeywordWrittenAlone) {
    // A value keyword alone takes the whole line as its value.
    VnxK7n vnx = read_lines("instrm\nlabel\nsuffix\ncombine\nsum\n");
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(vnx.instrm, "instrm");
    EXPECT_EQ(vnx.label, "label");
    EXPECT_EQ(vnx.suffix, "suffix");
    EXPECT_EQ(vnx.label_sum, "sum");
    // combine alone switches combining on but keeps the default name gsc.
    EXPECT_TRUE(vnx.combine);
    EXPECT_EQ(vnx.combine_name, "gsc");

    struct Case {
        const char* line;
        const char* message;
    };
    // Each of these lines is an error. The test expects ierr 1 with the flag left clear, which
    // separates these errors from the instrument-file failure, where the flag is set.
    for (const Case& c : {Case{"monitor", "read_vnx: error reading the normalization monitor"},
                          Case{"scan_path", "read_vnx: error reading the scan_path name"},
                          Case{"ef_cutoff", "read_vnx: error reading the Efficiency cutoff"},
                          Case{"nz1-nz2 5", " Error reading the vertical pixels items  nz1 & nz2"},
                          Case{"calibration_file", "read_vnx: calibration file calibration_file not found"},
                          Case{"instrument_file none.geom", "read_vnx: instrument file none.geom not found"}}) {
        // Each case is the only line of its file, so the reported error comes from that line
        // alone.
        read_lines(std::string(c.line) + "\n");
        EXPECT_EQ(err_vorn.ierr, 1) << c.line;
        EXPECT_FALSE(err_vorn.flag) << c.line;
        EXPECT_EQ(err_msg(), c.message);
    }
}

TEST_F(Vnx, CalibrationGeneratorAtEndOfFile) {
    write("cal.dat", "x\n");
    struct Case {
        std::string lines;
        bool apply;
        std::string warning;
    };
    const std::string file = "calibration_file cal.dat\n";
    const std::string path = "calibration_path /entry/values\n";
    // apply_calibration is decided after the last line has been read. mantid needs both a file and
    // a path, and warns on the console when either is missing. koru and calib_1d need only the
    // file. The generator name is case sensitive: Mantid matches nothing and gives no warning.
    // With no generator at all, nothing is applied.
    const std::vector<Case> cases = {
        {"calibration_gen mantid\n" + file + path, true, ""},
        {"calibration_gen mantid ! comment\n" + file + path, true, ""},
        {"calibration_gen Mantid\n" + file + path, false, ""},
        {"calibration_gen mantid\n" + file, false,
         "     => Warning: Calibration path not given, calibration cannot be applied\n"},
        {"calibration_gen mantid\n" + path, false,
         "     => Warning: Calibration file not given, calibration cannot be applied\n"},
        {"calibration_gen koru\n" + file, true, ""},
        {"calibration_gen calib_1d\n" + file, true, ""},
        {"calibration_gen calib_1d\n", false, ""},
        {file + path, false, ""},
    };
    for (const Case& c : cases) {
        const VnxK7n vnx = read_lines(c.lines);
        EXPECT_EQ(err_vorn.ierr, 0) << c.lines;
        EXPECT_EQ(vnx.apply_calibration, c.apply) << c.lines;
        // The console must hold exactly the warning, or be empty when none is expected.
        EXPECT_EQ(console, c.warning) << c.lines;
    }
}

// A "!" after a blank starts a remark on every line, which the value leaves
// out; a "!" inside a word is part of it, and a line that starts with one
// is passed over.
TEST_F(Vnx, RemarksAfterTheValues) {
    write("cal.dat", "x\n");
    struct Case {
        std::string lines;
        std::function<void(const VnxK7n&)> check;
    };
    const std::vector<Case> cases = {
        {"combine Nac_calib    ! Name of the final *.xys file\n",
         [](const VnxK7n& v) { EXPECT_EQ(v.combine_name, "Nac_calib"); }},
        {"combine abs!arcs\n", [](const VnxK7n& v) { EXPECT_EQ(v.combine_name, "abs!arcs"); }},
        {"combine abs! arcs\n", [](const VnxK7n& v) { EXPECT_EQ(v.combine_name, "abs! arcs"); }},
        {"combine !\n", [](const VnxK7n& v) { EXPECT_EQ(v.combine_name, "gsc"); }},  // the keyword alone
        {"label run A ! the first\nsum all ! of them\n",
         [](const VnxK7n& v) {
             EXPECT_EQ(v.label, "run A");
             EXPECT_EQ(v.label_sum, "all");
         }},
        {"scan_path /data/k7n ! where the scans are\nnumors 7 7 ! one\n",
         [](const VnxK7n& v) { EXPECT_EQ(scan_names(v), std::vector<std::string>{"/data/k7n/000007.nxs"}); }},
        {"scans 2 ! two scans\na.nxs ! the first\n  b.nxs\n",
         [](const VnxK7n& v) {
             EXPECT_EQ(scan_names(v), (std::vector<std::string>{"a.nxs", "b.nxs"}));
         }},
        {"calibration_gen mantid !\ncalibration_file cal.dat    !This is an ascii file\n"
         "calibration_path /entry/values     !(only for mantid case)\n",
         [](const VnxK7n& v) {
             EXPECT_EQ(v.calibration_file, "cal.dat");
             EXPECT_EQ(v.calibration_path, "/entry/values");
             EXPECT_TRUE(v.apply_calibration);
         }},
        {"! raw\n   ! raw\nnz_int 30 ! pixels\n",
         [](const VnxK7n& v) {
             EXPECT_FALSE(v.raw);
             EXPECT_EQ(v.nz_int, 30);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const VnxK7n vnx = read_lines(c.lines);
        EXPECT_EQ(err_vorn.ierr, 0) << err_msg();
        c.check(vnx);
    }
}

TEST_F(Vnx, NumorsAndScans) {
    VnxK7n vnx = read_lines("scan_path /data\nnumors 999999 1000000\n");
    EXPECT_EQ(err_vorn.ierr, 0);
    // 1000000 does not fit the six-character number field, which is then filled with asterisks.
    // The stored numors(2) still holds the full value.
    EXPECT_EQ(scan_names(vnx), (std::vector<std::string>{"/data/999999.nxs", "/data/******.nxs"}));
    EXPECT_TRUE(vnx.numors_given);
    EXPECT_EQ(vnx.numors(2), 1000000);

    // A later list replaces the earlier one.
    vnx = read_lines("scan_path /d/\nnumors 1 5\nscans 2\nraw\n/d/other.nxs\nverbose\n");
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(vnx.nscans, 2);
    EXPECT_EQ(scan_names(vnx), (std::vector<std::string>{"raw", "/d/other.nxs"}));
    // Because each name line is also read as a keyword line, "raw" both names a scan and sets the
    // raw flag.
    EXPECT_TRUE(vnx.raw);  // a name line is examined as a keyword line too
    EXPECT_TRUE(vnx.verbose);

    // A blank line ends the names.
    vnx = read_lines("scans 3\na.nxs\n\nc.nxs\n");
    EXPECT_EQ(err_vorn.ierr, 0);
    EXPECT_EQ(vnx.nscans, 3);
    // The blank line ends the names without an error. nscans stays 3, and the unfilled slots are
    // empty strings.
    EXPECT_EQ(scan_names(vnx), (std::vector<std::string>{"a.nxs", "", ""}));

    struct Case {
        std::string lines;
        const char* message;
    };
    // The cases are numors before scan_path, a single number, a descending range, ranges too large
    // to hold, a count that is not a number or is zero, fewer name lines than the count, and a
    // count too large to hold.
    const std::vector<Case> cases = {
        {"numors 1 5\nscan_path /d\n", "read_vnx: error, scan_path should be provided before reading numors"},
        {"scan_path /d\nnumors 1\n", "read_vnx: error reading numors"},
        {"scan_path /d\nnumors 10 5\n", "read_vnx: error reading numors"},
        {"scan_path /d\nnumors 1 2000000000\n", "read_vnx: error reading numors"},
        {"scan_path /d\nnumors -2000000000 2000000000\n", "read_vnx: error reading numors"},
        {"scans two\n", "read_vnx: Error Reading the number of Scans"},
        {"scans 0\n", "read_vnx: Error Reading the number of Scans"},
        {"scans 3\na.nxs\nb.nxs\n", "read_vnx: Error Reading the number of Scans"},
        {"scans 2000000000\na.nxs\n", "read_vnx: Error Reading the number of Scans"},
    };
    for (const Case& c : cases) {
        vnx = read_lines(c.lines);
        EXPECT_EQ(err_vorn.ierr, 1) << c.lines;
        EXPECT_EQ(err_msg(), c.message) << c.lines;
        // After each of these errors the scan list is left unallocated, not partly filled.
        EXPECT_FALSE(vnx.scans.allocated()) << c.lines;
    }
}

TEST_F(Vnx, Exclusions) {
    // "#" does not start a remark here, yet only 4 is taken for excl_cells.
    VnxK7n vnx = read_lines("excl_dets 31 56 122 ! 7 8\nexcl_cells 4 # 5\n");
    EXPECT_EQ(ints(vnx.excl_dets), (std::vector<int>{31, 56, 122}));
    EXPECT_TRUE(vnx.excl_dets_given);
    EXPECT_EQ(ints(vnx.excl_cells), (std::vector<int>{4}));

    // No number: not given, the earlier list kept.
    vnx = read_lines("excl_dets 3 4\nexcl_dets ! none\n");
    EXPECT_FALSE(vnx.excl_dets_given);
    EXPECT_EQ(ints(vnx.excl_dets), (std::vector<int>{3, 4}));

    // 40 numbers do not fit the word table: the first 39 are taken, the error
    // is left pending and the reading goes on.
    std::string line = "excl_dets";
    for (int k = 1; k <= 40; ++k) line += " " + std::to_string(k);
    vnx = read_lines(line + "\nraw\n");
    // With 40 numbers only 39 are stored. The error is recorded, but reading goes on, and the raw
    // line after it is still applied.
    EXPECT_EQ(vnx.excl_dets.size(), 39);
    EXPECT_EQ(vnx.excl_dets(39), 39);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), "Dimension of DIRE exceeded");
    EXPECT_TRUE(vnx.raw);

    vnx = read_lines("excl_dets 1 2.5\n");
    EXPECT_EQ(err_msg(), " Error reading the EXCL_DETS instruction");
    vnx = read_lines("excl_cells x\n");
    EXPECT_EQ(err_msg(), " Error reading the EXCL_CELLS instruction");
    EXPECT_EQ(err_vorn.ierr, 1);
}

TEST_F(Vnx, ErrorEndsTheReading) {
    write("cal.dat", "x\n");
    // The unreadable monitor value stops the reading. Lines before it are kept, and the raw line
    // after it is never read.
    const VnxK7n vnx = read_lines("calibration_gen koru\ncalibration_file cal.dat\ninstrm k7n\nmonitor lots\nraw\n");
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(vnx.instrm, "k7n");
    EXPECT_TRUE(vnx.calibration_file_given);
    // koru with a file would normally apply calibration, as the calibration test shows, but the
    // end-of-file step is not reached after an error.
    EXPECT_FALSE(vnx.apply_calibration);  // end-of-file rules skipped
    EXPECT_FALSE(vnx.raw);                // later lines unread
}

TEST_F(Vnx, InstrumentFile) {
    write("k3m.geom", "NAME K3M\nDIM_XZP 100 100 25 1\n");
    write("bad.geom", "NAME K7N\nDIM_XZP 100 100 -4 1\n");
    write("ub.geom", "NAME K7N\nUBMAT\n0.1 0 0\n0 0.2 0\n0 0 0.25\n");
    // Keeps the process-wide orientation so the test can check that reading a VNX file leaves it
    // unchanged.
    const Orientation orientation = current_orient;
    EXPECT_FALSE(read_lines("instrument_file k3m.geom\n").is_k7n);
    EXPECT_EQ(err_vorn.ierr, 0);
    ASSERT_TRUE(instrument.has_value());
    EXPECT_EQ(trim(instrument->instrm.name), "K3M");
    EXPECT_FALSE(instrument->orient.orient_set);
    // A file without instrument_file returns no instrument and leaves instrument_file empty.
    EXPECT_EQ(read_lines("instrm k7n\n").instrument_file, "");
    EXPECT_FALSE(instrument.has_value());

    // A later instrument_file line reads into the instrument again; its
    // orientation comes with it and is listed. The process's instrument and
    // orientation are not the VNX file's.
    EXPECT_TRUE(read_lines("instrument_file k3m.geom\ninstrument_file ub.geom\n").is_k7n);
    ASSERT_TRUE(instrument.has_value());
    EXPECT_EQ(trim(instrument->instrm.name), "K7N");
    // ub.geom has no DIM_XZP line, so np_horiz stays 0.
    EXPECT_EQ(instrument->instrm.np_horiz, 0);
    EXPECT_TRUE(instrument->orient.orient_set);
    EXPECT_EQ(instrument->orient.ub(2, 2), 0.2f);
    EXPECT_NE(console.find("ORIENTATION MATRIX  UB"), std::string::npos) << console;
    // The global diffractometer keeps the empty value set by the fixture's setup.
    EXPECT_EQ(current_instrm, Diffractometer{});
    EXPECT_EQ(current_orient, orientation);

    // bad.geom gives a negative third DIM_XZP value. The failure sets both ierr and the flag,
    // names the file in the message, and stops the reading before raw.
    const VnxK7n vnx = read_lines("instrument_file bad.geom\nraw\n");
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_NE(err_msg().find("bad.geom"), std::string::npos) << err_msg();
    EXPECT_FALSE(vnx.raw);
    EXPECT_FALSE(vnx.is_k7n);
}

TEST_F(Vnx, MissingOrEmptyFile) {
    VnxK7n vnx;
    // A nonzero count set beforehand shows that the failed read resets nscans to 0.
    vnx.nscans = 4;
    std::ostringstream out;
    read_vnx_k7n("absent.vnx", vnx, out);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), "The file: absent.vnx does not exist");
    EXPECT_EQ(vnx.nscans, 0);
    // An empty file is reported separately from a missing one.
    read_lines("");
    EXPECT_EQ(err_msg(), "The file: run.vnx contains no lines !");
}

TEST(VnxToCommands, OptionLines) {
    VnxK7n vnx;
    vnx.instrm = "k3n";
    vnx.numors(1) = 1001;
    vnx.numors(2) = 1005;
    vnx.scan_path = "/data/";
    vnx.combine_name = "sum";
    vnx.monitor = 50000.0f;
    vnx.monitor_given = true;
    vnx.calibration_file = "cal.nxs";
    // Each option is written when its value is present. A nonempty combine_name adds "-add -cod",
    // monitor_given adds "-nor" with the monitor in a fixed two-decimal field, and the numors use
    // eight-wide fields. calibration_file alone adds nothing.
    EXPECT_EQ(vnx_to_commands(vnx),
              "-ins k3n  -num     1001    1005  -dir /data/  -nxs  -fmt 1 -add  -cod sum -nor     50000.00");

    vnx.apply_calibration = true;
    vnx.monitor_given = false;
    vnx.combine_name = "";
    // Setting apply_calibration adds "-cal" with the file name. An empty combine_name drops "-add"
    // and "-cod".
    EXPECT_EQ(vnx_to_commands(vnx), "-ins k3n  -num     1001    1005  -dir /data/  -nxs  -fmt 1 -cal cal.nxs");

    vnx.apply_calibration = false;
    vnx.numors(2) = 123456789;
    // 123456789 does not fit its eight-wide field and is printed as eight asterisks.
    EXPECT_EQ(vnx_to_commands(vnx), "-ins k3n  -num     1001********  -dir /data/  -nxs  -fmt 1");
    // The second argument limits the result to its first 9 characters.
    EXPECT_EQ(vnx_to_commands(vnx, 9), "-ins k3n ");

    // The record of a file that was not read: no instrument, numors 0 and 0.
    EXPECT_EQ(vnx_to_commands(VnxK7n{}), "-ins   -num        0       0  -dir  -nxs  -fmt 1 -add  -cod gsc");
}
