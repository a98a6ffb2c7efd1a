// A fresh working directory per test: the test runs inside it (the K7N code
// writes into the current directory) and it is removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/error_record.h"
#include "instrument/diffractometer.h"
#include "support/scratch_dir.h"

namespace harvo::tube_test {

class ScratchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        current_instrm = Diffractometer{};
        clear_error();
    }
    // Writes a file in the working directory and returns its name.
    static std::string write(const std::string& name, const std::string& text) {
        testing::write_text(name, text);
        return name;
    }
    static std::string read(const std::string& name) { return testing::read_text(name); }
    static std::string data(const std::string& name) { return std::string(HARVO_TEST_DATA) + "/tube/" + name; }

    testing::ScratchDir dir_;
    testing::WorkingDir inside_{dir_.path()};
};

}  // namespace harvo::tube_test
