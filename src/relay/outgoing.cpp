#include "relay/outgoing.h"

sink_status outgoing_write(void *sink, byte_stream_write write, const pieces *ready, size_t *offset,
                           sink_failure *failed) {
    if (*offset >= ready->len) {
        *offset = ready->len;
        return SINK_DONE;
    }
    return write(sink, ready, offset, failed);
}
