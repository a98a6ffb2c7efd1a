#include "nexus/reader_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace harvo {

Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void Descriptor::reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

namespace {

constexpr std::size_t kHeader = 1 + sizeof(std::uint64_t);

bool send_all(int socket, const std::byte* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = send(socket, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool known(std::uint8_t kind) {
    using protocol::Message;
    for (const Message m : {Message::hello, Message::run_request, Message::table_request, Message::taken_up,
                            Message::progress, Message::run_answer, Message::table_answer})
        if (kind == static_cast<std::uint8_t>(m)) return true;
    return false;
}

// Waits until the socket can be read; false when keep_waiting gives up.
bool wait_readable(int socket, const KeepWaiting& keep_waiting) {
    pollfd p{socket, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, keep_waiting ? kWaitTickMs : -1);
        if (r < 0 && errno == EINTR) continue;
        // An error or a hang-up reads as the end of the stream.
        if (r != 0) return true;
        if (!keep_waiting()) return false;
    }
}

// Reads exactly n bytes, taking a descriptor that rides on them into
// `passed`. Bytes already there are taken at once; the wait for more asks
// keep_waiting. Giving up or the end of the stream makes it stop short.
LinkMessage::Status receive_all(int socket, std::byte* p, std::size_t n, Descriptor& passed,
                                const KeepWaiting& keep_waiting) {
    while (n > 0) {
        iovec io{p, n};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t k = recvmsg(socket, &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_readable(socket, keep_waiting)) return LinkMessage::Status::given_up;
            continue;
        }
        if (k <= 0) return LinkMessage::Status::closed;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < fds; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                // One descriptor per message: any other is closed at once.
                if (!passed)
                    passed.reset(fd);
                else
                    close(fd);
            }
        }
        if ((m.msg_flags & MSG_CTRUNC) != 0) return LinkMessage::Status::malformed;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return LinkMessage::Status::ok;
}

}  // namespace

bool send_message(int socket, protocol::Message kind, std::span<const std::byte> bytes, int passed) {
    std::byte header[kHeader];
    header[0] = static_cast<std::byte>(kind);
    const std::uint64_t size = bytes.size();
    std::memcpy(header + 1, &size, sizeof size);
    // The header and the bytes go in one call, the descriptor with them, so
    // that the reading end meets it with the first bytes of the message.
    iovec io[2] = {{header, kHeader}, {const_cast<std::byte*>(bytes.data()), bytes.size()}};
    msghdr m{};
    m.msg_iov = io;
    m.msg_iovlen = bytes.empty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passed >= 0) {
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
    }
    ssize_t k;
    do {
        k = sendmsg(socket, &m, MSG_NOSIGNAL);
    } while (k < 0 && errno == EINTR);
    if (k <= 0) return false;
    // What did not go at once follows.
    std::size_t sent = static_cast<std::size_t>(k);
    if (sent < kHeader) {
        if (!send_all(socket, header + sent, kHeader - sent)) return false;
        sent = kHeader;
    }
    sent -= kHeader;
    return send_all(socket, bytes.data() + sent, bytes.size() - sent);
}

LinkMessage receive_message(int socket, const KeepWaiting& keep_waiting, const RoomFor& room) {
    LinkMessage msg;
    std::byte header[kHeader];
    msg.status = receive_all(socket, header, kHeader, msg.passed, keep_waiting);
    if (msg.status != LinkMessage::Status::ok) return msg;
    std::uint64_t size = 0;
    std::memcpy(&size, header + 1, sizeof size);
    const auto kind = static_cast<std::uint8_t>(header[0]);
    msg.announced = size;
    if (!known(kind) || size > protocol::kMostMessageBytes) {
        msg.status = LinkMessage::Status::malformed;
        return msg;
    }
    msg.kind = static_cast<protocol::Message>(kind);
    if (room && size > room(msg.kind, size, msg.passed)) {
        msg.status = LinkMessage::Status::beyond_room;
        return msg;
    }
    // Made whole at once, so that it is never held twice as it grows; read a piece at a time.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    try {
        msg.bytes.reserve(static_cast<std::size_t>(size));
        for (std::size_t got = 0; got < size;) {
            const std::size_t piece = std::min<std::size_t>(kPiece, static_cast<std::size_t>(size) - got);
            msg.bytes.resize(got + piece);
            msg.status = receive_all(socket, msg.bytes.data() + got, piece, msg.passed, keep_waiting);
            if (msg.status != LinkMessage::Status::ok) return msg;
            got += piece;
        }
    } catch (const std::bad_alloc&) {
        msg.status = LinkMessage::Status::no_memory;
    }
    return msg;
}

}  // namespace harvo
