// The output file: resolved once into a held directory and a name, opened
// for appending, reopened under that same name on request, checked each
// time like a pidfile, and kept at whole lines when writes fail. Its bytes
// pass outgoing_write (stamps, rotation by size) on their way in.
#pragma once

#include <cstddef>
#include <sys/stat.h>

#include "platform/held_path.h"
#include "relay/outgoing.h"
#include "relay/sink.h"

enum file_sink_state {
    FILE_NONE, // no -o
    FILE_OPEN,
    FILE_LOST, // a reopen failed: lines are dropped until one succeeds
};

struct file_sink {
    file_sink_state state = FILE_NONE;
    int fd = -1;
    held_path where; // resolved at the start; every reopen goes through it
    // The start created the file, which is `created_file`: a start that
    // fails removes it again.
    bool created = false;
    struct stat created_file {};
    // A newline goes in before the next line: the file ends in part of a
    // line that could not be cut back out (a character device, an
    // append-only file), or in a line whose next piece was lost.
    bool torn = false;
    // The file's last byte is not a newline: the first pieces of a long
    // line went in and the rest is still to come.
    bool mid_line = false;
    // A character device (a terminal, a console) may take its time: it is
    // left non-blocking, so that a terminal nobody reads cannot hold the
    // supervisor in a write.
    bool stream = false;
    outgoing way; // stamps and rotation, on the way in
    // -z: the file is rotated past this size, and this many rotated files
    // are kept; 0: never rotated.
    size_t rotate_size = 0;
    int rotate_keep = 0;
    // The time of the newest rotated file known, so that the next one's
    // name sorts after it even if the clock went back; -1: not looked yet.
    long newest_rotated_us = -1;
};

// Resolves `path` (held_path_resolve: ELOOP for a link in its directory
// part owned by someone other than root and the effective user) and opens
// the file into the sink (state FILE_OPEN), or returns -1 with errno set
// and leaves it FILE_NONE, having created nothing.
// The file is opened write-only, appending, close-on-exec; a new one gets
// mode 0600 whatever the umask, an existing one keeps its mode. Refused:
//   ELOOP   a symbolic link at the path;
//   EINVAL  anything but a regular file or a character device (a FIFO
//           without a reader gives ENXIO, a directory EISDIR); never
//           blocks on a FIFO planted there;
//   EPERM   an existing file whose owner is not the effective user (for a
//           character device, nor root): its owner could read what goes in
//           or forge lines of its own;
//   EMLINK  an existing file with more than one name.
// A regular file's descriptor is blocking; a character device's stays
// non-blocking.
int file_sink_start(file_sink *sink, const char *path);

// Rotates the file by size from now on (see file_rotation.h), keeping
// `keep` rotated files. Returns 0, or -1 with errno EINVAL when the file is
// not a regular file: only a file can be renamed and started anew.
int file_sink_rotate_by_size(file_sink *sink, size_t size, int keep);

// Stamps each line from now on. Returns 0, or -1 with errno set.
int file_sink_stamp_lines(file_sink *sink);

// Reopens the same name in the same directory, with the checks of
// file_sink_start. On success the old descriptor is closed and the state
// is FILE_OPEN; on failure the old descriptor is closed too, the state is
// FILE_LOST, and -1 is returned with errno set. No-op returning 0 on
// FILE_NONE.
int file_sink_reopen(file_sink *sink);

// Writes bytes [*done, run->len) of whole pieces, and advances *done. The
// file only ever holds whole lines: after a failure the lines are written
// one by one, and the file is cut back after any that did not go in
// whole; where it cannot be cut (a character device, an append-only file)
// the fragment gets a newline before the next line, as does a line whose
// next piece was lost.
// SINK_DONE once every byte is written or dropped (*done is run->len):
// then failed->count is how many lines were not written (each deserves a
// warning), with the errno of the last failure in failed->error (both left
// alone when none). SINK_BLOCKED: a character device takes no more for now;
// wait until `fd` is writable and call again with the same run and *done.
// Nothing is written unless FILE_OPEN: a lost file drops its pieces
// silently.
sink_status file_sink_write(file_sink *sink, const pieces *run, size_t *done, sink_failure *failed);

// For a start that failed: removes the file if the start created it and
// the name still leads to it (never a file that was there before), then
// closes as file_sink_close does.
void file_sink_discard(file_sink *sink);

// Closes the descriptor and the held directory, if any; the state is
// FILE_NONE.
void file_sink_close(file_sink *sink);

// The file's row for the relay's sink table; its `self` is a file_sink.
extern const sink_kind file_sink_kind;
