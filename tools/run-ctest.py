#!/usr/bin/env python3
"""Runs one stage of the tests (a CTest preset) and reports it compactly.

  run-ctest.py RESULTS_DIR STAGE [CTEST_ARGUMENTS...]
      Runs `ctest --preset STAGE`, shows progress in one line (on a
      terminal) or as rows of dots (in a log), then prints every failing
      test's output in full and one line for the stage. Keeps CTest's own
      output in RESULTS_DIR/STAGE.log, its JUnit report in STAGE.xml and
      the counts in STAGE.json. Exits non-zero when any test failed.
  run-ctest.py RESULTS_DIR --not-built STAGE LOG
      Records that the stage could not be built (LOG is the build's log).
  run-ctest.py RESULTS_DIR --summary STAGE...
      One line per stage, the reasons tests were skipped and the failures;
      exits non-zero when any stage failed or did not run.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import time
import xml.etree.ElementTree as ET

WIDTH = max(40, min(shutil.get_terminal_size((100, 24)).columns, 100))

# "  12/256 Test  #34: e2e.Smoke.Case ......   Passed    0.25 sec"
RESULT = re.compile(r"^\s*(\d+)/(\d+) Test\s+#\d+: (.*?) \.*\s*"
                    r"(Passed|\*\*\*.*?|Not Run.*?)\s+([\d.]+) sec\s*$")


def kind_of(status):
    if status == "Passed":
        return "passed"
    if "Skipped" in status or "Disabled" in status:
        return "skipped"
    # Not Run without a skip: a missing program or a failed fixture.
    return "failed"


def shorten(text, width):
    return text if len(text) <= width else "..." + text[-(width - 3):]


class Progress:
    """One line rewritten in place on a terminal; rows of marks elsewhere
    (. passed, s skipped, F failed)."""

    ROW = 50

    def __init__(self, stage):
        self.stage = stage
        self.live = sys.stdout.isatty()
        self.column = 0
        self.notes = []  # failures, printed under the row of marks they are in
        self.counts = {"passed": 0, "failed": 0, "skipped": 0}

    def result(self, done, total, name, status, seconds):
        kind = kind_of(status)
        self.counts[kind] += 1
        if kind == "failed":
            note = shorten(f"FAILED  {name}  ({status.strip('*')}, {seconds} s)", WIDTH - 1)
            if self.live:
                sys.stdout.write("\r\033[K" + note + "\n")
            else:
                self.notes.append(note)
        if self.live:
            head = (f"{self.stage} {done}/{total}  {self.counts['failed']} failed  "
                    f"{self.counts['skipped']} skipped  ")
            line = head + shorten(name, WIDTH - 1 - len(head))
            sys.stdout.write("\r\033[K" + line[:WIDTH - 1])
        else:
            if self.column == 0:
                sys.stdout.write("  ")
            sys.stdout.write({"passed": ".", "skipped": "s", "failed": "F"}[kind])
            self.column += 1
            if self.column == self.ROW or done == total:
                sys.stdout.write(" " * (self.ROW - self.column) + f"  {done}/{total}\n")
                self.column = 0
                self.flush_notes()
        sys.stdout.flush()

    def flush_notes(self):
        for note in self.notes:
            print(note)
        self.notes = []

    def finish(self):
        if self.live:
            sys.stdout.write("\r\033[K")
        elif self.column:
            sys.stdout.write("\n")
            self.column = 0
        self.flush_notes()
        sys.stdout.flush()


def skip_reason(output, junit_message):
    """GoogleTest's message for GTEST_SKIP, else the test's last words."""
    lines = output.splitlines()
    for at, line in enumerate(lines):
        if line.endswith(": Skipped"):
            reason = []
            for follow in lines[at + 1:]:
                if follow.startswith("[  SKIPPED ]"):
                    break
                if follow.strip():
                    reason.append(follow.strip())
            if reason:
                return " ".join(reason)
    words = [line.strip() for line in lines if line.strip()]
    if words:
        return words[-1]
    return junit_message or "no reason given"


def read_junit(path):
    cases = []
    for case in ET.parse(path).getroot().iter("testcase"):
        out = case.find("system-out")
        skipped = case.find("skipped")
        cases.append({
            "name": case.get("name"),
            "status": case.get("status"),
            "output": out.text if out is not None and out.text else "",
            "skip_message": skipped.get("message", "") if skipped is not None else "",
        })
    return cases


def stage_line(report):
    if report.get("error"):
        return f"{report['stage']:<9} {report['error']}"
    return (f"{report['stage']:<9} {report['passed']:4d} passed  {report['failed']:3d} failed  "
            f"{report['skipped']:3d} skipped  {report['seconds']:5.0f} s")


def write_report(results, report):
    with open(os.path.join(results, report["stage"] + ".json"), "w") as out:
        json.dump(report, out, indent=1)


def run(results, stage, extra):
    junit = os.path.abspath(os.path.join(results, stage + ".xml"))
    log_path = os.path.join(results, stage + ".log")
    for stale in (junit, log_path):
        if os.path.exists(stale):
            os.remove(stale)
    command = ["ctest", "--preset", stage, "--output-junit", junit,
               "--test-output-size-failed", "0", "--test-output-size-passed", "65536"] + extra
    progress = Progress(stage)
    statuses = {}
    start = time.monotonic()
    with open(log_path, "w") as log:
        ctest = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 text=True, errors="replace")
        for line in ctest.stdout:
            log.write(line)
            match = RESULT.match(line.rstrip("\n"))
            if match:
                done, total, name, status, seconds = match.groups()
                statuses[name] = (status.strip("*").strip(), seconds)
                progress.result(int(done), int(total), name, status, seconds)
        code = ctest.wait()
    progress.finish()
    seconds = time.monotonic() - start

    report = {"stage": stage, "passed": 0, "failed": 0, "skipped": 0, "seconds": seconds,
              "failures": [], "skips": []}
    if not os.path.exists(junit):
        with open(log_path) as log:
            tail = log.read().splitlines()[-20:]
        print("\n".join(tail))
        report["error"] = f"ctest ended with status {code} before running tests (see {log_path})"
        write_report(results, report)
        print(stage_line(report))
        return 1

    for case in read_junit(junit):
        if case["name"] in statuses:
            status, secs = statuses[case["name"]]
            kind = kind_of(status)
        else:
            status, secs = case["status"], "?"
            kind = {"run": "passed", "fail": "failed"}.get(case["status"], "skipped")
        report[kind] += 1
        if kind == "failed":
            report["failures"].append({"name": case["name"], "status": status})
            print(f"==== {case['name']}: {status} after {secs} s; its output:")
            sys.stdout.write(case["output"])
            if case["output"] and not case["output"].endswith("\n"):
                sys.stdout.write("\n")
            print(f"==== end of {case['name']}")
        elif kind == "skipped":
            report["skips"].append({"name": case["name"],
                                    "reason": skip_reason(case["output"], case["skip_message"])})
    if code != 0 and report["failed"] == 0:
        report["error"] = f"ctest ended with status {code} (see {log_path})"
    write_report(results, report)
    print(stage_line(report))
    return 1 if code != 0 or report["failed"] else 0


def summary(results, stages):
    reports = []
    for stage in stages:
        path = os.path.join(results, stage + ".json")
        if os.path.exists(path):
            with open(path) as report:
                reports.append(json.load(report))
        else:
            reports.append({"stage": stage, "error": "did not run"})
    print("== summary")
    for report in reports:
        print(stage_line(report))
    reasons = {}
    for report in reports:
        for skip in report.get("skips", []):
            reasons.setdefault((report["stage"], skip["reason"]), []).append(skip["name"])
    if reasons:
        print("skipped:")
        for (stage, reason), names in reasons.items():
            print(textwrap.fill(f"{stage}: {reason}", WIDTH - 1, initial_indent="  ",
                                subsequent_indent="    "))
            for name in names:
                print("      " + shorten(name, WIDTH - 7))
    failed = [(r["stage"], f) for r in reports for f in r.get("failures", [])]
    if failed:
        print("failed:")
        for stage, failure in failed:
            print(shorten(f"  {stage}: {failure['name']} ({failure['status']})", WIDTH - 1))
    return 1 if failed or any(r.get("error") for r in reports) else 0


def main(argv):
    if len(argv) >= 3 and argv[2] == "--summary":
        return summary(argv[1], argv[3:])
    if len(argv) == 5 and argv[2] == "--not-built":
        report = {"stage": argv[3], "error": f"not built (see {argv[4]})"}
        write_report(argv[1], report)
        return 1
    if len(argv) >= 3 and not argv[2].startswith("-"):
        os.makedirs(argv[1], exist_ok=True)
        return run(argv[1], argv[2], argv[3:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
