// What a sink that may be slow says of a call.
#pragma once

enum sink_status {
    SINK_DONE,    // taken, or dropped for good
    SINK_BLOCKED, // cannot take it now: wait until its descriptor is writable, then call again
};
