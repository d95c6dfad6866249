/*
 * Turns a timeout into an absolute deadline; zero or less gives none.
 */
#include "supervisor/stop_timeout.h"

long stop_timeout_at(long timeout_ns, long now) {
    return timeout_ns > 0 ? now + timeout_ns : NO_DEADLINE;
}
