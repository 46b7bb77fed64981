#!/usr/bin/env python3
"""An age, a time-out, a pace, a back-off or a deadline is measured on the monotonic clock
(core::steadyMs, core::Stopwatch, core::Deadline, core::bootMs; runtime/clock.h): the system time
jumps when it is set (by NTP, by hand, by a restored snapshot), and a duration measured on it is
then wrong by the size of the step. The wall clock is read only where a time is shown, logged,
sent, stored across restarts or compared with a time made elsewhere (a token's expiry).

This check fails, naming file:line, for every read of the wall clock in a source file that is not
on the allow-list below: std::time(...), time(nullptr), std::chrono::system_clock::now,
core::epochMs(), gettimeofday, CLOCK_REALTIME and g_get_real_time. Comments and string literals
are set aside. A file that needs the wall clock for one of the reasons above goes on the list,
with its reason; a duration in such a file is still measured on the monotonic clock.

Usage: check-wall-clock.py [folder]     (default: src/ of the repository)
       check-wall-clock.py --self-test
"""

import os
import re
import sys
import tempfile

# File (relative to src/) -> why it reads the wall clock.
ALLOWED = {
    # The helpers themselves.
    "runtime/clock.h": "defines epochMs, the one reading of the wall clock",
    "runtime/time_utils.cpp": "the current time as text; the SNTP offset against a server's time",
    # Times that are sent or shown.
    "runtime/controller_module.cpp": "the time stamp of an error event sent to the controller",
    "runtime/service_health.cpp": "since when a part is up or down, shown by the status",
    "runtime/cbt.cpp": "a CBT's time stamps, and the first tag taken from the time",
    "runtime/state_file_recovery.cpp": "the time in the name of a file set aside",
    "engine/links/link_test_state.cpp": "when the last link test ran, reported in the statistics",
    "api/version_updater_module.cpp": "when the version was last checked, shown by the status",
    "api/api_routes.cpp": "the connection history from a time, now by default",
    "session/core_module_links.cpp": "the time stamps of link reports sent to the controller",
    "session/core_module_login.cpp": "a stored token's expiry; the next key login shown",
    "session/core_module_token.cpp": "a token's expiry, a time the identity provider made",
    "service/log_archive.cpp": "the file times in a log archive",
    "service/crash_reporter.cpp": "the time of a crash, written to its report",
    "linkmanager/link.cpp": "a link's creation and update times, shown and sent",
    "linkmanager/link_manager.cpp": "link event times sent to the controller (nowMs)",
    "linkmanager/link_manager_posture.cpp": "the posture report's time, corrected by SNTP",
    "controller/server_endpoints.cpp": "the send time of events sent to the controller",
    # Times stored across restarts of the service, compared with the wall clock at the next
    # start (a time ahead of now, left by a clock set back, counts as unknown).
    "linkmanager/link_manager_turn.cpp": "the best relay's test time, stored",
    "linkmanager/link_manager_tunnels.cpp": "the stored best relay's age at start",
    "session/core_module_setup.cpp": "the times of restarts for new settings, stored",
}

READS = re.compile(
    r"std::time\s*\(|(?<![\w:.>])time\s*\(\s*(?:nullptr|NULL|0)\s*\)|system_clock::now"
    r"|\bepochMs\s*\(|\bgettimeofday\s*\(|\bCLOCK_REALTIME\b|\bg_get_real_time\s*\(")
# Comments and literals, whose text is no code.
NOT_CODE = re.compile(
    r'R"(?P<delim>[^(\s]*)\((?:.|\n)*?\)(?P=delim)"'
    r'|"(?:\\.|[^"\\\n])*"'
    r"|'(?:\\.|[^'\\\n])+'"
    r"|//[^\n]*"
    r"|/\*(?:.|\n)*?\*/")


def blank(match):
    # Keeps the line breaks, so that line numbers stay right.
    return re.sub(r"[^\n]", " ", match.group(0))


def findings(root):
    out = []
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h", ".cc", ".hpp", ".c")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if relative in ALLOWED:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                code = NOT_CODE.sub(blank, f.read())
            for number, line in enumerate(code.split("\n"), 1):
                match = READS.search(line)
                if match:
                    out.append(f"{path}:{number}: reads the wall clock ({match.group(0).strip()}): "
                               "measure a duration on the monotonic clock (runtime/clock.h), or "
                               "add the file to scripts/check-wall-clock.py's list with its reason")
    return out


def self_test():
    samples = {
        "a/flagged.cpp": ("x = std::time(nullptr);\ny = std::chrono::system_clock::now();\n"
                          "z = core::epochMs();\nw = time(NULL);\n"),
        "a/quiet.cpp": ('// std::time(nullptr) in a comment\nconst char* s = "epochMs()";\n'
                        "/* system_clock::now */ int runtime(0); x = core::steadyMs();\n"
                        "y = stateTime(0); z = lifetime (0);\n"),
        "runtime/clock.h": "return std::chrono::system_clock::now();\n",
    }
    with tempfile.TemporaryDirectory() as root:
        for relative, text in samples.items():
            os.makedirs(os.path.dirname(os.path.join(root, relative)), exist_ok=True)
            with open(os.path.join(root, relative), "w") as f:
                f.write(text)
        found = [line[len(root) + 1:].split(": ")[0] for line in findings(root)]
    expected = ["a/flagged.cpp:1", "a/flagged.cpp:2", "a/flagged.cpp:3", "a/flagged.cpp:4"]
    if found != expected:
        print(f"self-test: found {found}, expected {expected}")
        return 1
    return 0


def main(args):
    if args == ["--self-test"]:
        return self_test()
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                             "src")
    problems = findings(root)
    for problem in problems:
        print(problem)
    missing = [f for f in ALLOWED if not os.path.exists(os.path.join(root, f))]
    for name in missing:
        print(f"{name}: on the wall clock's list but not in {root}: take it off the list")
    return 1 if problems or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
