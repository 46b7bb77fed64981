#!/usr/bin/env python3
"""The properties CTest really gives the discovered tests of a build folder, as `ctest
--show-only=json-v1` reports them: every test of an end-to-end program (e2e_*) carries the labels
"e2e" and "root" and a timeout, every unit program's test the label "unit", and every name in
tests/long_test_costs.cmake is a test of the build (CTest ignores a name it does not know, so a
renamed test would silently start last again).

Usage: check-test-properties.py <source-dir> <build-dir>
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


def show(build):
    """What `ctest --show-only=json-v1` says of the build folder. CTest (even only listing) writes
    Testing/Temporary/LastTest.log in the folder it reads, and this runs as a test of that very
    folder: it reads a copy of the folder's test files instead, so that the run's own log (which
    scripts/failed-tests.sh reads for the failed tests' output) stays whole."""
    with tempfile.TemporaryDirectory(prefix="orvane-test-properties-") as copy:
        for folder, _, files in os.walk(build):
            if "CTestTestfile.cmake" not in files:
                continue
            target = os.path.join(copy, os.path.relpath(folder, build))
            os.makedirs(target, exist_ok=True)
            shutil.copy(os.path.join(folder, "CTestTestfile.cmake"), target)
        return subprocess.run(["ctest", "--test-dir", copy, "--show-only=json-v1"], check=True,
                              capture_output=True, text=True).stdout


def main(source, build):
    shown = show(build)
    tests = json.loads(shown)["tests"]
    faults = []
    names = set()
    for test in tests:
        name = test["name"]
        names.add(name)
        command = test.get("command") or [""]
        program = command[0].rsplit("/", 1)[-1]
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = set(props.get("LABELS", []))
        if program.startswith("e2e_"):
            if not {"e2e", "root"} <= labels or "TIMEOUT" not in props:
                faults.append(f"{name} ({program}): labels {sorted(labels)}, "
                              f"timeout {props.get('TIMEOUT')}")
        elif program.startswith("unit_") and "unit" not in labels:
            faults.append(f"{name} ({program}): labels {sorted(labels)}")
    with open(f"{source}/tests/long_test_costs.cmake", encoding="utf-8") as costs:
        for listed in re.findall(r'^\s*"([^"=]+)=\d+"', costs.read(), re.MULTILINE):
            if listed not in names:
                faults.append(f"tests/long_test_costs.cmake names {listed}, no test of this build")
    for fault in faults:
        print(fault)
    print(f"{len(tests)} tests read, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
