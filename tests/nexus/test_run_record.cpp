// The run record's reset and partial copy.
#include <gtest/gtest.h>

#include "nexus/run_record.h"

using namespace harvo;

// The dims array is taken as nz, nx, nframes: its values become the three extents of counts, and
// the last also sizes monitor and the columns of angles.
TEST(NexusRecord, InitializeReleasesOrSizesArrays) {
    NexusRun nxs;
    initialize_nexus(nxs, std::array<int, 3>{128, 0, 1});
    EXPECT_EQ(nxs.counts.extent(1), 128);
    EXPECT_EQ(nxs.counts.extent(2), 0);
    EXPECT_EQ(nxs.counts.extent(3), 1);
    EXPECT_TRUE(nxs.counts.allocated());
    EXPECT_EQ(nxs.monitor.size(), 1);
    // Angles holds eight rows of motor angles, one column per frame.
    EXPECT_EQ(nxs.angles.extent(1), 8);
    EXPECT_EQ(nxs.angles.extent(2), 1);
    // The new arrays are zero-filled, so total_counts starts at 0 even before any read.
    EXPECT_EQ(nxs.total_counts(1), 0.0f);

    nxs.instrument_name = "k7n";
    nxs.geometry = "NB";
    nxs.is_tth = true;
    nxs.wavelength = 2.0f;
    nxs.npix = 7;
    // Without dims, the call releases every array and resets the scalars, strings and flags, with
    // geometry going back to "4C".
    initialize_nexus(nxs);
    for (const auto* a : {&nxs.monitor, &nxs.timef, &nxs.total_counts}) EXPECT_FALSE(a->allocated());
    EXPECT_FALSE(nxs.angles.allocated());
    EXPECT_FALSE(nxs.counts.allocated());
    EXPECT_EQ(nxs.nz, 0);
    EXPECT_EQ(nxs.geometry, "4C");
    EXPECT_EQ(nxs.instrument_name, "");
    EXPECT_FALSE(nxs.is_tth);
    EXPECT_EQ(nxs.wavelength, 0.0f);
    EXPECT_EQ(nxs.npix, 7);  // the reset leaves npix and nmoving alone

    // Negative dims are stored as given in nz and nframes, but the arrays are sized as empty, and
    // they still count as allocated.
    initialize_nexus(nxs, std::array<int, 3>{-3, 2, -1});
    EXPECT_EQ(nxs.nz, -3);
    EXPECT_EQ(nxs.nframes, -1);
    EXPECT_EQ(nxs.counts.extent(1), 0);
    EXPECT_EQ(nxs.monitor.size(), 0);
    EXPECT_TRUE(nxs.monitor.allocated());
}

// The partial copy takes the scalars, texts, flags and UB matrix from the source, but the target
// keeps its own sizes and arrays.
TEST(NexusRecord, PartialCopyKeepsTargetSizesAndArrays) {
    NexusRun source;
    initialize_nexus(source, std::array<int, 3>{4, 4, 2});
    source.numor = 99;
    source.wavelength = 2.5f;
    source.instrument_name = "k7n";
    // An empty source string must still overwrite the target's text, as checked on the target's
    // data_ordering below.
    source.data_ordering = "";
    source.scan_type = "gamma";
    source.is_monitor = source.is_tth = true;
    source.monitor(1) = 17.0f;
    source.ub(1, 3) = 4.0f;

    NexusRun target;
    initialize_nexus(target, std::array<int, 3>{128, 900, 1});
    target.data_ordering = "topleftrowmajor";
    partial_nexus_copy(source, target);
    EXPECT_EQ(target.nz, 128);
    EXPECT_EQ(target.nx, 900);
    EXPECT_EQ(target.nframes, 1);
    EXPECT_EQ(target.counts.extent(2), 900);
    // The source's monitor(1) of 17 is not carried over, since the arrays are not copied.
    EXPECT_EQ(target.monitor(1), 0.0f);
    EXPECT_EQ(target.numor, 99);
    EXPECT_EQ(target.wavelength, 2.5f);
    EXPECT_EQ(target.instrument_name, "k7n");
    EXPECT_EQ(target.data_ordering, "");
    EXPECT_EQ(target.scan_type, "gamma");
    EXPECT_EQ(target.ub(1, 3), 4.0f);
    EXPECT_TRUE(target.is_monitor && target.is_tth);
}
