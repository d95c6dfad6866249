// Temporary: replaced by the full syslog client.
#include "relay/syslog_sink.h"

#include <syslog.h>

int syslog_sink_open(syslog_sink *sink) {
    openlog(sink->tag, LOG_PID | LOG_NDELAY, sink->facility);
    return 0;
}

sink_status syslog_sink_send(syslog_sink *sink, const char *piece, size_t len) {
    syslog(sink->priority, "%.*s", static_cast<int>(len), piece);
    return SINK_DONE;
}

void syslog_sink_close(syslog_sink *) {
    closelog();
}
