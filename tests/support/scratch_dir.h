// A fresh directory for one test, a guard that runs code inside a directory,
// and whole files as text. Free of any test framework.
#pragma once

#include <filesystem>
#include <string>

namespace harvo::testing {

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the object goes. Its name is made unique by
// mkdtemp, so that tests running side by side never share one.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of the named file (or directory) in the directory.
    std::string path(const std::string& name) const { return (*this / name).string(); }
    std::filesystem::path operator/(const std::string& name) const { return std::filesystem::path(path_) / name; }
    // Writes the text into the named file (its directories created) and returns its path.
    std::string write(const std::string& name, const std::string& text) const;
    // The whole named file as text ("" when it cannot be read).
    std::string read(const std::string& name) const;

  private:
    std::string path_;
};

// Makes a directory the working directory while the object lives, and goes
// back to the one before when it goes.
class WorkingDir {
  public:
    explicit WorkingDir(const std::filesystem::path& dir);
    ~WorkingDir();
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

  private:
    std::filesystem::path home_;
};

// The whole file as text ("" when it cannot be read).
std::string read_text(const std::filesystem::path& file);
// Writes the text to the file, replacing it.
void write_text(const std::filesystem::path& file, const std::string& text);

}  // namespace harvo::testing
