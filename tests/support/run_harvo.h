// Runs the built harvo binary the way a user starts it, for end-to-end tests;
// scratch_dir.h comes with it, for the directories the runs work in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace harvo::testing {

struct HarvoRun {
    int status = -1;     // exit status; -1 when the process did not exit normally
    std::string out;     // everything written to standard output
};

// Runs `binary` with the arguments in the directory `dir`, standard input from
// /dev/null, standard output captured (standard error is left as it is).
HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& dir);
// The same with environment variables set for the program ("NAME=value" each).
HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& dir, const std::vector<std::string>& env);

#ifdef HARVO_BINARY
// Runs the built harvo (HARVO_BINARY, defined for the test executables) in `dir`.
inline HarvoRun run_harvo(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    return run_program(HARVO_BINARY, args, dir);
}
inline HarvoRun run_harvo(const std::vector<std::string>& args, const std::filesystem::path& dir,
                          const std::vector<std::string>& env) {
    return run_program(HARVO_BINARY, args, dir, env);
}
#endif

// The text with every CPU time reported by harvo (the F8.2 field after
// "CPU-time: " or "CPU-time for copying-reading data: ") replaced by "<cpu>".
std::string mask_cpu_times(const std::string& text);

}  // namespace harvo::testing
