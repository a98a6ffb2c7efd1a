/*
 * Runs a program as a child process for tests and captures its standard output through a pipe.
 * start_program forks; the child sets the working folder, descriptors, file-size limit, control
 * group, address-space limit and user, then execs, and exits with 126 when a step of that setup
 * fails or 127 when the exec fails. run_program reads all output before reaping and returns it
 * with the exit status. RunningProgram keeps the pipes open, so a test can read output as it
 * comes, signal, kill or wait. reap gives -1 when the program did not exit normally, for example
 * when it was killed.
 */
#include "run_harvo.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace harvo::testing {

namespace {

// The environment of the test, each variable named in env replaced.
std::vector<std::string> environment_with(const std::vector<std::string>& env) {
    // The replacements come first, then each inherited variable that none of them replaces: env
    // {"LANG=C"} over LANG=en and PATH=/bin gives LANG=C, PATH=/bin.
    std::vector<std::string> vars(env);
    for (char** e = environ; *e; ++e) {
        const std::string var(*e);
        // The name keeps its '=', so "HOME=" replaces HOME but not HOMEDIR.
        const std::string name = var.substr(0, var.find('=') + 1);
        bool replaced = false;
        for (const std::string& v : env) replaced = replaced || v.rfind(name, 0) == 0;
        if (!replaced) vars.push_back(var);
    }
    return vars;
}

// Starts `binary` in `dir` with standard input from in_fd (/dev/null when -1)
// and standard output into out_fd; the descriptors in close_fds are closed in
// the program.
pid_t start_program(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir,
                    int in_fd, int out_fd, const std::vector<int>& close_fds, const std::vector<std::string>& env,
                    const RunLimits& limits) {
    std::vector<std::string> vars = environment_with(env);
    std::vector<char*> envp;
    // envp and argv point into vars and words, so these must live until execve; all are built in
    // the parent before the fork.
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{binary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const std::string group_procs =
        limits.control_group.empty() ? std::string() : (limits.control_group / "cgroup.procs").string();

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (in_fd < 0) in_fd = open("/dev/null", O_RDONLY);
    if (in_fd < 0 || dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0) _exit(126);
    // Without this the program would hold extra pipe ends, and a write end it holds would keep
    // that pipe from ever reaching end of file.
    for (const int fd : close_fds) close(fd);
    // limit_file_size ignores SIGXFSZ, so a write past the limit fails with EFBIG instead of
    // killing the program.
    if (limits.file_size >= 0 && !limit_file_size(limits.file_size)) _exit(126);
    if (!group_procs.empty()) {
        // "0" moves the process that writes it.
        const int procs = open(group_procs.c_str(), O_WRONLY);
        if (procs < 0 || write(procs, "0", 1) != 1) _exit(126);
        close(procs);
    }
    if (limits.address_space >= 0) {
        // The soft and hard limits are the same, so the program cannot raise them again.
        const rlimit space{static_cast<rlim_t>(limits.address_space), static_cast<rlim_t>(limits.address_space)};
        if (setrlimit(RLIMIT_AS, &space) != 0) _exit(126);
    }
    // Last: the rights of the test are needed for the limits above.
    if (limits.user >= 0) {
        const auto group = static_cast<gid_t>(limits.group), user = static_cast<uid_t>(limits.user);
        if (setgroups(0, nullptr) != 0 || setresgid(group, group, group) != 0 || setresuid(user, user, user) != 0)
            _exit(126);
    }
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
}

// Appends what can be read from fd to out; false at the end of the output.
bool read_into(int fd, std::string& out) {
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HarvoRun run_captured(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir,
                      const std::vector<std::string>& env, const RunLimits& limits) {
    HarvoRun run;
    int pipefd[2];
    if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = start_program(binary, args, dir, -1, pipefd[1], {pipefd[0], pipefd[1]}, env, limits);
    // The parent must drop its write end, or read_into would never see end of file.
    close(pipefd[1]);
    // All output is read before reaping: a program that writes more than the pipe holds would
    // otherwise block and never end.
    while (read_into(pipefd[0], run.out)) {
    }
    close(pipefd[0]);
    run.status = reap(pid);
    return run;
}

}  // namespace

bool limit_file_size(long long bytes) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& dir) {
    return run_captured(binary, args, dir, {}, {});
}

HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir,
                     const std::vector<std::string>& env) {
    return run_captured(binary, args, dir, env, {});
}

HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir,
                     const RunLimits& limits) {
    return run_captured(binary, args, dir, {}, limits);
}

HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& dir,
                     const std::vector<std::string>& env, const RunLimits& limits) {
    return run_captured(binary, args, dir, env, limits);
}

RunningProgram::RunningProgram(const std::string& binary, const std::vector<std::string>& args,
                               const std::filesystem::path& dir, const std::vector<std::string>& env,
                               int output_pipe_bytes) {
    int in[2], out[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe failed");
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    // F_SETPIPE_SZ sets the pipe's capacity; a small pipe makes the program block on output sooner
    // when the test does not read it.
    if (output_pipe_bytes > 0 && fcntl(out[0], F_SETPIPE_SZ, output_pipe_bytes) < 0)
        throw std::runtime_error("the size of the output pipe cannot be set");
    pid_ = start_program(binary, args, dir, in[0], out[1], {in[0], in[1], out[0], out[1]}, env, {});
    close(in[0]);
    close(out[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0) kill();
}

bool RunningProgram::read_some(int timeout_ms) {
    // A negative out_fd_ means the output has already ended or was closed.
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    // Each call appends at most one read of up to 4096 bytes; at end of output the descriptor is
    // closed and marked -1.
    if (read_into(out_fd_, out_)) return true;
    close(out_fd_);
    out_fd_ = -1;
    return false;
}

bool RunningProgram::read_until(const std::function<bool()>& done, int seconds) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        // done is checked before the end and the deadline, so output already read is enough to
        // succeed.
        if (ended() || std::chrono::steady_clock::now() > give_up) return false;
        read_some(20);
    }
    return true;
}

void RunningProgram::close_output() {
    if (out_fd_ < 0) return;
    close(out_fd_);
    out_fd_ = -1;
}

void RunningProgram::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
}

void RunningProgram::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

int RunningProgram::wait() {
    if (pid_ <= 0) return -1;
    while (!ended()) read_some(-1);
    close(in_fd_);
    const int status = reap(pid_);
    // pid_ -1 makes later kill, signal and wait do nothing, and the destructor kill nothing.
    pid_ = -1;
    return status;
}

bool RunningProgram::wait_for(const std::string& text, int seconds) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out_.find(text) == std::string::npos) {
        if (ended() || std::chrono::steady_clock::now() >= give_up) return false;
        read_some(20);
    }
    return true;
}

long long RunningProgram::peak_address_space() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmPeak:", 0) == 0) return std::atoll(line.c_str() + 7) * 1024;
    return 0;
}

std::string mask_cpu_times(const std::string& text) {
    // Replaces the eight characters after "CPU-time: " or "CPU-time for copying-reading data: "
    // (spaces, digits, dots or stars) by "<cpu>": "CPU-time:     1.25" becomes "CPU-time: <cpu>".
    static const std::regex cpu("(CPU-time(?: for copying-reading data)?: )[ 0-9.*]{8}");
    return std::regex_replace(text, cpu, "$1<cpu>");
}

}  // namespace harvo::testing
