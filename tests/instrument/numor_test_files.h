// Small helpers of the numor tests: numor texts as line arrays and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "core/farray.h"
#include "core/ftext.h"

namespace harvo::numor_test {

// A numor text as the readers hold it: one 80-character line per text line.
inline Array1<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        v.push_back(fixlen(text.substr(start, end - start), 80));
        start = end + 1;
    }
    Array1<std::string> lines(static_cast<long>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) lines(static_cast<long>(i) + 1) = v[i];
    return lines;
}

// A fresh directory per test, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("harvo_numors_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
        std::filesystem::create_directories(dir_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return path(name);
    }

private:
    std::filesystem::path dir_;
};

}  // namespace harvo::numor_test
