// Data directories, the year/cycle walk and the search for a numor's file in
// a data tree, including the decompression of a ".Z" copy.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "core/fortran_format.h"
#include "core/error_record.h"
#include "instrm_def_fixture.h"
#include "instrument/data_dirs.h"

namespace harvo {
namespace {

using testing::read_text;
using testing::ScratchDir;

// gzip of a small numor: an "R" marker line, the run number and one text line.
const unsigned char kGzipNumor[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x0b, 0x0a, 0xa2, 0x2e,
                                    0xe0, 0x52, 0x50, 0x50, 0x30, 0x34, 0x32, 0x36, 0x31, 0xe5, 0xca, 0x2b, 0xcd, 0xcd,
                                    0x2f, 0x52, 0x30, 0x00, 0x73, 0x14, 0x92, 0xf3, 0x73, 0x0b, 0x8a, 0x52, 0x8b, 0x8b,
                                    0x53, 0x53, 0xb8, 0x00, 0xb3, 0xe6, 0xed, 0xe1, 0x72, 0x00, 0x00, 0x00};
// The text that the decompressed copy must match in CompressedCopyInACycleFolder.
const std::string kNumorText = std::string(80, 'R') + "\n   12345\nnumor 012345 compressed\n";

// Two-digit local year, e.g. 2026 gives 26, since tm_year counts from 1900; the cycle-folder tests
// build their folder names from it because the walk restarts at the current year.
int current_two_digit_year() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return (local.tm_year + 1900) % 100;
}

TEST(InstrumentDirectory, WorkingDirectory) {
    ScratchDir dir;
    // A directory that exists is stored with a trailing slash and marked as set.
    set_instrm_directory(dir.path());
    EXPECT_EQ(err_vorn, ErrorRecord{});
    EXPECT_EQ(data_dirs.instrm_directory, dir.path() + "/");
    EXPECT_TRUE(data_dirs.instrm_directory_set);

    // A missing directory records the error, empties the stored path and clears the set flag.
    set_instrm_directory(dir.path() + "/nowhere");
    EXPECT_TRUE(err_vorn.flag);
    EXPECT_EQ(err_msg(), "The INSTRM directory: '" + dir.path() + "/nowhere/' doesn't exist");
    EXPECT_EQ(data_dirs.instrm_directory, "");
    EXPECT_FALSE(data_dirs.instrm_directory_set);

    // A blank working directory is taken (the directory becomes blank) and then
    // refused; without one, nothing changes.
    struct Case {
        // nullopt stands for an argument the caller did not give.
        std::optional<std::string_view> dir, instrument;
        std::string msg, directory;
    };
    const Case cases[] = {{"   ", std::nullopt, "Provided working directory string is empty", ""},
                          {std::nullopt, std::nullopt,
                           "A working directory or an instrument name must be at least provided.", "unchanged"},
                          {std::nullopt, "   ", "An instrument name must be at least provided", "unchanged"}};
    for (const Case& c : cases) {
        // Presets the directory so that a case which leaves it alone shows "unchanged".
        data_dirs.instrm_directory = "unchanged";
        data_dirs.instrm_directory_set = true;
        set_instrm_directory(c.dir, c.instrument);
        EXPECT_TRUE(err_vorn.flag);
        EXPECT_EQ(err_vorn.ierr, 1);
        EXPECT_EQ(err_msg(), c.msg);
        EXPECT_EQ(data_dirs.instrm_directory, c.directory);
        // The set flag stays true in all three cases, including the blank directory.
        EXPECT_TRUE(data_dirs.instrm_directory_set);
    }
}

TEST(InstrumentDirectory, FromTheDataRoot) {
    ScratchDir dir;
    // Cycle folders are named by the two-digit year followed by the cycle digit; "data" is the
    // folder used when no cycle is given.
    std::filesystem::create_directories(dir.path("234/K3N"));
    std::filesystem::create_directories(dir.path("057/K3N"));
    std::filesystem::create_directories(dir.path("data/K3N"));
    set_zeb_data_directory(dir.path());
    ASSERT_TRUE(data_dirs.got_zeb_data_directory);
    // 2023 and 23 both choose year 23, so with cycle 4 the folder is 234.
    for (int year : {2023, 23}) {
        set_instrm_directory(std::nullopt, "K3N", year, 4);
        EXPECT_EQ(data_dirs.instrm_directory, dir.path() + "/234/K3N/");
        EXPECT_TRUE(data_dirs.instrm_directory_set);
    }
    // Year 5 is written with a leading zero, giving folder 057.
    set_instrm_directory(std::nullopt, "K3N", 5, 7);
    EXPECT_EQ(data_dirs.instrm_directory, dir.path() + "/057/K3N/");
    set_instrm_directory(std::nullopt, "K3N", 2023);  // without the cycle: the "data" folder
    EXPECT_EQ(data_dirs.instrm_directory, dir.path() + "/data/K3N/");
    EXPECT_EQ(err_vorn, ErrorRecord{});
}

TEST(DataDirectories, Setters) {
    // A blank data root is taken as the empty string, without any error.
    set_zeb_data_directory("   ");
    EXPECT_EQ(data_dirs.zeb_data_directory, "");
    EXPECT_TRUE(data_dirs.got_zeb_data_directory);
    EXPECT_EQ(err_vorn, ErrorRecord{});

    // A missing root keeps its path with a trailing slash but clears the got flag and records the
    // message.
    set_zeb_data_directory("/no/such/root");
    EXPECT_FALSE(data_dirs.got_zeb_data_directory);
    EXPECT_EQ(data_dirs.zeb_data_directory, "/no/such/root/");
    EXPECT_EQ(err_msg(), "The ZEB directory: '/no/such/root/' doesn't exist");

    // Without an argument the geometry directory is empty and marked as set.
    set_instrm_geometry_directory();
    EXPECT_EQ(data_dirs.instrm_geometry_directory, "");
    EXPECT_TRUE(data_dirs.instrm_geometry_directory_set);
    set_instrm_geometry_directory("/no/such/geometry");
    EXPECT_FALSE(data_dirs.instrm_geometry_directory_set);
    EXPECT_EQ(data_dirs.instrm_geometry_directory, "");
    EXPECT_EQ(err_msg(), "The INSTRM Geometry directory doesn't exist, current directory assumed");

    ScratchDir dir;
    // Saves TEMP and unsets it so that initialize_temp_directory takes TMP; TEMP is put back
    // afterwards only if it was set before.
    const char* saved_temp = getenv("TEMP");
    const std::string temp = saved_temp ? saved_temp : "";
    unsetenv("TEMP");
    setenv("TMP", dir.path().c_str(), 1);
    initialize_temp_directory();
    EXPECT_EQ(data_dirs.zeb_temp_directory, dir.path() + "/");
    EXPECT_TRUE(data_dirs.got_zeb_temp_directory);
    unsetenv("TMP");
    if (saved_temp) setenv("TEMP", temp.c_str(), 1);
}

TEST(YearCycleWalk, StepsBackThroughTheCycles) {
    std::string folder;
    // Each call steps back one cycle before giving the folder, so {26,7} first gives 266; after
    // cycle 1 the walk moves to the previous year at cycle 7 (257).
    YearCycle walk{26, 7};
    const char* expected[] = {"266", "265", "264", "263", "262", "261", "257"};
    for (const char* e : expected) {
        get_next_yearcycle(walk, folder);
        EXPECT_EQ(folder, e);
    }
    // From year 0, cycle 1, the step wraps to year 99, cycle 7.
    walk = {0, 1};
    get_next_yearcycle(walk, folder);
    EXPECT_EQ(folder, "997");  // across the century
    // Stepping back from year 73, cycle 1, gives an empty folder.
    walk = {73, 1};
    get_next_yearcycle(walk, folder);
    EXPECT_EQ(folder, "");  // the walk is over

    // true resets the walk to the current two-digit year with cycle 7 and gives that folder
    // without stepping back.
    get_next_yearcycle(walk, folder, true);
    EXPECT_EQ(folder, fmt_i(current_two_digit_year(), 2, 2) + "7");
    get_next_yearcycle(walk, folder, false);  // nothing changes
    EXPECT_EQ(folder, fmt_i(current_two_digit_year(), 2, 2) + "7");
    EXPECT_EQ(walk.year, current_two_digit_year());
    EXPECT_EQ(walk.cycle, 7);
}

// A data tree under ZEBDATA and a temporary directory under TEMP.
class PathSearch : public ::testing::Test {
  protected:
    // Points ZEBDATA and TEMP at scratch folders after saving their old values, clears the got
    // flags so the search reads the variables again, and drops any decompression command set by an
    // earlier test.
    void SetUp() override {
        saved_zebdata_ = env("ZEBDATA");
        saved_temp_ = env("TEMP");
        std::filesystem::create_directories(dir.path("root"));
        std::filesystem::create_directories(dir.path("tmp"));
        setenv("ZEBDATA", dir.path("root").c_str(), 1);
        setenv("TEMP", dir.path("tmp").c_str(), 1);
        data_dirs.got_zeb_data_directory = false;
        data_dirs.got_zeb_temp_directory = false;
        data_dirs.uncompresscommand.clear();
    }
    // Restores or unsets both variables and clears the flags, so later tests do not see the
    // scratch paths.
    void TearDown() override {
        restore("ZEBDATA", saved_zebdata_);
        restore("TEMP", saved_temp_);
        data_dirs.got_zeb_data_directory = false;
        data_dirs.got_zeb_temp_directory = false;
    }
    // Writes a file under the data root and returns its path.
    std::string numor(const std::string& rel, const std::string& text = "plain numor\n") {
        return dir.write("root/" + rel, text);
    }
    std::string compressed(const std::string& rel) {
        // Writes the kGzipNumor bytes to a file under the data root.
        return dir.write("root/" + rel, std::string(reinterpret_cast<const char*>(kGzipNumor), sizeof kGzipNumor));
    }
    void search(int run, const std::string& instrument, std::optional<int> year = {}, std::optional<int> cycle = {}) {
        // Both outputs start as "stale", so the test can see that the search overwrites them, even
        // with an empty string.
        path = actual = "stale";
        get_absolute_data_path(run, instrument, path, year, cycle, &actual);
    }
    // Counts the entries in the temporary folder, to check which decompressed copies remain there.
    int temp_files() const {
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path("tmp"))) ++n;
        return n;
    }

    ScratchDir dir;
    std::string path, actual;

  private:
    // Returns nullopt when the variable is unset, so restore can tell an unset variable from an
    // empty one.
    static std::optional<std::string> env(const char* name) {
        const char* v = getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& v) {
        if (v)
            setenv(name, v->c_str(), 1);
        else
            unsetenv(name);
    }
    std::optional<std::string> saved_zebdata_, saved_temp_;
};

