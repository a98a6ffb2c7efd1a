// The reader process: the HDF5 library reads the files harvo is given (runs,
// scans, calibration tables) only there, because on some malformed files it
// crashes, loops or allocates without end, and no check ahead of it can
// close that. One reader serves a whole run, file after file; when it dies,
// passes a limit or says something malformed, that one file is unreadable
// with a problem saying what happened, and a new reader serves the next.
// What it sends is not trusted: nothing in it can crash or exhaust harvo.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "core/memory_limit.h"
#include "nexus/read_problem.h"
#include "nexus/reader_link.h"
#include "nexus/reader_protocol.h"

namespace harvo {

// The longest the reader may work (its CPU time) without a sign of life,
// which it gives after every chunk, every 64 MiB of values in one piece and
// every 4096 cells of a chunk table: a sound file, however large, never
// takes a second of work between two. What works this long without one is
// the library looping on a damaged file. A reader waiting on a slow disk
// works not at all, and is waited for.
inline constexpr std::chrono::seconds kReaderBusyLimit{10};
// The longest it may go without a sign of life while it does not work: a
// file system that gives no byte for half an hour is not coming back within
// a run (a network file server restarts in minutes), nor is a reader stopped
// from outside. Far above any stall a disk makes.
inline constexpr std::chrono::seconds kReaderSilentLimit{1800};

// The program of the reader, beside the running harvo; empty when where
// harvo runs from cannot be known (the reader is then started from nowhere
// else).
std::string reader_beside_this_program();

// The file as the reader is to open it: whatever folder the reader was
// started in, it opens the file this process means.
std::string reader_path(std::string_view file);

struct ReaderSettings {
    std::string program;                              // the reader's executable
    MemoryBudget memory = MemoryBudget::unlimited();  // what the run may use: the reader's address space
    std::chrono::milliseconds busy = kReaderBusyLimit;
    std::chrono::milliseconds silent = kReaderSilentLimit;
};

class ReaderProcess {
  public:
    explicit ReaderProcess(ReaderSettings settings);
    ~ReaderProcess();
    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    // Starts a reader unless one runs, and makes sure it is of this build:
    // the problem when none can serve (not there, not startable, of another
    // build, ended at once).
    [[nodiscard]] Problem ready();
    // Starts a reader unless one runs, without waiting for it: the next
    // ready() or request hears whether it can serve. It then readies itself
    // while harvo does other work.
    void launch();

    // Asks for one file. A reader that fails gives the answer's problem
    // (reader_failed, or malformed); never throws for what it does. The
    // values' bytes are taken into the answer's storage.
    [[nodiscard]] RunAnswer ask(const RunRequest& request);
    [[nodiscard]] TableAnswer ask(const TableRequest& request);

    // Asks for a run file of `bytes` bytes whose answer ask() will want next
    // (after those asked ahead before it), so that the reader reads it while
    // harvo works on the ones before. At most kMostAhead files wait, of at
    // most kMostAheadBytes together and a quarter of the run's memory (a
    // file asked for again waits once);
    // nothing is asked of a reader that is not running. A file asked ahead
    // that ends the reader ends it when its answer is wanted, and its
    // problem is that file's. Whether it waits now (asked, or asked before).
    bool ask_ahead(const RunRequest& request, std::uint64_t bytes);
    // Whether files asked ahead run short: asking for more then keeps the
    // reader at work, and asking in bursts wakes it seldom.
    bool wants_more() const { return ahead_.size() <= kMostAhead / 2; }
    // Drops the files asked ahead, and the memory their answers hold.
    void drop_ahead() {
        if (!ahead_.empty()) stop(true);
    }
    // Files asked ahead and not yet taken, and their bytes.
    std::size_t ahead() const { return ahead_.size(); }
    std::uint64_t ahead_bytes() const;
    static constexpr std::size_t kMostAhead = 8;
    static constexpr std::uint64_t kMostAheadBytes = std::uint64_t{64} << 20;

    const ReaderSettings& settings() const { return settings_; }

  private:
    // spawn(), then hear_hello().
    [[nodiscard]] Problem start();
    // Starts the process of a reader.
    [[nodiscard]] Problem spawn();
    // The hello a reader just started owes, or the problem of its missing.
    [[nodiscard]] Problem hear_hello();
    // Sends a request, starting a reader when none runs.
    [[nodiscard]] Problem send(protocol::Message kind, const std::vector<std::byte>& bytes);
    // The next message that is not a sign of life, or what became of the reader.
    [[nodiscard]] LinkMessage next_message(Problem& problem);
    // The answer to the oldest request sent.
    template <class Answer>
    [[nodiscard]] Answer receive(protocol::Message kind);
    // Sends a request of this kind, once the answers asked ahead are dropped, and takes its answer.
    template <class Answer>
    [[nodiscard]] Answer exchange(protocol::Message kind, const std::vector<std::byte>& request,
                                  protocol::Message answer_kind);
    // Ends the reader (killed unless it has ended) and says how it ended.
    ReadProblem stop(bool kill_it);

    ReaderSettings settings_;
    pid_t pid_ = -1;
    Descriptor link_;
    bool hello_due_ = false;  // started, its hello not yet heard
    // Sent ahead, not yet asked for, with the bytes of their files.
    std::deque<std::pair<RunRequest, std::uint64_t>> ahead_;
};

// The files asked ahead within a scope of work (a command's runs, a K7N run's
// scans) are dropped when it ends, whatever ends it: an answer left waiting
// would be taken by a later request of the same file as its own.
class ReadAheadScope {
  public:
    explicit ReadAheadScope(ReaderProcess& reader) : reader_(reader) {}
    ~ReadAheadScope() { reader_.drop_ahead(); }
    ReadAheadScope(const ReadAheadScope&) = delete;
    ReadAheadScope& operator=(const ReadAheadScope&) = delete;

  private:
    ReaderProcess& reader_;
};

}  // namespace harvo
