// Messages between harvo and its reader process over a stream socket: a
// kind byte and a length before the bytes, and with it, when there is one,
// the descriptor of a memory file (SCM_RIGHTS).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace harvo {

// The kinds of message.
enum class LinkKind : std::uint8_t {
    request = 'R',   // harvo: read this
    progress = 'P',  // reader: still at work
    answer = 'A',    // reader: what was read
};

// The largest message either end sends: a run record is far smaller.
constexpr std::uint64_t kMostLinkBytes = std::uint64_t{1} << 30;

// Owns a descriptor.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& o) noexcept : fd_(o.release()) {}
    Descriptor& operator=(Descriptor&& o) noexcept;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Sends one message, with `passed` (when >= 0) riding on it; false when the
// other end is gone. Never raises SIGPIPE.
[[nodiscard]] bool send_message(int socket, LinkKind kind, std::span<const std::byte> bytes, int passed = -1);

struct LinkMessage {
    enum class Status { ok, closed, timeout, malformed };
    Status status = Status::closed;
    LinkKind kind = LinkKind::answer;
    std::vector<std::byte> bytes;
    Descriptor passed;  // the descriptor that came with it, if any
};

// Receives one message, waiting at most `quiet` for each piece of it
// (zero or less: for ever). A message of an unknown kind, or longer than
// kMostLinkBytes, is malformed; the end of the stream before a whole
// message is `closed`.
LinkMessage receive_message(int socket, std::chrono::milliseconds quiet);

}  // namespace harvo
