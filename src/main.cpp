// ravlet: run a command detached from the terminal, and optionally stay
// behind as its supervisor.
#include <cerrno>
#include <cstdlib>
#include <err.h>
#include <paths.h>

#include "cli/parse_command_line.h"
#include "exit_status.h"
#include "platform/inherited_fds.h"
#include "platform/proc_title.h"
#include "platform/standard_fds.h"
#include "query/status_query.h"
#include "supervisor/start_up.h"
#include "supervisor/state.h"

// Static, like all the supervisor's state: it lives as long as the process
// and costs no stack or heap.
static supervisor_state state;
static run_settings settings;

int main(int argc, char **argv) {
    // First, before anything is opened. Its failure is told once the
    // command line has said which status it gets; the parser opens nothing.
    int filled = fill_standard_fds(_PATH_DEVNULL);
    int fill_error = errno;
    // Before anything reads argv: the title will overwrite its memory.
    char **args = proc_title_init(argc, argv);
    // The parser opens nothing; what it finds says which inherited
    // descriptor is handed to the start on purpose (-U, the host's).
    settings = parse_command_line(argc, args);
    const int kept[] = {settings.notification_fd};
    close_inherited_fds(kept, settings.notification_fd != -1 ? 1 : 0);
    if (filled == -1) {
        // On standard error if that one is open; nothing has been created.
        errno = fill_error;
        err(settings.status_query ? static_cast<int>(QUERY_UNKNOWN) : EXIT_USAGE, "%s",
            _PATH_DEVNULL);
    }
    if (settings.status_query) {
        std::exit(status_query(&settings));
    }
    start_up(&state, &settings);
}
