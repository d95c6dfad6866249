#include "platform/user_context.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <unistd.h>

static int set_groups(const passwd *pw) {
    if (initgroups(pw->pw_name, pw->pw_gid) == -1) {
        return -1;
    }
    return setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid);
}

static int set_user(uid_t uid) {
    if (setresuid(uid, uid, uid) == -1) {
        return -1;
    }
    // With all three ids switched, a way back would mean the kernel kept
    // privileges we meant to drop; refuse to go on rather than run so.
    if (uid != 0 && (setuid(0) != -1 || seteuid(0) != -1)) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

static int set_environment(const passwd *pw) {
    const char *shell =
        pw->pw_shell != nullptr && pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
    if (setenv("HOME", pw->pw_dir != nullptr ? pw->pw_dir : "/", 1) == -1 ||
        setenv("USER", pw->pw_name, 1) == -1 || setenv("LOGNAME", pw->pw_name, 1) == -1 ||
        setenv("SHELL", shell, 1) == -1) {
        return -1;
    }
    return 0;
}

int setusercontext(login_class *, const passwd *pw, uid_t uid, unsigned flags) {
    if (pw == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if ((flags & LOGIN_SETGROUP) != 0 && set_groups(pw) == -1) {
        return -1;
    }
    if ((flags & LOGIN_SETUSER) != 0 && set_user(uid) == -1) {
        return -1;
    }
    if ((flags & LOGIN_SETENV) != 0 && set_environment(pw) == -1) {
        return -1;
    }
    return 0;
}
