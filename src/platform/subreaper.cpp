/*
 * Turns on the calling process's child subreaper attribute with one prctl call.
 */
#include "platform/subreaper.h"

#include <sys/prctl.h>

int become_subreaper() {
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}
