#!/usr/bin/env python3
"""Prints, for each test that failed in a build's last CTest run, the end of its output.

The test command runs every stage before it reports, so a failure early on scrolls far out of
sight; this puts what failed, and why, at the end of the log.
Usage: scripts/ctest-failures.py BUILD_DIR [LINES]
"""
import pathlib
import re
import sys

SEPARATOR = "-" * 58


def failed_tests(log_text):
    """Yields (name, output lines, verdict) for each test that did not pass."""
    for block in re.split(r"^(?=\d+/\d+ Testing: )", log_text, flags=re.M):
        head = re.match(r"\d+/\d+ Testing: (\S+)", block)
        if not head:
            continue
        output = block.partition("Output:\n" + SEPARATOR + "\n")[2]
        output, _, tail = output.partition("<end of output>")
        verdict = next((line for line in tail.splitlines() if line.startswith("Test ")
                        and not line.startswith("Test time")), "")
        if verdict != "Test Passed.":
            yield head.group(1), output.splitlines(), verdict or "no verdict"


def main():
    build = pathlib.Path(sys.argv[1])
    keep = int(sys.argv[2]) if len(sys.argv) > 2 else 80
    log = build / "Testing" / "Temporary" / "LastTest.log"
    if not log.is_file():
        print(f"== {build.name}: no test log at {log}")
        return
    for name, lines, verdict in failed_tests(log.read_text(errors="replace")):
        print(f"== {build.name}: {name}: {verdict}; the last {min(keep, len(lines))} of "
              f"{len(lines)} lines of its output:")
        for line in lines[-keep:]:
            print("   " + line)


if __name__ == "__main__":
    main()
