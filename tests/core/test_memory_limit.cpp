#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "core/error_record.h"
#include "core/memory_limit.h"
#include "core/workers.h"
#include "support/scratch_dir.h"

using namespace harvo;

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kNone = ~std::uint64_t{0};  // no limit of the address space

}  // namespace

// The least of the machine's memory, the control group's limit and the
// address-space limit bounds the run, the machine's on a tie, and a message
// names which; with none known nothing is refused. What harvo and its reader
// hold themselves is kept back of the machine's memory and of the group's
// limit, which they share and which the system enforces by ending
// processes, not of the address-space limit, which is harvo's own and
// refused beyond: the least of what is left bounds the run, while what
// bounds each process's address space is the address-space limit alone.
TEST(MemoryBudget, TheLeastOfWhatIsKnown) {
    using Bound = MemoryBudget::Bound;
    using Figure = std::optional<std::uint64_t>;
    struct Case {
        Figure machine, group, space;
        std::uint64_t kept;
        Bound bound;
        std::uint64_t bytes, limit;
        const char* text;
    };
    const Case cases[] = {
        {8192 * kMiB, std::nullopt, std::nullopt, 0, Bound::machine, 8192 * kMiB, kNone, "this machine has 8192 MB"},
        {8192 * kMiB, 2048 * kMiB, std::nullopt, 0, Bound::control_group, 2048 * kMiB, kNone,
         "the control group of the process allows 2048 MB"},
        {8192 * kMiB, 2048 * kMiB, 390 * kMiB, 0, Bound::address_space, 390 * kMiB, 390 * kMiB,
         "the address space of the process is limited to 390 MB (ulimit -v)"},
        {8192 * kMiB, 8192 * kMiB, 9000 * kMiB, 0, Bound::machine, 8192 * kMiB, 9000 * kMiB,
         "this machine has 8192 MB"},
        {std::nullopt, std::nullopt, 100 * kMiB, 0, Bound::address_space, 100 * kMiB, 100 * kMiB,
         "the address space of the process is limited to 100 MB (ulimit -v)"},
        {8192 * kMiB, std::nullopt, std::nullopt, 26 * kMiB, Bound::machine, 8166 * kMiB, kNone,
         "this machine has 8192 MB, 26 MB of it kept for harvo itself"},
        {8192 * kMiB, 100 * kMiB, std::nullopt, 26 * kMiB, Bound::control_group, 74 * kMiB, kNone,
         "the control group of the process allows 100 MB, 26 MB of it kept for harvo itself"},
        // The group's limit bounds what the run holds, the address space what each process maps:
        // the group's limit is no bound of what a process maps.
        {8192 * kMiB, 100 * kMiB, 90 * kMiB, 26 * kMiB, Bound::control_group, 74 * kMiB, 90 * kMiB,
         "the control group of the process allows 100 MB, 26 MB of it kept for harvo itself"},
        {8192 * kMiB, 100 * kMiB, 60 * kMiB, 26 * kMiB, Bound::address_space, 60 * kMiB, 60 * kMiB,
         "the address space of the process is limited to 60 MB (ulimit -v)"},
        // Nothing left is a byte: 0 would stand for no limit where the figure is handed on.
        {std::nullopt, 20 * kMiB, std::nullopt, 26 * kMiB, Bound::control_group, 1, kNone,
         "the control group of the process allows 20 MB, less than the 26 MB kept for harvo itself"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const MemoryBudget budget = MemoryBudget::least(c.machine, c.group, c.space, c.kept);
        EXPECT_EQ(budget.bound(), c.bound);
        EXPECT_EQ(budget.bytes(), c.bytes);
        EXPECT_EQ(budget.limit(), c.limit);
        EXPECT_EQ(budget.kept(), c.bound == Bound::address_space ? 0 : c.kept);
        // The bound's figure, and the words that name it after it.
        const Figure figure = c.bound == Bound::machine         ? c.machine
                              : c.bound == Bound::control_group ? c.group
                                                                : c.space;
        EXPECT_EQ(budget.figure(), *figure);
        EXPECT_EQ(budget.limit_words(), c.bound == Bound::machine ? "this machine has"
                                        : c.bound == Bound::control_group
                                            ? "the control group of the process allows"
                                            : "of address space the process may map (ulimit -v)");
        EXPECT_TRUE(budget.fits(static_cast<double>(c.bytes)));
        EXPECT_FALSE(budget.fits(static_cast<double>(c.bytes) + 1.0));
    }
    const MemoryBudget unknown = MemoryBudget::least(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(unknown.bound(), Bound::none);
    EXPECT_TRUE(unknown.fits(1e300));
    EXPECT_FALSE(unknown.fits(std::numeric_limits<double>::quiet_NaN()));

    const MemoryBudget given = MemoryBudget::of_bytes(2 * kMiB);
    EXPECT_EQ(given.figure(), 2 * kMiB);
    EXPECT_EQ(given.limit_words(), "the run may use");
    EXPECT_FALSE(given.fits(std::numeric_limits<double>::infinity()));
    // This process: never more than the machine has, less what harvo and
    // its reader take on the most threads a run may have.
    const MemoryBudget process = MemoryBudget::of_process();
    ASSERT_GT(physical_memory(), 0.0);
    EXPECT_LE(static_cast<double>(process.bytes()), physical_memory());
    if (process.bound() != Bound::address_space) {
        EXPECT_EQ(process.kept(), own_memory(ThreadCount::most()));
    }
}

// The limit of the control groups that hold the process, found through the
// mounts and the process's group paths as the system lists them: the least
// of the group's and its parents' (v2 memory.max, v1
// memory.limit_in_bytes), "max" meaning none; and the group's own folder in
// each hierarchy.
TEST(MemoryBudget, ControlGroupLimit) {
    harvo::testing::ScratchDir dir;
    const std::string v2 = dir.path("unified"), v1 = dir.path("mem ory");
    dir.write("unified/memory.max", "max\n");
    dir.write("unified/user/memory.max", "104857600\n");
    dir.write("unified/user/job/memory.max", "max\n");
    dir.write("unified/user/job/step/memory.max", "20971520\n");
    dir.write("unified/box/memory.max", "52428800\n");
    dir.write("mem ory/memory.limit_in_bytes", "9223372036854771712\n");
    dir.write("mem ory/batch/memory.limit_in_bytes", "73400320\n");
    const std::string v2_mount = "41 31 0:38 / " + v2 + " rw,relatime - cgroup2 cgroup2 rw\n";
    // The blank of the folder's name as mountinfo writes it.
    const std::string v1_mount = "35 31 0:32 / " + dir.path("mem\\040ory") + " rw,relatime - cgroup cgroup rw,memory\n";
    const std::string cpu_mount = "32 31 0:29 / /nowhere rw,relatime - cgroup cgroup rw,cpu\n";
    // A namespace that shows the group /box at the mount point.
    const std::string boxed_mount = "41 31 0:38 /box " + dir.path("unified/box") + " rw - cgroup2 cgroup2 rw\n";
    using Folder = std::optional<std::filesystem::path>;
    struct Case {
        const char* what;
        std::string cgroups, mountinfo;
        std::optional<std::uint64_t> limit;
        Folder v2_folder, v1_folder;  // the process's group
    };
    const Case cases[] = {
        {"v2, a parent's limit", "0::/user/job\n", v2_mount, 100 * kMiB, v2 + "/user/job", {}},
        {"v2, the group's own limit", "0::/user/job/step\n", v2_mount, 20 * kMiB, v2 + "/user/job/step", {}},
        {"v2, no limit", "0::/\n", v2_mount, std::nullopt, v2, {}},
        {"v1", "5:cpu:/x\n4:memory:/batch\n0::/\n", cpu_mount + v1_mount, 70 * kMiB, {}, v1 + "/batch"},
        {"both, the least", "4:memory:/batch\n0::/box\n", v1_mount + v2_mount, 50 * kMiB, v2 + "/box", v1 + "/batch"},
        {"v1 without a limit", "4:memory:/\n", v1_mount, 9223372036854771712ull, {}, v1},
        {"a namespace's root", "0::/box\n", boxed_mount, 50 * kMiB, v2 + "/box", {}},
        {"a group outside the namespace", "0::/user\n", boxed_mount, 50 * kMiB, v2 + "/box", {}},
        {"no memory hierarchy mounted", "0::/user\n", cpu_mount, std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(control_group_limit(c.cgroups, c.mountinfo), c.limit);
        const auto folder = [&](bool v2) -> std::optional<std::filesystem::path> {
            const std::optional<ControlGroupFolder> f = control_group_folder(c.cgroups, c.mountinfo, v2);
            return f ? std::optional<std::filesystem::path>(f->folder) : std::nullopt;
        };
        EXPECT_EQ(folder(true), c.v2_folder);
        EXPECT_EQ(folder(false), c.v1_folder);
    }
}

// Memory that cannot be had becomes the error that names what it was for.
TEST(MemoryBudget, WithinMemory) {
    clear_error();
    EXPECT_TRUE(within_memory("nothing", [] {}));
    EXPECT_FALSE(err_vorn.flag);
    EXPECT_FALSE(within_memory("the pattern of tube 5", [] { throw std::bad_alloc(); }));
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_TRUE(error_of_memory());
    EXPECT_EQ(err_msg(), "Not enough memory for the pattern of tube 5");
    clear_error();
}

TEST(MemoryBudget, MegabytesRoundUp) {
    struct Case {
        double bytes;
        const char* text;
    };
    for (const Case c : {Case{0.0, "0 MB"}, Case{1.0, "1 MB"}, Case{1048576.0, "1 MB"}, Case{1048577.0, "2 MB"},
                         Case{3.5 * 1048576.0, "4 MB"}, Case{1e18, "953674316407 MB"}})
        EXPECT_EQ(megabytes(c.bytes), c.text) << c.bytes;
}
