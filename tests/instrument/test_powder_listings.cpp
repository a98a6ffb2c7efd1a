// Listings of powder numor records, compared byte for byte with golden files.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/powder_listings.h"
#include "instrument/powder_readers.h"
#include "numor_test_files.h"
#include "support/numor_writer.h"
#include "support/scratch_dir.h"

namespace harvo {
namespace {

using namespace numor_test;

// Expected listings are read from the numors folder of the test data directory.
std::string golden(const std::string& name) {
    return testing::read_text(std::string(HARVO_TEST_DATA) + "/numors/" + name);
}

// Reads a numor written from the values and lists it.
std::string listing_of(const std::string& text, const std::string& instrm, bool with_counts) {
    // Each fixture is written to a scratch file, read back by the instrument's reader and then
    // listed, so a listing checks reader and writer together.
    testing::ScratchDir dir;
    const std::string path = dir.write("000001", text);
    PowderNumor num;
    read_powder_numor(path, instrm, num);
    // A failed read is reported, but its listing is still compared.
    EXPECT_FALSE(err_vorn.flag) << err_msg();
    std::ostringstream os;
    write_powder_numor(num, os, with_counts);
    return os.str();
}

TEST(PowderListings, GoldenPerInstrument) {
    // Only the K3M listing includes the counts.
    EXPECT_EQ(listing_of(numor_text(k3m()), "K3M", true), golden("listing_k3m.txt"));
    EXPECT_EQ(listing_of(numor_text(k3n(1)), "K3N", false), golden("listing_k3n.txt"));
    EXPECT_EQ(listing_of(numor_text(k7n()), "K7N", false), golden("listing_k7n.txt"));
    EXPECT_EQ(listing_of(numor_text(k5()), "K5", false), golden("listing_k5.txt"));
    EXPECT_EQ(listing_of(numor_text(k40()), "K40", false), golden("listing_k40.txt"));
}

TEST(PowderListings, HeaderListing) {
    testing::ScratchDir dir;
    PowderNumor num;
    read_powder_numor(dir.write("040040", numor_text(k40())), "K40", num);
    std::ostringstream os;
    write_headerinfo_powder_numor(num, os);
    EXPECT_EQ(os.str(), golden("header_k40.txt"));
}

TEST(PowderListings, CountsAndEdgeCases) {
    PowderNumor num;
    // One angle, three pixels and one frame give a 3 x 1 counts array, filled by hand below.
    init_powder_numor(num, 1, 3, 1);
    num.numor = 12345;
    num.instrm = fixlen("K5", 12);
    num.counts(1, 1) = 12.5f;
    num.counts(2, 1) = -0.5f;
    num.counts(3, 1) = 1.0e12f;  // too wide for its 8 columns
    std::ostringstream os;
    write_powder_numor(num, os, true);
    const std::string out = os.str();
    // The numor number and instrument go into the first line of the listing.
    EXPECT_NE(out.find(" ---  Information about the NUMOR:  12345 of instrument K5\n"), std::string::npos);
    EXPECT_NE(out.find("\n          TITLE: " + std::string(32, ' ') + "\n"), std::string::npos);
    EXPECT_NE(out.find("\n      INTRUMENT: K5          \n"), std::string::npos);
    // Each count is rounded half away from zero into 8 columns: 12.5 gives 13 and -0.5 gives -1,
    // while 1.0e12 does not fit and prints as asterisks.
    EXPECT_TRUE(out.ends_with("  Profile with all counts in detector: \n      13      -1********\n")) << out;

    // A record read for its header has no counts: nothing follows the heading.
    init_powder_numor(num, 1, std::nullopt, std::nullopt);
    // Sizes are set while the counts stay unallocated, as after a header-only read.
    num.npix = 25;
    num.nframes = 2;
    os.str("");
    write_powder_numor(num, os, true);
    EXPECT_TRUE(os.str().ends_with("\n \n  Profile with all counts in detector: \n"));
}

}  // namespace
}  // namespace harvo
