// The record exchange of decoder_protocol.h over a SOCK_SEQPACKET socket:
// each record is one message, so a record arrives whole or not at all.
#include "platform/imagefile/decoder_protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace decoder {

// The kernel gives the receiver its own duplicate of fd, so the caller still owns fd and must
// close it.
bool SendRecord(int socket, const void* record, size_t size, int fd) {
    iovec part{const_cast<void*>(record), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // Without an fd the control fields stay null: a -1 passed as SCM_RIGHTS would make sendmsg
    // fail with EBADF.
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    for (;;) {
        const ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        return sent == ssize_t(size);
    }
}

bool ReceiveRecord(int socket, void* record, size_t size, int* fd) {
    *fd = -1;
    iovec part{record, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Room for more than one fd: any extra that a confused peer sends is closed.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    // After a failed recvmsg, msg_controllen still holds the buffer's size, not a received length,
    // so got is tested before any header is used.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); got >= 0 && header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the header too: with two 4-byte fds, CMSG_LEN(8) - CMSG_LEN(0) is 8,
        // giving a count of 2.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
            if (*fd < 0)
                *fd = received;
            else
                close(received);
        }
    }
    // A longer record is cut to size bytes, so got alone would look right; MSG_TRUNC exposes it,
    // and MSG_CTRUNC tells of control data that did not fit.
    const bool whole = got == ssize_t(size) && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    if (!whole && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
    // Set after the close above, which could overwrite errno; when got is negative, recvmsg's own
    // errno stands.
    if (!whole && got >= 0) errno = got == 0 ? EPIPE : EPROTO;
    return whole;
}

}  // namespace decoder
