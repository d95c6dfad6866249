/*
 * Switches account in two phases. user_context_prepare does the lookups and allocations: ids and
 * groups first, then whether a switch is needed, then the environment. user_context_apply only
 * makes system calls on the finished struct. The built environment shares strings with the one
 * passed in, so those must stay valid as long as the context is used.
 */
#include "platform/user_context.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <unistd.h>

static int lookup_groups(const passwd *pw, user_context *context) {
    int count = 16;
    for (;;) {
        gid_t *groups =
            static_cast<gid_t *>(std::malloc(sizeof(gid_t) * static_cast<size_t>(count)));
        if (groups == nullptr) {
            return -1;
        }
        int found = count;
        // `found` goes in as the room offered and comes back as the number needed: with 16 offered
        // and 40 needed, the next round allocates 48.
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups, &found) != -1) {
            context->groups = groups;
            context->group_count = found;
            return 0;
        }
        std::free(groups);
        // getgrouplist says how many it needs; take a little more in case
        // the group database grows in between.
        if (found <= count) {
            // A failure that asks for no more room would repeat without end, so it stops here.
            errno = ENOMEM;
            return -1;
        }
        count = found + 8;
    }
}

static bool names_variable(const char *entry, const char *const *names) {
    for (const char *const *name = names; *name != nullptr; name++) {
        size_t len = std::strlen(*name);
        // The '=' check keeps HOME from matching "HOMEPAGE=x". Reading entry[len] stays within the
        // string, as its first len characters matched.
        if (std::strncmp(entry, *name, len) == 0 && entry[len] == '=') {
            return true;
        }
    }
    return false;
}

static char *variable(const char *name, const char *value) {
    // The name, "=", the value and the NUL: USER and "bob" take 4 + 1 + 3 + 1 = 9 bytes.
    size_t len = std::strlen(name) + 1 + std::strlen(value) + 1;
    char *entry = static_cast<char *>(std::malloc(len));
    if (entry != nullptr) {
        std::strcpy(entry, name);
        std::strcat(entry, "=");
        std::strcat(entry, value);
    }
    return entry;
}

static int build_environment(const passwd *pw, char *const *environment, user_context *context) {
    static const char *const login_names[] = {"HOME", "USER", "LOGNAME", "SHELL", nullptr};
    size_t count = 0;
    while (environment != nullptr && environment[count] != nullptr) {
        count++;
    }
    // Room for every old entry, the four login variables and the terminating null, which calloc's
    // zeroing provides.
    char **built = static_cast<char **>(std::calloc(count + 5, sizeof(char *)));
    if (built == nullptr) {
        return -1;
    }
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        if (!names_variable(environment[i], login_names)) {
            // Only the pointer is copied. Old login entries, duplicates included, are left out, so
            // the account's values are the only ones.
            built[used++] = environment[i];
        }
    }
    const char *shell =
        pw->pw_shell != nullptr && pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
    const char *home = pw->pw_dir != nullptr ? pw->pw_dir : "/";
    // The order must match login_names, since both are read with the same index; USER and LOGNAME
    // both take the account name.
    const char *values[] = {home, pw->pw_name, pw->pw_name, shell};
    for (size_t i = 0; i < 4; i++) {
        built[used] = variable(login_names[i], values[i]);
        if (built[used] == nullptr) {
            return -1;
        }
        used++;
    }
    context->environment = built;
    return 0;
}

static bool holds_group(const gid_t *groups, int count, gid_t gid) {
    for (int i = 0; i < count; i++) {
        if (groups[i] == gid) {
            return true;
        }
    }
    return false;
}

// The same ids in all three slots, and the same set of groups, the primary
// group counted in on both sides: what the switch would leave in place.
static bool is_already_the_user(const user_context *context) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    // Failures in this function answer false, so in doubt the switch is attempted and reports its
    // own errors.
    if (getresuid(&ruid, &euid, &suid) == -1 || getresgid(&rgid, &egid, &sgid) == -1) {
        return false;
    }
    if (ruid != context->uid || euid != context->uid || suid != context->uid ||
        rgid != context->gid || egid != context->gid || sgid != context->gid) {
        return false;
    }
    int count = getgroups(0, nullptr);
    if (count < 0) {
        return false;
    }
    // The extra slot avoids a malloc of 0 bytes, which may return null, when the process holds no
    // groups.
    gid_t *held = static_cast<gid_t *>(std::malloc(sizeof(gid_t) * static_cast<size_t>(count + 1)));
    if (held == nullptr) {
        return false;
    }
    count = getgroups(count, held);
    bool same = count >= 0;
    for (int i = 0; same && i < count; i++) {
        same =
            held[i] == context->gid || holds_group(context->groups, context->group_count, held[i]);
    }
    // Both directions are needed: with primary group 100, held {100} and account {100, 27} pass
    // the first loop, and only this one finds 27 missing.
    for (int i = 0; same && i < context->group_count; i++) {
        same = context->groups[i] == context->gid || holds_group(held, count, context->groups[i]);
    }
    std::free(held);
    return same;
}

int user_context_prepare(const passwd *pw, char *const *environment, user_context *context) {
    if (pw == nullptr) {
        errno = EINVAL;
        return -1;
    }
    context->uid = pw->pw_uid;
    context->gid = pw->pw_gid;
    if (lookup_groups(pw, context) == -1) {
        return -1;
    }
    // This needs the ids and groups filled in above, as it compares the process against them.
    context->switch_needed = !is_already_the_user(context);
    return build_environment(pw, environment, context);
}

int user_context_apply(const user_context *context) {
    if (!context->switch_needed) {
        return 0;
    }
    // The user id goes last: once root is given up, setgroups and setresgid would normally be
    // refused.
    if (setgroups(static_cast<size_t>(context->group_count), context->groups) == -1 ||
        setresgid(context->gid, context->gid, context->gid) == -1 ||
        setresuid(context->uid, context->uid, context->uid) == -1) {
        return -1;
    }
    // With all three ids switched, a way back would mean the kernel kept
    // privileges we meant to drop; refuse to go on rather than run so.
    if (context->uid != 0 && (setuid(0) != -1 || seteuid(0) != -1)) {
        // Getting here means a call succeeded, so errno holds no cause and is set by hand. Uid 0
        // is exempt, since setting 0 would rightly succeed there.
        errno = EPERM;
        return -1;
    }
    return 0;
}
