// Switching a process to a user's account and login settings, for systems
// whose C library has no setusercontext. No PAM and no login classes: the
// account's groups, ids and login environment. Split in two so that a
// forked child, which may only make async-signal-safe calls, just applies
// what its parent looked up and built.
#pragma once

#include <pwd.h>
#include <sys/types.h>

struct user_context {
    uid_t uid = 0;
    gid_t gid = 0;
    gid_t *groups = nullptr; // the account's supplementary groups
    int group_count = 0;
    // False when this process already has the account's ids and groups:
    // the switch would change nothing, and setgroups would need privileges
    // a user naming themself lacks.
    bool switch_needed = true;
    // `environment` with HOME, USER, LOGNAME and SHELL set for the account.
    char **environment = nullptr;
};

// Looks up and builds everything the switch needs. Returns 0, or -1 with
// errno set. The memory lives as long as the process.
int user_context_prepare(const passwd *pw, char *const *environment, user_context *context);

// Applies, in this order (when switch_needed; otherwise nothing): the supplementary groups, the
// group id, the user id (real, effective and saved). Once switched to an account other than root,
// makes sure root cannot be regained. Async-signal-safe. Returns 0, or -1 with errno set on the
// first failure.
int user_context_apply(const user_context *context);
