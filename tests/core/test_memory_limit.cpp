#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/memory_limit.h"

using namespace harvo;

// The machine's memory, or the figure a caller gives, and how each is named
// in a message; an unknown limit (0) refuses nothing.
TEST(MemoryLimit, MachineOrGivenFigure) {
    const MemoryLimit machine = MemoryLimit::of_machine();
    ASSERT_GT(machine.bytes, 0.0);
    EXPECT_EQ(machine.text(), "this machine has " + megabytes(physical_memory()));
    const MemoryLimit given = MemoryLimit::of_bytes(2.0 * 1048576.0);
    EXPECT_EQ(given.text(), "the run may use 2 MB");
    EXPECT_TRUE(given.fits(2.0 * 1048576.0));
    EXPECT_FALSE(given.fits(2.0 * 1048576.0 + 1.0));
    EXPECT_FALSE(given.fits(std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(MemoryLimit{}.fits(1e300));
}

// Whole megabytes, rounded up.
TEST(MemoryLimit, MegabytesRoundUp) {
    struct Case {
        double bytes;
        const char* text;
    };
    for (const Case c : {Case{0.0, "0 MB"}, Case{1.0, "1 MB"}, Case{1048576.0, "1 MB"}, Case{1048577.0, "2 MB"},
                         Case{3.5 * 1048576.0, "4 MB"}, Case{1e18, "953674316407 MB"}})
        EXPECT_EQ(megabytes(c.bytes), c.text) << c.bytes;
}
