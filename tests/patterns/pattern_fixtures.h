// Small helpers of the pattern tests: patterns from value lists, golden files,
// a scratch working directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ftext.h"
#include "patterns/diffraction_pattern.h"
#include "support/scratch_dir.h"

namespace harvo::testing {

template <class P = DiffPatternE>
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

inline std::string golden(const std::string& name) {
    const auto path = std::filesystem::path(HARVO_TEST_DATA) / "patterns" / name;
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    return read_text(path);
}

// Runs each test in a fresh directory, so that written files carry plain names.
class InScratchDir : public ::testing::Test {
  protected:
    ScratchDir dir_;
    WorkingDir inside_{dir_.path()};
};

}  // namespace harvo::testing
