// Readers of the powder numors, on fixtures written by the numor writer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/numor_blocks.h"
#include "instrument/numor_file.h"
#include "instrument/powder_readers.h"
#include "numor_test_files.h"
#include "support/scratch_dir.h"
#include "support/numor_writer.h"

namespace harvo {
namespace {

using namespace numor_test;

const std::string kHeader = fixlen("harvo        01-Jan-24 12:00:00", 32);

void expect_error(const std::string& msg) {
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_vorn.msg, fixlen(msg, 180));
}

class PowderReaders : public ::testing::Test {
  protected:
    void SetUp() override { clear_error(); }
    std::string write(const std::string& text, int numor = 4321) {
        const std::string path = dir_.path(numor_name(numor));
        write_numor_file(path, text);
        return path;
    }
    std::string write(const NumorBlocks& blocks, int numor = 4321) { return write(numor_text(blocks), numor); }
    testing::ScratchDir dir_;
    PowderNumor num_;
};

TEST_F(PowderReaders, K3m) {
    const std::string path = write(numor_text(k3m()));
    read_powder_numor(path, "k3m", num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.numor, 4321);
    EXPECT_EQ(num_.instrm, fixlen("K3M", 12));
    EXPECT_EQ(num_.header, kHeader);
    EXPECT_EQ(num_.title, fixlen("Ni powder 300K", 32));
    EXPECT_EQ(num_.scan_type, fixlen("2theta", 8));
    EXPECT_EQ(num_.manip, 1);
    EXPECT_EQ(num_.nangles, 1);
    EXPECT_EQ(num_.nframes, 2);
    EXPECT_EQ(num_.npix, 25);
    EXPECT_EQ(num_.wave, 2.52f);
    EXPECT_EQ(num_.conditions, (FVec<float, 5>{{300.0f, 299.5f, 301.25f, 0.5f, 0.0f}}));
    ASSERT_EQ(num_.frame_values.extent(1), 3);
    EXPECT_EQ(num_.frame_values(1, 2), 61000.0f * 0.001f);
    EXPECT_EQ(num_.frame_values(2, 2), 10002.0f);
    EXPECT_EQ(num_.frame_values(3, 2), 10100.0f * 0.001f);
    EXPECT_EQ(num_.counts(1, 1), 1.0f);
    EXPECT_EQ(num_.counts(25, 2), 125.0f);
    EXPECT_EQ(num_.time, 60500.0f * 0.001f + 61000.0f * 0.001f);
    EXPECT_EQ(num_.monitor, 10001.0f);  // mean per frame

    // Header only: no time, monitor or arrays.
    read_powder_numor(path, "K3M", num_, true);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(num_.time, 0.0f);
    EXPECT_EQ(num_.wave, 2.52f);
    EXPECT_FALSE(num_.counts.allocated());
    EXPECT_FALSE(num_.frame_values.allocated());
    // The next read without it reads the counts again.
    read_powder_numor(path, "K3M", num_);
    EXPECT_EQ(num_.counts(25, 2), 125.0f);
}

TEST_F(PowderReaders, K3mFailures) {
    read_powder_numor(dir_.path("absent"), "K3M", num_);
    expect_error(" Problems trying to read the Numor for K3M Instrument in file " + dir_.path("absent"));

    K3mNumor n = k3m();
    n.head.instrm = "K3N";
    read_powder_numor(write(numor_text(n)), "K3M", num_);
    expect_error("This numor does not correspond with K3M Format");

    // The counts block one value short: the arrays are there, zero.
    NumorBlocks b = k3m_blocks(k3m());
    b.back().ints.pop_back();
    b.back().counts[0] -= 1;
    read_powder_numor(write(b), "K3M", num_);
    expect_error("Counts problems in Numor format for K3M Instrument");
    EXPECT_EQ(num_.counts.extent(1), 25);
    EXPECT_EQ(num_.counts(1, 1), 0.0f);

    // Frames without their angle, and sizes no numor of this length could hold.
    n = k3m();
    for (auto& f : n.frames) f.angles.clear();
    read_powder_numor(write(numor_text(n)), "K3M", num_);
    expect_error("Counts problems in Numor format for K3M Instrument");
    b = k3m_blocks(k3m());
    b[3].ints[23] = 9999999;  // pixels
    read_powder_numor(write(b), "K3M", num_);
    expect_error("Counts problems in Numor format for K3M Instrument");
    EXPECT_FALSE(num_.counts.allocated());

    // A header block with too few values for the positions the reader takes.
    b = k3m_blocks(k3m());
    b[4].reals.resize(20);
    b[4].counts[0] = 20;
    read_powder_numor(write(b), "K3M", num_);
    expect_error("Too few values in Block F-Type 1 of Numor:004321: 20 read, 50 needed");
}

// A block that fails to decode keeps the numor unreadable, although the
// blocks read after it are sound.
TEST_F(PowderReaders, DamagedBlockIsNotWipedByLaterBlocks) {
    std::string text = numor_text(k3m());
    const std::size_t f = text.find("FFFFFFFFFF");
    const std::size_t values = text.find('\n', text.find('\n', f) + 1) + 1;  // first value line of F1
    text.replace(values, 16, "    12x45678E+01");
    read_powder_numor(write(text), "K3M", num_);
    expect_error(" A bad Block F-Type has been found: unreadable number in line 17");
}

TEST_F(PowderReaders, K3nLayouts) {
    // Layout 1: F2 time, monitor, total counts and angles; I2 counts.
    read_powder_numor(write(numor_text(k3n(1))), "K3N", num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.scan(2), 0.2f);  // run 102576 and below
    EXPECT_EQ(num_.scan(1), 5.5f);
    EXPECT_EQ(num_.scan_type, fixlen("2theta", 8));
    EXPECT_EQ(num_.nframes, 1);
    EXPECT_EQ(num_.npix, 40);
    EXPECT_EQ(num_.nangles, 2);
    EXPECT_EQ(num_.calc_angl_type, 1);
    EXPECT_EQ(num_.control_words(7), 7);
    EXPECT_EQ(num_.control_words(8), 0);
    EXPECT_EQ(num_.conditions(5), 2.0f);
    ASSERT_EQ(num_.frame_values.extent(1), 5 + 2);  // F2 values + angles
    EXPECT_EQ(num_.frame_values(1, 1), 120000.0f * 0.001f);
    EXPECT_EQ(num_.frame_values(3, 1), 12345.0f);
    EXPECT_EQ(num_.frame_values(5, 1), 250.0f * 0.001f);
    EXPECT_EQ(num_.frame_values(6, 1), 0.0f);
    EXPECT_EQ(num_.time, num_.frame_values(1, 1));
    EXPECT_EQ(num_.monitor, 500000.0f);
    EXPECT_EQ(num_.counts(40, 1), 46.0f);

    // Layout 1 for its header: the frame table but zero counts.
    read_powder_numor(write(numor_text(k3n(1))), "K3N", num_, true);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(num_.monitor, 500000.0f);
    EXPECT_EQ(num_.counts.extent(1), 40);
    EXPECT_EQ(num_.counts(40, 1), 0.0f);

    // Layout 2: monitor, time and start at the head of I2.
    K3nNumor n = k3n(2);
    n.head.numor = 102577;
    read_powder_numor(write(numor_text(n)), "K3N", num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.scan(2), 0.1f);
    EXPECT_EQ(num_.npix, 40);
    EXPECT_EQ(num_.time, 120000.0f * 0.001f);
    EXPECT_EQ(num_.scan(1), 5500.0f * 0.001f);
    EXPECT_EQ(num_.monitor, 500000.0f);
    EXPECT_EQ(num_.control_words(1), 1);
    EXPECT_EQ(num_.conditions(4), 0.0f);
    EXPECT_EQ(num_.counts(1, 1), 7.0f);
    EXPECT_FALSE(num_.frame_values.allocated());

    // Layout 3: counts as reals in F2, values unconverted.
    read_powder_numor(write(numor_text(k3n(3))), "K3N", num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.time, 120.0f);
    EXPECT_EQ(num_.scan(1), 5.5f);
    EXPECT_EQ(num_.conditions(3), 11.0f);
    EXPECT_EQ(num_.npix, 40);
    EXPECT_EQ(num_.counts(2, 1), 8.0f);
}

TEST_F(PowderReaders, K3nFailures) {
    NumorBlocks b = k3n_blocks(k3n(3));
    b.pop_back();  // one F and one I block: no layout
    read_powder_numor(write(b), "K3N", num_);
    expect_error("This numor does not correspond with K3N Format");

    b = k3n_blocks(k3n(1));
    b[6].reals.resize(2);  // F2 without its total counts
    b[6].counts[0] = 2;
    read_powder_numor(write(b), "K3N", num_);
    expect_error("Problem reading Time, Monitor, Counts, Angles parameters in Numor:102576");

    b = k3n_blocks(k3n(1));
    b[7].ints.pop_back();
    b[7].counts[0] -= 1;
    read_powder_numor(write(b), "K3N", num_);
    expect_error("Problem reading Counts in Numor:102576");
}

TEST_F(PowderReaders, K7n) {
    const std::string path = write(numor_text(k7n()));
    read_powder_numor(path, "K7N", num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.scan_type, fixlen("omega", 8));
    EXPECT_EQ(num_.nframes, 3);
    EXPECT_EQ(num_.npix, 12);
    EXPECT_EQ(num_.nangles, 2);
    EXPECT_EQ(num_.control_words(1), 9);
    EXPECT_EQ(num_.scan(3), 8.0f);
    ASSERT_EQ(num_.frame_values.extent(1), 5);
    EXPECT_EQ(num_.frame_values(3, 2), 500.0f);
    EXPECT_EQ(num_.frame_values(5, 3), 90000.0f * 0.001f);
    EXPECT_EQ(num_.counts(12, 3), 211.0f);
    EXPECT_EQ(num_.time, 30000.0f * 0.001f + 31000.0f * 0.001f + 32000.0f * 0.001f);
    EXPECT_EQ(num_.monitor, 3030.0f / 3.0f);

    read_powder_numor(path, "K7N", num_, true);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(num_.time, 30000.0f * 0.001f);  // the first frame's
    EXPECT_EQ(num_.monitor, 1000.0f);
    EXPECT_EQ(num_.counts(1, 2), 0.0f);
}

TEST_F(PowderReaders, K7nFailures) {
    K7nNumor n = k7n();
    n.head.instrm = "K3M";
    read_powder_numor(write(numor_text(n)), "K7N", num_);
    expect_error("This numor does not correspond to K7N Format");

    NumorBlocks b = k7n_blocks(k7n());
    b.erase(b.end() - 2, b.end());  // the third frame's F and I blocks are missing
    read_powder_numor(write(b), "K7N", num_);
    expect_error("Problem reading Time, Monitor, Counts, Angles parameters in Frame: 3 Numor:000777");

    b = k7n_blocks(k7n());
    b[10].ints.pop_back();  // counts of frame 2
    b[10].counts[0] -= 1;
    read_powder_numor(write(b), "K7N", num_);
    expect_error("Problem reading Counts in Frame: 2");

    b = k7n_blocks(k7n());
    b[3].ints[6] = -2;  // frames
    read_powder_numor(write(b), "K7N", num_);
    expect_error("Problem with the sizes in Numor:000777: pixels 12, frames -2, angles 2");
}

TEST_F(PowderReaders, K5) {
    read_powder_numor(write(numor_text(k5())), "K5", num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.instrm, fixlen("K5", 12));        // upper-cased
    EXPECT_EQ(num_.title, fixlen(" Sample X", 32));  // the blank after the colon stays
    EXPECT_EQ(num_.scan_type, fixlen("2Theta", 8));
    EXPECT_EQ(num_.npix, 64);
    EXPECT_EQ(num_.nframes, 9);
    EXPECT_EQ(num_.nangles, 0);
    EXPECT_EQ(num_.monitor, 2.0e5f);
    EXPECT_EQ(num_.scan(1), 3.0f);
    EXPECT_EQ(num_.conditions, (FVec<float, 5>{{20.0f, 21.0f, 22.0f, 0.0f, 0.0f}}));
    ASSERT_EQ(num_.frame_values.extent(1), 12);
    EXPECT_EQ(num_.frame_values(1, 1), 300.0f);
    EXPECT_EQ(num_.frame_values(2, 1), 2.0e5f);
    EXPECT_EQ(num_.frame_values(3, 1), 12.5f);
    EXPECT_EQ(num_.frame_values(12, 1), 80.0f);
    EXPECT_EQ(num_.frame_values(1, 2), 0.0f);
    EXPECT_EQ(num_.counts(64, 9), 8063.0f);

    read_powder_numor(write(numor_text(k5())), "K5", num_, true);
    EXPECT_EQ(num_.counts.extent(2), 9);
    EXPECT_EQ(num_.counts(64, 9), 0.0f);

    NumorBlocks b = k5_blocks(k5());
    b[8].ints.pop_back();  // bank 4
    b[8].counts[0] = 63;
    read_powder_numor(write(b), "K5", num_);
    expect_error("Problem reading Counts for Detector 4 for K5 Instrument");
    EXPECT_EQ(num_.counts(1, 3), 2000.0f);
    EXPECT_EQ(num_.counts(1, 5), 0.0f);
}

// The readers that know a numor by the code its first A block starts with:
// a file that is missing, or of another instrument, is refused with the
// reader's own message.
TEST_F(PowderReaders, K7nAndK5Openings) {
    K7nNumor other_k7n = k7n();
    other_k7n.head.instrm = "K5";
    K5Numor other_k5 = k5();
    other_k5.head.instrm = "K7N";
    struct Case {
        const char* code;
        std::string text;  // the numor; empty: no file
        std::string message;
    };
    const std::vector<Case> cases = {
        {"K7N", "", " Problems trying to read the Numor for K7N Instrument in file "},
        {"K5", "", " Problems trying to read the Numor for K5 Instrument in file "},
        {"K7N", numor_text(other_k7n), "This numor does not correspond to K7N Format"},
        {"K5", numor_text(other_k5), "This numor does not correspond with K5 Format"},
    };
    for (const Case& c : cases) {
        const std::string path = c.text.empty() ? dir_.path("absent") : write(c.text);
        read_powder_numor(path, c.code, num_);
        expect_error(c.text.empty() ? c.message + path : c.message);
        EXPECT_EQ(num_.numor, 0) << c.message;  // nothing of the numor is taken
    }
}

TEST_F(PowderReaders, K40) {
    read_powder_numor(write(numor_text(k40())), " k40 ", num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.title, fixlen(" Sample X-- Title of the run", 32));
    EXPECT_EQ(num_.wave, 2.42f);
    EXPECT_EQ(num_.monitor, 1.0e6f);
    EXPECT_EQ(num_.time, 600.0f);
    EXPECT_EQ(num_.conditions(3), 1.7f);
    EXPECT_EQ(num_.scan(1), 4.0f);
    EXPECT_EQ(num_.npix, 1600);
    EXPECT_EQ(num_.scan(2), 160.0f / 1600.0f);
    EXPECT_EQ(num_.nframes, 1);
    EXPECT_EQ(num_.counts(1600, 1), 1599.0f);
    EXPECT_FALSE(num_.frame_values.allocated());

    // Without "Local" the first title is empty; without a sample it stays so.
    NumorBlocks b = k40_blocks(k40());
    b[2] = a_block(fixlen("Title : lost", 80) + fixlen("Experimentalist : x", 80));
    read_powder_numor(write(b), "K40", num_, true);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(num_.title, std::string(32, ' '));
    EXPECT_EQ(num_.npix, 0);
    EXPECT_EQ(num_.scan(2), 0.0f);

    b = k40_blocks(k40());
    b.erase(b.begin() + 4);  // five F blocks
    const std::string path = write(b);
    read_powder_numor(path, "K40", num_);
    expect_error("This numor: " + path + " does not correspond with K40 Format");
}

// The numor file is cut into lines of 80 characters: a carriage return before
// the line end is dropped where the line fits in 80 characters, a longer line
// is cut. Only a regular file is read: a FIFO fails at once instead of waiting
// for a writer.
TEST_F(PowderReaders, NumorFileAsLines) {
    std::string crlf;
    for (const char c : numor_text(k3n(1))) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    read_powder_numor(write(crlf), "K3N", num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.header, kHeader);
    EXPECT_EQ(num_.title, fixlen("LaB6", 32));
    EXPECT_EQ(num_.monitor, 500000.0f);
    EXPECT_EQ(num_.counts(1, 1), 7.0f);
    EXPECT_EQ(num_.counts(40, 1), 46.0f);

    const std::string a_block = std::string(80, 'A') + "\n     240       0\n" + std::string(79, 'x') + "\r\n" +
                                std::string(80, 'y') + "\r\n" + std::string(100, 'z') + "\n";
    NumorFile file;
    ASSERT_TRUE(file.load(write(a_block), "none in "));
    EXPECT_EQ(file.nlines(), 5);
    file.locate();
    std::string text;
    bool has = false;
    ASSERT_TRUE(file.a(1, 3 * 81, text, has));
    EXPECT_EQ(text, std::string(79, 'x') + " \n" + std::string(80, 'y') + "\n" + std::string(80, 'z') + "\n");

    ASSERT_EQ(mkfifo(dir_.path("fifo").c_str(), 0600), 0);
    for (const std::string& path : {dir_.path("fifo"), dir_.path(), write(std::string(), 5)}) {
        read_powder_numor(path, "K3N", num_);
        expect_error(" Problems trying to read the Numor for K3N Instrument in file " + path);
    }
}

TEST_F(PowderReaders, Dispatcher) {
    read_powder_numor(dir_.path("004321.Z"), "K3M", num_, true);
    expect_error(" Numor file is compressed. Please uncompress the numor before to use this routine");

    set_error(1, "pending");
    num_.numor = 5;
    read_powder_numor("   ", "K3M", num_);
    EXPECT_EQ(err_vorn, ErrorRecord{});
    EXPECT_EQ(num_.numor, 0);
    read_powder_numor(dir_.path("x"), "", num_);
    EXPECT_FALSE(err_vorn.flag);

    read_powder_numor(dir_.path("x"), "K40X  ", num_, true);
    expect_error(" Not Implemented for the Powder Instrument name: K40X");
}

}  // namespace
}  // namespace harvo
