// Readers of the single-crystal numors, on fixtures written by the numor writer.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/numor_blocks.h"
#include "instrument/sxtal_readers.h"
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

// A numor of three frames of two angles and six pixels.
SxtalNumorData sxtal(const std::string& instrm = "K8") {
    SxtalNumorData n;
    n.head = numor_head(instrm);
    n.head.numor = 1234;
    n.head.title = "YMn2O5 single crystal";
    n.scan_type = "omega";
    n.manip = 3;
    n.calc_angl_type = 1;
    n.control_words = {1, 2, 3, 4, 5, 6, 7};
    n.hkl_min = {1.0f, 2.0f, 3.0f};
    n.hkl_max = {1.5f, 2.5f, 3.5f};
    n.delta_hkl = {0.125f, 0.25f, 0.5f};
    n.angles = {90.0f, 45.0f, 30.0f, 60.0f, 0.5f};
    n.ub = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    n.wave = 1.5f;
    n.value_f30 = 7.0f;
    n.scan = {10.0f, 0.05f, 2.0f};
    n.preset = 1000.0f;
    n.coupling_fact = 2.0f;
    n.conditions = {300.0f, 299.0f, 301.0f, 0.5f, 1.25f};
    for (int k = 1; k <= 3; ++k)
        n.frames.push_back({1.5f * static_cast<float>(k),
                            1000.0f + static_cast<float>(k),
                            12.5f,
                            {10.25f + static_cast<float>(k), 20.5f},
                            ramp(6, 10 * k)});
    return n;
}

// Positions of the blocks of a frame in sxtal_blocks (F, then I) and k22_blocks (S, F, I).
std::size_t frame_f(int k) { return 5 + 2 * static_cast<std::size_t>(k - 1); }
std::size_t k22_frame_f(int k) { return 6 + 3 * static_cast<std::size_t>(k - 1); }

// Sets the values of an F or I block, with its count.
void set_reals(NumorBlock& b, std::vector<float> v) {
    b.counts[0] = static_cast<int>(v.size());
    b.reals = std::move(v);
}

class SxtalReaders : public ::testing::Test {
  protected:
    void SetUp() override { clear_error(); }
    std::string write(const NumorBlocks& blocks, const std::string& name = "001234") {
        const std::string path = dir_.path(name);
        write_numor_file(path, numor_text(blocks));
        return path;
    }
    // Column k of the frame table as the file gives frame k.
    void expect_frame(long col, int k) {
        EXPECT_EQ(num_.frame_values(1, col), 1500.0f * static_cast<float>(k) * 0.001f) << col;
        EXPECT_EQ(num_.frame_values(2, col), 1000.0f + static_cast<float>(k)) << col;
        EXPECT_EQ(num_.frame_values(3, col), 12.5f) << col;
        EXPECT_EQ(num_.frame_values(4, col), (10250.0f + 1000.0f * static_cast<float>(k)) * 0.001f) << col;
        EXPECT_EQ(num_.frame_values(5, col), 20500.0f * 0.001f) << col;
        for (int p = 1; p <= 6; ++p) EXPECT_EQ(num_.counts(p, col), static_cast<float>(10 * k + p - 1)) << col;
    }
    testing::ScratchDir dir_;
    SxtalNumor num_;
};

TEST_F(SxtalReaders, K8) {
    const std::string path = write(sxtal_blocks(sxtal()));
    read_sxtal_numor(path, "k8", num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.numor, 1234);
    EXPECT_EQ(num_.instrm, fixlen("K8", 12));
    EXPECT_EQ(num_.header, kHeader);
    EXPECT_EQ(num_.title, fixlen("YMn2O5 single crystal", 60));
    EXPECT_EQ(num_.scan_type, fixlen("omega", 8));
    EXPECT_EQ(num_.manip, 3);
    EXPECT_EQ(num_.nangles, 2);
    EXPECT_EQ(num_.nframes, 3);
    EXPECT_EQ(num_.calc_angl_type, 1);
    EXPECT_EQ(num_.npix, 6);
    EXPECT_EQ(num_.control_words, (FVec<int, 11>{{1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0}}));
    EXPECT_EQ(num_.hkl_min, (Vec3{{1.0f, 2.0f, 3.0f}}));
    EXPECT_EQ(num_.hkl_max, (Vec3{{1.5f, 2.5f, 3.5f}}));
    EXPECT_EQ(num_.delta_hkl, (Vec3{{0.125f, 0.25f, 0.5f}}));
    EXPECT_EQ(num_.angles, (FVec<float, 5>{{90.0f, 45.0f, 30.0f, 60.0f, 0.5f}}));
    EXPECT_EQ(num_.ub(1, 2), 2.0f);  // the file gives UB row by row
    EXPECT_EQ(num_.ub(2, 1), 4.0f);
    EXPECT_EQ(num_.ub(3, 3), 9.0f);
    EXPECT_EQ(num_.wave, 1.5f);
    EXPECT_EQ(num_.value_f30, 7.0f);
    EXPECT_EQ(num_.scan, (Vec3{{10.0f, 0.05f, 2.0f}}));
    EXPECT_EQ(num_.preset, 1000.0f);
    EXPECT_EQ(num_.coupling_fact, 2.0f);
    EXPECT_EQ(num_.conditions, (FVec<float, 5>{{300.0f, 299.0f, 301.0f, 0.5f, 1.25f}}));
    ASSERT_EQ(num_.frame_values.extent(1), 5);
    ASSERT_EQ(num_.frame_values.extent(2), 3);
    ASSERT_EQ(num_.counts.extent(1), 6);
    for (int k = 1; k <= 3; ++k) expect_frame(k, k);
    EXPECT_FALSE(num_.frames.allocated());

    // Header only.
    read_sxtal_numor(path, "K8", num_, true);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(num_.nframes, 3);
    EXPECT_FALSE(num_.counts.allocated());
    EXPECT_FALSE(num_.frame_values.allocated());
    // The next read without it reads the frames again.
    read_sxtal_numor(path, "K8", num_);
    for (int k = 1; k <= 3; ++k) expect_frame(k, k);
}

