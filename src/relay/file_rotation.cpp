#include "relay/file_rotation.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "relay/file_open.h"
#include "relay/rotated_name.h"

// A rotated name taken already (by a planted entry, or a clock that went
// back) is tried again a microsecond later, this many times.
static const int NAME_ROUNDS = 16;

static const char LEADS_ELSEWHERE[] = "the output file's name leads elsewhere";

static bool fail(sink_failure *failed, const char *step, int error) {
    failed->rotations++;
    failed->rotation_step = step;
    failed->rotation_error = error;
    return false;
}

static long wall_clock_us() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

// A rotated file of ours: a regular file of the effective user. What
// anybody else put at such a name is left alone.
static bool ours(const struct stat *st, uid_t euid) {
    return S_ISREG(st->st_mode) && st->st_uid == euid;
}

struct rotated_files {
    size_t count = 0;
    long oldest_us = -1;
    long newest_us = -1;
    char oldest[NAME_MAX + 1] = {};
};

// One pass over the held directory: how many rotated files of ours there
// are, the oldest and the newest.
static int survey(const file_sink *sink, held_listing *listing, rotated_files *found) {
    *found = rotated_files{};
    if (held_listing_rewind(listing) == -1) {
        return -1;
    }
    const char *entry;
    uid_t euid = geteuid();
    while ((entry = held_listing_next(listing)) != nullptr) {
        long us = 0;
        struct stat st {};
        if (!rotated_name_match(sink->where.name, entry, &us) ||
            held_path_stat_entry(&sink->where, entry, &st) == -1 || !ours(&st, euid)) {
            continue;
        }
        found->count++;
        if (found->newest_us < us) {
            found->newest_us = us;
        }
        if (found->oldest_us == -1 || us < found->oldest_us) {
            found->oldest_us = us;
            // Matched, so it is the name and a fixed suffix: it fits.
            size_t len = 0;
            while (entry[len] != '\0' && len < NAME_MAX) {
                found->oldest[len] = entry[len];
                len++;
            }
            found->oldest[len] = '\0';
        }
    }
    return errno == 0 ? 0 : -1;
}

