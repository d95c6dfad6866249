// Facts about processes, read from /proc and waitpid: whether one lives,
// its children, its status fields, its descriptors and the signals waiting
// for it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The wait status is a normal exit with `code`.
bool exited_with(int status, int code);

// The first child of `pid` (from /proc/PID/task/PID/children), or 0.
pid_t first_child_of(pid_t pid);

// The process exists and is not a zombie.
bool process_alive(pid_t pid);
// The process is gone or a zombie. Reaps it when it is our child.
bool process_gone(pid_t pid);
// This process's children that are not zombies. Once an invoker has been
// reaped, what it detached is among them (we are a subreaper).
std::vector<pid_t> live_children();
std::string proc_cmdline(pid_t pid); // NULs shown as spaces, trailing ones cut
std::string proc_status_field(pid_t pid, const std::string &key);
std::string proc_exe(pid_t pid); // target of /proc/PID/exe, "" when unreadable
// The process sleeps: it waits in the kernel for something (state S), not
// running and not about to. Checked after a fact that woke it (a line it
// was sent, a stream that ended, a signal), it has dealt with that fact
// and gone back to waiting, whatever it waits on.
bool sleeping(pid_t pid);

struct proc_entry {
    pid_t pid;
    char state; // as /proc/PID/stat gives it: 'Z' for a zombie
};

// Every process whose parent is `parent`, zombies too.
std::vector<proc_entry> children_of(pid_t parent);

// The signal waits in the process's pending sets: sent to it and not yet
// taken (blocked there, or the process has not run since).
bool signal_pending(pid_t pid, int signo);
// How often the process has gone to sleep of its own accord: it grows each
// time the process goes back to a wait.
long voluntary_switches(pid_t pid);
// The signal sent to the process has been taken: it is no longer pending,
// and the process has gone back to sleep since it had slept
// `switches_before` times (read before the signal was sent).
bool took_signal(pid_t pid, int signo, long switches_before);

// Where each of the process's descriptors leads, as /proc shows it.
std::vector<std::string> open_files(pid_t pid);

// Bytes waiting in the pipe that descriptor `fd` of `pid` is an end of;
// -1 when it cannot be looked at.
int pipe_bytes_pending(pid_t pid, int fd);
// That pipe has no page free: its writer waits, or is about to, until its
// reader takes some.
bool pipe_full(pid_t pid, int fd);
