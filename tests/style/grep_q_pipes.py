#!/usr/bin/env python3
"""No command's output is piped into grep -q (or grep --quiet).

grep -q leaves at its first match; a writer still writing then dies of
SIGPIPE, and under pipefail the pipeline fails although the text matched.
The output is held in a file or a variable and searched there instead. The
shell, CMake and Python files of the project are read, a pipe at the end of
one line and the grep on the next counting too.

usage: grep_q_pipes.py SOURCE_DIR
"""
import os
import re
import sys

from whitespace import project_files

PIPE_INTO_GREP_Q = re.compile(
    r"\|[ \t]*(?:\\?\n[ \t]*)?grep[ \t]+(?:-[A-Za-z]*q[A-Za-z]*|--quiet|--silent)\b")
CHECKED_SUFFIXES = (".sh", ".py", ".cmake", ".cmake.in", "CMakeLists.txt")


def is_checked(root, name):
    if name.startswith(("tests/fuzz/corpus/", "tests/fuzz/crashes/")):
        return False
    if name.endswith(CHECKED_SUFFIXES) or name == "completions/ravlet":
        return True
    try:
        with open(os.path.join(root, name), "rb") as source:
            first = source.readline()
    except OSError:
        return False
    return re.match(rb"#!.*[/ ](sh|bash|dash|python3?)\s", first) is not None


def main():
    root = sys.argv[1]
    checked = 0
    found = 0
    for name in sorted(project_files(root)):
        path = os.path.join(root, name)
        if os.path.islink(path) or not os.path.isfile(path) or not is_checked(root, name):
            continue
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
        checked += 1
        for match in PIPE_INTO_GREP_Q.finditer(text):
            line = text.count("\n", 0, match.start()) + 1
            print(f"{name}:{line}: output piped into grep -q; grep a file or a variable")
            found += 1
    if checked == 0:
        print(f"grep_q_pipes: found no script in {root}")
        return 1
    if found:
        return 1
    print(f"grep_q_pipes: {checked} files, no pipe into grep -q")
    return 0


if __name__ == "__main__":
    sys.exit(main())
