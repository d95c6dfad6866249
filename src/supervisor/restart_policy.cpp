/*
 * Picks the fixed delay, or the backoff's when it has a maximum.
 */
#include "supervisor/restart_policy.h"

#include "supervisor/backoff.h"

static long run_length_ns(const run_state &ended) {
    // 0 stands for a length that cannot be measured, as without both times.
    if (!ended.ready || ended.started_at == NO_DEADLINE || ended.ended_at == NO_DEADLINE) {
        return 0;
    }
    return ended.ended_at - ended.started_at;
}

long restart_delay_ns(const run_rules &rules, const run_state &ended) {
    if (rules.backoff_max_ns == 0) {
        return rules.restart_delay_ns;
    }
    return backoff_delay_ns(rules.restart_delay_ns, rules.backoff_max_ns, ended.delay_ns,
                            run_length_ns(ended));
}
