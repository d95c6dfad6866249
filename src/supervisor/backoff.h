// The backoff of -B: a command that keeps ending soon after its start is
// restarted less and less often, up to a longest delay, and as often as
// -R says again once a run has lasted. It never gives up.
#pragma once

// A run this long or longer resets the delay.
constexpr long BACKOFF_RESET_NS = 60L * 1000 * 1000 * 1000;

// The delay after a run of `run_ns`: `base_ns` (the -R delay) for the
// first (`last_ns` 0) and after a long run, else twice `last_ns`, at most
// `max_ns` and never below `base_ns`. Pure.
long backoff_delay_ns(long base_ns, long max_ns, long last_ns, long run_ns);
