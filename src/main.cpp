// ravlet: run a command detached from the terminal, and optionally stay
// behind as its supervisor.
#include "cli/parse_command_line.h"
#include "platform/proc_title.h"
#include "supervisor/start_up.h"
#include "supervisor/state.h"

// Static, like all the supervisor's state: it lives as long as the process
// and costs no stack or heap.
static supervisor_state state;
static run_settings settings;

int main(int argc, char **argv) {
    // Before anything reads argv: the title will overwrite its memory.
    char **args = proc_title_init(argc, argv);
    settings = parse_command_line(argc, args);
    start_up(&state, &settings);
}