TEST_F(SxtalReaders, Dispatcher) {
    const std::string path = write(sxtal_blocks(sxtal()));
    num_.numor = 99;
    set_error_verbatim(0, "");  // the flag alone
    read_sxtal_numor("  ", "K8", num_);
    read_sxtal_numor(path, " ", num_);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(num_.numor, 99);

    for (const std::string& name : {path + ".Z", dir_.path("a.Z/001234")}) {
        read_sxtal_numor(name, "K8", num_);
        expect_error(" Numor file is compressed. Please uncompress the numor before to use this routine");
    }
    EXPECT_EQ(num_.numor, 99);

    read_sxtal_numor(path, " k40  ", num_, true);
    expect_error(" Not Implemented for the SXTAL Instrument name:  k40");

    // The K22 codes print their progress line.
    write_numor_file(dir_.path("k22"), numor_text(k22_blocks(sxtal("K22"))));
    for (const char* code : {" k22", "K22", "k22_hb"}) {
        SxtalNumor num;
        ::testing::internal::CaptureStdout();
        read_sxtal_numor(dir_.path("k22"), code, num);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), " => Reading ASCII files\n") << code;
        EXPECT_FALSE(err_vorn.flag) << err_msg();
        EXPECT_EQ(num.nframes, 3);
    }
}

// Where the scan type "q-scan" comes from, by instrument.
TEST_F(SxtalReaders, ScanInReciprocalSpace) {
    struct Case {
        const char* instrm;
        const char* a2_scan;
        bool six_values;  // frame 2 holds three angles
        const char* expected;
    };
    const Case cases[] = {
        {"K8", "", false, "q-scan"},  {"K8", "omega", true, "q-scan"}, {"K12", "", false, "q-scan"},
        {"K17", "", false, "q-scan"}, {"K8", "omega", false, "omega"}, {"K12", "omega", true, "q-scan"},
    };
    for (const Case& c : cases) {
        SxtalNumorData n = sxtal(c.instrm);
        n.scan_type = c.a2_scan;
        NumorBlocks b = sxtal_blocks(n);
        if (c.six_values) {
            for (auto& f : n.frames) f.angles.push_back(5.0f);  // room for three angles
            b = sxtal_blocks(n);
            set_reals(b[frame_f(1)], {1500.0f, 1001.0f, 12.5f, 11250.0f});
        }
        const std::string path = write(b);
        if (std::string(c.instrm) == "K8") read_numor_k8(path, num_);
        if (std::string(c.instrm) == "K12") read_numor_k12(path, num_);
        if (std::string(c.instrm) == "K17") read_numor_k17(path, num_);
        ASSERT_FALSE(err_vorn.flag) << c.instrm << ": " << err_msg();
        EXPECT_EQ(num_.scan_type, fixlen(c.expected, 8)) << c.instrm << " " << c.a2_scan;
    }
    // A frame of four values fills rows 1 to 4 only (the last case).
    EXPECT_EQ(num_.frame_values(4, 1), 11250.0f * 0.001f);
    EXPECT_EQ(num_.frame_values(5, 1), 0.0f);

    // K22 keeps a blank scan type blank.
    SxtalNumorData n = sxtal("K22");
    n.scan_type = "";
    read_numor_k22(write(k22_blocks(n), "k22"), num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.scan_type, fixlen("", 8));
}

