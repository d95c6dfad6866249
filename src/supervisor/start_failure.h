// A start that failed after detaching: the waiting invoker is told why,
// and prints it as err(3) would, with the status it is to exit with.
#pragma once

// `format` names what failed; with `with_errno`, the text of errno
// follows, as err(3) adds it.
void report_start_failure(int status, bool with_errno, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
