// What the supervisor costs while it works, as a fact: the heap calls it
// makes once it runs (counted by the malloc_count preload). That it costs
// nothing while its command is quiet is with the supervision tests' idle
// supervisors.
//
// Start-up, for the heap: everything until the first child has been
// spawned and the first lines have gone through every sink in use. That
// includes what libc sets up lazily on first use (the standard-output
// buffer, the time zone the syslog header needs). From there to the exit
// the count must not move.
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>

#include "e2e.h"

namespace {

// The first lines push more than a stdio buffer through, so even the
// buffered standard-output sink has written before the snapshot.
const long FIRST_LINES = 200;
const long FIRST_LEN = 100;

struct sink_case {
    const char *name;
    std::vector<std::string> options;
    bool to_stdout; // where the relayed lines end up: stdout or out.log
    // Lines long enough that syslog's own formatting would need the heap
    // are left out where syslog takes them.
    bool long_lines;
};

void PrintTo(const sink_case &c, std::ostream *os) {
    *os << c.name;
}

class HeapAfterStartUp : public E2ETest, public testing::WithParamInterface<sink_case> {
  protected:
    std::string relayed(const ravlet_run &r) const {
        return read_file(GetParam().to_stdout ? r.out_path : path("out.log"));
    }

    long count_in(const std::string &file) const {
        std::string text = read_file(path("counts/" + file));
        if (text.empty() || text.back() != '\n') {
            return -1;
        }
        return std::atol(text.c_str());
    }
};

TEST_P(HeapAfterStartUp, RelayMakesNoHeapCalls) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator takes the place of the counted one";
#endif
    const sink_case &c = GetParam();
    ASSERT_EQ(mkdir(path("counts").c_str(), 0755), 0);
    std::vector<std::string> actions = {"lines",
                                        std::to_string(FIRST_LINES),
                                        std::to_string(FIRST_LEN),
                                        "wait-file",
                                        path("go"),
                                        "lines-from",
                                        std::to_string(FIRST_LINES),
                                        "20000",
                                        "20",
                                        "lines-from",
                                        std::to_string(FIRST_LINES + 20000),
                                        "5000",
                                        "900"};
    long total_lines = FIRST_LINES + 25000;
    if (c.long_lines) {
        // Whole 4000-byte lines, and one cut into pieces at the buffer size.
        actions.insert(actions.end(), {"lines-from", std::to_string(total_lines), "500", "4000",
                                       "fill", "1", "9000", "y", "out", "\\n"});
        total_lines += 501;
    }
    std::vector<std::string> args = {"-P", "sup.pid"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    run_options env;
    env.env = {std::string("LD_PRELOAD=") + MALLOC_COUNT_LIBRARY,
               "MALLOC_COUNT_DIR=" + path("counts")};
    supervisor_start s = start_supervisor(concat(args, child(actions)), env);
    ASSERT_TRUE(s.started);
    pid_t supervisor = s.supervisor;
    const ravlet_run &r = s.invoker;

    size_t first_bytes = static_cast<size_t>(FIRST_LINES * FIRST_LEN);
    // A buffered stdout shows at least one full buffer; a file all of it.
    size_t visible = c.to_stdout ? 4096 : first_bytes;
    ASSERT_TRUE(wait_until([&] { return relayed(r).size() >= visible; }, 10s))
        << "first lines not relayed, have " << relayed(r).size() << " bytes";
    ASSERT_EQ(kill(supervisor, SIGUSR2), 0);
    std::string snap = std::to_string(supervisor) + ".snap";
    ASSERT_TRUE(wait_until([&] { return count_in(snap) >= 0; }, 10s)) << "no snapshot of the count";
    long at_start_up = count_in(snap);
    // The counter is live: start-up itself takes memory (argument copies).
    EXPECT_GT(at_start_up, 0);

    write_file(path("go"), "");
    ASSERT_TRUE(wait_gone(supervisor, 30s)) << "supervisor did not end after its command";
    std::string exit_name = std::to_string(supervisor) + ".exit";
    ASSERT_TRUE(wait_until([&] { return count_in(exit_name) >= 0; }, 5s)) << "no count at exit";
    EXPECT_EQ(count_in(exit_name), at_start_up) << "heap calls after start-up";

    // And the relay did its work meanwhile.
    std::vector<std::string> lines = split_lines(relayed(r));
    EXPECT_EQ(static_cast<long>(lines.size()), total_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, HeapAfterStartUp,
    testing::Values(sink_case{"file", {"-o", "out.log"}, false, true},
                    sink_case{"stdout", {}, true, true},
                    sink_case{"syslog_and_file", {"-S", "-o", "out.log"}, false, false}),
    [](const testing::TestParamInfo<sink_case> &p) { return std::string(p.param.name); });

} // namespace
