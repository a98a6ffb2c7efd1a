// Frames of single-crystal numors laid out as detector images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ftext.h"
#include "core/error_record.h"
#include "instrument/frame_images.h"
#include "instrument/diffractometer.h"

namespace harvo {
namespace {

// A record of two frames of six counts: frame 1 holds the values given,
// frame 2 holds 10 times them.
SxtalNumor numor(const std::vector<float>& src, const std::string& year = "85") {
    // The year sits in header columns 22 and 23, after 21 blanks; counts is indexed (count, frame)
    // over two frames.
    SxtalNumor n;
    n.header = fixlen(std::string(21, ' ') + year, 32);
    n.counts.allocate(static_cast<long>(src.size()), 2, 0.0f);
    for (std::size_t i = 0; i < src.size(); ++i) {
        n.counts(static_cast<long>(i) + 1, 1) = src[i];
        n.counts(static_cast<long>(i) + 1, 2) = 10.0f * src[i];
    }
    return n;
}

// Six counts fill a 2 × 3 detector exactly.
const std::vector<float> kSix = {1, 2, 3, 4, 5, 6};

// Copies a 1-based Array2 into nested vectors with the first index outermost, so a whole layout
// compares in one EXPECT_EQ.
template <class T>
std::vector<std::vector<T>> rows_of(const Array2<T>& a) {
    std::vector<std::vector<T>> rows;
    for (long i = 1; i <= a.extent(1); ++i) {
        rows.emplace_back();
        for (long j = 1; j <= a.extent(2); ++j) rows.back().push_back(a(i, j));
    }
    return rows;
}

using Rows = std::vector<std::vector<int>>;

TEST(FrameCounts, Layouts) {
    struct Case {
        const char* machine;
        const char* year;
        Rows expected;
    };
    // For k8 and k12 the header year chooses the layout: 85, 71 and 98 fill down the first index,
    // while 99, 05 and a blank year fill along the second. The other machines listed fill down the
    // first index whatever the year. Upper-case names such as K12, and the trailing blank in "K22
    // ", are accepted.
    const Case cases[] = {
        {"k8", "85", {{1, 3, 5}, {2, 4, 6}}},  // down the first index
        {"K12", "71", {{1, 3, 5}, {2, 4, 6}}},    {"k8", "98", {{1, 3, 5}, {2, 4, 6}}},
        {"k8", "99", {{1, 2, 3}, {4, 5, 6}}},  // along the second index
        {"k12", "05", {{1, 2, 3}, {4, 5, 6}}},    {"k8", "  ", {{1, 2, 3}, {4, 5, 6}}},
        {"k22_hb", "05", {{1, 3, 5}, {2, 4, 6}}}, {"K22 ", "99", {{1, 3, 5}, {2, 4, 6}}},
        {"kq33", "", {{1, 3, 5}, {2, 4, 6}}},     {"k17", "", {{1, 3, 5}, {2, 4, 6}}},
        {"1", "", {{1, 3, 5}, {2, 4, 6}}},
    };
    for (const Case& c : cases) {
        clear_error();
        // Prefilling with -1 shows that every cell is written.
        Array2<int> counts(2, 3, -1);
        get_counts_int(1, numor(kSix, c.year), c.machine, counts);
        EXPECT_FALSE(err_vorn.flag) << c.machine << ": " << err_msg();
        EXPECT_EQ(rows_of(counts), c.expected) << c.machine << " " << c.year;
        Array2<float> real(2, 3, -1.0f);
        // Frame 2 holds ten times frame 1, and both layouts put count 6 at (2,3), so real(2,3) is
        // 60 in every case.
        get_counts_real(2, numor(kSix, c.year), c.machine, real);
        EXPECT_EQ(real(2, 3), 10.0f * static_cast<float>(c.expected[1][2])) << c.machine;
    }

    // A successful call leaves the error record as it was.
    set_error(1, "earlier");
    Array2<int> counts(2, 3);
    get_counts_int(1, numor(kSix), "k17", counts);
    EXPECT_EQ(err_msg(), "earlier");
}

TEST(FrameCounts, Conversion) {
    // k8 truncates toward zero (7.9 gives 7, -2.5 gives -2), while kq33 rounds halves away from
    // zero (2.5 gives 3, -7.9 gives -8); get_counts_real copies values unchanged.
    const std::vector<float> src = {2.5f, -2.5f, 7.9f, -7.9f};
    Array2<int> counts(4, 1);
    get_counts_int(1, numor(src, "85"), "k8", counts);
    EXPECT_EQ(rows_of(counts), (Rows{{2}, {-2}, {7}, {-7}}));  // toward zero
    get_counts_int(1, numor(src), "kq33", counts);
    EXPECT_EQ(rows_of(counts), (Rows{{3}, {-3}, {8}, {-8}}));  // nearest, halves away from zero
    Array2<float> real(4, 1);
    get_counts_real(1, numor(src), "k8", real);
    EXPECT_EQ(real(1, 1), 2.5f);
}

TEST(FrameCounts, Failures) {
    struct Case {
        const char* machine;
        int frame;
        long p;
        const char* msg;
    };
    // k14 is not a known machine, k22_vb is refused with its own message, frames 0 and 3 lie
    // outside the two held, and a 3 × 3 output needs 9 counts where the record has 6.
    const Case cases[] = {
        {"k14", 1, 2, "Error in Get_Counts: Unknown machine!"},
        {"k22_vb", 1, 2, "Can't read K22 Vertical Banana Detector data!"},
        {"k8", 3, 2, "Error in Get_Counts: frame 3 is not held in the numor"},
        {"k17", 0, 2, "Error in Get_Counts: frame 0 is not held in the numor"},
        {"k17", 1, 3, "Error in Get_Counts: frame 1 holds 6 counts, 9 needed"},
    };
    for (const Case& c : cases) {
        clear_error();
        // The output is prefilled with 5, so the zero found at (1,1) shows the cells are cleared
        // on failure.
        Array2<int> counts(c.p, 3, 5);
        get_counts_int(c.frame, numor(kSix), c.machine, counts);
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_vorn.ierr, 1);
        EXPECT_EQ(err_msg(), c.msg);
        EXPECT_EQ(counts(1, 1), 0);  // the output is zeroed all the same
    }
}

// get_single_frame_2d takes the detector size from the global current_instrm, so each test saves
// it here and restores it in TearDown. SetUp sets a 2 × 3 detector with no efficiency array.
class SingleFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = current_instrm;
        current_instrm.np_horiz = 2;
        current_instrm.np_vert = 3;
        current_instrm.alphas.deallocate();
        clear_error();
    }
    void TearDown() override { current_instrm = saved_; }
    Diffractometer saved_;
};

