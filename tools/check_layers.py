#!/usr/bin/env python3
"""Refuses includes that climb the layers of cmake/layers.txt.

An area may include its own headers, those of the areas its line names and,
through them, everything below; the members of one group (the agent layer)
may include one another. Headers named *_internal.h or kept in an internal/
folder are for their own area only. Usage: check_layers.py [ROOT]
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))

areas = {}  # name -> (dir, deps, group)
order = []
with open(os.path.join(root, 'cmake', 'layers.txt')) as f:
    for line in f:
        if not re.match(r'[a-z]', line):
            continue
        words = line.split()
        name, folder, rest = words[0], words[1], words[2:]
        group = None
        if 'group' in rest:
            i = rest.index('group')
            group = rest[i + 1]
            rest = rest[:i] + rest[i + 2:]
        areas[name] = (folder, rest, group)
        order.append(name)

by_folder = {os.path.basename(v[0]): k for k, v in areas.items()}


def closure(name, seen=None):
    seen = set() if seen is None else seen
    if name in seen:
        return seen
    seen.add(name)
    _, deps, group = areas[name]
    for d in deps:
        closure(d, seen)
    if group:
        for other, (_, _, g) in areas.items():
            if g == group:
                closure(other, seen)
    return seen


allowed = {name: closure(name) for name in order}
include_re = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
faults = []


def area_of(rel):
    parts = rel.split('/')
    if parts[0] in ('src', 'lib') and len(parts) > 2:
        return by_folder.get(parts[1]), False
    if parts[0] == 'tests' and len(parts) > 2:
        if parts[1] in ('support', 'fuzz', 'fixtures'):
            return None, True
        return by_folder.get(parts[1]), False
    return None, True  # the program's main, benchmarks: above every area


for top in ('src', 'lib', 'tests', 'bench'):
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for fn in files:
            if not fn.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(dirpath, fn)
            rel = os.path.relpath(path, root)
            area, top_level = area_of(rel)
            if area is None and not top_level:
                faults.append(f'{rel}: lies in no area of cmake/layers.txt')
                continue
            with open(path, errors='replace') as f:
                for n, text in enumerate(f, 1):
                    m = include_re.match(text)
                    if not m or '/' not in m.group(1):
                        continue
                    inc = m.group(1)
                    first = inc.split('/')[0]
                    if first == 'support':
                        continue
                    target = by_folder.get(first)
                    if target is None:
                        faults.append(f'{rel}:{n}: includes "{inc}", which is in no area')
                        continue
                    internal = inc.endswith('_internal.h') or '/internal/' in inc
                    if internal and area != target:
                        faults.append(f'{rel}:{n}: includes "{inc}", internal to {target}')
                    elif not top_level and target not in allowed[area]:
                        faults.append(f'{rel}:{n}: {area} includes "{inc}" of {target}, which is not below it')

for fault in faults:
    print(fault, file=sys.stderr)
sys.exit(1 if faults else 0)