TEST_F(SxtalReaders, FrameFailures) {
    const std::string msg_a = "Problem reading Time, Monitor, Counts, Angles parameters in the Frame: 2, Numor:001234";
    struct Case {
        const char* instrm;
        std::vector<float> frame2;
        bool fails;
    };
    const Case cases[] = {
        {"K8", {1.0f, 2.0f, 3.0f}, true},         // time, monitor, counts without an angle
        {"K8", {}, false},                        // an empty frame block is skipped
        {"K8", {1, 2, 3, 4, 5, 6}, true},         // more angles than the numor declares
        {"K17", {1.0f, 2.0f, 3.0f, 4.0f}, true},  // K17 wants exactly nangles + 3
        {"K17", {}, true},
    };
    for (const Case& c : cases) {
        NumorBlocks b = sxtal_blocks(sxtal(c.instrm));
        set_reals(b[frame_f(2)], c.frame2);
        const std::string path = write(b);
        if (std::string(c.instrm) == "K8")
            read_numor_k8(path, num_);
        else
            read_numor_k17(path, num_);
        if (c.fails) {
            expect_error(msg_a);
        } else {
            EXPECT_FALSE(err_vorn.flag) << err_msg();
            EXPECT_EQ(num_.frame_values(1, 2), 0.0f);
            EXPECT_EQ(num_.counts(1, 2), 20.0f);
        }
        // The frames before the failing one are complete.
        expect_frame(1, 1);
    }

    // Counts one short: the frame's values are stored, its counts are not.
    NumorBlocks b = sxtal_blocks(sxtal());
    b[frame_f(3) + 1].ints.pop_back();
    b[frame_f(3) + 1].counts[0] = 5;
    read_sxtal_numor(write(b), "K8", num_);
    expect_error("Problem reading Counts in the Frame: 3");
    EXPECT_EQ(num_.frame_values(2, 3), 1003.0f);
    EXPECT_EQ(num_.counts(1, 3), 0.0f);

    // A numor that ends before its last frame.
    b = sxtal_blocks(sxtal("K12"));
    b.resize(b.size() - 2);
    read_sxtal_numor(write(b), "K12", num_);
    expect_error("Problem reading Counts in the Frame: 3");
}

TEST_F(SxtalReaders, NumorFailures) {
    // Missing or empty files; K12 reports its failure like the others.
    const std::string absent = dir_.path("absent");
    for (const char* code : {"K8", "K12", "K17"}) {
        read_sxtal_numor(absent, code, num_);
        expect_error(std::string(" Problems trying to read the Numor for ") + code + " Instrument in file " + absent);
        read_sxtal_numor(write({}, "empty"), code, num_);
        expect_error(std::string(" Problems trying to read the Numor for ") + code + " Instrument in file " +
                     dir_.path("empty"));
    }

    // The instrument is recognised by the code in the first A block.
    read_numor_k12(write(sxtal_blocks(sxtal("K8"))), num_);
    expect_error("This numor does not correspond with K12 Format");
    EXPECT_EQ(num_.numor, 0);

    // Point-detector numors; an empty I1 passes the test.
    SxtalNumorData n = sxtal("K17");
    n.detector = 1;
    read_numor_k17(write(sxtal_blocks(n)), num_);
    expect_error("This numor was made using Point detector in the K17 Instrument");
    EXPECT_EQ(num_.numor, 1234);
    EXPECT_EQ(num_.title, fixlen("YMn2O5 single crystal", 60));
    EXPECT_EQ(num_.nframes, 0);
    NumorBlocks b = sxtal_blocks(sxtal("K12"));
    b[3].ints.clear();
    b[3].counts[0] = 0;
    read_numor_k12(write(b), num_);
    EXPECT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.nframes, 0);

    // Sizes no numor of this length could hold, and a negative angle count.
    const std::pair<std::size_t, int> damages[] = {{23, 99999999}, {6, 99999999}, {4, -1}};
    for (const auto& [pos, value] : damages) {
        b = sxtal_blocks(sxtal());
        b[3].ints[pos] = value;
        read_numor_k8(write(b), num_);
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_msg().substr(0, 36), "Problem with the sizes in Numor:0012") << err_msg();
        EXPECT_FALSE(num_.counts.allocated());
    }
}