TEST_F(SingleFrame, Orderings) {
    using FRows = std::vector<std::vector<float>>;
    // Orderings 1 and 2 fill down the first index, 3 fills along the second with the two rows
    // swapped, 4 is ordering 1 read backwards from the last count, and 5 leaves the image as it
    // was.
    const std::pair<int, FRows> cases[] = {
        {1, {{1, 3, 5}, {2, 4, 6}}}, {2, {{1, 3, 5}, {2, 4, 6}}},       {3, {{4, 5, 6}, {1, 2, 3}}},
        {4, {{6, 4, 2}, {5, 3, 1}}}, {5, {{-1, -1, -1}, {-1, -1, -1}}},  // nothing written
    };
    for (const auto& [ordering, expected] : cases) {
        Array2<float> image(2, 3, -1.0f);
        get_single_frame_2d(1, ordering, numor(kSix), image);
        EXPECT_FALSE(err_vorn.flag) << err_msg();
        EXPECT_EQ(rows_of(image), expected) << ordering;
    }

    // Efficiencies, element by element, also over an image left as it was.
    current_instrm.np_horiz = 3;
    // With efficiencies requested, each image cell is multiplied by the matching alphas cell even
    // when ordering 5 wrote no counts: 3.0 × 0.5 = 1.5 and 3.0 × 2.0 = 6.0.
    current_instrm.alphas.allocate(3, 3, 0.5f);
    current_instrm.alphas(3, 1) = 2.0f;
    Array2<float> image(3, 3, 3.0f);
    get_single_frame_2d(1, 5, numor(kSix), image, true);
    EXPECT_EQ(image(1, 1), 1.5f);
    EXPECT_EQ(image(3, 1), 6.0f);
    // With efficiencies off, cell (3,1) holds the raw third count, 3, placed there by the
    // first-index layout.
    get_single_frame_2d(1, 1, numor({1, 2, 3, 4, 5, 6, 7, 8, 9}), image, false);
    EXPECT_EQ(image(3, 1), 3.0f);
}

TEST_F(SingleFrame, Failures) {
    // None of the failing calls below writes to this image, as the final check confirms.
    Array2<float> image(2, 3, -1.0f);
    get_single_frame_2d(2, 1, numor({1, 2, 3}), image);
    EXPECT_EQ(err_msg(), "Error in Get_Single_Frame_2D: frame 2 holds 3 counts, 6 needed");
    get_single_frame_2d(7, 1, numor(kSix), image);
    EXPECT_EQ(err_msg(), "Error in Get_Single_Frame_2D: frame 7 is not held in the numor");
    // A 2 × 2 image cannot hold the 2 × 3 detector.
    Array2<float> small(2, 2, -1.0f);
    get_single_frame_2d(1, 1, numor(kSix), small);
    EXPECT_EQ(err_msg(), "Error in Get_Single_Frame_2D: the image is smaller than the detector");
    // Efficiencies laid out (vertical, horizontal) do not cover a 2 x 3 image.
    current_instrm.alphas.allocate(3, 2, 1.0f);
    // An alphas array of 3 × 2 has fewer columns than the 2 × 3 image.
    get_single_frame_2d(1, 1, numor(kSix), image, true);
    EXPECT_EQ(err_msg(), "Error in Get_Single_Frame_2D: the pixel efficiencies do not cover the image");
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(image(1, 1), -1.0f);  // nothing written
}

}  // namespace
}  // namespace harvo
