/*
 * Creates a unique temporary directory per test and removes it afterwards, switches the working
 * directory for a scope, and reads or writes whole files as bytes; ScratchDir's write and read
 * build paths with its operator/ and go through write_text and read_text.
 */
#include "scratch_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace harvo::testing {

ScratchDir::ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "harvo_test_XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = *this / name;
    // Makes names such as "sub/file" work.
    std::filesystem::create_directories(file.parent_path());
    write_text(file, text);
    return file.string();
}

std::string ScratchDir::read(const std::string& name) const { return read_text(*this / name); }

// home_ is taken in the initializer, before the directory changes.
WorkingDir::WorkingDir(const std::filesystem::path& dir) : home_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

WorkingDir::~WorkingDir() {
    std::error_code ec;
    std::filesystem::current_path(home_, ec);
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace harvo::testing