// Renames the open file to a rotated name later than every one there is.
// Returns 0, or -1 with errno set; `rotated` gets the name.
static int rename_away(file_sink *sink, char *rotated, size_t room) {
    long us = wall_clock_us();
    if (us <= sink->newest_rotated_us) {
        us = sink->newest_rotated_us + 1;
    }
    for (int round = 0; round < NAME_ROUNDS; round++, us++) {
        if (!rotated_name_format(sink->where.name, us, rotated, room)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (held_path_rename(&sink->where, nullptr, rotated) == 0) {
            sink->newest_rotated_us = us;
            return 0;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

// The new file: made as at the start, refused unless it is a regular file,
// given the mode of the one it replaces, and blocking for its writes.
static int open_new_file(file_sink *sink, mode_t mode) {
    bool stream = false;
    bool created = false;
    struct stat st {};
    int fd = file_open_checked(&sink->where, &stream, &created, &st);
    if (fd == -1) {
        return -1;
    }
    if (stream || !S_ISREG(st.st_mode)) {
        file_close_quietly(fd);
        errno = EINVAL;
        return -1;
    }
    if (created && fchmod(fd, mode & 07777) == -1) {
        int saved = errno;
        held_path_remove_file(&sink->where, &st);
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Removes the oldest rotated files beyond `keep`, one a pass: as
// many passes as there were files too many, and no more, whatever comes
// and goes meanwhile.
static int prune(file_sink *sink, size_t keep) {
    held_listing listing;
    if (held_path_list(&sink->where, &listing) == -1) {
        return -1;
    }
    rotated_files found;
    int result = survey(sink, &listing, &found);
    size_t passes = found.count > keep ? found.count - keep : 0;
    while (result == 0 && found.count > keep && passes-- > 0) {
        struct stat st {};
        if (held_path_stat_entry(&sink->where, found.oldest, &st) == 0 &&
            held_path_remove_entry(&sink->where, found.oldest, &st) == -1) {
            result = -1;
            break;
        }
        if (found.count - 1 > keep) {
            result = survey(sink, &listing, &found);
        } else {
            found.count--;
        }
    }
    if (found.newest_us > sink->newest_rotated_us) {
        sink->newest_rotated_us = found.newest_us;
    }
    held_listing_close(&listing);
    return result;
}

// The first rotation of this process learns the newest rotated file there
// is, so that the names stay in age order across restarts and clock steps.
static int learn_newest(file_sink *sink) {
    if (sink->newest_rotated_us != -1) {
        return 0;
    }
    held_listing listing;
    if (held_path_list(&sink->where, &listing) == -1) {
        return -1;
    }
    rotated_files found;
    int result = survey(sink, &listing, &found);
    held_listing_close(&listing);
    if (result == 0) {
        sink->newest_rotated_us = found.newest_us;
    }
    return result;
}

// Makes the new file at a rotated name later than every one there is:
// created there, never found, with the mode of the file it replaces.
// Returns the descriptor, or -1 with errno set; `rotated` gets the name
// and *st the file.
static int create_at_rotated_name(file_sink *sink, mode_t mode, char *rotated, size_t room,
                                  struct stat *st) {
    long us = wall_clock_us();
    if (us <= sink->newest_rotated_us) {
        us = sink->newest_rotated_us + 1;
    }
    for (int round = 0; round < NAME_ROUNDS; round++, us++) {
        if (!rotated_name_format(sink->where.name, us, rotated, room)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = held_path_open_entry(&sink->where, rotated, O_WRONLY | O_APPEND | O_CREAT | O_EXCL,
                                      0600);
        if (fd == -1 && errno == EEXIST) {
            continue;
        }
        if (fd == -1) {
            return -1;
        }
        if (fstat(fd, st) == -1 || fchmod(fd, mode & 07777) == -1) {
            int saved = errno;
            close(fd);
            held_path_remove_entry(&sink->where, rotated, st);
            errno = saved;
            return -1;
        }
        sink->newest_rotated_us = us;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// The rotation where the file system cannot swap two names: the file is
// renamed away, and a new one made under the name, which is missing in
// between.
static bool rotate_by_renaming(file_sink *sink, mode_t mode, sink_failure *failed, int *new_fd) {
    char rotated[NAME_MAX + 1];
    if (rename_away(sink, rotated, sizeof rotated) == -1) {
        return fail(failed, "rename", errno);
    }
    // The old files go before the new one is made: on a disk with no
    // inode to spare, the one freed is the one the new file takes.
    if (prune(sink, static_cast<size_t>(sink->rotate_keep)) == -1) {
        fail(failed, "removing an old file", errno);
    }
    *new_fd = open_new_file(sink, mode);
    if (*new_fd == -1) {
        int saved = errno;
        // Back under its name, unless something has taken the name since:
        // then it goes on under the rotated one, which is its name now.
        (void)held_path_rename(&sink->where, rotated, nullptr);
        return fail(failed, "open", saved);
    }
    return true;
}

// The new file is made at the rotated name and the two names swapped in
// one step, so that the name never goes missing: a logrotate or a tail -F
// looking at that moment finds a file, and a supervisor killed at any
// point leaves every line under one of the names (an empty rotated file at
// worst). The oldest files go first, one more than the number kept, as
// the swap adds one: on a disk with no inode to spare, the one freed is
// the one the new file takes.
static bool rotate_by_swapping(file_sink *sink, mode_t mode, sink_failure *failed, int *new_fd,
                               bool *unsupported) {
    size_t keep = static_cast<size_t>(sink->rotate_keep);
    if (prune(sink, keep - 1) == -1) {
        fail(failed, "removing an old file", errno);
    }
    char rotated[NAME_MAX + 1];
    struct stat made {};
    int fd = create_at_rotated_name(sink, mode, rotated, sizeof rotated, &made);
    if (fd == -1) {
        return fail(failed, "open", errno);
    }
    if (held_path_exchange(&sink->where, rotated) == -1) {
        int saved = errno;
        close(fd);
        held_path_remove_entry(&sink->where, rotated, &made);
        if (saved == EINVAL || saved == ENOSYS) {
            *unsupported = true;
            return false;
        }
        // The name went since it was looked at: someone else renamed the
        // file, as a logrotate does.
        if (saved == ENOENT) {
            return fail(failed, LEADS_ELSEWHERE, 0);
        }
        return fail(failed, "rename", saved);
    }
    *new_fd = fd;
    return true;
}

bool file_sink_rotate(file_sink *sink, sink_failure *failed) {
    if (sink->state != FILE_OPEN || sink->stream) {
        return false;
    }
    struct stat open_file {};
    struct stat named {};
    if (fstat(sink->fd, &open_file) == -1) {
        return fail(failed, "fstat", errno);
    }
    // Someone else renamed it (a logrotate whose SIGHUP is still to come),
    // or put something in its place: whatever is at the name is not ours
    // to rename.
    if (held_path_stat(&sink->where, &named) == -1 || named.st_dev != open_file.st_dev ||
        named.st_ino != open_file.st_ino) {
        return fail(failed, LEADS_ELSEWHERE, 0);
    }
    if (fsync(sink->fd) == -1) {
        return fail(failed, "fsync", errno);
    }
    if (learn_newest(sink) == -1) {
        return fail(failed, "listing the directory", errno);
    }
    int fd = -1;
    bool unsupported = false;
    if (!rotate_by_swapping(sink, open_file.st_mode, failed, &fd, &unsupported) &&
        (!unsupported || !rotate_by_renaming(sink, open_file.st_mode, failed, &fd))) {
        return false;
    }
    file_close_quietly(sink->fd);
    sink->fd = fd;
    sink->created = false;
    sink->torn = false;
    sink->mid_line = false;
    return true;
}
