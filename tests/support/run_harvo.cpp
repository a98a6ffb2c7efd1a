#include "run_harvo.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace harvo::testing {

HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& dir) {
    return run_program(binary, args, dir, {});
}

HarvoRun run_program(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& dir, const std::vector<std::string>& env) {
    // The environment of the test, each variable named in env replaced.
    std::vector<std::string> vars(env);
    for (char** e = environ; *e; ++e) {
        const std::string var(*e);
        const std::string name = var.substr(0, var.find('=') + 1);
        bool replaced = false;
        for (const std::string& v : env) replaced = replaced || v.rfind(name, 0) == 0;
        if (!replaced) vars.push_back(var);
    }
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    HarvoRun run;
    int pipefd[2];
    if (pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Child: the run directory, stdin from /dev/null, stdout into the pipe.
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(pipefd[1], STDOUT_FILENO) < 0) _exit(126);
        close(null_fd);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<std::string> words{binary};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            run.out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string mask_cpu_times(const std::string& text) {
    static const std::regex cpu("(CPU-time(?: for copying-reading data)?: )[ 0-9.*]{8}");
    return std::regex_replace(text, cpu, "$1<cpu>");
}

}  // namespace harvo::testing
