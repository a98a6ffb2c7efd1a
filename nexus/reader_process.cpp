#include "nexus/reader_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace harvo {

namespace {

// The descriptor the reader finds its link on.
constexpr int kLink = 3;

std::string signal_text(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "segmentation fault";
        case SIGBUS:
            return "bus error";
        case SIGFPE:
            return "arithmetic exception";
        case SIGILL:
            return "illegal instruction";
        case SIGABRT:
            return "abort";
        case SIGKILL:
            return "killed";
        default:
            return "signal " + std::to_string(sig);
    }
}

// The reader's environment: harvo's, with the C library's own fatal
// messages sent to the reader's standard error (which harvo closes) instead
// of the terminal.
std::vector<std::string> reader_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LIBC_FATAL_STDERR_=", 19) != 0) env.emplace_back(*e);
    env.emplace_back("LIBC_FATAL_STDERR_=1");
#if defined(__SANITIZE_ADDRESS__)
    // An address-sanitized reader runs without an address-space limit: a
    // library that asks for 256 MiB at once, or allocates without end past
    // 1 GiB, gets no memory, as under the limit of other builds; a library
    // that crashes ends the reader by its signal, as in other builds (though
    // the sanitizer may find the fault first and abort).
    const std::string asan =
        "allocator_may_return_null=1:max_allocation_size_mb=256:soft_rss_limit_mb=1024:handle_segv=0:handle_sigbus=0:"
        "handle_sigfpe=0:handle_sigill=0";
    bool given = false;
    for (std::string& e : env)
        if (e.rfind("ASAN_OPTIONS=", 0) == 0) {
            e += ":" + asan;
            given = true;
        }
    if (!given) env.push_back("ASAN_OPTIONS=" + asan);
#endif
    return env;
}

}  // namespace

std::string reader_beside_this_program() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "harvo-reader";
    return (self.parent_path() / "harvo-reader").string();
}

ReaderProcess::ReaderProcess(ReaderSettings settings) : settings_(std::move(settings)) {}

ReaderProcess::~ReaderProcess() {
    if (pid_ > 0) {
        // An idle reader ends at the end of its link.
        link_.reset();
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop(true);
    }
}

Outcome ReaderProcess::start() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return Failure{std::string("the reader process cannot be linked: ") + std::strerror(errno)};
    Descriptor mine(pair[0]), theirs(pair[1]);
    // dup2 onto the same number would keep close-on-exec.
    if (theirs.get() == kLink) theirs.reset(fcntl(kLink, F_DUPFD_CLOEXEC, kLink + 1));

    // Its address space is bounded by the least limit itself, nothing kept
    // back (its own code and heap are part of what the budget keeps back);
    // nothing bounds the largest count: the reader then sets no limit of its own.
    const std::uint64_t memory = settings_.memory.limit();
    std::vector<std::string> args{settings_.program,
                                  std::to_string(memory == std::numeric_limits<std::uint64_t>::max() ? 0 : memory),
                                  std::to_string(getpid())};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = reader_environment();
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
#if !defined(__SANITIZE_ADDRESS__)
    // What the library or the C library says as it fails is harvo's to say.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#endif
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), kLink);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Failure{"the reader process " + settings_.program + " cannot be started: " + std::strerror(rc)};
    pid_ = pid;
    link_ = std::move(mine);
    return {};
}

std::string ReaderProcess::stop(bool kill_it) {
    // Whatever was asked ahead is asked again of the next reader.
    ahead_.clear();
    link_.reset();
    if (pid_ <= 0) return {};
    if (kill_it) kill(pid_, SIGKILL);
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid_, &status, 0);
    } while (w < 0 && errno == EINTR);
    pid_ = -1;
    if (w < 0) return "the reader process was lost";
    if (WIFSIGNALED(status)) return "the HDF5 library stopped on it (" + signal_text(WTERMSIG(status)) + ")";
    if (WIFEXITED(status)) return "the reader process ended with exit status " + std::to_string(WEXITSTATUS(status));
    return "the reader process was lost";
}

Outcome ReaderProcess::send(const ReadRequest& request) {
    const std::vector<std::byte> bytes = encode(request);
    // A reader that ended since its last answer is replaced once.
    for (int attempt = 0;; ++attempt) {
        if (pid_ <= 0) {
            if (Outcome started = start(); !started) return started;
        }
        if (send_message(link_.get(), LinkKind::request, bytes)) return {};
        std::string why = stop(true);
        if (attempt == 1) return Failure{std::move(why)};
    }
}

void ReaderProcess::ask_ahead(const ReadRequest& request, std::uint64_t bytes) {
    if (ahead_.size() >= kMostAhead || pid_ <= 0) return;
    std::uint64_t waiting = 0;
    for (const auto& [asked, size] : ahead_) {
        if (asked == request) return;
        waiting += size;
    }
    if (bytes > kMostAheadBytes - std::min(waiting, kMostAheadBytes)) return;
    if (!send(request)) return;
    ahead_.emplace_back(request, bytes);
}

ReaderProcess::Reply ReaderProcess::ask(const ReadRequest& request) {
    if (!ahead_.empty() && ahead_.front().first == request) {
        ahead_.pop_front();
        return receive();
    }
    // Answers asked for ahead that are not wanted after all: a new reader is quicker than waiting for them.
    if (!ahead_.empty()) stop(true);
    Reply reply;
    if (Outcome sent = send(request); !sent) {
        reply.failure = sent.failure();
        return reply;
    }
    return receive();
}

ReaderProcess::Reply ReaderProcess::receive() {
    Reply reply;
    for (;;) {
        LinkMessage msg = receive_message(link_.get(), settings_.quiet);
        switch (msg.status) {
            case LinkMessage::Status::ok:
                break;
            case LinkMessage::Status::timeout:
                stop(true);
                reply.failure.message =
                    "the HDF5 library did not finish within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.quiet).count()) + " s";
                return reply;
            case LinkMessage::Status::closed:
                reply.failure.message = stop(false);
                return reply;
            case LinkMessage::Status::malformed:
                stop(true);
                reply.failure.message = "the reader process sent a malformed answer";
                return reply;
        }
        if (msg.kind == LinkKind::progress && msg.bytes.empty()) continue;
        std::optional<ReadAnswer> answer =
            msg.kind == LinkKind::answer ? decode_answer(msg.bytes) : std::optional<ReadAnswer>();
        // The values' bytes come in the answer, or in a memory file at least as long as it says.
        struct stat st {};
        const bool bytes_ok = answer && (answer->values_bytes == 0 ||
                                         (!answer->values_inline.empty()
                                              ? answer->values_inline.size() == answer->values_bytes
                                              : msg.passed && fstat(msg.passed.get(), &st) == 0 &&
                                                    static_cast<std::uint64_t>(st.st_size) >= answer->values_bytes));
        if (!answer || !bytes_ok) {
            stop(true);
            reply.failure.message = "the reader process sent a malformed answer";
            return reply;
        }
        if (!answer->values_inline.empty()) {
            answer->values.bytes = SharedBytes::adopt(std::move(answer->values_inline));
        } else if (answer->values_bytes != 0) {
            answer->values.bytes = SharedBytes::map_file(msg.passed.release(), answer->values_bytes);
            if (answer->values.bytes.size() != answer->values_bytes) {
                reply.failure = Failure::of_memory("not enough memory to hold its stored values");
                return reply;
            }
        }
        reply.answer = std::move(answer);
        return reply;
    }
}

}  // namespace harvo