TEST_F(PathSearch, DataFoldersFirst) {
    const std::string in_data1 = numor("data-1/k40/k40_1/012345");
    // The leading blank and the upper case in " K40" are accepted, and the run is zero-padded to
    // six digits inside k40/k40_1.
    search(12345, " K40");
    EXPECT_EQ(path, in_data1);
    EXPECT_EQ(actual, in_data1);
    // The search fills in the data and temp directories from ZEBDATA and TEMP.
    EXPECT_EQ(data_dirs.zeb_data_directory, dir.path("root") + "/");
    EXPECT_EQ(data_dirs.zeb_temp_directory, dir.path("tmp") + "/");

    // Once both data/ and data-1/ hold the file, the copy in data/ is returned.
    const std::string in_data = numor("data/k40/k40_1/012345");
    search(12345, "K40");
    EXPECT_EQ(path, in_data);

    // Instruments without run subfolders.
    const std::string k19 = numor("data/k19/000042");
    // K19 files sit directly under data/k19, with no k19_1 subfolder.
    search(42, "K19");
    EXPECT_EQ(path, k19);
}

TEST_F(PathSearch, GivenYearAndCycle) {
    const std::string f = numor("231/k3n/k3n_1/012345");
    // Year 2023 with cycle 1 searches folder 231.
    search(12345, "k3n", 2023, 1);
    EXPECT_EQ(path, f);
    EXPECT_EQ(actual, f);
}

