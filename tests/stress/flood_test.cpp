// A command that floods standard output and standard error together with
// 64 KiB runs that never end a line: the relay cuts them into full pieces,
// loses nothing and needs no more memory as the flood goes on.
#include <algorithm>
#include <csignal>
#include <sys/wait.h>

#include "e2e.h"
#include "stress_support.h"

static const long RUN = 64L * 1024;
static const int ROUNDS = 200; // each round: one run on stdout, one on stderr
static const long PIECE = 4095;
// The relay's buffer is static and reaches its full size only once a
// read fills it; beyond that nothing may grow with the amount relayed.
static const long RSS_SLACK_KB = 256 + 64;

class Flood : public E2ETest {};

TEST_F(Flood, FullPiecesNothingLostMemoryFlat) {
    std::string go = path("go");
    std::vector<std::string> actions = {"fill",      "1", std::to_string(RUN), "a",
                                        "fill",      "2", std::to_string(RUN), "b",
                                        "wait-file", go};
    for (int i = 1; i < ROUNDS; i++) {
        actions.insert(actions.end(), {"fill", "1", std::to_string(RUN), "a", "fill", "2",
                                       std::to_string(RUN), "b"});
    }
    // The stream ends but the command stays: a reaped child's I/O would be
    // added to the supervisor's counts.
    actions.insert(actions.end(), {"close-stdio", "wait"});
    supervisor_start s =
        start_supervisor(concat({"-o", "out.log", "-P", "sup.pid"}, child(actions)));
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;

    // The first round is in; measure, then let the rest come.
    ASSERT_TRUE(wait_until(
        [&] { return static_cast<long>(read_file(path("out.log")).size()) >= 2 * RUN - PIECE; },
        10s));
    long writes_before = io_field(supervisor, "syscw");
    long reads_before = io_field(supervisor, "syscr");
    long bytes_before = static_cast<long>(read_file(path("out.log")).size());
    long peak_before = status_number(supervisor, "VmHWM");
    write_file(go, "");

    const long total = 2 * RUN * ROUNDS;
    ASSERT_TRUE(wait_until(
        [&] { return static_cast<long>(read_file(path("out.log")).size()) > total; }, 60s))
        << "the file holds " << read_file(path("out.log")).size() << " of " << total << " bytes";
    // The last partial piece went out at end of stream; the command lives on.
    ASSERT_EQ(children_of(supervisor).size(), 1u);
    long writes = io_field(supervisor, "syscw") - writes_before;
    long reads = io_field(supervisor, "syscr") - reads_before;
    long peak_after = status_number(supervisor, "VmHWM");

    // The stream ended inside a line, which a newline of ours ends.
    std::string content = read_file(path("out.log"));
    ASSERT_EQ(static_cast<long>(content.size()), total + 1);
    ASSERT_EQ(content.back(), '\n');
    content.pop_back();
    EXPECT_EQ(std::count(content.begin(), content.end(), 'a'), RUN * ROUNDS);
    EXPECT_EQ(std::count(content.begin(), content.end(), 'b'), RUN * ROUNDS);
    // The runs arrive in the order they were written: the two streams share
    // one pipe, and each write of the command is one run.
    for (int i = 0; i < 2 * ROUNDS; i++) {
        char c = i % 2 == 0 ? 'a' : 'b';
        ASSERT_EQ(content.find_first_not_of(c, static_cast<size_t>(i) * RUN),
                  i + 1 == 2 * ROUNDS ? std::string::npos : static_cast<size_t>(i + 1) * RUN)
            << "run " << i;
    }
    // Without newlines every 4095 bytes are a piece; the pieces of one
    // read go out in one write, so there are no more writes than reads, and
    // far fewer than pieces.
    long after_first = total - bytes_before;
    long pieces = (total + PIECE - 1) / PIECE - bytes_before / PIECE;
    EXPECT_GE(writes, 1);
    EXPECT_LE(writes, reads) << "bytes " << after_first << " went out in " << writes
                             << " writes after " << reads << " reads";
    EXPECT_LT(writes, pieces) << "one write per piece";
    EXPECT_LE(peak_after, peak_before + RSS_SLACK_KB)
        << "peak VmHWM went from " << peak_before << " kB to " << peak_after << " kB";
    std::printf("%ld bytes in %ld writes after the first round; VmHWM %ld -> %ld kB\n", after_first,
                writes, peak_before, peak_after);

    ASSERT_EQ(kill(supervisor, SIGTERM), 0);
    EXPECT_TRUE(wait_gone(supervisor));
}
