// Opening the output file at its held name, as the start, a reopen and a
// rotation all do: created when missing, or taken only when it passes the
// checks that keep another user's file, a link or a FIFO out.
#pragma once

#include <sys/stat.h>

#include "platform/held_path.h"

// Opens or creates the file at `where` (see file_sink_start for the
// checks and the errors). Returns the descriptor, or -1 with errno set
// and nothing created; *created tells whether it was made now, *stream
// whether it is a character device (left non-blocking), and *st
// describes it.
int file_open_checked(const held_path *where, bool *stream, bool *created, struct stat *st);

// Closing a descriptor that is given up on: it is released even when close
// reports an error, and no byte could be saved by knowing; errno is kept
// for the caller.
void file_close_quietly(int fd);
