// Switching the process to a user's account and login settings, for
// systems whose C library has no setusercontext. No PAM and no login
// classes: the account's groups, ids and login environment.
#pragma once

#include <pwd.h>
#include <sys/types.h>

struct login_class; // no login classes here; always pass null

enum login_flags : unsigned {
    LOGIN_SETGROUP = 0x0001, // supplementary groups and group id
    LOGIN_SETENV = 0x0080,   // HOME, USER, LOGNAME and SHELL
    LOGIN_SETUSER = 0x0040,  // user id (real, effective and saved)
    LOGIN_SETALL = 0x07ff,
};

// Applies, in this order: the account's supplementary groups, its group id,
// then `uid`, then its environment. Once the ids are switched to an account
// other than root, it makes sure root cannot be regained. Returns 0, or -1
// with errno set on the first failure.
int setusercontext(login_class *lc, const passwd *pw, uid_t uid, unsigned flags);
