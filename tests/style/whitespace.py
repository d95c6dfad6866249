#!/usr/bin/env python3
"""Every text file of the project ends its lines without trailing blanks or
carriage returns, and ends with a newline.

The files are git's tracked ones (or the tree without its build directories
where there is no git); files with a NUL byte count as binary and are left
out, and so are the fuzzers' inputs, which are bytes, not text.

usage: whitespace.py SOURCE_DIR
"""
import os
import subprocess
import sys

SKIPPED_PREFIXES = ("tests/fuzz/corpus/", "tests/fuzz/crashes/")


def project_files(root):
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                                capture_output=True).stdout
        return [name.decode() for name in listed.split(b"\0") if name]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for directory, subdirectories, files in os.walk(root):
            subdirectories[:] = [d for d in subdirectories
                                 if d != ".git" and not d.startswith("build")]
            names += [os.path.relpath(os.path.join(directory, f), root) for f in files]
        return names


def problems(data):
    if b"\0" in data or not data:
        return []
    found = []
    for number, line in enumerate(data.split(b"\n"), 1):
        if line.endswith(b"\r"):
            found.append(f"{number}: carriage return")
        elif line != line.rstrip(b" \t"):
            found.append(f"{number}: trailing whitespace")
    if not data.endswith(b"\n"):
        found.append("no newline at the end")
    return found


def main():
    root = sys.argv[1]
    checked = 0
    failures = 0
    for name in sorted(project_files(root)):
        if name.startswith(SKIPPED_PREFIXES):
            continue
        path = os.path.join(root, name)
        if os.path.islink(path) or not os.path.isfile(path):
            continue
        with open(path, "rb") as source:
            data = source.read()
        checked += 1
        for problem in problems(data):
            print(f"{name}:{problem}")
            failures += 1
    if checked == 0:
        print(f"whitespace: found no file in {root}")
        return 1
    if failures:
        print(f"whitespace: {failures} problems")
        return 1
    print(f"whitespace: {checked} files, no trailing blank, each ends with a newline")
    return 0


if __name__ == "__main__":
    sys.exit(main())
