// Mounts a test makes for itself alone: a mount namespace of the test
// process, where they reach nothing of the machine's and go with the
// process, and a fresh /dev in it for a /dev/log of the test's own.
#pragma once

#include <string>

// Moves this process into a mount namespace of its own, once, where
// mounts made for a test reach nothing of the machine's and go with the
// process. False, with the reason in *why, where that is not permitted.
bool enter_private_mounts(std::string *why);

// A directory made at `at` with a tmpfs of its own mounted on it, of
// `size` ("64k", as mount takes it), in this process's own mount namespace
// (enter_private_mounts): a small disk a test can fill. False, with the
// reason in *why, where that is not permitted.
bool mount_private_tmpfs(const std::string &at, const char *size, std::string *why);

// After enter_private_mounts: lays a fresh /dev over the machine's, with
// its null, zero, full, random and urandom nodes, so that a test may make
// its own /dev/log there. `staging` is an empty directory path to build it
// in. False, with the reason in *why, where that is not permitted.
bool enter_private_dev(const std::string &staging, std::string *why);

// A system logger that never reads: a datagram socket bound at /dev/log of
// a private /dev (enter_private_dev, built in `staging`). Returns its
// descriptor, or -1 with the reason in *why.
int private_dev_log(const std::string &staging, std::string *why);
