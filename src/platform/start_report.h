// How a start tells the process waiting on it how it went: records of a
// status byte, a length and a message, written each with one write(2) on a
// pipe or socket, so that a record never arrives torn. The reader takes the
// last whole record before the end of stream; no record at all means the
// writer ended before it could say anything.
#pragma once

#include <cstddef>

// A message longer than this is cut; one record then still fits in PIPE_BUF.
constexpr size_t START_REPORT_MESSAGE_MAX = 1024;

// Status 0 with an empty message is a success.
struct start_report {
    bool received = false; // a whole record arrived
    int read_error = 0;    // the reading failed with this errno: the outcome is unknown
    int status = 0;
    char message[START_REPORT_MESSAGE_MAX + 1] = {};
    size_t len = 0;
};

// Writes one record. Async-signal-safe, allocates nothing. Returns 0, or -1
// with errno set.
int start_report_write(int fd, int status, const char *message, size_t len);

// Reads records until the end of stream and keeps the last whole one. A
// read error other than EINTR ends the reading, with its errno in
// read_error.
void start_report_read(int fd, start_report *report);
