#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/memory_limit.h"

using namespace harvo;

// HARVO_MEMORY, in megabytes, holds the limit when it is a whole number from
// 1 to 2^40; anything else leaves the machine's memory.
TEST(MemoryLimit, FromTheEnvironmentOrTheMachine) {
    const double machine = physical_memory();
    ASSERT_GT(machine, 0.0);
    const std::string machine_text = "this machine has " + megabytes(machine);
    struct Case {
        const char* value;
        double bytes;
        std::string text;
    };
    const Case cases[] = {
        {"1", 1048576.0, "HARVO_MEMORY allows 1 MB"},
        {"2048", 2048.0 * 1048576.0, "HARVO_MEMORY allows 2048 MB"},
        {"1099511627776", 1099511627776.0 * 1048576.0, "HARVO_MEMORY allows 1099511627776 MB"},
        {"1099511627777", machine, machine_text},
        {"0", machine, machine_text},
        {"-5", machine, machine_text},
        {"+5", machine, machine_text},
        {" 5", machine, machine_text},
        {"5 MB", machine, machine_text},
        {"", machine, machine_text},
        {"99999999999999999999999", machine, machine_text},
    };
    for (const Case& c : cases) {
        setenv("HARVO_MEMORY", c.value, 1);
        EXPECT_EQ(memory_limit(), c.bytes) << '"' << c.value << '"';
        EXPECT_EQ(memory_limit_text(), c.text) << '"' << c.value << '"';
    }
    unsetenv("HARVO_MEMORY");
    EXPECT_EQ(memory_limit(), machine);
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
