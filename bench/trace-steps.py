#!/usr/bin/env python3
"""Reads the bring-up's xtrace (PS4 '+ $EPOCHREALTIME ${FUNCNAME[*]} | ')
and prints where the time went: the slowest statements of the main flow,
and the time spent per command name (the gap after each traced command,
so a command's own run plus the bash work up to the next trace line)."""
import collections
import re
import sys

rows = []
with open(sys.argv[1], errors="replace") as f:
    for raw in f:
        m = re.match(r"^(\++) (\d+\.\d+) ([^|]*)\| (.*)$", raw.rstrip("\n"))
        if m:
            rows.append((float(m.group(2)), m.group(3).split(), m.group(4), len(m.group(1))))
if not rows:
    sys.exit("no trace lines")
rows.sort(key=lambda r: r[0])
t0 = rows[0][0]
print("traced run: %.3f s, %d trace lines" % (rows[-1][0] - t0, len(rows)))

top = [r for r in rows if r[1] == ["bringup_main", "main"] and r[3] == 1]
gaps = sorted(((b[0] - a[0], a[0] - t0, a[2][:100]) for a, b in zip(top, top[1:])), reverse=True)
print("\nslowest statements of the main flow (seconds, start):")
for g in gaps[:int(sys.argv[2]) if len(sys.argv) > 2 else 20]:
    print("%7.3f  @%6.3f  %s" % g)

per_cmd = collections.defaultdict(lambda: [0.0, 0])
for a, b in zip(rows, rows[1:]):
    word = a[2].split(" ", 1)[0]
    per_cmd[word][0] += b[0] - a[0]
    per_cmd[word][1] += 1
print("\ntime after each command name (seconds, count):")
for word, (secs, n) in sorted(per_cmd.items(), key=lambda kv: -kv[1][0])[:20]:
    print("%7.3f %4d  %s" % (secs, n, word))
