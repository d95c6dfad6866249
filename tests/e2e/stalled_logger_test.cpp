// A system logger that stops reading, as a private /dev/log whose socket
// the test reads or leaves alone: the output file beside it never loses a
// line, syslog's pieces are dropped and counted once the logger has taken
// nothing for a second, and the count reaches syslog when it reads again.
#include <cerrno>
#include <csignal>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e.h"

namespace {

// The datagram of the line "after": the message keeps the line's newline.
bool ends_with_after(const std::string &datagram) {
    std::string line = datagram;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line.size() >= 5 && line.compare(line.size() - 5, 5, "after") == 0;
}

class StalledLogger : public E2ETest {
  protected:
    void SetUp() override {
        E2ETest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        make_private_dev_log();
    }

    // Takes every datagram waiting, without blocking.
    void drain() {
        char datagram[9000];
        ssize_t got;
        while ((got = recv(dev_log, datagram, sizeof datagram, MSG_DONTWAIT)) > 0) {
            received.emplace_back(datagram, static_cast<size_t>(got));
        }
    }

    std::vector<std::string> received;
};

// -S -o, and the command writes more lines than the logger's queue holds
// while the logger reads nothing: every line still reaches the file. When
// the logger reads again, one message says how many were dropped, and the
// lines after it go to syslog as before.
TEST_F(StalledLogger, FileGetsEveryLineAndSyslogLearnsWhatWasDropped) {
    const long count = 20000;
    std::string go = path("go");
    supervisor_start s =
        start_supervisor(concat({"-S", "-T", "stalled", "-P", "s.pid", "-p", "c.pid", "-o", "out"},
                                child({"lines", std::to_string(count), "100", "wait-file", go,
                                       "out", "after\\n", "wait"})));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    const ravlet_run &r = s.invoker;
    const std::string lines = numbered_lines(count, 100);
    EXPECT_TRUE(wait_until([&] { return read_file(path("out")) == lines; }, 30s))
        << "the file holds " << read_file(path("out")).size() << " of " << lines.size()
        << " bytes while the logger reads nothing";

    // The logger reads again; it hears first what it missed, and only then
    // is the next line written.
    auto told = [&] {
        drain();
        return !received.empty() && received.back().find("messages dropped") != std::string::npos;
    };
    EXPECT_TRUE(wait_until(told, 10s)) << "the logger was not told what it missed";
    write_file(go, "");
    auto after_seen = [&] {
        drain();
        for (const std::string &d : received) {
            if (ends_with_after(d)) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(wait_until(after_seen, 10s)) << "the logger got nothing once it read again";
    EXPECT_TRUE(wait_until([&] { return read_file(path("out")) == lines + "after\n"; }, 10s));

    std::regex dropped("syslog: ([0-9]+) messages dropped while the system logger was not reading");
    size_t counts = 0;
    long dropped_count = 0;
    for (const std::string &d : received) {
        std::smatch m;
        if (std::regex_search(d, m, dropped)) {
            counts++;
            dropped_count = std::atol(m[1].str().c_str());
        } else if (ends_with_after(d)) {
            break;
        }
    }
    EXPECT_EQ(counts, 1u) << "the drop was to be told once, before the next line";
    // The queue held some lines; far more than that were written meanwhile.
    EXPECT_GT(dropped_count, 0);
    EXPECT_LT(dropped_count, count);
    EXPECT_TRUE(process_alive(supervisor));
    EXPECT_EQ(read_file(r.err_path), "");
    stop_supervisor(supervisor);
}

} // namespace
