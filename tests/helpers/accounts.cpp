#include "accounts.h"

#include <cstdlib>

#include "polling.h"

bool account_command(const std::string &command) {
    std::string quiet = command + " >/dev/null 2>&1";
    return wait_until([&] { return std::system(quiet.c_str()) == 0; }, 20s);
}
