#include "nexus/reader_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "nexus/wire.h"

extern char** environ;

namespace harvo {

namespace {

using Kind = ReadProblem::Kind;
using Detail = ReadProblem::Detail;
using protocol::Message;

ReadProblem failed(Detail detail) { return {Kind::reader_failed, detail}; }

ReadProblem malformed(std::string what) { return failed(Detail::malformed).naming(std::move(what)); }

// The reader's environment: harvo's, with the C library's own fatal
// messages sent to the reader's standard error (which harvo closes) instead
// of the terminal. (The reader clears the library's plugin settings itself.)
std::vector<std::string> reader_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with("LIBC_FATAL_STDERR_=")) env.emplace_back(*e);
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

// The CPU time a child process has used; nothing when it cannot be had.
std::optional<std::chrono::nanoseconds> cpu_time_of(pid_t pid) {
    clockid_t clock{};
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return std::nullopt;
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// How long the reader has been quiet: the wall clock since its last sign of
// life, and its CPU time since the first tick of the wait after it (a tick
// is a quarter of a second; most answers come before one, and their CPU
// time is never asked for).
class Quiet {
  public:
    explicit Quiet(pid_t pid) : pid_(pid) { life(); }
    void life() {
        wall_ = std::chrono::steady_clock::now();
        cpu_.reset();
    }
    // The problem of a reader quiet too long, or none; asked once a tick.
    Problem beyond(const ReaderSettings& s) {
        using std::chrono::duration_cast;
        using std::chrono::seconds;
        const auto now = cpu_time_of(pid_);
        if (!cpu_) cpu_ = now;
        if (now && cpu_ && *now - *cpu_ >= s.busy)
            return failed(Detail::busy).figures(static_cast<std::uint64_t>(duration_cast<seconds>(s.busy).count()));
        if (std::chrono::steady_clock::now() - wall_ >= s.silent)
            return failed(Detail::silent).figures(static_cast<std::uint64_t>(duration_cast<seconds>(s.silent).count()));
        return std::nullopt;
    }

  private:
    pid_t pid_;
    std::chrono::steady_clock::time_point wall_;
    std::optional<std::chrono::nanoseconds> cpu_;
};

// The values' bytes of an answer, as its handover says and the descriptor
// that came with it allows; the storage gets them. Anything the protocol
// does not allow is malformed, and nothing is allocated for it.
Problem take_values(std::optional<StoredValues>& values, Handover& h, Descriptor& passed) {
    using Way = Handover::Way;
    if (h.way != Way::memory_file && passed) return malformed("a memory file it does not announce");
    const bool fetched = h.way == Way::in_answer || h.way == Way::memory_file;
    if (fetched && !values) return malformed("bytes of no values");
    switch (h.way) {
        case Way::none:
        case Way::held_back:
            if (!h.in_answer.empty()) return malformed("bytes of values it does not hand over");
            return std::nullopt;
        case Way::in_answer:
            if (h.bytes == 0 || h.in_answer.size() != h.bytes || h.bytes > protocol::kMostInAnswer)
                return malformed("values of another length than it says");
            values->bytes = SharedBytes::adopt(std::move(h.in_answer));
            return std::nullopt;
        case Way::memory_file:
            break;
    }
    if (!passed) return malformed("no memory file for its values");
    if (!h.in_answer.empty()) return malformed("values both in the answer and in a memory file");
    SharedBytes::Taken m = SharedBytes::take_sealed(passed.release(), h.bytes);
    switch (m.refusal) {
        case SharedBytes::Refusal::none:
            values->bytes = std::move(m.bytes);
            return std::nullopt;
        case SharedBytes::Refusal::not_sealed:
            return malformed("a memory file that cannot be sealed against change");
        case SharedBytes::Refusal::too_short:
            return malformed("a memory file shorter than it says");
        case SharedBytes::Refusal::no_memory:
            break;
    }
    return ReadProblem{Kind::no_memory, Detail::hold_values}.figures(h.bytes);
}

// What a run answer must hold beyond its encoding: counts of the record's extents.
Problem check_answer(RunAnswer& a, Descriptor& passed) {
    if (a.counts) {
        const std::vector<std::uint64_t> dims{static_cast<std::uint64_t>(a.record.nframes),
                                              static_cast<std::uint64_t>(a.record.nx),
                                              static_cast<std::uint64_t>(a.record.nz)};
        if (a.record.nframes < 0 || a.record.nx < 0 || a.record.nz < 0 || a.counts->dims != dims)
            return malformed("counts of other extents than its record's");
    }
    return take_values(a.counts, a.handover, passed);
}

Problem check_answer(TableAnswer& a, Descriptor& passed) {
    if (a.values && a.values->dims != a.dims) return malformed("values of other extents than its table's");
    return take_values(a.values, a.handover, passed);
}

}  // namespace

std::string reader_path(std::string_view file) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    return ec ? std::string(file) : absolute.string();
}

