#!/usr/bin/env python3
"""Relocated read-only data of a release build, per object file.

Every page of .data.rel.ro holds pointers the loader rewrites at each start
of the position-independent program, so each page is copied (a page fault and
a 4 KiB copy) in every run, applets included. This lists which objects put
bytes there, largest first, so tables of string pointers can be turned into
tables of inline arrays that stay in plain read-only data.

Usage: bench/startup/relro_tables.py [BUILD_DIR] [TOP]
  BUILD_DIR defaults to build/release; TOP (default 40) rows are printed.
"""
import glob
import os
import re
import subprocess
import sys

build = sys.argv[1] if len(sys.argv) > 1 else "build/release"
top = int(sys.argv[2]) if len(sys.argv) > 2 else 40
sec_re = re.compile(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)")


def relro_sections(path):
    out = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = sec_re.match(line)
        if m and m.group(1).startswith(".data.rel.ro"):
            yield m.group(1), int(m.group(2), 16)


binary = os.path.join(build, "morvek")
if os.path.exists(binary):
    total = sum(size for name, size in relro_sections(binary) if name == ".data.rel.ro")
    print(f"{binary}: .data.rel.ro {total} bytes ({(total + 4095) // 4096} pages copied at every start)")

rows = []
for obj in glob.glob(os.path.join(build, "**", "*.o"), recursive=True):
    if os.sep + "tests" + os.sep in obj or "_deps" in obj:
        continue  # test programs and fetched libraries are not in the program file
    size = sum(s for _, s in relro_sections(obj))
    if size:
        rel = os.path.relpath(obj, build).replace("CMakeFiles" + os.sep, "")
        rows.append((size, rel))
rows.sort(reverse=True)
print(f"objects with relocated read-only data: {len(rows)}, {sum(r[0] for r in rows)} bytes (before the link drops unused ones)")
for size, rel in rows[:top]:
    print(f"{size:7d}  {rel}")
