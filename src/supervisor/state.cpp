/*
 * Flags of a type that a signal handler may set, all starting clear.
 */
#include "supervisor/flags.h"

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t child_exited = 0;
volatile sig_atomic_t reopen_requested = 0;