std::string reader_beside_this_program() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return (self.parent_path() / "harvo-reader").string();
}

ReaderProcess::ReaderProcess(ReaderSettings settings) : settings_(std::move(settings)) {}

ReaderProcess::~ReaderProcess() {
    if (pid_ <= 0) return;
    // An idle reader ends at the end of its link: it is waited for, a second
    // at most (on its process descriptor where there is one), then ended.
    link_.reset();
    if (const Descriptor ended(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0))); ended) {
        pollfd p{ended.get(), POLLIN, 0};
        while (poll(&p, 1, 1000) < 0 && errno == EINTR) {
        }
    } else {
        for (int ms = 0; ms < 1000; ++ms) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Not yet reaped: ending a reader that has ended does nothing.
    stop(true);
}

std::uint64_t ReaderProcess::ahead_bytes() const {
    std::uint64_t bytes = 0;
    for (const auto& [request, size] : ahead_) bytes += size;
    return bytes;
}

Problem ReaderProcess::ready() {
    if (pid_ <= 0) return start();
    return hear_hello();
}

void ReaderProcess::launch() {
    if (pid_ <= 0) (void)spawn();
}

Problem ReaderProcess::start() {
    if (Problem p = spawn()) return p;
    return hear_hello();
}

Problem ReaderProcess::spawn() {
    if (settings_.program.empty())
        return failed(Detail::not_started)
            .naming("harvo-reader (beside harvo, whose folder is not known)")
            .figures(ENOENT);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return failed(Detail::not_started).naming(settings_.program).figures(static_cast<std::uint64_t>(errno));
    Descriptor mine(pair[0]), theirs(pair[1]);
    // dup2 onto the same number would keep close-on-exec.
    if (theirs.get() == protocol::kLinkDescriptor)
        theirs.reset(fcntl(protocol::kLinkDescriptor, F_DUPFD_CLOEXEC, protocol::kLinkDescriptor + 1));

    // Its address space is bounded by the least limit itself, nothing kept
    // back (its own code and heap are part of what the budget keeps back).
    const MemoryBudget& memory = settings_.memory;
    std::vector<std::string> args{settings_.program, std::to_string(protocol::kVersion),
                                  memory.limited() ? std::to_string(memory.limit()) : std::string("none"),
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
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), protocol::kLinkDescriptor);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Only the reader holds its end: its end of the stream is then the reader's.
    theirs.reset();
    if (rc != 0) return failed(Detail::not_started).naming(settings_.program).figures(static_cast<std::uint64_t>(rc));
    pid_ = pid;
    link_ = std::move(mine);
    hello_due_ = true;
    return std::nullopt;
}

Problem ReaderProcess::hear_hello() {
    if (!hello_due_) return std::nullopt;
    hello_due_ = false;
    // Its first word is its version; a reader of an earlier build refuses the arguments.
    Problem problem;
    const LinkMessage hello = next_message(problem);
    std::optional<Hello> said;
    if (!problem && hello.kind == Message::hello) said = decode<Hello>(hello.bytes);
    if (!problem && said && said->version == protocol::kVersion) return std::nullopt;
    const bool refused =
        problem && problem->detail == Detail::exit && problem->n == static_cast<std::uint64_t>(protocol::Exit::refused);
    if (problem && !refused) return problem;
    stop(true);
    return failed(Detail::other_build).naming(settings_.program).figures(said ? said->version : 0);
}

