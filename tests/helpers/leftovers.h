// Ending whatever a test left running: every child of the test process
// (a subreaper, so its descendants come back to it) is killed and reaped,
// at the end of the test, or by a watchdog just before the test's time
// limit runs out.
#pragma once

#include <string>

// Kills and reaps every child until none is left; "" when all ended, else
// a list of those that would not, with their state and command line.
std::string kill_every_child();

// From now until disarm_watchdog, a test that is about to overrun its
// CTest TIMEOUT (RAVLET_TEST_TIMEOUT, seconds) kills everything it started
// and ends, naming `dir` as kept for a look.
void arm_watchdog(const std::string &dir);
void disarm_watchdog();
