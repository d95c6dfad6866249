/*
 * Builds a throwaway account by running the system's tools through the shell, then reads the
 * numeric ids back from the account database. Each success is noted in the `test_account` as it
 * happens, and `remove_account` works from those notes alone, so it can also follow a
 * `make_account` that failed.
 */
#include "accounts.h"

#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "polling.h"

// Any non-zero status is retried, so a command that can never succeed takes the full 20 seconds to
// fail.
bool account_command(const std::string &command) {
    std::string quiet = command + " >/dev/null 2>&1";
    return wait_until([&] { return std::system(quiet.c_str()) == 0; }, 20s);
}

bool make_account(const account_request &request, test_account *account, std::string *why) {
    static int serial = 0;
    // With prefix "rvu", process 812 and the first call: user rvu-812-1, primary group rvug-812-1,
    // first supplementary group rvux0-812-1.
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
    account->name = request.prefix + "-" + tag;
    account->primary = request.prefix + "g-" + tag;
    account->home = "/nonexistent/home-" + account->name;
    account->shell = request.shell;
    for (int i = 0; i < request.supplementary; i++) {
        account->supplementary.push_back(request.prefix + "x" + std::to_string(i) + "-" + tag);
    }
    std::vector<std::string> groups = {account->primary};
    groups.insert(groups.end(), account->supplementary.begin(), account->supplementary.end());
    for (const std::string &group : groups) {
        if (!account_command("groupadd " + group)) {
            *why = "groupadd " + group;
            return false;
        }
        account->groups_made.push_back(group);
    }
    std::string command = "useradd -M -N -g " + account->primary;
    for (size_t i = 0; i < account->supplementary.size(); i++) {
        // Two groups give " -G a,b"; none leaves the option out.
        command += (i == 0 ? " -G " : ",") + account->supplementary[i];
    }
    command += " -d " + account->home + " -s " + account->shell + " " + account->name;
    if (!account_command(command)) {
        *why = command;
        return false;
    }
    // Set before the lookups, so a failure there still leaves the user marked for removal.
    account->user_made = true;
    const passwd *pw = getpwnam(account->name.c_str());
    if (pw == nullptr) {
        *why = "getpwnam " + account->name;
        return false;
    }
    account->uid = pw->pw_uid;
    account->gid = pw->pw_gid;
    for (const std::string &group : groups) {
        const struct group *gr = getgrnam(group.c_str());
        if (gr == nullptr) {
            *why = "getgrnam " + group;
            return false;
        }
        account->gids.push_back(std::to_string(gr->gr_gid));
    }
    return true;
}

bool remove_account(const test_account &account, std::string *why) {
    bool removed = true;
    if (account.user_made && !account_command("userdel " + account.name)) {
        *why = "userdel " + account.name;
        removed = false;
    }
    // A failure does not stop the loop; *why keeps the last one.
    for (const std::string &group : account.groups_made) {
        if (!account_command("groupdel " + group)) {
            *why = "groupdel " + group;
            removed = false;
        }
    }
    return removed;
}
