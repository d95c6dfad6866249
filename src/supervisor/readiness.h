// Readiness, -N: the command tells when it is ready on a socket of the
// supervisor's, in the protocol of sd_notify(3), whose name it alone gets
// as NOTIFY_SOCKET. A message counts only when the kernel's word for its
// sender is the command or a process whose chain of parents reaches the
// supervisor: the abstract name has no permissions, so this is the one
// gate. What a message says becomes events of the run's phase; its
// STATUS= text waits for the next run-end line.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "platform/notify_socket.h"

// Without -k, what a run that is not ready gets between its SIGTERM and
// the SIGKILL for all of it.
constexpr long UNREADY_GRACE_NS = 2L * 1000 * 1000 * 1000;

// The command's STATUS= text is another user's, perhaps: it is kept
// escaped and this long at most.
constexpr size_t STATUS_MAX = 200;

struct readiness {
    int fd = -1;
    char name[NOTIFY_NAME_MAX] = {};  // "@ravlet/...", the command's NOTIFY_SOCKET
    char status[STATUS_MAX + 1] = {}; // the last STATUS=, escaped; "" for none
    bool warned = false;              // a message from elsewhere has had its warning
};

// What one message says that means something here; other fields are
// ignored.
struct notify_fields {
    bool ready = false;  // READY=1
    int error = 0;       // ERRNO=, 0 for none
    long extend_ns = -1; // EXTEND_TIMEOUT_USEC= in nanoseconds, -1 for none
    bool has_status = false;
    char status[STATUS_MAX + 1] = {}; // STATUS=, escaped
};

// Reads the fields of a message of `len` bytes, one "NAME=value" a line.
// With `cut`, its last line may be cut short, and is left out. A value
// that is not what its field takes is ignored; a later field overrides an
// earlier one. Pure.
void notify_fields_parse(const char *text, size_t len, bool cut, notify_fields *fields);

// Writes `text` into `out` with each control character, '"' and '\\' as
// \xHH, cut to at most `size` - 1 bytes, never inside an escape or a UTF-8
// sequence, and terminated. Returns its length. Pure.
size_t status_escape(const char *text, size_t len, char *out, size_t size);

// Creates the socket under a fresh name. Returns 0, or -1 with errno set.
int readiness_open(readiness *r);

// Takes the next message of the command's processes (`command`, -1 when
// there is none, and the descendants of `supervisor`) and fills *fields;
// a STATUS= is kept in r->status too. Messages from anyone else are
// dropped, the first with a warning. Each message taken, believed or not,
// costs one of *budget: anyone on the machine can send to the socket, and
// a flood must not hold the loop. Returns 1 for a message, 0 when none is
// left, the budget is spent or there is no socket (no -N), -1 with errno
// set when the socket failed.
int readiness_next(readiness *r, pid_t command, pid_t supervisor, notify_fields *fields,
                   int *budget);

// Drops what is still queued, from a run that is over.
void readiness_discard(readiness *r);

// The status has been told in a run-end line.
void readiness_forget_status(readiness *r);

void readiness_close(readiness *r);
