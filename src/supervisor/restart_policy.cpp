#include "supervisor/restart_policy.h"

long restart_delay_ns(const run_rules &rules) {
    return rules.restart_delay_ns;
}
