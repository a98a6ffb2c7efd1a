/*
 * Tests the diffraction pattern records: defaults, the base/extended kind checks,
 * allocate_pattern's resizing and its failure with no point count, and deallocate_pattern's modes.
 * The tests share the global err_vorn record with the pattern code and read it straight after each
 * call.
 */
#include <gtest/gtest.h>

#include "core/error_record.h"
#include "patterns/diffraction_pattern.h"

using namespace harvo;

TEST(PatternRecords, DefaultsAndKinds) {
    DiffPatternE e;
    DiffPattern b;
    EXPECT_TRUE(e.sigma_is_variance);
    EXPECT_EQ(e.tsample, 298.0f);
    EXPECT_EQ(e.title.size(), 180u);
    EXPECT_EQ(e.info.size(), 512u);
    EXPECT_TRUE(is_base_pattern(b));
    EXPECT_FALSE(is_base_pattern(e));
    const DiffPattern& ref = e;
    // Through a base reference the kind still names the extended type, and as_extended returns it.
    EXPECT_EQ(ref.kind(), "VORN_DIFFPATT#DIFFPAT_E_TYPE");
    EXPECT_NE(as_extended(ref), nullptr);
}

TEST(PatternRecords, AllocateResizesAndFills) {
    DiffPatternE e;
    allocate_pattern(e, 5);
    e.y(3) = 7.0f;
    // Reallocating to three points refills every array, so the 7.0 written earlier is gone,
    // point_status is 1 and contributions are 0.
    allocate_pattern(e, 3);
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_EQ(e.npts, 3);
    EXPECT_EQ(e.y.size(), 3);
    EXPECT_EQ(e.y(3), 0.0f);
    EXPECT_EQ(e.point_status(2), 1);
    EXPECT_EQ(e.contributions(1), 0);
    EXPECT_TRUE(e.x_allocated && e.point_status_allocated);

    DiffPattern b;
    allocate_pattern(b, 1);
    EXPECT_EQ(b.x.size(), 1);
}

TEST(PatternRecords, AllocateWithoutPointsFailsAndKeepsRecord) {
    DiffPatternE e;
    // Without a point count the call reports the error and leaves the arrays unallocated.
    allocate_pattern(e);
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_vorn.ierr, 1);
    EXPECT_EQ(err_msg(), "Allocate_Pattern@DIFFPATT: Failed the attempt to allocate a DiffPat_Type!");
    EXPECT_FALSE(e.x.allocated());
    allocate_pattern(e, 4);
    // A count of zero leaves the four allocated points in place.
    allocate_pattern(e, 0);
    EXPECT_EQ(e.npts, 4);
    EXPECT_EQ(e.x.size(), 4);
}

TEST(PatternRecords, DeallocateModes) {
    DiffPatternE e;
    allocate_pattern(e, 4);
    // "data" keeps x, y and contributions and releases sigma, the aux arrays and point_status;
    // each *_allocated flag follows its array, and a trailing blank is accepted.
    deallocate_pattern(e, "data ");
    EXPECT_TRUE(e.x.allocated() && e.y.allocated() && e.contributions.allocated());
    EXPECT_FALSE(e.sigma.allocated() || e.aux_y1.allocated() || e.aux_y2.allocated() || e.point_status.allocated());
    EXPECT_TRUE(e.x_allocated && e.y_allocated);
    EXPECT_FALSE(e.sigma_allocated || e.aux_y1_allocated || e.aux_y2_allocated || e.point_status_allocated);

    allocate_pattern(e, 4);
    // "dataset" behaves as "DATAS": sigma is kept but point_status is released.
    deallocate_pattern(e, "dataset");  // acts as DATAS
    EXPECT_TRUE(e.sigma.allocated());
    EXPECT_FALSE(e.point_status.allocated());

    allocate_pattern(e, 4);
    // Modes are case-insensitive; "graph" drops the aux arrays but keeps point_status, which
    // "rietveld" then releases.
    deallocate_pattern(e, "graph");
    EXPECT_FALSE(e.aux_y1.allocated());
    EXPECT_TRUE(e.point_status.allocated());
    deallocate_pattern(e, "rietveld");
    EXPECT_FALSE(e.point_status.allocated());

    DiffPattern b;
    allocate_pattern(b, 2);
    // On the base record "GRAPH" keeps sigma, while "DATA" releases it and keeps x.
    deallocate_pattern(b, "GRAPH");
    EXPECT_TRUE(b.sigma.allocated());
    deallocate_pattern(b, "DATA");
    EXPECT_FALSE(b.sigma.allocated());
    EXPECT_TRUE(b.x.allocated());
}
