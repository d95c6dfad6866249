/*
 * Lowers this process's OOM score adjustment and lets a forked child restore the old one; the
 * child relies on the saved text and flag it inherits, so oom_protect must come before the fork.
 */
#include "platform/oom_protect.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static const char OOM_SCORE_ADJ[] = "/proc/self/oom_score_adj";

// The value read before lowering it, as the kernel printed it.
static char saved_adj[16];
static size_t saved_len = 0;
static bool protected_now = false;

static bool write_adj(const char *text, size_t len) {
    int fd = open(OOM_SCORE_ADJ, O_WRONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    close(fd);
    return ok;
}

void oom_protect() {
    int fd = open(OOM_SCORE_ADJ, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return;
    }
    ssize_t got = read(fd, saved_adj, sizeof saved_adj);
    close(fd);
    // A full buffer may mean the value was cut short, and then it could not be restored exactly.
    if (got <= 0 || static_cast<size_t>(got) >= sizeof saved_adj) {
        return;
    }
    saved_len = static_cast<size_t>(got);
    static const char lowest[] = "-1000\n";
    protected_now = write_adj(lowest, std::strlen(lowest));
}

void oom_unprotect() {
    if (protected_now) {
        write_adj(saved_adj, saved_len);
    }
}
