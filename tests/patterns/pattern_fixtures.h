// Small helpers of the pattern tests: patterns from value lists, a scratch
// working directory, whole files as text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/ftext.h"
#include "patterns/vorn_diffpatt.h"

namespace harvo::testing {

template <class P = diffpat_e_type>
P make_pattern(const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& sigma) {
    P p;
    allocate_pattern(p, static_cast<int>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const long k = static_cast<long>(i) + 1;
        p.x(k) = x[i];
        p.y(k) = y[i];
        p.sigma(k) = sigma[i];
    }
    p.xmin = x.front();
    p.xmax = x.back();
    return p;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string golden(const std::string& name) {
    const auto path = std::filesystem::path(HARVO_TEST_DATA) / "patterns" / name;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    return read_text(path);
}

// Runs each test in a fresh directory, so that written files carry plain names.
class InScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("harvo_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
                std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_, old_;
};

}  // namespace harvo::testing
