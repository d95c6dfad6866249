/*
 * Builds the mounts in layers, each function first making sure of the one below: a private
 * namespace, then a tmpfs or a fresh /dev in it, then a socket at /dev/log. The namespace and the
 * /dev are made once per process and remembered in static variables. A failure is passed up with
 * its reason in *why.
 */
#include "private_mounts.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logger_socket.h"

bool enter_private_mounts(std::string *why) {
    static int entered = -1;
    static int error = 0;
    if (entered == -1) {
        // A new namespace starts with copies of the old mounts, and shared ones would still pass
        // new mounts back. Making the whole tree private stops that.
        entered = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        // Kept so that later calls, which do not try again, can still give the reason. It is read
        // only after a failure.
        error = errno;
    }
    if (!entered) {
        *why = std::strerror(error);
    }
    return entered;
}

bool mount_private_tmpfs(const std::string &at, const char *size, std::string *why) {
    if (!enter_private_mounts(why)) {
        return false;
    }
    if (mkdir(at.c_str(), 0755) == -1) {
        *why = std::string("mkdir: ") + std::strerror(errno);
        return false;
    }
    std::string options = std::string("size=") + size;
    if (mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == -1) {
        *why = std::string("mount a tmpfs: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool lay_private_dev(const std::string &staging, std::string *why) {
    auto fail = [&](const char *step) {
        // Building the message may change errno, which the caller is to find as the failed step
        // left it.
        int error = errno;
        *why = std::string(step) + ": " + std::strerror(error);
        errno = error;
        return false;
    };
    if (mkdir(staging.c_str(), 0755) == -1) {
        return fail("mkdir");
    }
    if (mount("tmpfs", staging.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") ==
        -1) {
        return fail("mount tmpfs");
    }
    for (const char *node : {"null", "zero", "full", "random", "urandom"}) {
        std::string target = staging + "/" + node;
        // A bind mount needs an existing target, so an empty file is made for the node to cover.
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd == -1) {
            return fail("open");
        }
        close(fd);
        if (mount((std::string("/dev/") + node).c_str(), target.c_str(), nullptr, MS_BIND,
                  nullptr) == -1) {
            return fail("bind a node");
        }
    }
    if (symlink("/proc/self/fd", (staging + "/fd").c_str()) == -1) {
        return fail("symlink");
    }
    // Moved only when complete: until here /dev is still the old one, from which the nodes above
    // are bound.
    if (mount(staging.c_str(), "/dev", nullptr, MS_MOVE, nullptr) == -1) {
        return fail("move onto /dev");
    }
    return true;
}

bool enter_private_dev(const std::string &staging, std::string *why) {
    if (!enter_private_mounts(why)) {
        return false;
    }
    static bool laid = false;
    if (!laid) {
        // Only success is remembered. After it, `staging` is no longer looked at, whatever a later
        // call passes.
        laid = lay_private_dev(staging, why);
    }
    return laid;
}

int private_dev_log(const std::string &staging, std::string *why) {
    if (!enter_private_dev(staging, why)) {
        return -1;
    }
    // bind refuses a path that exists, so the socket file of an earlier call has to go first.
    unlink("/dev/log");
    int fd = bind_logger_socket("/dev/log");
    if (fd == -1) {
        *why = std::string("/dev/log: ") + std::strerror(errno);
    }
    return fd;
}
