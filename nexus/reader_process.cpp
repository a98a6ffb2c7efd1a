#include "nexus/reader_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "nexus/answer_checks.h"
#include "nexus/wire.h"

extern char** environ;

namespace harvo {

namespace {

using Kind = ReadProblem::Kind;
using Detail = ReadProblem::Detail;
using protocol::Message;

ReadProblem failed(Detail detail) { return {Kind::reader_failed, detail}; }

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

bool same_file(const RunRequest& a, const RunRequest& b) { return a.file == b.file && a.raw == b.raw; }

// Bytes of the memory file that came with an answer; 0 without one.
std::uint64_t passed_bytes(const Descriptor& passed) {
    struct stat st {};
    return passed && fstat(passed.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A run's counts as its answer describes them, without their bytes and
// chunk table; a table's are none of the run's.
std::optional<StoredValues> counts_described(RunAnswer& a) {
    if (a.counts) {
        a.counts->chunks = {};
        a.counts->bytes = {};
    }
    return std::move(a.counts);
}
std::optional<StoredValues> counts_described(TableAnswer&) { return std::nullopt; }
void keep_described(RunAnswer& a, std::optional<StoredValues> counts) { a.counts = std::move(counts); }
void keep_described(TableAnswer&, std::optional<StoredValues>) {}

// The bytes of a message that harvo takes in whatever the ledger's room: a
// hello, a take-up.
constexpr std::uint64_t kSmallMessage = 4096;

// A reader that ended before its hello (how it ended in `ended`) cannot be
// started: the problem says so, and how.
ReadProblem not_started_as(const ReadProblem& ended) {
    const Detail how = ended.detail == Detail::signal ? Detail::start_signal : Detail::start_exit;
    return ReadProblem{Kind::reader_failed, how}.figures(ended.figure);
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

ReaderProcess::ReaderProcess(ReaderSettings settings, MemoryLedger& ledger)
    : settings_(std::move(settings)), ledger_(ledger), grants_(ledger, [this] { drop_ahead(); }) {}

ReaderProcess::~ReaderProcess() { finish(); }

void ReaderProcess::finish() {
    unavailable_.reset();
    if (pid_ <= 0) {
        grants_.end();
        return;
    }
    // An idle reader ends at the end of its link: it is waited for, a second
    // at most (on its process descriptor where there is one), then ended.
    link_.reset();
    if (const Descriptor ended(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0))); ended) {
        pollfd p{ended.get(), POLLIN, 0};
        while (poll(&p, 1, 1000) < 0 && errno == EINTR) {
        }
    } else {
        for (int ms = 0; ms < 1000 && pid_ > 0; ++ms) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Not yet reaped, it is ended (which does nothing to one that has ended);
    // what it was granted is given back.
    stop(true, true);
}

Problem ReaderProcess::ready() {
    if (unavailable_) return unavailable_;
    // A reader that ends before its hello (ended from outside as it started,
    // say) is started once more before it is taken for one that cannot serve.
    for (int start = 0;; ++start) {
        Problem p;
        if (pid_ <= 0) p = spawn();
        if (!p) p = hear_hello();
        if (!p) return p;
        const bool ended = p->detail == Detail::signal || p->detail == Detail::exit;
        if (ended && start == 0) continue;
        if (ended) p = not_started_as(*p);
        // One that has no room for its work stops the run for want of memory; any other cannot serve it.
        if (!p->of_memory()) unavailable_ = p;
        return p;
    }
}

void ReaderProcess::launch() {
    if (pid_ <= 0) (void)spawn();
}

Problem ReaderProcess::spawn() {
    if (settings_.program.empty())
        return failed(Detail::not_started)
            .naming("harvo-reader (beside harvo, whose folder is not known)")
            .figures(ENOENT);
    // What the reader takes from its start to its end.
    if (Problem p = grants_.start()) return p;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        grants_.end();
        return failed(Detail::not_started).naming(settings_.program).figures(static_cast<std::uint64_t>(errno));
    }
    Descriptor mine(pair[0]), theirs(pair[1]);
    // dup2 onto the same number would keep close-on-exec.
    if (theirs.get() == protocol::kLinkDescriptor)
        theirs.reset(fcntl(protocol::kLinkDescriptor, F_DUPFD_CLOEXEC, protocol::kLinkDescriptor + 1));

    // Its address space is bounded by harvo's limit of it, when there is one;
    // what it is granted bounds it further with each request.
    const MemoryBudget& memory = settings_.memory;
    std::vector<std::string> args{
        settings_.program, std::to_string(protocol::kVersion),
        memory.limit() != MemoryBudget::unlimited().limit() ? std::to_string(memory.limit()) : std::string("none"),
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
    // Nothing harvo was started with beyond its standard streams reaches the
    // reader, where a file that takes the library over could write into it.
    posix_spawn_file_actions_addclosefrom_np(&actions, protocol::kLinkDescriptor + 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Only the reader holds its end: its end of the stream is then the reader's.
    theirs.reset();
    if (rc != 0) {
        grants_.end();
        return failed(Detail::not_started).naming(settings_.program).figures(static_cast<std::uint64_t>(rc));
    }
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
    const bool refused = problem && problem->detail == Detail::exit &&
                         problem->figure == static_cast<std::uint64_t>(protocol::Exit::refused);
    if (problem && !refused) return problem;
    stop(true, true);
    return failed(Detail::other_build).naming(settings_.program).figures(said ? said->version : 0);
}

ReadProblem ReaderProcess::stop(bool kill_it, bool drop) {
    // What was asked ahead is asked again of the next reader, once: the
    // reader ended on the file before them.
    if (!drop)
        for (Pending& p : ahead_) lost_.push_back(std::move(p));
    else
        lost_.clear();
    ahead_.clear();
    grants_.end();
    hello_due_ = false;
    broken_ = false;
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

void ReaderProcess::drop_ahead() {
    if (!ahead_.empty() || !lost_.empty()) stop(true, true);
}

Problem ReaderProcess::send(Message kind, const std::vector<std::byte>& bytes) {
    // A reader that ended since its last answer is replaced once.
    for (int attempt = 0;; ++attempt) {
        // A reader found gone is read to its end first; once nothing is left to read of it, it is replaced.
        if (broken_ && !ahead_.empty()) return failed(Detail::lost);
        if (broken_) stop(true);
        if (Problem p = ready()) return p;
        if (send_lost() && send_message(link_.get(), kind, bytes)) return std::nullopt;
        // A reader that ended with answers asked ahead is read to its end
        // first: the answers it gave are there, and the file it ended on is
        // the one whose answer does not come. The others are asked again.
        if (!ahead_.empty()) {
            broken_ = true;
            return failed(Detail::lost);
        }
        // The request's grant goes with the reader found gone (its answer is
        // then taken within what the ledger books beside it).
        grants_.request_done();
        ReadProblem why = stop(true);
        if (attempt == 1) {
            lost_.clear();
            return why;
        }
    }
}

Problem ReaderProcess::resend_lost() {
    // The reader they go to may have ended since its last answer, as send()
    // finds: it is replaced once.
    for (int attempt = 0;; ++attempt) {
        if (broken_) stop(true);
        if (Problem p = ready()) {
            lost_.clear();
            return p;
        }
        if (send_lost()) return std::nullopt;
        // One that ended as they were sent (having answered the first of
        // them, say) is read to its end first; the rest are asked of the next.
        if (!ahead_.empty()) {
            broken_ = true;
            return std::nullopt;
        }
        ReadProblem why = stop(true);
        if (attempt == 1) {
            lost_.clear();
            return why;
        }
    }
}

bool ReaderProcess::send_lost() {
    while (!lost_.empty()) {
        Pending& p = lost_.front();
        if (!send_message(link_.get(), Message::run_request, encode(p.request))) return false;
        ahead_.push_back(std::move(p));
        lost_.pop_front();
    }
    return true;
}

bool ReaderProcess::ask_ahead(const RunRequest& request) {
    for (const Pending& p : ahead_)
        if (same_file(p.request, request)) return true;
    for (const Pending& p : lost_)
        if (same_file(p.request, request)) return true;
    if (ahead_.size() + lost_.size() >= kMostAhead || pid_ <= 0 || broken_) return false;
    Pending p{request, {}};
    std::optional<MemoryLedger::Booking> granted =
        grants_.grant_ahead(ReaderGrants::first_estimate(request.file), p.request.grant);
    if (!granted) return false;
    p.request.number = ++numbered_;
    p.granted = std::move(*granted);
    if (send(Message::run_request, encode(p.request))) return false;
    ahead_.push_back(std::move(p));
    return true;
}

Answered<RunAnswer> ReaderProcess::ask(const RunRequest& request) {
    if (!lost_.empty() && same_file(lost_.front().request, request)) {
        // Asked ahead of a reader that ended on the file before: asked again of a new one.
        if (Problem p = resend_lost()) {
            Answered<RunAnswer> failed_answer;
            failed_answer.answer.problem = std::move(p);
            return failed_answer;
        }
    }
    if (!ahead_.empty() && same_file(ahead_.front().request, request)) {
        Pending p = std::move(ahead_.front());
        ahead_.pop_front();
        grants_.take_up(std::move(p.granted), p.request.grant);
        awaited_ = {p.request.number, p.request.file, false, awaited_.answered};
        Answered<RunAnswer> a = receive<RunAnswer>(Message::run_answer, [&] {
            // Sent again before those asked after it, its grant booked still.
            lost_.push_front(Pending{p.request, {}});
            if (Problem q = resend_lost()) return q;
            ahead_.pop_front();
            return Problem{};
        });
        // Held back within the grant it was asked with: asked again with what
        // it needs. Not taken in for want of memory beside the grants of the
        // files asked after it: asked again once they are dropped.
        const bool crowded = a.answer.problem && a.answer.problem->of_memory() && !ahead_.empty();
        if (a.answer.handover.way != Handover::Way::held_back && !crowded) return a;
        return exchange<RunRequest, RunAnswer>(request, Message::run_request, Message::run_answer,
                                               crowded ? Answered<RunAnswer>{} : std::move(a));
    }
    return exchange<RunRequest, RunAnswer>(request, Message::run_request, Message::run_answer, {});
}

Answered<TableAnswer> ReaderProcess::ask(const TableRequest& request) {
    return exchange<TableRequest, TableAnswer>(request, Message::table_request, Message::table_answer, {});
}

template <class Request, class Answer>
Answered<Answer> ReaderProcess::exchange(Request request, Message kind, Message answer_kind, Answered<Answer> held) {
    // Answers asked for ahead that are not wanted after all: a new reader is quicker than waiting for them.
    drop_ahead();
    // What the reader said would do, when it held the values back before; else a guess from the file's size.
    bool described = held.answer.handover.way == Handover::Way::held_back;
    std::uint64_t want = described ? held.answer.handover.need : ReaderGrants::first_estimate(request.file);
    // Granted, an answer that could not be taken in for want of memory is
    // asked for again as a description, which says what the file needs.
    bool describe = false;
    for (;;) {
        // The reader's own standing is booked before the request's grant.
        if (Problem p = ready()) {
            Answered<Answer> failed_answer;
            failed_answer.answer.problem = std::move(p);
            return failed_answer;
        }
        // The grant the file needs, or none: without room for it, the
        // reader only describes the file and what it would need (which
        // the run's memory stop says), unless it has done so already.
        const bool granted = !describe && grants_.grant(want, request.grant);
        if (!granted && described) return held;
        if (!granted) grants_.grant_description(request.grant);
        request.number = ++numbered_;
        awaited_ = {request.number, request.file, false, awaited_.answered};
        const std::vector<std::byte> bytes = encode(request);
        Answered<Answer> a;
        if (Problem p = send(kind, bytes)) {
            grants_.request_done();
            a.answer.problem = std::move(p);
            return a;
        }
        a = receive<Answer>(answer_kind, [&] { return send(kind, bytes); });
        if (granted && !describe && a.answer.problem && a.answer.problem->kind == Kind::no_memory) {
            describe = true;
            continue;
        }
        // The reader says what would do: asked again with it, once (a guess
        // from the file's size that had no room may be more than it needs).
        const Handover& h = a.answer.handover;
        if (describe || described || h.way != Handover::Way::held_back || (granted && h.need <= request.grant.values))
            return a;
        want = h.need;
        described = true;
        held = std::move(a);
    }
}

LinkMessage ReaderProcess::next_message(Problem& problem) {
    Quiet quiet(pid_);
    for (;;) {
        // An answer's bytes are taken only within what the ledger has room
        // for, and what of its request's grant the reader no longer holds as
        // it sends it; the few bytes of a hello or a take-up are harvo's own.
        const auto room = [this](Message kind, std::uint64_t announced, const Descriptor& passed) {
            std::uint64_t r = ledger_.room(MemoryLedger::Use::next_file);
            if (kind == Message::run_answer || kind == Message::table_answer)
                r = saturated_sum(r, grants_.freed_by_answer(announced, passed_bytes(passed)));
            return std::max(r, kSmallMessage);
        };
        LinkMessage msg = receive_message(
            link_.get(),
            [&] {
                problem = quiet.beyond(settings_);
                return !problem;
            },
            room);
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
                problem = malformed_answer("a message of no kind or length of the protocol");
                return msg;
            case LinkMessage::Status::beyond_room:
                stop(true);
                problem = ReadProblem{Kind::no_memory, Detail::answer}.figures(msg.announced);
                return msg;
            case LinkMessage::Status::no_memory:
                stop(true);
                problem = ReadProblem{Kind::no_memory, Detail::answer}.figures(msg.announced);
                return msg;
        }
        if (msg.kind != Message::progress) return msg;
        if (!msg.bytes.empty() || msg.passed) {
            stop(true);
            problem = malformed_answer("a sign of life that carries bytes");
            return msg;
        }
        quiet.life();
    }
}

LinkMessage ReaderProcess::next_answer(Problem& problem, const std::function<Problem()>& send_again) {
    for (;;) {
        LinkMessage msg = next_message(problem);
        if (problem) {
            // Ended of itself (not stopped for what it did) before it took the request up.
            const bool ended = problem->kind == Kind::reader_failed &&
                               (problem->detail == Detail::signal || problem->detail == Detail::exit ||
                                problem->detail == Detail::lost);
            if (awaited_.taken_up || !ended || ++idle_ends_ > 1 || (problem = send_again())) return msg;
            continue;
        }
        if (msg.kind != Message::taken_up) return msg;
        const std::optional<TakenUp> taken = msg.passed ? std::nullopt : decode<TakenUp>(msg.bytes);
        if (awaited_.taken_up || !taken || taken->request != awaited_.number) {
            stop(true);
            problem = malformed_answer("a request taken up out of turn");
            return msg;
        }
        awaited_.taken_up = true;
        idle_ends_ = 0;
    }
}

Problem ReaderProcess::await_given_back(const Descriptor& passed) {
    Quiet quiet(pid_);
    Problem problem;
    const LinkMessage sign = receive_message(
        link_.get(),
        [&] {
            problem = quiet.beyond(settings_);
            return !problem;
        },
        [](Message, std::uint64_t, const Descriptor&) { return std::uint64_t{0}; });
    if (sign.status == LinkMessage::Status::closed) return stop(false);
    if (problem) {
        stop(true);
        return problem;
    }
    if (sign.status != LinkMessage::Status::ok || sign.kind != Message::progress || sign.passed) {
        stop(true);
        return malformed_answer("an answer without the sign of life after it");
    }
    // Of its grant the reader holds now only the memory file that came with the answer.
    grants_.given_back(passed_bytes(passed));
    return std::nullopt;
}

template <class Answer>
std::optional<Answer> ReaderProcess::decode_answer(LinkMessage& msg, Message kind, Problem& problem) {
    // The message is held while it is decoded: booked while it is.
    const std::optional<MemoryLedger::Booking> message = ledger_.book(MemoryLedger::Use::next_file, msg.bytes.size());
    // Short of memory, the answer would need its bytes and what its grant covers.
    const std::uint64_t whole = saturated_sum(msg.bytes.size(), grants_.sent().values);
    std::optional<Answer> decoded;
    bool short_of_memory = false;
    if (!message)
        problem = ReadProblem{Kind::no_memory, Detail::answer}.figures(whole);
    else if (msg.kind != kind)
        problem = malformed_answer("a message out of turn");
    else if (!(decoded = decode<Answer>(msg.bytes, ledger_.room(MemoryLedger::Use::next_file), &short_of_memory)))
        problem = short_of_memory ? ReadProblem{Kind::no_memory, Detail::answer}.figures(whole)
                                  : malformed_answer("an answer that does not decode");
    // The message's bytes are decoded: given back.
    std::vector<std::byte>().swap(msg.bytes);
    return decoded;
}

template <class Answer>
Answered<Answer> ReaderProcess::receive(Message kind, const std::function<Problem()>& send_again) {
    Answered<Answer> out;
    Problem problem;
    std::optional<StoredValues> described;  // a run's counts, as its answer describes them
    LinkMessage msg = next_answer(problem, send_again);
    if (!problem) {
        // The reader holds of its grant only the answer's encoding and its
        // memory file: the rest is free for harvo to take the answer in.
        grants_.answer_came(msg.bytes.size(), passed_bytes(msg.passed));
        // The reader gives its chunk table and encoding back once its answer
        // is sent: where that frees much of its grant, harvo takes the answer
        // in only then, not beside them.
        if (msg.kind == kind && grants_.worth_waiting(passed_bytes(msg.passed))) problem = await_given_back(msg.passed);
        std::optional<Answer> decoded;
        if (!problem) decoded = decode_answer<Answer>(msg, kind, problem);
        if (!problem) {
            MemoryLedger::Booking held = *ledger_.book(MemoryLedger::Use::next_file, std::uint64_t{0});
            Taking taking{grants_.sent(), grants_.request(), grants_.pool(), held};
            problem = check_answer(*decoded, awaited_, msg.passed, taking);
            awaited_.answered = awaited_.number;
            if (!problem) {
                out.answer = std::move(*decoded);
                out.held = std::move(held);
            } else if (problem->of_memory()) {
                described = counts_described(*decoded);
            }
        }
        // Whatever the reader says next cannot be trusted either; and after
        // the library failed on a file, its state may be damaged.
        if ((problem && problem->kind == Kind::reader_failed) || (!problem && out.answer.library_failed)) stop(true);
    }
    // The reader's memory file is closed: what it was granted for this file is free again.
    grants_.request_done();
    if (problem) {
        out = Answered<Answer>{};
        // Memory wanting to take the counts in: what they are stays known, for what the run needs.
        keep_described(out.answer, std::move(described));
        out.answer.problem = std::move(problem);
    }
    return out;
}

}  // namespace harvo
