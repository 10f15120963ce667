// The record exchange between the module and its decoder process: records
// arrive whole or not at all, and no file descriptor that comes with a
// refused or surplus message stays open.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/imagefile/decoder_protocol.h"

namespace {

// Sends records and descriptors through a local socket pair with decoder::SendRecord and takes
// them out at the other end with decoder::ReceiveRecord. A Pair owns both ends for the length of a
// test. Two of the tests count the process's open descriptors before and after the exchange, so
// one left open in between shows up as a difference.
int OpenFds() {
    int count = 0;
    // The listing also holds ".", ".." and the descriptor opendir itself uses, so the figure is
    // three too high. The offset is the same on each call: compare two counts, never read one
    // alone.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir)) ++count;
        closedir(dir);
    }
    return count;
}

// SOCK_SEQPACKET keeps message borders, which a stream socket would not: one send is one receive,
// so a wrong length can be told. -1 marks an end already closed.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

TEST(DecoderProtocol, RecordAndFdArriveTogether) {
    Pair pair;
    const int sent = open("/dev/null", O_RDONLY | O_CLOEXEC);
    decoder::Request request{};
    request.magic = decoder::kRequestMagic;
    std::strcpy(request.name, "a.png");
    ASSERT_TRUE(decoder::SendRecord(pair.fd[0], &request, sizeof request, sent));
    close(sent);
    decoder::Request got{};
    int fd = -1;
    ASSERT_TRUE(decoder::ReceiveRecord(pair.fd[1], &got, sizeof got, &fd));
    EXPECT_EQ(got.magic, decoder::kRequestMagic);
    EXPECT_STREQ(got.name, "a.png");
    ASSERT_GE(fd, 0);
    // Close-on-exec belongs to the descriptor and does not travel with the open file, so the
    // receiving side has to set it again.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(fd);
}

TEST(DecoderProtocol, WrongSizedRecordsAreRefusedAndTheirFdsClosed) {
    Pair pair;
    const int before = OpenFds();
    const int sent = open("/dev/null", O_RDONLY | O_CLOEXEC);
    decoder::Reply reply{};
    char shorter[8] = {};
    ASSERT_TRUE(decoder::SendRecord(pair.fd[0], shorter, sizeof shorter, sent));
    ASSERT_TRUE(decoder::SendRecord(pair.fd[0], &reply, sizeof reply + 0, sent));
    char longer[sizeof reply + 16] = {};
    ASSERT_TRUE(decoder::SendRecord(pair.fd[0], longer, sizeof longer, sent));
    close(sent);
    int fd = -1;
    EXPECT_FALSE(decoder::ReceiveRecord(pair.fd[1], &reply, sizeof reply, &fd));  // short
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(decoder::ReceiveRecord(pair.fd[1], &reply, sizeof reply, &fd));   // whole
    ASSERT_GE(fd, 0);
    close(fd);
    // fd still holds the number closed just above, so the -1 checked next shows that a refusal
    // overwrites it.
    EXPECT_FALSE(decoder::ReceiveRecord(pair.fd[1], &reply, sizeof reply, &fd));  // long: cut
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(OpenFds(), before);
}

TEST(DecoderProtocol, SurplusFdsAreClosed) {
    Pair pair;
    const int before = OpenFds();
    int fds[3];
    for (int& f : fds) f = open("/dev/null", O_RDONLY | O_CLOEXEC);
    decoder::Reply reply{};
    iovec part{&reply, sizeof reply};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(header), fds, sizeof fds);
    ASSERT_EQ(sendmsg(pair.fd[0], &message, 0), ssize_t(sizeof reply));
    for (int f : fds) close(f);
    int fd = -1;
    ASSERT_TRUE(decoder::ReceiveRecord(pair.fd[1], &reply, sizeof reply, &fd));
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(OpenFds(), before);
}

TEST(DecoderProtocol, ClosedPeerIsAnEndNotASignal) {
    Pair pair;
    close(pair.fd[1]);
    // Keeps the destructor from closing the number a second time, when it may already belong to
    // another file.
    pair.fd[1] = -1;
    decoder::Request request{};
    EXPECT_FALSE(decoder::SendRecord(pair.fd[0], &request, sizeof request, -1));  // no SIGPIPE
    EXPECT_EQ(errno, EPIPE);
}

}  // namespace
