// The labelled run report, byte for byte.
#include <gtest/gtest.h>

#include <sstream>

#include "nexus/run_record.h"
#include "nexus/run_report.h"
#include "support/nexus_run.h"

using namespace harvo;

namespace {

// Captures what display_nexus writes so that whole reports can be compared as strings.
std::string report(const NexusRun& nxs) {
    std::ostringstream os;
    display_nexus(os, nxs);
    return os.str();
}

// The fixture gives nz 2, nx 3 and 3 frames, which the report prints as Nz, Nx and Nframes. Every
// field is set to a value that shows its own formatting in the expected text.
NexusRun three_frame_run() {
    NexusRun nxs = fixtures::nexus_run(2, 3, 3);
    nxs.numor = 12345;
    nxs.instrument_name = "k7n";
    nxs.local_contact = "LC";
    nxs.user = "U";
    nxs.experiment_id = "E1";
    nxs.filcod = "012345";
    nxs.filename = "./012345.nxs";
    nxs.data_ordering = "topleftrowmajor";
    nxs.end_time = "T";
    nxs.scan_type = "omega";
    nxs.source = "zeb";
    nxs.manip = 2;
    nxs.wavelength = 1.5943f;
    nxs.f_coupling = 0.5f;
    nxs.hkl = Vec3{{1.0f, 0.0f, -1.0f}};
    nxs.reg_temp = 10.0f;
    nxs.set_temp = 10.5f;
    nxs.temperature = 300.25f;
    nxs.scan_start = 10.0f;
    nxs.scan_step = 0.5f;
    nxs.scan_width = 1.0f;
    // Only these five flags print T in the LOGICALS line. The other nine keep the F they get from
    // the fixture.
    nxs.is_omega = nxs.is_monitor = nxs.is_timef = nxs.is_total_counts = nxs.is_ub = true;
    nxs.ub(1, 1) = 0.1f;
    nxs.ub(2, 2) = 0.2f;
    nxs.ub(3, 3) = 0.3f;
    nxs.monitor = Array1<float>{1000.0f, 1000.5f, 999.25f};
    nxs.timef = Array1<float>{1.0f, 2.0f, 3.0f};
    nxs.total_counts = Array1<float>{12345.5f, 0.0f, 7.0f};
    // This gives omega 10.0, 10.5 and 11.0 for frames 1 to 3. They show up in the third column of
    // the angles listing, where each frame is printed as one line of eight rows.
    for (int k = 1; k <= 3; ++k) nxs.angles(row_omega, k) = 9.5f + 0.5f * static_cast<float>(k);
    nxs.counts.fill(1);
    // Frame 1 is all ones apart from this 50, so its maximum is 50 at (2, 1).
    nxs.counts(2, 1, 1) = 50;
    nxs.counts(1, 2, 2) = 9;  // two equal maxima: the first in storage order is reported
    nxs.counts(2, 3, 2) = 9;
    // Frame 3 is all zeros, so its maximum is 0, reported at the first point (1, 1).
    for (int j = 1; j <= 3; ++j)
        for (int i = 1; i <= 2; ++i) nxs.counts(i, j, 3) = 0;
    return nxs;
}

// The rule before and after the title. A longer rule closes the report.
const char* const kRule = "   --------------------------------- \n";
const char* const kFlagsHeading =
    "     is_canne  is_chi   is_gamma is_mode is_monitor is_nu  is_omega  is_phi  is_psi   is_timef  is_tth "
    "is_virtual is_ub  is_total_counts\n";

}  // namespace

