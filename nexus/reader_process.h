// The reader process: the HDF5 library reads the files harvo is given (runs,
// scans, calibration tables) only there, because on some malformed files it
// crashes, loops or allocates without end, and no check ahead of it can
// close that. One reader serves a whole run, file after file; when it dies,
// passes a limit or says something malformed, that one file is unreadable
// with a problem saying what happened, and a new reader serves the next.
// Each answer is paired with its request: it names the request's number,
// the reader says when it takes a request up, and a reader that ends costs
// only the file it had taken up (those it had not are asked of the next).
// What it sends is not trusted: nothing in it can crash or exhaust harvo.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/memory_ledger.h"
#include "core/memory_limit.h"
#include "nexus/answer_checks.h"
#include "nexus/read_problem.h"
#include "nexus/reader_link.h"
#include "nexus/reader_grants.h"
#include "nexus/reader_protocol.h"
#include "nexus/shared_bytes.h"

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
    std::string program;  // the reader's executable
    // What the run may use: the hard limit of the reader's address space.
    MemoryBudget memory = MemoryBudget::unlimited();
    std::chrono::milliseconds busy = kReaderBusyLimit;
    std::chrono::milliseconds silent = kReaderSilentLimit;
};

// An answer, with what harvo holds of it booked in the run's ledger: its
// chunk table and its values' bytes.
template <class Answer>
struct Answered {
    Answer answer;
    MemoryLedger::Booking held;
};

class ReaderProcess {
  public:
    // A reader whose grants (nexus/reader_grants.h), and what harvo takes of
    // its answers, are booked in the run's ledger.
    ReaderProcess(ReaderSettings settings, MemoryLedger& ledger);
    ~ReaderProcess();
    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    // Starts a reader unless one runs, and makes sure it is of this build:
    // the problem when none can serve (not there, not startable, of another
    // build, ended before its hello twice, or no memory for its work:
    // beyond_memory with the bytes it is granted). One that ends before its
    // hello is started once more. A reader that cannot serve (but for want
    // of memory) is not started again until finish(): unavailable() says why.
    [[nodiscard]] Problem ready();
    // Why no reader can serve the run, since a start failed; none while one can.
    const Problem& unavailable() const { return unavailable_; }
    // Starts a reader unless one runs, without waiting for it: the next
    // ready() or request hears whether it can serve. It then readies itself
    // while harvo does other work.
    void launch();

    // Asks for one file; the request's grant is what the file needs
    // (nexus/reader_grants.h): what its size says its values and chunk
    // table can take, and then what the reader says it needs when that is
    // more. Where the ledger has no room for it, the reader only describes
    // the file and what it would need: its values are held back. A reader
    // that fails gives the answer's problem (reader_failed, malformed, or
    // no_memory for an answer beyond the ledger's room); an answer to
    // another request, or a second answer, is malformed. Never throws for
    // what it does. The values' bytes are taken into the answer's storage.
    [[nodiscard]] Answered<RunAnswer> ask(const RunRequest& request);
    [[nodiscard]] Answered<TableAnswer> ask(const TableRequest& request);

    // Asks for a run file whose answer ask() will want next (after those
    // asked ahead before it), so that the reader reads it while harvo works
    // on the ones before: when the grants give it room
    // (ReaderGrants::grant_ahead), with at most kMostAhead files waiting (a
    // file asked for again waits once); nothing is asked of a reader that is
    // not running. A file asked ahead that ends the reader ends it when its
    // answer is wanted, and its problem is that file's; one that a reader
    // ended before taking up is asked again of a new one. Whether it waits
    // now (asked, or asked before).
    bool ask_ahead(const RunRequest& request);
    // Whether files asked ahead run short: asking for more then keeps the
    // reader at work, and asking in bursts wakes it seldom.
    bool wants_more() const { return ahead_.size() <= kMostAhead / 2; }
    // Drops the files asked ahead, and the memory granted for them.
    void drop_ahead();
    // What the reader is granted: room is made there (ReaderGrants::make_room).
    ReaderGrants& grants() { return grants_; }
    // Files asked ahead and not yet taken.
    std::size_t ahead() const { return ahead_.size(); }
    // Ends the reader once every file of a run is read: what it was granted,
    // the files asked ahead and the blocks kept for the next file are given
    // back. The next request starts a new one.
    void finish();
    static constexpr std::size_t kMostAhead = 8;