TEST_F(SxtalReaders, K22FrameSelection) {
    const std::string path = write(k22_blocks(sxtal("K22")), "k22");
    read_numor_k22(path, num_);
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.filename, fixlen(path, 512));
    EXPECT_EQ(num_.header_lines, 26);
    EXPECT_EQ(num_.frame_lines, 8);
    EXPECT_EQ(num_.instrm, fixlen("K22", 12));
    EXPECT_EQ(num_.ub(2, 3), 6.0f);
    ASSERT_EQ(num_.frames.size(), 3);
    for (int k = 1; k <= 3; ++k) {
        EXPECT_EQ(num_.frames(k), k);
        expect_frame(k, k);
    }

    // Back and forth, repeats kept, numbers outside 1 .. nframes dropped.
    read_numor_k22(path, num_, std::vector<int>{0, 3, 1, 4, 3});
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    ASSERT_EQ(num_.frames.size(), 3);
    EXPECT_EQ(num_.frames(1), 3);
    EXPECT_EQ(num_.frames(2), 1);
    EXPECT_EQ(num_.frames(3), 3);
    ASSERT_EQ(num_.counts.extent(2), 3);
    expect_frame(1, 3);
    expect_frame(2, 1);
    expect_frame(3, 3);

    // No valid frame: the header stays, the selection goes, the tables stay.
    read_numor_k22(path, num_, std::vector<int>{0, 7});
    expect_error(" Invalid frames selection.");
    EXPECT_EQ(num_.nframes, 3);
    EXPECT_FALSE(num_.frames.allocated());
    EXPECT_EQ(num_.counts.extent(2), 3);

    // Header only, through the dispatcher.
    SxtalNumor num;
    ::testing::internal::CaptureStdout();
    read_sxtal_numor(path, "K22", num, true);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(num.nframes, 3);
    EXPECT_FALSE(num.counts.allocated());
}

// The record keeps the header of its file: later calls read frames only.
TEST_F(SxtalReaders, K22HeaderKeptPerFile) {
    SxtalNumorData n = sxtal("K22");
    const std::string path = write(k22_blocks(n), "k22");
    read_numor_k22(path, num_, std::vector<int>{3});
    ASSERT_FALSE(err_vorn.flag) << err_msg();

    n.head.title = "another title";
    n.frames[0].monitor = 5.0f;
    write(k22_blocks(n), "k22");
    read_numor_k22(path, num_, std::vector<int>{1});
    ASSERT_FALSE(err_vorn.flag) << err_msg();
    EXPECT_EQ(num_.title, fixlen("YMn2O5 single crystal", 60));
    EXPECT_EQ(num_.frame_values(2, 1), 5.0f);

    // Another record, or another file name, reads the header again.
    SxtalNumor other;
    read_numor_k22(path, other);
    EXPECT_EQ(other.title, fixlen("another title", 60));
    const std::string copy = write(k22_blocks(sxtal("K22")), "k22b");
    read_numor_k22(copy, num_);
    EXPECT_EQ(num_.filename, fixlen(copy, 512));
    EXPECT_EQ(num_.frame_values(2, 1), 1001.0f);
}

TEST_F(SxtalReaders, K22Failures) {
    read_numor_k22(dir_.path("absent"), num_);
    expect_error(" The file " + dir_.path("absent") + " does not exist.");

    // A failed header read is not kept: the retry fails the same way.
    const std::string path = write(k22_blocks(sxtal("K8")), "k22");
    for (int attempt = 0; attempt < 2; ++attempt) {
        read_numor_k22(path, num_);
        expect_error("This numor does not match with K22 Format");
        EXPECT_EQ(num_.filename, fixlen("", 512));
        EXPECT_EQ(num_.header_lines, 26);
        EXPECT_EQ(num_.frame_lines, 8);
    }
    NumorBlocks b = k22_blocks(sxtal("K22"));
    b.resize(5);
    const std::string noframe = dir_.path("noframe");
    write_numor_file(noframe, numor_text(b) + std::string(80, 'S') + "\n");
    for (int attempt = 0; attempt < 2; ++attempt) {
        read_numor_k22(noframe, num_);
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_msg(), " " + noframe + " has no frame.");
    }

    // A damaged frame names its own number; a file that ends inside a frame.
    b = k22_blocks(sxtal("K22"));
    set_reals(b[k22_frame_f(2)], {1.0f, 2.0f, 3.0f, 4.0f});
    const std::string damaged = write(b, "damaged");
    read_numor_k22(damaged, num_, std::vector<int>{1, 2});
    expect_error("Problem reading Time, Monitor, Counts, Angles parameters in the Frame: 2, Numor:001234");
    b = k22_blocks(sxtal("K22"));
    b.pop_back();
    read_numor_k22(write(b, "short"), num_);
    expect_error("End of file reached while reading the Frame: 3, Numor:001234");
    expect_frame(2, 2);

    // Sizes the frames could never hold.
    b = k22_blocks(sxtal("K22"));
    b[3].ints[23] = 99999999;
    read_numor_k22(write(b, "sizes"), num_);
    EXPECT_EQ(err_msg().substr(0, 36), "Problem with the sizes in Numor:0012") << err_msg();
    b = k22_blocks(sxtal("K22"));
    b[3].ints[6] = 99999999;  // frames
    read_numor_k22(write(b, "frames"), num_);
    EXPECT_EQ(err_msg().substr(0, 36), "Problem with the sizes in Numor:0012") << err_msg();
    EXPECT_FALSE(num_.counts.allocated());
}

}  // namespace
}  // namespace harvo
