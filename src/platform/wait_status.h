// The wait status waitpid(2) would give, from what waitid(2) reports: for
// a caller that looks with WNOWAIT and reaps later.
#pragma once

#include <csignal>
#include <sys/wait.h>

inline int wait_status_of(const siginfo_t *info) {
    switch (info->si_code) {
    case CLD_EXITED:
        return (info->si_status & 0xff) << 8;
    case CLD_DUMPED:
        return (info->si_status & 0x7f) | 0x80;
    default:
        return info->si_status & 0x7f;
    }
}
