#!/usr/bin/python3
"""The summary that ends ./test.sh: one row a stage (its time, tests passed,
skipped and failed), then every skipped test with its reason and every test
that failed. Every test runs once: one that passes only on a second try is a
failure here. The exit status is 1 when anything failed, except in a stage
whose name starts with "stress" (tests whose timing depends on the machine,
shown but not gating).

    scripts/test-table.py RESULTS_DIR

RESULTS_DIR/stages has a line a stage, fields separated by tabs: the name,
seconds taken, exit status, then any number of JUnit files (ctest's, or
GoogleTest's and the Python tests' own, a case each)."""
import os
import re
import sys
import xml.etree.ElementTree as ET


def cases(path):
    """{test name: (outcome, reason)}, outcome "passed", "skipped" or "failed"."""
    out = {}
    if not os.path.exists(path):
        return out
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        return out
    for case in root.iter("testcase"):
        name = case.get("name", "?")
        if "." not in name and case.get("classname"):
            name = case.get("classname") + "." + name
        text = case.findtext("system-out") or ""
        if case.find("failure") is not None or case.get("status") == "fail":
            out[name] = ("failed", "")
        elif (case.find("skipped") is not None or case.get("status") in ("notrun", "disabled")
              or case.get("result") == "skipped"):
            out[name] = ("skipped", reason(text, case))
        else:
            out[name] = ("passed", "")
    return out


def reason(text, case):
    """A skipped test's own words: GoogleTest's line after "Skipped", or a
    script's "skipped: ..." line."""
    m = re.search(r": Skipped\n(.+)", text)
    if m:
        return m.group(1).strip()
    m = re.search(r"^skipped: (.+)$", text, re.M)
    if m:
        return m.group(1).strip()
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    # GoogleTest's own XML puts "file:line" on a line before the reason.
    return message.strip().splitlines()[-1] if message.strip() else "no reason given"


def duration(seconds):
    seconds = int(seconds)
    return "%dm%02ds" % (seconds // 60, seconds % 60) if seconds >= 60 else "%ds" % seconds


def main():
    results = sys.argv[1]
    rows, skipped, failed_names, stress_failed = [], [], [], []
    total = 0
    with open(os.path.join(results, "stages")) as f:
        lines = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    for fields in lines:
        name, seconds, status = fields[0], float(fields[1]), int(fields[2])
        total += seconds
        failed = stress_failed if name.startswith("stress") else failed_names
        files = fields[3:]
        if not files:
            rows.append((name, duration(seconds), "-", "-", "-" if status == 0 else "stage failed"))
            if status != 0:
                failed.append("%s: exit status %d" % (name, status))
            continue
        passed = skips = fails = 0
        for path in files:
            for test, (outcome, why) in sorted(cases(path).items()):
                if outcome == "passed":
                    passed += 1
                elif outcome == "skipped":
                    skips += 1
                    skipped.append("%s: %s: %s" % (name, test, why))
                else:
                    fails += 1
                    failed.append("%s: %s" % (name, test))
        note = str(fails)
        if status != 0 and fails == 0:
            note = "stage failed"
            failed.append("%s: exit status %d" % (name, status))
        rows.append((name, duration(seconds), str(passed), str(skips), note))
    head = ("stage", "time", "passed", "skipped", "failed")
    width = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
    line = lambda r: "  ".join([r[0].ljust(width[0])] + [r[i].rjust(width[i]) for i in range(1, 5)])
    out = ["", "== summary (%s in all)" % duration(total), line(head), "  ".join("-" * w for w in width)]
    out += [line(r) for r in rows]
    if skipped:
        out += ["", "skipped, with their reasons:"] + ["  " + s for s in skipped]
    if stress_failed:
        out += ["", "failed under stress (not gating; see tests/stress.txt):"] + ["  " + s for s in stress_failed]
    if failed_names:
        out += ["", "failed:"] + ["  " + s for s in failed_names]
    print("\n".join(out))
    return 1 if failed_names else 0


if __name__ == "__main__":
    sys.exit(main())