ReadProblem ReaderProcess::stop(bool kill_it) {
    // Whatever was asked ahead is asked again of the next reader.
    ahead_.clear();
    hello_due_ = false;
    link_.reset();
    if (pid_ <= 0) return failed(Detail::lost);
    if (kill_it) kill(pid_, SIGKILL);
    int status = 0;
    pid_t w;
    do {
        w = waitpid(pid_, &status, 0);
    } while (w < 0 && errno == EINTR);
    pid_ = -1;
    if (w >= 0 && WIFSIGNALED(status))
        return failed(Detail::signal).figures(static_cast<std::uint64_t>(WTERMSIG(status)));
    if (w >= 0 && WIFEXITED(status))
        return failed(Detail::exit).figures(static_cast<std::uint64_t>(WEXITSTATUS(status)));
    return failed(Detail::lost);
}

Problem ReaderProcess::send(Message kind, const std::vector<std::byte>& bytes) {
    // A reader that ended since its last answer is replaced once.
    for (int attempt = 0;; ++attempt) {
        if (Problem p = ready()) return p;
        if (send_message(link_.get(), kind, bytes)) return std::nullopt;
        ReadProblem why = stop(true);
        if (attempt == 1) return why;
    }
}

bool ReaderProcess::ask_ahead(const RunRequest& request, std::uint64_t bytes) {
    for (const auto& [asked, size] : ahead_)
        if (asked == request) return true;
    if (ahead_.size() >= kMostAhead || pid_ <= 0) return false;
    // What waits in the link is held in memory: a quarter of the run's at most.
    const std::uint64_t most = std::min(kMostAheadBytes, settings_.memory.bytes() / 4);
    if (bytes > most - std::min(ahead_bytes(), most)) return false;
    if (send(Message::run_request, encode(request))) return false;
    ahead_.emplace_back(request, bytes);
    return true;
}

RunAnswer ReaderProcess::ask(const RunRequest& request) {
    if (!ahead_.empty() && ahead_.front().first == request) {
        ahead_.pop_front();
        return receive<RunAnswer>(Message::run_answer);
    }
    return exchange<RunAnswer>(Message::run_request, encode(request), Message::run_answer);
}

TableAnswer ReaderProcess::ask(const TableRequest& request) {
    return exchange<TableAnswer>(Message::table_request, encode(request), Message::table_answer);
}

template <class Answer>
Answer ReaderProcess::exchange(Message kind, const std::vector<std::byte>& request, Message answer_kind) {
    // Answers asked for ahead that are not wanted after all: a new reader is quicker than waiting for them.
    if (!ahead_.empty()) stop(true);
    if (Problem p = send(kind, request)) {
        Answer failed_answer;
        failed_answer.problem = std::move(p);
        return failed_answer;
    }
    return receive<Answer>(answer_kind);
}

LinkMessage ReaderProcess::next_message(Problem& problem) {
    Quiet quiet(pid_);
    for (;;) {
        LinkMessage msg = receive_message(link_.get(), [&] {
            problem = quiet.beyond(settings_);
            return !problem;
        });
        switch (msg.status) {
            case LinkMessage::Status::ok:
                break;
            case LinkMessage::Status::given_up:
                stop(true);
                return msg;
            case LinkMessage::Status::closed:
                problem = stop(false);
                return msg;
            case LinkMessage::Status::malformed:
                stop(true);
                problem = malformed("a message of no kind or length of the protocol");
                return msg;
            case LinkMessage::Status::no_memory:
                stop(true);
                problem = ReadProblem{Kind::no_memory, Detail::answer};
                return msg;
        }
        if (msg.kind != Message::progress) return msg;
        if (!msg.bytes.empty() || msg.passed) {
            stop(true);
            problem = malformed("a sign of life that carries bytes");
            return msg;
        }
        quiet.life();
    }
}

template <class Answer>
Answer ReaderProcess::receive(Message kind) {
    Answer answer;
    Problem problem;
    LinkMessage msg = next_message(problem);
    if (!problem) {
        std::optional<Answer> decoded = msg.kind == kind ? decode<Answer>(msg.bytes) : std::nullopt;
        if (!decoded)
            problem = malformed(msg.kind == kind ? "an answer that does not decode" : "a message out of turn");
        else if ((problem = check_answer(*decoded, msg.passed)))
            decoded.reset();
        else
            answer = std::move(*decoded);
        // Whatever the reader says next cannot be trusted either.
        if (problem && problem->kind == Kind::reader_failed) stop(true);
    }
    if (problem) {
        answer = Answer{};
        answer.problem = std::move(problem);
    }
    return answer;
}

}  // namespace harvo
