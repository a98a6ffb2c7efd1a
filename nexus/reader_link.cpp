#include "nexus/reader_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    return kind == static_cast<std::uint8_t>(LinkKind::request) ||
           kind == static_cast<std::uint8_t>(LinkKind::progress) || kind == static_cast<std::uint8_t>(LinkKind::answer);
}

// Waits until the socket can be read; false on a timeout.
bool wait_readable(int socket, std::chrono::milliseconds quiet) {
    pollfd p{socket, POLLIN, 0};
    const int timeout = quiet.count() > 0 ? static_cast<int>(quiet.count()) : -1;
    for (;;) {
        const int r = poll(&p, 1, timeout);
        if (r < 0 && errno == EINTR) continue;
        // An error or a hang-up reads as the end of the stream.
        return r != 0;
    }
}

// Reads exactly n bytes, taking a descriptor that rides on them into
// `passed`. Bytes already there are taken at once; the wait for more is at
// most `quiet`. A timeout or the end of the stream makes it stop short.
LinkMessage::Status receive_all(int socket, std::byte* p, std::size_t n, Descriptor& passed,
                                std::chrono::milliseconds quiet) {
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
            if (!wait_readable(socket, quiet)) return LinkMessage::Status::timeout;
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

bool send_message(int socket, LinkKind kind, std::span<const std::byte> bytes, int passed) {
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

LinkMessage receive_message(int socket, std::chrono::milliseconds quiet) {
    LinkMessage msg;
    std::byte header[kHeader];
    msg.status = receive_all(socket, header, kHeader, msg.passed, quiet);
    if (msg.status != LinkMessage::Status::ok) return msg;
    std::uint64_t size = 0;
    std::memcpy(&size, header + 1, sizeof size);
    const auto kind = static_cast<std::uint8_t>(header[0]);
    if (!known(kind) || size > kMostLinkBytes) {
        msg.status = LinkMessage::Status::malformed;
        return msg;
    }
    msg.kind = static_cast<LinkKind>(kind);
    try {
        msg.bytes.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        msg.status = LinkMessage::Status::malformed;
        return msg;
    }
    msg.status = receive_all(socket, msg.bytes.data(), msg.bytes.size(), msg.passed, quiet);
    return msg;
}

}  // namespace harvo
