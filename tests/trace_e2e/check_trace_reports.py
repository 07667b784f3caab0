#!/usr/bin/env python3
"""Checks the runner's reports of a traced run against the plug-in's log.

Usage: check_trace_reports.py LOG TIMELINE [--summary FILE] [--counts-match]

The timeline must be a JSON array of events: one thread_name event per thread that made
calls, a complete event ("ph":"X") with a duration of at least 0 per call, no two calls of one
thread overlapping, every event of a known kind. With --counts-match, the number of X events of
each call equals the number of that call's IN lines in the log, and so does the summary's
calls column; the summary's totals line adds up its rows.
"""
import collections
import json
import re
import sys


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def log_counts(path):
    counts = collections.Counter()
    with open(path, encoding="latin-1") as log:
        for line in log:
            match = re.match(r"^.* - IN  (\w+)", line)
            if match:
                counts[match.group(1)] += 1
    return counts


def check_timeline(path):
    with open(path, encoding="utf-8") as file:
        events = json.load(file)
    if not isinstance(events, list) or not events:
        fail("the timeline is not a non-empty JSON array")
    names = collections.Counter()
    thread_names = collections.Counter()
    calls = collections.Counter()
    per_thread = collections.defaultdict(list)
    for event in events:
        if event.get("ph") == "M":
            if event["name"] == "thread_name":
                thread_names[(event["pid"], event["tid"])] += 1
                if not isinstance(event["args"]["name"], str):
                    fail(f"a thread name that is no string: {event}")
            elif event["name"] != "process_name":
                fail(f"unknown metadata event {event}")
        elif event.get("ph") == "X":
            for key in ("name", "ts", "dur", "pid", "tid", "args"):
                if key not in event:
                    fail(f"an X event without {key}: {event}")
            if event["dur"] < 0 or event["ts"] < 0:
                fail(f"a negative time: {event}")
            calls[event["name"]] += 1
            per_thread[(event["pid"], event["tid"])].append((event["ts"], event["dur"], event["name"]))
        else:
            fail(f"an event of unknown kind: {event}")
    for thread, count in thread_names.items():
        if count != 1:
            fail(f"thread {thread} is named {count} times")
    for thread, spans in per_thread.items():
        if thread not in thread_names:
            fail(f"thread {thread} made calls but has no thread_name event")
        spans.sort()
        for (start, duration, name), (next_start, _, next_name) in zip(spans, spans[1:]):
            # Times are whole nanoseconds written with three decimals of a microsecond.
            if next_start + 0.0005 < start + duration:
                fail(f"on thread {thread}, {next_name} at {next_start} starts inside {name} ({start} + {duration})")
    return calls, len(per_thread)


def summary_counts(path):
    rows = {}
    total = None
    with open(path) as file:
        lines = file.read().splitlines()
    if not lines or not lines[0].startswith("% time"):
        fail(f"the summary has no header: {lines[:1]}")
    for line in lines[1:]:
        if line.startswith("------"):
            continue
        fields = line.split()
        if len(fields) != 7:
            fail(f"a summary line without seven columns: {line!r}")
        share, seconds, average, maximum, calls, errors, name = fields
        entry = (float(share), float(seconds), int(calls), errors)
        if name == "total":
            total = entry
        else:
            rows[name] = entry
    if total is None:
        fail("the summary has no totals line")
    if total[2] != sum(row[2] for row in rows.values()):
        fail("the totals line's calls are not the rows' sum")
    shares = sum(row[0] for row in rows.values())
    if rows and abs(shares - 100.0) > 0.01 * len(rows) + 0.01:
        fail(f"the shares add up to {shares}")
    ordered = [row[1] for row in rows.values()]
    if ordered != sorted(ordered, reverse=True):
        fail("the rows are not sorted by total time")
    return {name: row[2] for name, row in rows.items()}


def main():
    arguments = sys.argv[1:]
    counts_match = "--counts-match" in arguments
    summary = None
    if "--summary" in arguments:
        summary = arguments[arguments.index("--summary") + 1]
    log, timeline = arguments[0], arguments[1]
    calls, threads = check_timeline(timeline)
    if summary is not None:
        summarised = summary_counts(summary)
    if counts_match:
        expected = log_counts(log)
        if not expected:
            fail("the log has no IN lines")
        if dict(calls) != dict(expected):
            fail(f"timeline events per call {dict(calls)} differ from the log's IN lines {dict(expected)}")
        if summary is not None and summarised != dict(expected):
            fail(f"summary calls {summarised} differ from the log's IN lines {dict(expected)}")
    print(f"timeline: {sum(calls.values())} calls on {threads} threads, as expected")


main()
