// The generic numor: reading a K40 numor into named values and writing it as sections.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/generic_numor.h"
#include "numor_test_files.h"
#include "support/scratch_dir.h"
#include "support/numor_writer.h"

namespace harvo {
namespace {

using namespace numor_test;

// A line of F-block names: five fields of 16 columns.
std::string names_line(const std::vector<std::string>& names) {
    // Pads each name to 16 columns, so five names fill one 80-column line.
    std::string line;
    for (const std::string& n : names) line += fixlen(n, 16);
    return line;
}

// A K40 numor whose blocks carry their names; A2 holds TAB-separated entries.
NumorBlocks k40_named(const std::string& a2) {
    // Each F block gets a one-word first line followed by lines of names; the Diff block has
    // neither values nor name lines. The first A block carries the instrument code, experiment
    // name and date in one 80-column line.
    const std::vector<std::string> optics = {"Optics", names_line({"Wavelength", "Flux"})};
    return {r_block(123), a_block(fixlen("K40 experiment01-Jan-24 12:00:00", 80)), a_block(a2), s_block(),
            f_block({2.5f, 1.0e8f}, optics), f_block({1.5f}, {"Mono", names_line({"M1"})}), f_block({}, {"Diff"}),
            f_block({-0.25f}, {"Detector", names_line({"D1"})}),
            // seven values, names for five on the first line and two on the second
            f_block({1, 2, 3, 4, 5, 6, 7},
                    {"DAQ", names_line({"a", "b", "c", "d", "e"}), names_line({"f", "g", "h", "i", "j"})}),
            f_block({300.0f}, {"Sample", names_line({"Temperature", ""})}), j_block(ramp(1000, 0))};
}

// Four TAB-separated name:value entries. Padded beyond 80 characters, they form a multi-line A2
// block, which is split into sample entries rather than taken as the title.
const std::string kEntries = "Name:Sample X\tLocal Contact:Someone\tExperimentalist:User\tProposal Number:12-345";

// err_vorn is global, so SetUp clears it. write puts the blocks in a file named 000123 inside the
// scratch directory and returns its path.
class GenericNumorTest : public ::testing::Test {
  protected:
    void SetUp() override { clear_error(); }
    std::string write(const NumorBlocks& blocks) {
        const std::string path = dir_.path("000123");
        write_numor_file(path, numor_text(blocks));
        return path;
    }
    testing::ScratchDir dir_;
    GenericNumor num_;
};

TEST_F(GenericNumorTest, ReadAndWriteK40) {
    read_numor_generic(write(k40_named(fixlen(kEntries, 100))), num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.numor, 123);
    // From the header line the reader takes "K40 " as the instrument, "experiment" as the
    // experiment name, and the rest, padded to 20 characters, as the date.
    EXPECT_EQ(num_.instrm, "K40 ");
    EXPECT_EQ(num_.exp_name, "experiment");
    EXPECT_EQ(num_.date, "01-Jan-24 12:00:00  ");
    EXPECT_EQ(num_.title, std::string(80, '\0'));  // only a one-line A2 sets the title
    ASSERT_EQ(num_.sample_info.n, 4);
    EXPECT_EQ(num_.sample_info.names(4), fixlen("Proposal Number", 40));
    EXPECT_EQ(num_.sample_info.cvalues(4), fixlen("12-345", 80));  // the last entry is kept
    EXPECT_EQ(num_.diff_motors.n, 0);
    // The DAQ block has seven values and ten names over two lines. The first seven names, a to g,
    // pair with the values in order. The Sample block's blank second name pairs with no value.
    ASSERT_EQ(num_.daq_params.n, 7);
    EXPECT_EQ(num_.daq_params.names(7), fixlen("g", 40));
    EXPECT_EQ(num_.daq_params.rvalues(7), 7.0f);
    // The J block gives 1000 counts under a single name, the last being 999; daq_flags stays
    // empty.
    EXPECT_EQ(num_.counts_info.n, 1000);
    EXPECT_EQ(num_.counts_info.names.size(), 1);
    EXPECT_EQ(num_.counts_info.ivalues(1000), 999);
    EXPECT_EQ(num_.daq_flags.n, 0);

    std::ostringstream os;
    // Sections follow in a fixed order, and each ends with a " \n" line; a section with no
    // entries, like the Diff motors, prints its heading alone. Real values use layouts such as
    // "2.5000000    " or "0.10000000E+09". The counts section prints only the total.
    write_generic_numor(num_, os);
    EXPECT_EQ(os.str(),
              "#### Numor Information ####\n"
              "Numor: 000123\n"
              "Instrument: K40                                  Date: 01-Jan-24 12:00:00\n"
              "Experimental Name: experiment\n"
              " \n"
              "#---- Sample Information ----#\n"
              "Name: Sample X\n"
              "Local Contact: Someone\n"
              "Experimentalist: User\n"
              "Proposal Number: 12-345\n"
              " \n"
              "#---- Diffractometer Optics and Reactor Parameters ----#\n"
              "Wavelength:   2.5000000    \n"
              "Flux:  0.10000000E+09\n"
              " \n"
              "#---- Monochromator Motor Parameters ----#\n"
              "M1:   1.5000000    \n"
              " \n"
              "#---- Diffractometer Motor Parameters ----#\n"
              " \n"
              "#---- Detector and DAS Parameters ----#\n"
              "D1: -0.25000000    \n"
              " \n"
              "#---- Data Acquisition Parameters ----#\n"
              "a:   1.0000000    \n"
              "b:   2.0000000    \n"
              "c:   3.0000000    \n"
              "d:   4.0000000    \n"
              "e:   5.0000000    \n"
              "f:   6.0000000    \n"
              "g:   7.0000000    \n"
              " \n"
              "#---- Sample Status ----#\n"
              "Temperature:   300.00000    \n"
              " \n"
              "#---- Counts Information ----#\n"
              " N. of Counts:     1000\n"
              " \n");

    // Another instrument code (compared exactly): no parameter sections.
    num_.instrm = "k40 ";
    os.str("");
    write_generic_numor(num_, os);
    // The tail is 26 characters: the 24 of "Proposal Number: 12-345\n" and the 2 of " \n". Output
    // therefore stops right after the sample section.
    EXPECT_EQ(os.str().substr(os.str().size() - 26), "Proposal Number: 12-345\n \n");
}

// The second A block: one line is the title; a longer text is split at its TABs.
TEST_F(GenericNumorTest, SampleInformation) {
    // An 80-character A2 is one line. It becomes both the title and the value of the first of the
    // four standard entry names, whose other values stay blank.
    read_numor_generic(write(k40_named(fixlen("Sample X", 80))), num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    ASSERT_EQ(num_.sample_info.n, 4);
    EXPECT_EQ(num_.sample_info.names(2), fixlen("Local Contact", 40));
    EXPECT_EQ(num_.sample_info.cvalues(1), fixlen("Sample X", 80));
    EXPECT_EQ(num_.sample_info.cvalues(2), fixlen("", 80));
    EXPECT_EQ(num_.title, fixlen("Sample X", 80));

    struct Case {
        std::string a2;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    // "p:1\tq:" is 6 characters, so padding to 80 adds 74 blanks. These stay in q's value,
    // followed by the inserted line feed and the "2" from the next line.
    const std::string lf_at_80 = fixlen("p:1\tq:", 80);  // the block reader puts a line feed after 80 characters
    // Entries end at each TAB, and trailing blanks are dropped. Text without a colon, or an empty
    // field between two TABs, yields a blank name and value. A trailing TAB adds no entry, and an
    // all-blank A2 gives none at all.
    const Case cases[] = {
        {fixlen("p:1\tq:2\tr:3", 160), {{"p", "1"}, {"q", "2"}, {"r", "3"}}},
        {fixlen("p:1\t", 81), {{"p", "1"}}},
        {fixlen("no colon\tq:2", 81), {{"", ""}, {"q", "2"}}},
        {fixlen("p:1\t\tq:2  \t", 200), {{"p", "1"}, {"", ""}, {"q", "2"}}},
        {lf_at_80 + "2", {{"p", "1"}, {"q", fixlen("", 74) + "\n2"}}},
        {std::string(90, ' '), {}},
    };
    for (const Case& c : cases) {
        read_numor_generic(write(k40_named(c.a2)), num_);
        ASSERT_FALSE(err_vorn.flag) << err_msg();
        ASSERT_EQ(num_.sample_info.n, static_cast<int>(c.entries.size())) << c.a2;
        for (std::size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(num_.sample_info.names(static_cast<long>(i) + 1), fixlen(c.entries[i].first, 40)) << c.a2;
            EXPECT_EQ(num_.sample_info.cvalues(static_cast<long>(i) + 1), fixlen(c.entries[i].second, 80)) << c.a2;
        }
        EXPECT_EQ(num_.title, std::string(80, '\0'));
    }
}

TEST_F(GenericNumorTest, Failures) {
    // numor is set first to show that a failed read still resets the record, leaving numor at 0.
    num_.numor = 5;
    read_numor_generic(dir_.path("absent"), num_);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), " Problems trying to read the numor for K40 Instrument in file " + dir_.path("absent"));
    EXPECT_EQ(num_.numor, 0);

    NumorBlocks b = k40_named(kEntries);
    // Without its J block the file is refused as not being K40, and the instrument code is left as
    // four NULs.
    b.pop_back();  // no J block
    const std::string path = write(b);
    read_numor_generic(path, num_);
    EXPECT_EQ(err_msg(), "This numor: " + path + " does not correspond with K40 Format");
    EXPECT_EQ(num_.instrm, std::string(4, '\0'));
}

// The K3N sections, on a record filled by hand (the reader fills none of them).
TEST_F(GenericNumorTest, WriteK3n) {
    // The K3N layout prints flags and parameters as well as counts, using shorter fixed-point
    // formats than K40.
    num_.numor = 42;
    num_.instrm = "K3N ";
    num_.daq_flags.n = 2;
    // Both flags hold 3, but the second has a blank name and is left out of the output.
    num_.daq_flags.names.allocate(2, fixlen("", 40));
    num_.daq_flags.names(1) = fixlen("flag", 40);
    num_.daq_flags.ivalues.allocate(2, 3);
    num_.daq_params.n = 1;
    num_.daq_params.names.allocate(1, fixlen("param", 40));
    num_.daq_params.rvalues.allocate(1, 0.5f);
    BasicNumI& counts = num_.counts_info;
    counts.n = 3;
    counts.names.allocate(3);
    counts.names(1) = fixlen("counts", 40);
    counts.names(2) = fixlen("time", 40);
    counts.names(3) = fixlen("monitor", 40);
    counts.ivalues.allocate(3);
    // counts prints as "1234.", while time 90000 and monitor 2500 print as 1.500 and 2.500.
    counts.ivalues(1) = 1234;
    counts.ivalues(2) = 90000;
    counts.ivalues(3) = 2500;
    std::ostringstream os;
    write_generic_numor(num_, os);
    const std::string tail =
        "#---- Data Acquisition Flags ----#\n"
        "flag:      3\n"
        " \n"
        "#---- Data Acquisition Parameters ----#\n"
        "param:      0.5000    \n"
        " \n"
        "#---- Counts Information ----#\n"
        "counts:       1234.    \n"
        "time:       1.500    \n"
        "monitor:       2.500    \n"
        " \n";
    // Only the tail is compared, so the numor and sample sections before it are not pinned down
    // here.
    ASSERT_GE(os.str().size(), tail.size());
    EXPECT_EQ(os.str().substr(os.str().size() - tail.size()), tail);

    // Only the counts lines that have a name and a value.
    counts.names.allocate(1, fixlen(" N. of Counts", 40));
    os.str("");
    // n stays 3 and ivalues keeps three entries, but with a single name left only the first line
    // is printed, and that name keeps its leading blank.
    write_generic_numor(num_, os);
    const std::string one = "#---- Counts Information ----#\n N. of Counts:       1234.    \n \n";
    EXPECT_EQ(os.str().substr(os.str().size() - one.size()), one);
}

}  // namespace
}  // namespace harvo
