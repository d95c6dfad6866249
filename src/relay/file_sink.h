// The output file: opened for appending, reopened under the same path on
// request, and kept at whole lines when writes fail.
#pragma once

#include <cstddef>

#include "relay/sink_status.h"

enum file_sink_state {
    FILE_NONE, // no -o
    FILE_OPEN,
    FILE_LOST, // a reopen failed: pieces are dropped until one succeeds
};

struct file_sink {
    file_sink_state state = FILE_NONE;
    int fd = -1;
    const char *path = nullptr;
    // The file ends in part of a piece that could not be cut back out (a
    // character device, an append-only file): a newline goes in before the
    // next piece, so that it does not glue onto the fragment.
    bool torn = false;
    // A character device (a terminal, a console) may take its time: it is
    // left non-blocking and written with file_sink_write_stream, so that a
    // terminal nobody reads cannot hold the supervisor in a write.
    bool stream = false;
};

// Opens `path` write-only, creating (mode 0600) and appending, close-on-exec.
// Refuses a symbolic link at the path (ELOOP) and anything but a regular
// file or a character device (EINVAL; a FIFO without a reader or a socket
// gives ENXIO, a directory EISDIR); never blocks on a FIFO planted there.
// A regular file's descriptor is blocking once the type is checked; a
// character device's stays non-blocking (*stream is set, when given).
// Returns the descriptor, or -1 with errno set.
int file_sink_open(const char *path, bool *stream = nullptr);

// Opens `path` into the sink (state FILE_OPEN), or returns -1 with errno set
// and leaves it FILE_NONE.
int file_sink_start(file_sink *sink, const char *path);

// Reopens the same path. On success the old descriptor is closed and the
// state is FILE_OPEN; on failure the old descriptor is closed too, the state
// is FILE_LOST, and -1 is returned with errno set. No-op returning 0 on
// FILE_NONE.
int file_sink_reopen(file_sink *sink);

// Appends `len` bytes, which are whole pieces lying next to each other. One
// write carries them all; when it fails or comes up short, the pieces are
// written one by one, and the file is cut back after any piece that did not
// go in whole, so it only ever holds whole pieces; where it cannot be cut (a
// character device, an append-only file) the fragment gets a newline before
// the next piece. Returns how many pieces were not written (each deserves a
// warning), with the errno of the last failure in *error (0 when none).
// Nothing is written, and 0 returned, unless FILE_OPEN: a lost file drops
// its pieces silently.
size_t file_sink_write(file_sink *sink, const char *pieces, size_t len, int *error);

// For a stream sink: writes bytes [*done, len) of whole pieces and
// advances *done. SINK_BLOCKED: wait until `fd` is writable and call again.
// A failure drops the rest: *failures gets the pieces not written, from the
// one it hit on, and *error the errno. Nothing unless FILE_OPEN.
sink_status file_sink_write_stream(file_sink *sink, const char *pieces, size_t len, size_t *done,
                                   size_t *failures, int *error);

// Closes the descriptor, if any; the state is FILE_NONE.
void file_sink_close(file_sink *sink);
