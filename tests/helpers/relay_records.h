// What the relay's sinks were sent, read back and checked against the
// pieces: shared by the unit tests and the fuzz target, so no test
// framework here.
#pragma once

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <vector>

// Every record queued on a datagram or seqpacket socket, each whole: the
// buffer is larger than any write the relay makes.
inline std::vector<std::string> receive_records(int fd) {
    std::vector<std::string> records;
    static std::vector<char> record(1 << 20);
    for (;;) {
        ssize_t n = recv(fd, record.data(), record.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return records;
        }
        records.emplace_back(record.data(), std::min(static_cast<size_t>(n), record.size()));
    }
}

// Whether `writes`, in order, are the pieces grouped whole: each write is a
// run of consecutive pieces, and together they are all of them.
inline bool whole_pieces(const std::vector<std::string> &writes,
                         const std::vector<std::string> &pieces) {
    size_t next = 0;
    for (const std::string &write : writes) {
        std::string run;
        while (run.size() < write.size() && next < pieces.size()) {
            run += pieces[next++];
        }
        if (run != write) {
            return false;
        }
    }
    return next == pieces.size();
}
