// Running an external program without a shell, and the words that say how it failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/external_program.h"
#include "support/scratch_dir.h"

namespace harvo {
namespace {

TEST(Process, RunIntoNewFileAndItsFailures) {
    testing::ScratchDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string output;   // what the new file holds
        std::string failure;  // check_run's, with the first word as the program's name; empty when none
    };
    const std::vector<Case> cases = {
        {{"printf", "%s", "a b;c"}, "a b;c", ""},  // one argument, no shell to split it
        {{"sh", "-c", "printf part; exit 3"}, "part", "sh ended with exit status 3"},
        {{"sh", "-c", "kill -9 $$"}, "", "sh was ended by signal 9"},
        {{"no-such-program-of-harvo"}, "", "no-such-program-of-harvo not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const CapturedRun run = run_into_new_file(c.args, (dir / "out_XXXXXX").string());
        ASSERT_FALSE(run.file.empty());
        EXPECT_EQ(testing::read_text(run.file), c.output);
        const Outcome ran = check_run(run, c.args.front());
        EXPECT_EQ(ran.ok(), c.failure.empty());
        if (!ran) {
            EXPECT_EQ(ran.failure().message, c.failure);
        }
        std::filesystem::remove(run.file);
    }
    // No file can be made in a directory that is not there: nothing runs.
    const CapturedRun none = run_into_new_file({"true"}, (dir / "missing" / "out_XXXXXX").string());
    EXPECT_TRUE(none.file.empty());
}

}  // namespace
}  // namespace harvo
