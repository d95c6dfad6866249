#include "supervisor/backoff.h"

long backoff_delay_ns(long base_ns, long max_ns, long last_ns, long run_ns) {
    if (last_ns == 0 || run_ns >= BACKOFF_RESET_NS) {
        return base_ns;
    }
    // Halved first: twice a delay near the largest would overflow.
    long doubled = last_ns > max_ns / 2 ? max_ns : last_ns * 2;
    return doubled < base_ns ? base_ns : doubled;
}
