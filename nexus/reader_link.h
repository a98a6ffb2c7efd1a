// Messages between harvo and its reader process over a stream socket, framed
// as nexus/reader_protocol.h says: a kind byte and a length before the
// bytes, and with them, when there is one, the descriptor of a memory file
// (SCM_RIGHTS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "nexus/reader_protocol.h"

namespace harvo {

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
[[nodiscard]] bool send_message(int socket, protocol::Message kind, std::span<const std::byte> bytes, int passed = -1);

struct LinkMessage {
    enum class Status { ok, closed, given_up, malformed, beyond_room, no_memory };
    Status status = Status::closed;
    protocol::Message kind = protocol::Message::progress;
    std::vector<std::byte> bytes;
    std::uint64_t announced = 0;  // its length, as said before its bytes
    Descriptor passed;            // the descriptor that came with it, if any
};

// Whether to wait on for the other end: asked about once each `kWaitTick`
// that passes without a byte. Empty: wait for ever.
using KeepWaiting = std::function<bool()>;
inline constexpr int kWaitTickMs = 250;

// The bytes a message of this kind and announced length may take, the
// descriptor that rode on its first bytes at hand. Empty: no bound.
using RoomFor = std::function<std::uint64_t(protocol::Message kind, std::uint64_t announced, const Descriptor& passed)>;

// Receives one message. A message of an unknown kind, or longer than
// protocol::kMostMessageBytes, is malformed; one longer than `room` allows
// is `beyond_room`, and none of its bytes are taken; the end of the stream
// before a whole message is `closed`; `given_up` when keep_waiting said so;
// `no_memory` when there is none for its bytes. The bytes are taken in as
// they come: a length beyond the room is never allocated, and one within it
// at once (its pages are made as its bytes come).
LinkMessage receive_message(int socket, const KeepWaiting& keep_waiting = {}, const RoomFor& room = {});

}  // namespace harvo
