// Numor records: initial state, sizes and arrays of records.
#include <gtest/gtest.h>

#include "core/error_record.h"
#include "instrument/numor_records.h"

namespace harvo {
namespace {

// Initialising without sizes blanks each text field to its fixed width (32 for title and header,
// 12 for instrument, 8 for scan type), zeroes the numbers and releases both arrays, even ones that
// were allocated before.
TEST(NumorRecords, InitWithoutSizesIsBlankAndZero) {
    PowderNumor n;
    n.numor = 7;
    n.title = "something";
    n.conditions(3) = 300.0f;
    n.control_words(11) = 4;
    // The arrays are allocated first so the test sees the init release them, rather than find them
    // never allocated.
    n.counts.allocate(3, 2, 1.0f);
    n.frame_values.allocate(4, 2, 1.0f);
    init_powder_numor(n);
    EXPECT_EQ(n.numor, 0);
    EXPECT_EQ(n.title, std::string(32, ' '));
    EXPECT_EQ(n.header, std::string(32, ' '));
    EXPECT_EQ(n.instrm, std::string(12, ' '));
    EXPECT_EQ(n.scan_type, std::string(8, ' '));
    EXPECT_EQ(n.conditions(3), 0.0f);
    EXPECT_EQ(n.control_words(11), 0);
    EXPECT_FALSE(n.counts.allocated());
    EXPECT_FALSE(n.frame_values.allocated());
}

TEST(NumorRecords, InitSizesDecideTheArrays) {
    struct Case {
        std::optional<int> nangles, npix, nframes;
        // The frame table has nangles + 3 rows and one column per frame; for the case 1, 10, 2
        // that gives 4 x 2, with counts of 10 x 2.
        long fv_rows, fv_cols;  // -1: absent
        long c_rows, c_cols;
    };
    const Case cases[] = {
        {2, 0, 5, 5, 5, -1, -1},               // angles only: the table, no counts
        {0, std::nullopt, 3, -1, -1, -1, -1},  // no angles: no table, though time and monitor would fit
        {4, std::nullopt, std::nullopt, -1, -1, -1, -1},
        {1, 10, 2, 4, 2, 10, 2},
        {3, 10, -1, -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        PowderNumor n;
        init_powder_numor(n, c.nangles, c.npix, c.nframes);
        // An absent size is stored as 0, while a given one, even -1, is stored as it is.
        EXPECT_EQ(n.nangles, c.nangles.value_or(0));
        EXPECT_EQ(n.npix, c.npix.value_or(0));
        EXPECT_EQ(n.nframes, c.nframes.value_or(0));
        EXPECT_EQ(n.frame_values.allocated(), c.fv_rows >= 0);
        if (c.fv_rows >= 0) {
            EXPECT_EQ(n.frame_values.extent(1), c.fv_rows);
            EXPECT_EQ(n.frame_values.extent(2), c.fv_cols);
        }
        EXPECT_EQ(n.counts.allocated(), c.c_rows >= 0);
        if (c.c_rows >= 0) {
            EXPECT_EQ(n.counts.extent(1), c.c_rows);
            EXPECT_EQ(n.counts.extent(2), c.c_cols);
            // Counts start filled with zeros.
            for (float v : n.counts) EXPECT_EQ(v, 0.0f);
        }
    }
}

TEST(NumorRecords, AllocateReleasesAndResets) {
    Array1<PowderNumor> nums;
    // Each of the 2 records gets 5 pixels, 1 angle and 2 frames, so counts have 5 rows and the
    // frame table 1 + 3 = 4 rows.
    allocate_powder_numors(2, 5, 1, 2, nums);  // pixels before angles
    ASSERT_EQ(nums.size(), 2);
    EXPECT_EQ(nums(2).npix, 5);
    EXPECT_EQ(nums(2).nangles, 1);
    EXPECT_EQ(nums(2).counts.extent(1), 5);
    EXPECT_EQ(nums(2).frame_values.extent(1), 4);

    nums(1).title = "old";
    set_error(1, "pending");
    // Allocating again replaces every record: the title set above comes back blank, and zero sizes
    // leave both arrays unallocated.
    allocate_powder_numors(3, 0, 0, 0, nums);
    ASSERT_EQ(nums.size(), 3);
    for (const auto& n : nums) {
        EXPECT_EQ(n.title, std::string(32, ' '));
        EXPECT_FALSE(n.counts.allocated());
        EXPECT_FALSE(n.frame_values.allocated());
    }
    EXPECT_TRUE(err_vorn.flag);  // the error record is not touched
    clear_error();

    // A negative count still gives an allocated array, with no records.
    allocate_powder_numors(-1, std::nullopt, std::nullopt, std::nullopt, nums);
    EXPECT_TRUE(nums.allocated());
    EXPECT_EQ(nums.size(), 0);
}

TEST(NumorRecords, SxtalInit) {
    SxtalNumor s;
    s.frames.allocate(3);
    s.filename = "x";
    // With 4, 100 and 2 the frame table gets 4 + 3 = 7 rows by 2 columns and counts 100 rows,
    // while the frames array is released and the name fields are blanked to 512 and 60 characters.
    init_sxtal_numor(s, 4, 100, 2);
    EXPECT_EQ(s.frame_values.extent(1), 7);
    EXPECT_EQ(s.frame_values.extent(2), 2);
    EXPECT_EQ(s.counts.extent(1), 100);
    EXPECT_FALSE(s.frames.allocated());
    EXPECT_EQ(s.filename, std::string(512, ' '));
    EXPECT_EQ(s.title, std::string(60, ' '));

    Array1<SxtalNumor> all;
    allocate_sxtal_numors(2, 0, 0, 0, all);
    EXPECT_EQ(all.size(), 2);
}

}  // namespace
}  // namespace harvo
