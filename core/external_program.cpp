/*
 * Splits command text into words and runs a program via posix_spawnp with no shell, its standard
 * output redirected into a fresh temporary file, then waits for it to end. CapturedRun gathers the
 * file name, the exit status, the spawn error and the ending signal. check_run tests the start
 * error first, then the signal, then the status, to build a Failure message.
 */
#include "core/external_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/interrupts.h"

extern char** environ;

namespace harvo {

std::vector<std::string> command_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        // Runs of blanks give no empty words: "  a  b " yields two.
        if (j > i) words.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return words;
}

CapturedRun run_into_new_file(std::vector<std::string> args, std::string name_template) {
    CapturedRun run;
    if (args.empty()) return run;
    // Close-on-exec keeps the descriptor out of the program; it gets it only as
    // its standard output.
    const int fd = create_temporary_file(name_template);
    if (fd < 0) return run;
    run.file = name_template;

    std::vector<char*> argv;
    // args is a by-value copy, so data() gives writable pointers that stay valid through the
    // spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only the parent's descriptor is closed; the child already holds it as standard output.
    close(fd);
    if (rc != 0) {
        run.start_error = rc;
        return run;
    }

    int status = 0;
    pid_t w;
    // A wait interrupted by a signal (EINTR) is retried.
    do {
        w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (w == pid && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

Outcome check_run(const CapturedRun& run, std::string_view program) {
    const std::string name(program);
    if (run.start_error == ENOENT) return Failure{name + " not found"};
    if (run.start_error != 0) return Failure{name + " cannot be started: " + std::strerror(run.start_error)};
    if (run.signal != 0) return Failure{name + " was ended by signal " + std::to_string(run.signal)};
    if (run.status < 0) return Failure{name + " did not finish"};
    if (run.status != 0) return Failure{name + " ended with exit status " + std::to_string(run.status)};
    return {};
}

}  // namespace harvo
