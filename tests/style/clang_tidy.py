#!/usr/bin/env python3
"""Runs clang-tidy, with the project's .clang-tidy, on the sources of a build
whose path matches a pattern, a few files at a time.

Every finding is an error (.clang-tidy says so). Prints each file's findings
whole, one file after another, and fails when a file has any, or when the
pattern matches no source of the build: a check over nothing passes by
chance.

usage: clang_tidy.py CLANG_TIDY BUILD_DIR JOBS PATTERN
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys


def tidy(clang_tidy, build_dir, path):
    run = subprocess.run([clang_tidy, "-p", build_dir, "--quiet", path],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    # "N warnings generated." counts what the header filter hid.
    text = "\n".join(line for line in run.stdout.decode(errors="replace").splitlines()
                     if not re.fullmatch(r"\d+ warnings? generated\.", line))
    return path, run.returncode, text


def main():
    clang_tidy, build_dir, jobs, pattern = sys.argv[1:5]
    database = os.path.join(build_dir, "compile_commands.json")
    try:
        with open(database, encoding="utf-8") as source:
            entries = json.load(source)
    except (OSError, ValueError) as error:
        print(f"clang_tidy: {database}: {error}")
        return 1
    paths = sorted({os.path.normpath(os.path.join(entry["directory"], entry["file"]))
                    for entry in entries})
    chosen = [path for path in paths if re.search(pattern, path)]
    if not chosen:
        print(f"clang_tidy: no source of {database} matches {pattern}")
        return 1
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=int(jobs)) as pool:
        for path, status, text in pool.map(lambda p: tidy(clang_tidy, build_dir, p), chosen):
            if status != 0:
                failed.append(path)
                print(text or f"{path}: clang-tidy exited {status}")
    if failed:
        print(f"clang_tidy: findings in {len(failed)} of {len(chosen)} files")
        return 1
    print(f"clang_tidy: {len(chosen)} files, no finding")
    return 0


if __name__ == "__main__":
    sys.exit(main())
