#!/usr/bin/env python3
"""Process 1 of the examples' own pid namespace.

A detached supervisor's parent is init, and only init sees its exit status:
this one runs the given command, reaps every process of the namespace that
ends, and appends "PID STATUS" to a file for each (the status as a shell
gives it: the exit code, or 128 plus the signal number), so that the test can
read what a service manager would. It returns the command's status once the
command has ended; the kernel then ends whatever is left in the namespace.

usage: examples_init.py STATUS_FILE COMMAND [ARGUMENT...]
"""
import os
import sys


def shell_status(wait_status):
    code = os.waitstatus_to_exitcode(wait_status)
    return code if code >= 0 else 128 - code


def main():
    status_file = sys.argv[1]
    command = sys.argv[2:]
    child = os.fork()
    if child == 0:
        os.execvp(command[0], command)
    while True:
        try:
            pid, wait_status = os.wait()
        except ChildProcessError:
            return 1
        status = shell_status(wait_status)
        if pid == child:
            return status
        # Opened by name each time: the test lays a fresh file system over
        # the file's directory after this process has started.
        try:
            with open(status_file, "a", encoding="ascii") as record:
                record.write(f"{pid} {status}\n")
        except OSError as error:
            print(f"examples_init: {status_file}: {error}", file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
