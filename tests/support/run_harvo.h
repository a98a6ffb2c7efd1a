// Runs the built harvo binary the way a user starts it, for end-to-end tests;
// scratch_dir.h comes with it, for the directories the runs work in.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace harvo::testing {

struct HarvoRun {
    int status = -1;  // exit status; -1 when the process did not exit normally
    std::string out;  // everything written to standard output
};

// Limits put on the process of a run.
struct RunLimits {
    long long file_size = -1;      // bytes any file may grow to (a longer write fails); -1: no limit
    long long address_space = -1;  // bytes of address space (ulimit -v; more memory is refused); -1: no limit
    // The folder of a control group the process runs in (control_group.h);
    // empty: the test's own.
    std::filesystem::path control_group = {};
    // The user and group the process runs as, without supplementary groups
    // (a user whose rights the system checks, as it does not root's); -1:
    // the test's own.
    int user = -1;
    int group = -1;
};

// Whether the programs built with the tests can run under a limit on their
// address space: the address sanitizer reserves terabytes of it for itself.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSpaceLimits = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSpaceLimits = false;
#else
inline constexpr bool kAddressSpaceLimits = true;
#endif
#else
inline constexpr bool kAddressSpaceLimits = true;
#endif

// From here on no file of this process (and of the programs it starts) may
// grow past `bytes`: a longer write fails, as on a full disk, instead of
// ending the process. False when the limit cannot be set.
bool limit_file_size(long long bytes);

// Runs `binary` with the arguments in the directory `dir`, standard input from
// /dev/null, standard output captured (standard error is left as it is).
HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir);
// The same with environment variables set for the program ("NAME=value" each).
HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir,
                     const std::vector<std::string>& env);
// The same with limits put on the program's process.
HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir,
                     const RunLimits& limits);
HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir,
                     const std::vector<std::string>& env, const RunLimits& limits);

// The longest a test waits for what a running program is to come to: far
// beyond what a busy machine takes, it is reached only by a program that
// hangs (and stays within the time a test is given).
inline constexpr int kHangSeconds = 600;

// A program left running in `dir`: its standard input is a pipe that stays
// open until it is killed (a wait for Enter holds it), its standard output is
// read as it comes. env: "NAME=value" settings added to its environment.
// output_pipe_bytes, when above 0, holds the pipe of its standard output to
// that many bytes (a page at least): it writes no further ahead of the reader.
class RunningProgram {
  public:
    RunningProgram(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir,
                   const std::vector<std::string>& env = {}, int output_pipe_bytes = 0);
    ~RunningProgram();  // kills it when still running
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Adds to out() what the program has written, waiting at most timeout_ms
    // for the first of it; false when nothing came.
    bool read_some(int timeout_ms);
    // Reads its output until `done` holds; false when that did not come (the
    // output ended first, or `seconds` passed).
    bool read_until(const std::function<bool()>& done, int seconds = kHangSeconds);
    // Whether its standard output has ended (or was closed).
    bool ended() const { return out_fd_ < 0; }
    // Closes the reading end of its standard output, as a reader that has read
    // enough does: its writes there fail from now on (SIGPIPE).
    void close_output();
    const std::string& out() const { return out_; }
    // Its process id; -1 once it is reaped.
    int pid() const { return pid_; }
    // Kills it (SIGKILL), reads what is left of its output and reaps it.
    void kill();
    // Sends it the signal.
    void signal(int sig);
    // Reads its output to the end, closes its standard input and reaps it:
    // its exit status, -1 when it did not exit normally.
    int wait();
    // Reads its output until `text` comes, at most `seconds` long; false when
    // it does not come (the output ended, or the time ran out).
    bool wait_for(const std::string& text, int seconds = kHangSeconds);
    // The most address space it has held so far (VmPeak, bytes); 0 when it
    // cannot be told.
    long long peak_address_space() const;

  private:
    int pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string out_;
};

#ifdef HARVO_BINARY
// Runs the built harvo (HARVO_BINARY, defined for the test executables) in `dir`.
inline HarvoRun run_harvo(const std::vector<std::string>& args, const std::filesystem::path& dir) {
    return run_program(HARVO_BINARY, args, dir);
}
inline HarvoRun run_harvo(const std::vector<std::string>& args, const std::filesystem::path& dir,
                          const std::vector<std::string>& env) {
    return run_program(HARVO_BINARY, args, dir, env);
}
inline HarvoRun run_harvo(const std::vector<std::string>& args, const std::filesystem::path& dir,
                          const RunLimits& limits) {
    return run_program(HARVO_BINARY, args, dir, limits);
}
inline HarvoRun run_harvo(const std::vector<std::string>& args, const std::filesystem::path& dir,
                          const std::vector<std::string>& env, const RunLimits& limits) {
    return run_program(HARVO_BINARY, args, dir, env, limits);
}
#endif

// The text with every CPU time reported by harvo (the F8.2 field after
// "CPU-time: " or "CPU-time for copying-reading data: ") replaced by "<cpu>".
std::string mask_cpu_times(const std::string& text);

}  // namespace harvo::testing
