/*
 * Collects one turn's descriptors and nearest deadline, blocks on them once in ppoll, then answers
 * by role from the revents left in the plan.
 */
#include "supervisor/turn_plan.h"

#include <cerrno>
#include <ctime>

static const long SECOND_NS = 1000000000L;

void plan_watch(turn_plan *plan, watch_role role, int fd, short events) {
    if (fd == -1 || plan->count == WATCH_MAX) {
        return;
    }
    plan->role[plan->count] = role;
    plan->watch[plan->count++] = pollfd{fd, events, 0};
}

void plan_deadline(turn_plan *plan, long deadline) {
    if (deadline != NO_DEADLINE && (plan->deadline == NO_DEADLINE || deadline < plan->deadline)) {
        plan->deadline = deadline;
    }
}

int plan_wait(turn_plan *plan, long now) {
    // Stays zero for at_once or a deadline already reached, so ppoll returns immediately.
    timespec timeout{0, 0};
    timespec *limit = &timeout;
    if (!plan->at_once) {
        if (plan->deadline == NO_DEADLINE) {
            limit = nullptr;
        } else if (plan->deadline > now) {
            long left = plan->deadline - now;
            // With 2500000000 ns left this is 2 s and 500000000 ns; tv_nsec must stay below one
            // second.
            timeout = timespec{left / SECOND_NS, left % SECOND_NS};
        }
    }
    int ready = ppoll(plan->watch, plan->count, limit, nullptr);
    if (ready == -1 && errno == EINTR) {
        // plan_ready looks only at revents, so an interrupted wait must leave none set.
        for (nfds_t i = 0; i < plan->count; i++) {
            plan->watch[i].revents = 0;
        }
        return 0;
    }
    return ready;
}

bool plan_ready(const turn_plan *plan, watch_role role) {
    for (nfds_t i = 0; i < plan->count; i++) {
        // Any bit counts, including POLLHUP and POLLERR, which ppoll reports unasked.
        if (plan->role[i] == role && plan->watch[i].revents != 0) {
            return true;
        }
    }
    return false;
}
