// ravlet: run a command detached from the terminal, and optionally stay
// behind as its supervisor.
#include <fcntl.h>

#include "cli/parse_command_line.h"
#include "platform/inherited_fds.h"
#include "platform/proc_title.h"
#include "supervisor/start_up.h"
#include "supervisor/state.h"

// Static, like all the supervisor's state: it lives as long as the process
// and costs no stack or heap.
static supervisor_state state;
static run_settings settings;

// A standard stream the invoker left closed would be taken by the first
// file opened (a pidfile, the output file, the log socket), which the null
// device put on 0, 1 and 2 when detaching would then replace.
static void fill_standard_streams() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1) {
            // The lowest free descriptor, so it is `fd` itself.
            (void)open("/dev/null", O_RDWR);
        }
    }
}

int main(int argc, char **argv) {
    fill_standard_streams();
    note_inherited_fds();
    // Before anything reads argv: the title will overwrite its memory.
    char **args = proc_title_init(argc, argv);
    settings = parse_command_line(argc, args);
    start_up(&state, &settings);
}
