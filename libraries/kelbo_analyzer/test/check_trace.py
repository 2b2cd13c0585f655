"""Reads a trace written by TracedProgramTest with python's own json module and
checks what a trace viewer relies on. Prints "ok" or the first problem."""
import json
import sys

WORKERS = int(sys.argv[2])
FRAMES = int(sys.argv[3])


def fail(message):
    print(message)
    sys.exit(1)


with open(sys.argv[1], encoding="utf-8") as f:
    events = json.load(f)
if not isinstance(events, list) or not events:
    fail("not a non-empty array")

required = {
    "X": ("name", "ph", "ts", "dur", "pid", "tid"),
    "C": ("name", "ph", "ts", "args", "pid", "tid"),
    "b": ("cat", "name", "ph", "ts", "id", "pid"),
    "e": ("cat", "name", "ph", "ts", "id", "pid"),
    "M": ("name", "ph", "args", "pid", "tid"),
}
for e in events:
    fields = required.get(e.get("ph"))
    if fields is None:
        fail("unknown phase in %r" % e)
    for field in fields:
        if field not in e:
            fail("%r lacks %s" % (e, field))

names = {}
sort_index = {}
for e in events:
    if e["ph"] == "M" and e["name"] == "thread_name":
        names[e["tid"]] = e["args"]["name"]
    if e["ph"] == "M" and e["name"] == "thread_sort_index":
        sort_index[e["tid"]] = e["args"]["sort_index"]
for tid in names:
    if sort_index.get(tid) != tid:
        fail("row %d has sort index %r" % (tid, sort_index.get(tid)))

by_name = {v: k for k, v in names.items()}
for w in range(WORKERS):
    tid = by_name.get("worker%d" % w)
    if tid is None:
        fail("no row named worker%d in %r" % (w, names))
    intervals = sorted((e for e in events if e["ph"] == "X" and e["tid"] == tid),
                       key=lambda e: (e["ts"], -e["dur"]))
    frames = [e for e in intervals if e["name"] == "frame"]
    if len(frames) != FRAMES:
        fail("worker%d has %d frames" % (w, len(frames)))
    for frame in frames:
        start, end = frame["ts"], frame["ts"] + frame["dur"]
        inside = [e["name"] for e in intervals
                  if e is not frame and start <= e["ts"] and e["ts"] + e["dur"] <= end + 1e-6]
        if inside != ["detect", "track", "say \"hi\"\\there"]:
            fail("frame of worker%d holds %r" % (w, inside))
    # Intervals of one row never overlap partly: each is nested or apart.
    for i, a in enumerate(intervals):
        for b in intervals[i + 1:]:
            if b["ts"] < a["ts"] + a["dur"] and b["ts"] + b["dur"] > a["ts"] + a["dur"] + 1e-6:
                fail("worker%d intervals overlap: %r %r" % (w, a, b))
    depths = [e["args"]["value"] for e in events
              if e["ph"] == "C" and e["tid"] == tid and e["name"] == "depth"]
    if depths != list(range(FRAMES)):
        fail("worker%d depth counters %r" % (w, depths))
    ratios = [e["args"]["value"] for e in events
              if e["ph"] == "C" and e["tid"] == tid and e["name"] == "ratio"]
    if ratios != [None, 0.5]:
        fail("worker%d ratio counters %r" % (w, ratios))

camera = by_name.get("camera")
if camera is None:
    fail("no camera track row")
if len([e for e in events if e["ph"] == "X" and e["tid"] == camera]) != WORKERS * FRAMES:
    fail("camera track holds the wrong number of intervals")

begins = {e["id"]: e for e in events if e["ph"] == "b"}
ends = {e["id"]: e for e in events if e["ph"] == "e"}
if set(begins) != set(range(WORKERS)) or set(ends) != set(begins):
    fail("async sections %r / %r" % (sorted(begins), sorted(ends)))
for i, b in begins.items():
    if b["name"] != "Upload" or ends[i]["ts"] < b["ts"] or b["cat"] != "KelboAnalyzer":
        fail("async section %d: %r %r" % (i, b, ends[i]))

counter_times = [e["ts"] for e in events if e["ph"] == "C"]
if counter_times != sorted(counter_times):
    fail("counters are not in time order")
print("ok")
