// A fresh scratch directory per test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/scratch_dir.h"

namespace harvo::testing {

class TempDirTest : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return dir_.path(name); }

    ScratchDir dir_;
};

}  // namespace harvo::testing
