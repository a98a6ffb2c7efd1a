// Runs the built harvo binary the way a user starts it, for end-to-end tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace harvo::testing {

struct HarvoRun {
    int status = -1;     // exit status; -1 when the process did not exit normally
    std::string out;     // everything written to standard output
};

// Runs `binary` with the arguments in the directory `dir`, standard input from
// /dev/null, standard output captured (standard error is left as it is).
HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& dir);

#ifdef HARVO_BINARY
// Runs the built harvo (HARVO_BINARY, defined for the test executables) in `dir`.
inline HarvoRun run_harvo(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    return run_program(HARVO_BINARY, args, dir);
}
#endif

// A fresh empty directory under the system's temporary directory, removed
// with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole file as text ("" when it cannot be read).
std::string read_text(const std::filesystem::path& file);
// The text with every CPU time reported by harvo (the F8.2 field after
// "CPU-time: " or "CPU-time for copying-reading data: ") replaced by "<cpu>".
std::string mask_cpu_times(const std::string& text);
// Writes the text to the file, replacing it.
void write_text(const std::filesystem::path& file, const std::string& text);

}  // namespace harvo::testing
