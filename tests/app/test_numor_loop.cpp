// The numor loop of the program: blocks and steps, missing and compressed
// numors, and information mode, run through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app_fixtures.h"

namespace harvo::app_test {
namespace {

using namespace harvo::testing;

// Lines of the information file after its four header lines.
std::string info_body(const std::filesystem::path& file) {
    std::string text = read_text(file);
    for (int i = 0; i < 4; ++i) text.erase(0, text.find('\n') + 1);
    return text;
}

// Information mode: the information file, the missing numor, the stop after
// the loop (the second command of the file is never read).
TEST(NumorLoop, InformationModeListsTheNumorsAndStops) {
    ScratchDir dir;
    write_k3n(dir / "data", small_k3n(1001, 10.0f));
    write_k3n(dir / "data", small_k3n(1003, 12.5f));
    write_text(dir / "data" / "001004", "not a numor\n");
    write_text(dir / "run", "-ins k3n -dir data -num 1001 1004 -yc 2023 4 -inf\n-ins k3n -dir data -num 1001\n");
    const HarvoRun run = run_harvo({"-fil", "run"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, kError + "The Numor data/001002 doesn't exist\n"));
    EXPECT_TRUE(contains(run.out, kError + "This numor does not correspond with K3N Format\n"));
    EXPECT_TRUE(contains(run.out,
                         " => The information about read Numors are in file: info_data_k3n.inf\n\n"
                         " => Press <enter> to finish \n"));
    expect_golden(dir / "info_data_k3n.inf", "info/info_data_k3n.inf");
    expect_golden(dir / "harvo.log", "info/harvo.log");
}

// A negative step skips every |step|-th run number of the selection; a step
// visits the numbers from the smallest on.
TEST(NumorLoop, StepsAndSkipPeriods) {
    ScratchDir dir;
    for (int n = 1001; n <= 1007; ++n) write_k3n(dir / "data", small_k3n(n, 10.0f));
    struct Case {
        std::string nums;
        std::vector<int> read;
    };
    const std::vector<Case> cases = {
        {"1001 1007 -3", {1001, 1002, 1004, 1005, 1007}},
        {"1007 1001 3", {1001, 1004, 1007}},
        {"1001 1002 1006 1007", {1001, 1002, 1006, 1007}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nums);
        const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-inf", "-num", c.nums}, dir.path());
        EXPECT_EQ(run.status, 0);
        std::string expected_numors;
        for (const int n : c.read) expected_numors += std::to_string(n) + ",";
        std::string listed;
        const std::string body = info_body(dir / "info_data_k3n.inf");
        for (std::size_t p = 0; p < body.size(); p = body.find('\n', p) + 1)
            listed += std::to_string(std::stoi(body.substr(p, 8))) + ",";
        EXPECT_EQ(listed, expected_numors);
    }
}

// A ".Z" numor is decompressed into a file of its own; a user's file that
// bears the numor's name is neither read, nor overwritten, nor removed.
TEST(NumorLoop, CompressedNumorsAreReadFromATemporaryCopy) {
    ScratchDir dir;
    write_k3n(dir / "src", small_k3n(1001, 10.0f));
    write_k3n(dir / "src", small_k3n(1002, 20.0f));
    std::filesystem::create_directories(dir / "data");
    for (const std::string name : {"001001", "001002"}) {
        const HarvoRun gz = run_program("/bin/gzip", {"-c", (dir / "src" / name).string()}, dir.path());
        ASSERT_EQ(gz.status, 0);
        write_text(dir / "data" / (name + ".Z"), gz.out);
    }
    write_text(dir / "data" / "001003.Z", "damaged compressed numor");
    write_text(dir / "001001", "my own notes\n");
    const HarvoRun run = run_harvo({"-ins", "k3n", "-dir", "data", "-num", "1001", "1003", "-inf"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(read_text(dir / "001001"), "my own notes\n");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename().string().rfind("harvo_", 0), 0u) << "left behind: " << entry.path();
    const std::string body = info_body(dir / "info_data_k3n.inf");
    EXPECT_TRUE(contains(body, "    1001  test sample")) << body;
    EXPECT_TRUE(contains(body, "    1002  test sample")) << body;
    EXPECT_FALSE(contains(body, "1003")) << body;
    EXPECT_TRUE(contains(run.out, kError)) << run.out;
}

}  // namespace
}  // namespace harvo::app_test
