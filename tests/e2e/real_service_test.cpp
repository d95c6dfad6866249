// A real server nobody here wrote, Python's http.server, kept running by
// ravlet: killed, it comes back under a new pid and serves again; SIGTERM
// stops it for good; its request log lands in the output file.
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"

namespace {

const char *const PYTHON = "/usr/bin/python3";

// A loopback port nobody listens on right now.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// One HTTP/1.0 GET on loopback; the whole response, or "" when the
// connection failed.
std::string http_get(int port, const std::string &target) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return "";
    }
    // Generous: an abandoned request that is retried would be logged twice.
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t got;
            while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
                response.append(buffer, static_cast<size_t>(got));
            }
        }
    }
    close(fd);
    return response;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count++;
    }
    return count;
}

} // namespace

class RealService : public E2ETest {
  protected:
    // Fetches `target` until the page arrives whole; the response or "".
    std::string fetch_page(int port, const std::string &target) {
        std::string response;
        wait_until(
            [&] {
                response = http_get(port, target);
                return response.find(" 200 ") != std::string::npos &&
                       response.find(page_marker) != std::string::npos;
            },
            15s);
        return response;
    }

    const std::string page_marker = "served from the test directory";
};

TEST_F(RealService, KilledServerIsRestartedAndServesAgainUntilStopped) {
    if (access(PYTHON, X_OK) != 0) {
        GTEST_SKIP() << PYTHON << " is not installed (Debian package python3)";
    }
    int port = free_port();
    ASSERT_GT(port, 0);
    write_file(path("index.html"), "<p>" + page_marker + "</p>\n");

    supervisor_start s =
        start_supervisor({"-r", "-p", "c.pid", "-P", "s.pid", "-o", "out.log", PYTHON, "-u", "-m",
                          "http.server", "--bind", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    pid_t first = s.command;
    // The invoker returns once the exec is under way, before the kernel
    // shows the new command line.
    EXPECT_TRUE(wait_until(
        [&] { return proc_cmdline(first).find("http.server") != std::string::npos; }, 10s))
        << proc_cmdline(first);

    std::string response = fetch_page(port, "/index.html?visit=first");
    ASSERT_NE(response.find(page_marker), std::string::npos)
        << "first server never answered: " << response;

    ASSERT_EQ(kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_gone(first, 10s)) << "killed server still there";
    // The new child writes its pidfile before its exec completes, and the
    // supervisor retitles itself only after its fork returns: wait for
    // both to show the new server rather than catching either half-way.
    pid_t second = 0;
    std::string shown_pid;
    ASSERT_TRUE(wait_until(
        [&] {
            second = read_pidfile(path("c.pid"));
            shown_pid = std::to_string(second);
            shown_pid.insert(shown_pid.begin(), '[');
            shown_pid.push_back(']');
            return second > 0 && second != first && process_alive(second) &&
                   proc_cmdline(second).find("http.server") != std::string::npos &&
                   proc_cmdline(supervisor).find(shown_pid) != std::string::npos;
        },
        15s))
        << "no restarted server shown (c.pid holds " << read_pidfile(path("c.pid"))
        << ", its command line is \"" << proc_cmdline(second) << "\", the title is \""
        << proc_cmdline(supervisor) << "\")";
    EXPECT_TRUE(process_alive(supervisor)) << "supervisor ended with its server";

    response = fetch_page(port, "/index.html?visit=second");
    ASSERT_NE(response.find(page_marker), std::string::npos)
        << "restarted server never answered: " << response;
    // A stopping supervisor leaves unread output in the pipe; let the
    // request's log line through first.
    const std::string second_request = "\"GET /index.html?visit=second HTTP/1.0\" 200";
    EXPECT_TRUE(wait_until(
        [&] { return read_file(path("out.log")).find(second_request) != std::string::npos; }, 10s))
        << read_file(path("out.log"));

    stop_supervisor(supervisor);
    EXPECT_TRUE(wait_gone(second, 10s)) << "server did not end on the forwarded SIGTERM";
    EXPECT_FALSE(file_exists(path("c.pid")));
    EXPECT_FALSE(file_exists(path("s.pid")));

    // http.server logs each request on standard error and its start on
    // standard output; ravlet relays both.
    std::string log = read_file(path("out.log"));
    EXPECT_EQ(count_of(log, "\"GET /index.html?visit=first HTTP/1.0\" 200"), 1u) << log;
    EXPECT_EQ(count_of(log, second_request), 1u) << log;
    EXPECT_EQ(count_of(log, "Serving HTTP on 127.0.0.1 port " + std::to_string(port)), 2u) << log;
    EXPECT_TRUE(log.empty() || log.back() == '\n') << log;
}
