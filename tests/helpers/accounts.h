// Accounts a test makes for itself and removes again, through the system's
// own tools (which need root): each with a primary group of its own, maybe
// supplementary groups, and a home that never exists.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Runs an account command (useradd, userdel, ...) quietly, retrying while
// another process holds the account database's lock.
bool account_command(const std::string &command);

struct account_request {
    std::string prefix;    // the names begin with it, as "rvu"
    int supplementary = 0; // groups of its own besides the primary one
    std::string shell = "/bin/sh";
};

struct test_account {
    std::string name;
    std::string primary; // its primary group, not named after the user: userdel
                         // would take such a group with it
    std::vector<std::string> supplementary;
    std::string home; // /nonexistent/home-<name>
    std::string shell;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> gids; // of the primary and supplementary groups
    // What exists of it, for remove_account.
    bool user_made = false;
    std::vector<std::string> groups_made;
};

// Makes the groups, then the user, with names unique to this process;
// false, with the step that failed in *why, when one could not be made.
// What was made before a failure is in *account all the same.
bool make_account(const account_request &request, test_account *account, std::string *why);

// Removes what make_account made, the user first; false, with the step
// that failed in *why. No process may run as the user any more.
bool remove_account(const test_account &account, std::string *why);
