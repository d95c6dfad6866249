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

// Lays a fresh /dev over the one of the mount namespace this process is
// in (which must be its own), with the null, zero, full, random and
// urandom nodes, so that a test may make its own /dev/log there. `staging`
// is a path, not yet there, to build it in. False, with the step that
// failed in *why and errno set, where that is not permitted.
bool lay_private_dev(const std::string &staging, std::string *why);

// enter_private_mounts, then lay_private_dev once for this process.
bool enter_private_dev(const std::string &staging, std::string *why);

// A system logger that never reads: a datagram socket bound at /dev/log of
// a private /dev (enter_private_dev, built in `staging`). Returns its
// descriptor, or -1 with the reason in *why.
int private_dev_log(const std::string &staging, std::string *why);
