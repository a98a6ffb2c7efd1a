// The reader process: the HDF5 library reads the files harvo is given (runs,
// scans, calibration tables) only there, because on some malformed files it
// crashes, loops or allocates without end, and no check ahead of it can
// close that. One reader serves a whole run, file after file; when it dies,
// passes a limit or says something malformed, that one file is unreadable
// with a message saying what happened, and a new reader serves the next.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <utility>
#include <cstdint>
#include <optional>
#include <string>

#include "core/memory_limit.h"
#include "core/outcome.h"
#include "nexus/reader_link.h"
#include "nexus/wire.h"

namespace harvo {

// The longest time the reader may go without a sign of life. It reports one
// after every chunk, every 64 MiB of values in one piece and every 4096
// cells of a chunk table, at most ten a second: a sound file, however
// large, never goes a second without one even from a slow network disk.
// What stays quiet for this long is the library looping on a damaged file.
inline constexpr std::chrono::seconds kReaderQuietLimit{10};

// The program of the reader, beside the running harvo.
std::string reader_beside_this_program();

struct ReaderSettings {
    std::string program;  // the reader's executable
    MemoryBudget memory = MemoryBudget::least(
        {}, {}, {});  // what the run may use: the reader's address space, and what a file's values may take
    std::chrono::milliseconds quiet = kReaderQuietLimit;
};

class ReaderProcess {
  public:
    explicit ReaderProcess(ReaderSettings settings);
    ~ReaderProcess();
    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    struct Reply {
        // The answer, its values' bytes mapped; nothing when the reader failed.
        std::optional<ReadAnswer> answer;
        // Else what happened, in words that follow "cannot be read: ", e.g.
        // "the HDF5 library stopped on it (segmentation fault)"; for want of
        // memory when the answer came but harvo could not hold it.
        Failure failure;
    };
    // Asks for one file. Never throws for what the reader does.
    [[nodiscard]] Reply ask(const ReadRequest& request);
    // Asks for a file of `bytes` bytes whose answer ask() will want next
    // (after those asked ahead before it), so that the reader reads it while
    // harvo works on the ones before. At most kMostAhead files wait, of at
    // most kMostAheadBytes together (a file asked for again waits once);
    // nothing is asked of a reader that is not running. A file asked ahead
    // that ends the reader ends it when its answer is wanted, and its
    // message is that file's.
    void ask_ahead(const ReadRequest& request, std::uint64_t bytes);
    // Whether files asked ahead run short: asking for more then keeps the
    // reader at work, and asking in bursts wakes it seldom.
    bool wants_more() const { return ahead_.size() <= kMostAhead / 2; }
    static constexpr std::size_t kMostAhead = 8;
    static constexpr std::uint64_t kMostAheadBytes = std::uint64_t{64} << 20;

    const ReaderSettings& settings() const { return settings_; }

  private:
    // Starts a reader; why it cannot be.
    [[nodiscard]] Outcome start();
    // Sends a request, starting a reader when none runs; why not, when it cannot.
    [[nodiscard]] Outcome send(const ReadRequest& request);
    // The answer to the oldest request sent.
    [[nodiscard]] Reply receive();
    // Ends the reader (killed unless it has ended) and says how it ended.
    std::string stop(bool kill_it);

    ReaderSettings settings_;
    pid_t pid_ = -1;
    Descriptor link_;
    // Sent ahead, not yet asked for, with the bytes of their files.
    std::deque<std::pair<ReadRequest, std::uint64_t>> ahead_;
};

}  // namespace harvo
