// A fresh working directory per test: the test runs inside it (the K7N code
// writes into the current directory) and it is removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/vorn_globaldeps.h"
#include "instrument/vorn_zeb_instrm.h"

namespace harvo::tube_test {

class ScratchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "harvo-tube-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        home_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        current_instrm = diffractometer_type{};
        clear_error();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::current_path(home_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    // Writes a file in the working directory and returns its name.
    static std::string write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
        return name;
    }
    static std::string read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::string data(const std::string& name) { return std::string(HARVO_TEST_DATA) + "/tube/" + name; }

    std::filesystem::path dir_, home_;
};

}  // namespace harvo::tube_test