TEST_F(PathSearch, CompressedCopyInACycleFolder) {
    // A folder of the current year with cycle 5, which the walk reaches from the current year.
    const std::string folder = fmt_i(current_two_digit_year(), 2, 2) + "5";
    const std::string z = compressed(folder + "/k3n/k3n_1/012345.Z");
    compressed("data/k3n/k3n_1/012345.Z");  // no ".Z" is looked for in data/ and data-1/
    search(12345, "K3N");
    // actual names the ".Z" file that was found, while path names its decompressed copy.
    EXPECT_EQ(actual, z);
    ASSERT_FALSE(path.empty());
    // A new file of the temporary directory named after the run.
    EXPECT_EQ(path.rfind(dir.path("tmp") + "/012345", 0), 0u) << path;
    EXPECT_EQ(read_text(path), kNumorText);
    EXPECT_EQ(temp_files(), 1);

    // A second search makes a second copy rather than reusing the name.
    std::string first = path;
    search(12345, "K3N");
    EXPECT_NE(path, first);
    EXPECT_EQ(read_text(path), kNumorText);
}

TEST_F(PathSearch, FailedDecompressionLeavesNothing) {
    const std::string folder = fmt_i(current_two_digit_year(), 2, 2) + "7";
    // A ".Z" file that holds no compressed data: path stays empty, actual still names the file,
    // and no copy stays in the temporary folder.
    const std::string z = numor(folder + "/k3n/k3n_1/012345.Z", "not compressed data\n");
    search(12345, "K3N");
    EXPECT_EQ(path, "");
    EXPECT_EQ(actual, z);
    EXPECT_EQ(temp_files(), 0);

    // A program that cannot be started is no better.
    define_uncompress_program("no-such-decompressor -d");
    compressed(folder + "/k3n/k3n_1/012345.Z");
    search(12345, "K3N");
    EXPECT_EQ(path, "");
    EXPECT_EQ(temp_files(), 0);
}

TEST_F(PathSearch, NotFound) {
    // Nothing matches, so both path and actual come back empty.
    numor("data/k3n/k3n_2/012345");  // wrong run subfolder
    search(12345, "K3N");
    EXPECT_EQ(path, "");
    EXPECT_EQ(actual, "");

    // A missing data root also gives an empty path; the got flag is cleared so that ZEBDATA is
    // read again.
    setenv("ZEBDATA", dir.path("missing").c_str(), 1);
    data_dirs.got_zeb_data_directory = false;
    search(12345, "K3N");
    EXPECT_EQ(path, "");
}

}  // namespace
}  // namespace harvo
