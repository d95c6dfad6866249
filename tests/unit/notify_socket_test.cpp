// The readiness socket for real: its abstract name, the sender's pid the
// kernel vouches for, descriptors passed with a message closed at once,
// and the host's side sending to an abstract name or a path.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/notify_socket.h"

namespace {

// Each test runs against a pair of real sockets: a listener whose generated name goes into `name`,
// and a separate sender. A message goes from `sender` to `name`, waits in the kernel, and is read
// from `listener` into a `notify_datagram`, whose text, length, sender pid and descriptor count
// are then checked. Listening has to come first, because it produces the address the tests send
// to. The descriptor test builds its message by hand with sendmsg, and two tests point the sender
// at other addresses: a socket file, and addresses that must fail.
class NotifySocket : public testing::Test {
  protected:
    void SetUp() override {
        listener = notify_socket_listen(name, sizeof name);
        ASSERT_GE(listener, 0) << std::strerror(errno);
        sender = notify_socket_sender();
        ASSERT_GE(sender, 0) << std::strerror(errno);
    }
    void TearDown() override {
        // Google Test runs this even when an assertion in SetUp failed; a descriptor still at -1
        // then makes close fail with EBADF and nothing else.
        close(listener);
        close(sender);
    }
    char name[NOTIFY_NAME_MAX];
    int listener = -1;
    int sender = -1;
};

TEST_F(NotifySocket, HasAnAbstractNameWithARandomPart) {
    std::string first = name;
    ASSERT_EQ(first.rfind("@ravlet/", 0), 0u) << first;
    // "@ravlet/" is 8 characters and the random part 32, so the name has 40.
    EXPECT_EQ(first.size(), 8u + 32u);
    char other[NOTIFY_NAME_MAX];
    int second = notify_socket_listen(other, sizeof other);
    ASSERT_GE(second, 0);
    // The first socket is still open, so two listeners exist side by side under different names.
    EXPECT_NE(first, std::string(other));
    EXPECT_NE(fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);
    // Non-blocking mode is what lets a receive with nothing queued return at once.
    EXPECT_NE(fcntl(listener, F_GETFL) & O_NONBLOCK, 0);
    close(second);
}

TEST_F(NotifySocket, TellsWhoSentEachMessage) {
    notify_datagram got;
    EXPECT_EQ(notify_socket_receive(listener, &got), 0) << "nothing waits yet";
    pid_t child = fork();
    if (child == 0) {
        // The child sends through the socket its parent created, so the pid reported must be that
        // of the sending process. _exit keeps it from flushing output buffers inherited from the
        // test.
        _exit(notify_socket_send(sender, name, "READY=1", 7) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child has been reaped by now, so its pid has to come with the queued message.
    ASSERT_EQ(notify_socket_receive(listener, &got), 1);
    EXPECT_EQ(std::string(got.text, got.len), "READY=1");
    EXPECT_EQ(got.sender, child);
    EXPECT_FALSE(got.cut);
    EXPECT_EQ(got.fds_given, 0);
}

TEST_F(NotifySocket, ALongMessageIsCutAndSaysSo) {
    std::string long_text(NOTIFY_DATAGRAM_MAX + 100, 'x');
    ASSERT_EQ(notify_socket_send(sender, name, long_text.data(), long_text.size()), 0);
    notify_datagram got;
    ASSERT_EQ(notify_socket_receive(listener, &got), 1);
    EXPECT_EQ(got.len, NOTIFY_DATAGRAM_MAX);
    EXPECT_TRUE(got.cut);
    // The terminator sits at index NOTIFY_DATAGRAM_MAX, so the text buffer holds at least one byte
    // more than the longest message.
    EXPECT_EQ(got.text[got.len], '\0');
}

// As systemd-notify's barrier: it waits until every copy of the pipe's
// write end it sent is closed.
TEST_F(NotifySocket, ClosesTheDescriptorsPassedAtOnce) {
    int barrier[2];
    ASSERT_EQ(pipe2(barrier, O_CLOEXEC), 0);
    char text[] = "BARRIER=1";
    iovec data{text, sizeof text - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &barrier[1], sizeof(int));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The '@' stands for the leading NUL that un{} left in sun_path[0]: of a 40-character name, 39
    // bytes are copied behind it.
    std::memcpy(un.sun_path + 1, name + 1, std::strlen(name) - 1);
    message.msg_name = &un;
    message.msg_namelen =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(name));
    // The address length counts exactly 40 name bytes. In an abstract name every counted byte
    // matters, so passing sizeof un would address a different socket.
    ASSERT_EQ(sendmsg(sender, &message, 0), static_cast<ssize_t>(data.iov_len))
        << std::strerror(errno);
    // With the test's own write end gone, what keeps the pipe open is the copy that travelled in
    // the message.
    close(barrier[1]);
    notify_datagram got;
    ASSERT_EQ(notify_socket_receive(listener, &got), 1);
    EXPECT_EQ(got.fds_given, 1);
    EXPECT_EQ(std::string(got.text, got.len), "BARRIER=1");
    // Held while the message is looked at, so that its sender is still there.
    pollfd held{barrier[0], POLLIN, 0};
    EXPECT_EQ(poll(&held, 1, 0), 0) << "closed before the message was looked at";
    notify_datagram_release(&got);
    pollfd closed{barrier[0], POLLIN, 0};
    // poll reports a hangup although POLLIN alone was asked for, so closing the last write end
    // gives 1.
    ASSERT_EQ(poll(&closed, 1, 0), 1) << "the write end is still open somewhere";
    char byte;
    EXPECT_EQ(read(barrier[0], &byte, 1), 0) << "end of file: no copy is left";
    close(barrier[0]);
}

TEST_F(NotifySocket, SendsToAPath) {
    char dir_template[] = "/tmp/notify-socket-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string path = std::string(dir_template) + "/notify";
    int host = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strcpy(un.sun_path, path.c_str());
    ASSERT_EQ(bind(host, reinterpret_cast<const sockaddr *>(&un), sizeof un), 0);
    ASSERT_EQ(notify_socket_send(sender, path.c_str(), "STOPPING=1", 10), 0);
    char buffer[64];
    // MSG_DONTWAIT turns a lost message into a failed check, where a blocking recv would hang.
    EXPECT_EQ(recv(host, buffer, sizeof buffer, MSG_DONTWAIT), 10);
    EXPECT_EQ(std::string(buffer, 10), "STOPPING=1");
    close(host);
    // The socket file outlives its descriptor, and rmdir needs an empty directory.
    unlink(path.c_str());
    rmdir(dir_template);
}

TEST_F(NotifySocket, RefusesAnAddressThatCannotBe) {
    // As long as sun_path itself, so no room is left for a terminating NUL.
    std::string too_long(sizeof(sockaddr_un::sun_path), 'x');
    for (const std::string &address : {std::string(""), too_long}) {
        errno = 0;
        EXPECT_EQ(notify_socket_send(sender, address.c_str(), "READY=1", 7), -1);
        EXPECT_EQ(errno, EINVAL) << address.size();
    }
    errno = 0;
    // A well-formed address nobody has bound: the kernel's own error must come through, not
    // EINVAL.
    EXPECT_EQ(notify_socket_send(sender, "@ravlet/nobody-listens-here", "READY=1", 7), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

} // namespace