  private:
    // A request sent ahead, with what it was granted.
    struct Pending {
        RunRequest request;
        MemoryLedger::Booking granted;
    };

    // Books the reader's standing grant and starts its process.
    [[nodiscard]] Problem spawn();
    // The hello a reader just started owes, or the problem of its missing.
    [[nodiscard]] Problem hear_hello();
    // Sends a request, starting a reader when none runs (the requests of a
    // reader that ended sent again first, once).
    [[nodiscard]] Problem send(protocol::Message kind, const std::vector<std::byte>& bytes);
    // The next message that is not a sign of life, or what became of the reader.
    [[nodiscard]] LinkMessage next_message(Problem& problem);
    // The next message about the request awaited after the reader took it up
    // (its answer), or what became of the reader. A reader that ends without
    // having taken it up costs it nothing: it is sent again (send_again) to
    // a new one, unless the reader ended having taken up none at all after
    // one that ended so.
    [[nodiscard]] LinkMessage next_answer(Problem& problem, const std::function<Problem()>& send_again);
    // The reader's sign of life after an answer: it has given back what it
    // held for the answer but for the memory file `passed`; from then on
    // only that file of its grant is booked. The problem of a reader that
    // does not give it. (Waited for when the grant it frees is large.)
    [[nodiscard]] Problem await_given_back(const Descriptor& passed);
    // The answer in `msg`, of this kind, decoded within the ledger's room
    // (the message booked while it is); none, with the problem, otherwise.
    template <class Answer>
    [[nodiscard]] std::optional<Answer> decode_answer(LinkMessage& msg, protocol::Message kind, Problem& problem);
    // The answer to the request awaited, the oldest sent (granted grant_);
    // send_again sends it again to a new reader.
    template <class Answer>
    [[nodiscard]] Answered<Answer> receive(protocol::Message kind, const std::function<Problem()>& send_again);
    // Sends the requests of a reader that ended, of a reader just started;
    // false when the link is gone.
    [[nodiscard]] bool send_lost();
    // Starts a reader and sends it the requests of the one that ended; the
    // problem when it cannot.
    [[nodiscard]] Problem resend_lost();
    // Sends a request of this kind, once the answers asked ahead are dropped,
    // and takes its answer; again with the grant the reader says it needs,
    // when that is more and fits. `held`: an answer that held the values
    // back before, whose need the request is granted, or which stands
    // without room for it.
    template <class Request, class Answer>
    [[nodiscard]] Answered<Answer> exchange(Request request, protocol::Message kind, protocol::Message answer_kind,
                                            Answered<Answer> held);
    // Ends the reader (killed unless it has ended) and says how it ended.
    // The requests sent ahead are sent again to the next reader, once,
    // unless they are dropped. The grant of the request being answered stays
    // booked (it may be sent again).
    ReadProblem stop(bool kill_it, bool drop = false);

    ReaderSettings settings_;
    MemoryLedger& ledger_;  // the run's: what harvo holds of the answers
    ReaderGrants grants_;   // what the reader is granted, in the same ledger
    pid_t pid_ = -1;
    Descriptor link_;
    bool hello_due_ = false;      // started, its hello not yet heard
    bool broken_ = false;         // ended with answers asked ahead still to read: nothing more is sent
    Problem unavailable_;         // no reader can serve: one could not be started
    Awaited awaited_;             // the request being answered
    std::uint64_t numbered_ = 0;  // the number of the last request made
    int idle_ends_ = 0;           // readers in a row that ended without taking up a request
    std::deque<Pending> ahead_;   // sent ahead, not yet asked for
    std::deque<Pending> lost_;    // sent ahead to a reader that ended: sent again to the next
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
