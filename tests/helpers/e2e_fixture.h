// The fixture of the end-to-end tests: a fresh directory per test, ravlet
// run inside it, and every process it started killed in TearDown.
#pragma once

#include <chrono>
#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "accounts.h"
#include "programs.h"

using namespace std::chrono_literals;

// A supervisor that start_supervisor brought up: what its invoker left,
// and the pids its pidfiles came to hold.
struct supervisor_start {
    bool started = false; // the invoker returned 0 and every pidfile named holds a live pid
    ravlet_run invoker;
    pid_t supervisor = 0; // from the pidfile of -P
    pid_t command = 0;    // from the pidfile of -p; 0 without one
};

// The test process is a child subreaper, so detached processes and whatever
// outlives its parent come back to it and are killed and reaped here.
class E2ETest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs ravlet with `args` and waits for the invoker to return. With
    // RAVLET_TEST_WRAPPER set, ravlet runs under that command (valgrind).
    ravlet_run run(const std::vector<std::string> &args, const run_options &options = {});

    // Runs ravlet with `args`, whose options name the supervisor's pidfile
    // (-P) and maybe the command's (-p), and waits until each holds a live
    // pid. Each step that fails adds a failure that says which; `started`
    // tells the caller whether to go on.
    supervisor_start start_supervisor(const std::vector<std::string> &args,
                                      const run_options &options = {});

    // The invoker is left running; returns its pid.
    pid_t start(const std::vector<std::string> &args, const run_options &options = {});

    std::string path(const std::string &name) const; // inside the directory
    // Waits for a pidfile to hold a live pid; 0 on timeout.
    pid_t wait_pidfile(const std::string &name, std::chrono::milliseconds limit = 10s);

    // Sends SIGTERM to a supervisor and checks it ends with status 0.
    void stop_supervisor(pid_t supervisor);

    // Waits until `pid` has ended; when it was reaped here, *status gets its
    // wait status. False on timeout.
    bool wait_gone(pid_t pid, std::chrono::milliseconds limit = 10s, int *status = nullptr);

    // Makes an account for this test alone (root only), removed in TearDown
    // once every process is gone: an account with running processes cannot
    // be removed. Null, with a failure added, when it could not be made.
    const test_account *make_account(const account_request &request);

    // A small disk for this test alone: a tmpfs of `size` at `at`, in the
    // test process's own mount namespace, unmounted in TearDown. Skips the
    // test where mounting is not permitted (check IsSkipped()).
    void mount_private_disk(const std::string &at, const char *size);

    // A system logger that never reads, for this test alone: a datagram
    // socket bound at /dev/log of a private /dev (enter_private_dev), put
    // in `dev_log` and closed in TearDown. Skips the test where that needs
    // root or is not permitted (check IsSkipped()).
    void make_private_dev_log();

    std::string dir;
    int run_count = 0;
    int dev_log = -1;
    std::deque<test_account> accounts;
    std::vector<std::string> disks;
};