// Any change in a width, a precision or spacing breaks this test.
TEST(NexusReport, ThreeFrameRunByteForByte) {
    // The wavelength is printed with five decimals and the other reals with three, in a field of
    // nine. The hkl components have no separator, so -1.00 runs into 0.00. Mag.Field, Virtual-cgap
    // and the default geometry 4C appear even though the run never sets them.
    const std::string expected =
        std::string("\n") + kRule + "   Content of the current NEXUS type \n" + kRule + "\n" +
        "           Numor:  12345\n"
        " Instrument_Name: k7n\n"
        "   Local_Contact: LC\n"
        "            User: U\n"
        "   Experiment_id: E1\n"
        "          Filcod: 012345\n"
        "        Filename: ./012345.nxs\n"
        "   Data_Ordering: topleftrowmajor\n"
        "        End_Time: T\n"
        "        Geometry: 4C\n"
        "       Scan_Type: omega\n"
        "          Source: zeb\n"
        "           Manip:        2\n"
        "              Nz:        2\n"
        "              Nx:        3\n"
        "         Nframes:        3\n"
        "      Wavelength:  1.59430\n"
        "      f-coupling:    0.500\n"
        "       Mag.Field:    0.000\n"
        "             hkl: ( 1.00 0.00-1.00)\n"
        "       Reg.Temp.:   10.000\n"
        "       Set.Temp.:   10.500\n"
        "     Temperature:  300.250\n"
        "      Scan_start:   10.000\n"
        "       Scan_step:    0.500\n"
        "      Scan_width:    1.000\n"
        "    Virtual-cgap:    0.000\n"
        "\n"
        "        LOGICALS:\n" +
        kFlagsHeading +
        "        F        F        F        F        T        F        T        F        F        T"
        "        F        F        T        T\n"
        "\n"
        "       UB-matrix: \n"
        "                0.100000      0.000000      0.000000\n"
        "                0.000000      0.200000      0.000000\n"
        "                0.000000      0.000000      0.300000\n"
        "  First 5 values of Monitor:\n"
        "     1000.00     1000.50      999.25\n"
        "  First 5 values of Time:\n"
        "      1.0000      2.0000      3.0000\n"
        "  First 5 values of Total_Counts:\n"
        "        12345.50            0.00            7.00\n"
        "  First 5 values List of values of Angles:\n"
        "      0.0000      0.0000     10.0000      0.0000      0.0000      0.0000      0.0000      0.0000\n"
        "      0.0000      0.0000     10.5000      0.0000      0.0000      0.0000      0.0000      0.0000\n"
        "      0.0000      0.0000     11.0000      0.0000      0.0000      0.0000      0.0000      0.0000\n"
        "  Max-values of counts of the first 3 frames\n"
        "   Frame #    1  MaxVal (counts(:,:)) =             50   located at point: (     2     1 )\n"
        "   Frame #    2  MaxVal (counts(:,:)) =              9   located at point: (     1     2 )\n"
        "   Frame #    3  MaxVal (counts(:,:)) =              0   located at point: (     1     1 )\n"
        "   ------------------------------------------ \n"
        "\n";
    // The whole report must match, including the blank line after the closing rule.
    EXPECT_EQ(report(three_frame_run()), expected);
}

// An empty record shows the overflow markers, the report without a UB block, and a notice for each
// unallocated array.
TEST(NexusReport, FreshRecordHasNoArrays) {
    NexusRun nxs;
    initialize_nexus(nxs);
    nxs.numor = 1234567;  // too wide for its field
    // The value 10000.000 needs nine characters, so the field of eight fills with asterisks, as
    // the six-wide numor does.
    nxs.temperature = 10000.0f;
    const std::string text = report(nxs);
    EXPECT_NE(text.find("           Numor: ******\n"), std::string::npos);
    EXPECT_NE(text.find("     Temperature: ********\n"), std::string::npos);
    EXPECT_NE(text.find("        Geometry: 4C\n"), std::string::npos);
    // is_ub is false after the reset, so the UB block is left out entirely.
    EXPECT_EQ(text.find("UB-matrix"), std::string::npos);
    const std::string tail =
        "  => Monitor not allocated!\n"
        "  => Timef not allocated!\n"
        "  => Total_Counts not allocated!\n"
        "  => Angles not allocated!\n"
        "  => Counts not allocated!\n"
        "   ------------------------------------------ \n\n";
    // The substr below needs a text at least as long as the tail.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// With a single frame the headings switch to the singular, and only frame 1 gets a maximum line.
TEST(NexusReport, OneFrameRecord) {
    NexusRun nxs;
    initialize_nexus(nxs, std::array<int, 3>{1, 2, 1});
    nxs.monitor(1) = 5.0f;
    // Frame 1 is otherwise zero, so the maximum 4 is reported at (1, 2).
    nxs.counts(1, 2, 1) = 4;
    const std::string text = report(nxs);
    EXPECT_NE(text.find("  First value of Monitor:\n        5.00\n"), std::string::npos);
    EXPECT_NE(text.find("  First value of Time:\n      0.0000\n"), std::string::npos);
    EXPECT_NE(text.find("  First value List of values of Angles:\n"), std::string::npos);
    EXPECT_NE(text.find("  Max-values of counts of the first 1 frames\n"
                        "   Frame #    1  MaxVal (counts(:,:)) =              4   located at point: (     1     2 )\n"),
              std::string::npos);
}
