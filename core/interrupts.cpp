#include "core/interrupts.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace harvo {

namespace {

// SIGPIPE among them: a console that is a pipe closed by its reader (harvo ...
// | head) ends the run as an interrupt does, its temporary files removed.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr std::size_t kTaskLen = 4000;
constexpr std::string_view kFirstTask = "the start-up of the run";
constexpr std::size_t kSlots = 16;

// What the handler reads: the temporary files that exist, what the run is
// doing and the thread it is handled on. Written only with the signals held
// back, so that the handler, which runs on that same thread, sees each slot
// and the task either before or after a change, never in between.
struct InterruptRecord {
    struct Slot {
        std::atomic<int> state{0};  // 0 free, 1 being filled, 2 a temporary file that may exist
        char path[PATH_MAX] = {};
    };
    pthread_t thread{};
    Slot slots[kSlots];
    char task[kTaskLen + 1] = {};
    std::size_t task_len = kFirstTask.copy(task, kTaskLen);
};

// The process's one record: a signal handler reaches nothing else. Made
// when the program is loaded, in its static storage: it takes no memory
// that could be refused before the program starts, and it is never
// destroyed (it has nothing to destroy), so that a signal during the
// process's exit still finds it.
constinit InterruptRecord record;
static_assert(std::is_trivially_destructible_v<InterruptRecord>);

sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kSignals) sigaddset(&set, s);
    return set;
}

// The signals wait, on this thread, while a temporary file changes hands.
class SignalsHeld {
  public:
    SignalsHeld() {
        const sigset_t set = interrupt_signals();
        pthread_sigmask(SIG_BLOCK, &set, &earlier_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &earlier_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t earlier_;
};

const char* signal_name(int sig) {
    switch (sig) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "SIGHUP";
    }
}

// Appends the text to the line, as far as it holds.
void append(char* line, std::size_t size, std::size_t& n, const char* text, std::size_t len) {
    for (std::size_t i = 0; i < len && n < size; ++i) line[n++] = text[i];
}

std::size_t length(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

extern "C" void on_interrupt(int sig) {
    InterruptRecord& r = record;
    if (!pthread_equal(pthread_self(), r.thread)) {
        const int saved = errno;
        pthread_kill(r.thread, sig);
        errno = saved;
        return;
    }
    for (InterruptRecord::Slot& s : r.slots)
        if (s.state.load(std::memory_order_acquire) == 2) unlink(s.path);
    char line[kTaskLen + 64];
    std::size_t n = 0;
    const char* const parts[] = {" => Interrupted by ", signal_name(sig), " in "};
    for (const char* p : parts) append(line, sizeof line, n, p, length(p));
    append(line, sizeof line, n, r.task, r.task_len);
    append(line, sizeof line, n, "\n", 1);
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = write(STDOUT_FILENO, line + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    _exit(128 + sig);
}

// A free slot, taken; none when all are in use.
InterruptRecord::Slot* take_slot() {
    for (InterruptRecord::Slot& s : record.slots) {
        int free = 0;
        if (s.state.compare_exchange_strong(free, 1)) return &s;
    }
    return nullptr;
}

InterruptRecord::Slot* slot_of(const std::string& temp) {
    for (InterruptRecord::Slot& s : record.slots)
        if (s.state.load() == 2 && temp == s.path) return &s;
    return nullptr;
}

}  // namespace

void handle_interrupts() {
    record.thread = pthread_self();
    for (const int sig : kSignals) {
        struct sigaction earlier {};
        if (sigaction(sig, nullptr, &earlier) == 0 && earlier.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        // SIGPIPE held back among them: a console that is a closed pipe fails
        // the line's write instead of ending the process before its exit status.
        action.sa_mask = interrupt_signals();
        action.sa_flags = SA_RESTART;
        sigaction(sig, &action, nullptr);
    }
}

void set_interrupted_task(std::string_view task) {
    const SignalsHeld held;
    const std::size_t n = std::min(task.size(), kTaskLen);
    task.copy(record.task, n);
    record.task[n] = '\0';
    record.task_len = n;
}

int create_temporary_file(std::string& name_template) {
    if (name_template.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const SignalsHeld held;
    InterruptRecord::Slot* slot = take_slot();
    if (!slot) {
        errno = EMFILE;
        return -1;
    }
    const int fd = mkostemp(name_template.data(), O_CLOEXEC);
    if (fd < 0) {
        slot->state.store(0);
        return -1;
    }
    name_template.copy(slot->path, name_template.size());
    slot->path[name_template.size()] = '\0';
    slot->state.store(2, std::memory_order_release);
    return fd;
}

int rename_temporary_file(const std::string& temp, const std::string& name) {
    const SignalsHeld held;
    if (::rename(temp.c_str(), name.c_str()) != 0) return errno;
    if (InterruptRecord::Slot* slot = slot_of(temp)) slot->state.store(0);
    return 0;
}

void remove_temporary_file(const std::string& temp) {
    const SignalsHeld held;
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    if (InterruptRecord::Slot* slot = slot_of(temp)) slot->state.store(0);
}

}  // namespace harvo
