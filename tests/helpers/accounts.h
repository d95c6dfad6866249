// Accounts a test makes for itself and removes again, through the system's
// own tools.
#pragma once

#include <string>

// Runs an account command (useradd, userdel, ...) quietly, retrying while
// another process holds the account database's lock.
bool account_command(const std::string &command);
