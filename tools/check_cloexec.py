#!/usr/bin/env python3
"""Finds descriptor-opening calls in src/ and lib/ that omit close-on-exec.

Children are spawned from any thread, so a descriptor opened meanwhile without
the flag leaks into them (a config file holding the API key, a socket). Every
open names the flag at its call site: O_CLOEXEC, SOCK_CLOEXEC, IN_CLOEXEC,
"e" in an fopen/popen mode, pipe2, accept4, mkostemp(s), dup3. A line where
the flag comes another way says so in a comment starting "cloexec: ".
Usage: check_cloexec.py [ROOT]
"""
import os
import re
import sys

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
call = re.compile(r'(?<![\w.>:])(open|openat|fopen|freopen|popen|pipe|socket|socketpair|accept|inotify_init|'
                  r'mkstemp|mkstemps|creat|epoll_create|eventfd|memfd_create|signalfd|timerfd_create)\s*\(')
flagged = re.compile(r'O_CLOEXEC|SOCK_CLOEXEC|IN_CLOEXEC|EFD_CLOEXEC|MFD_CLOEXEC|SFD_CLOEXEC|TFD_CLOEXEC|'
                     r'EPOLL_CLOEXEC|"[rwa][b+]*e[b+]*"|cloexec: ')
faults = []
for top in ('src', 'lib'):
    for dirpath, _, files in os.walk(os.path.join(root, top)):
        for fn in files:
            if not fn.endswith(('.cpp', '.h')):
                continue
            path = os.path.join(dirpath, fn)
            with open(path, errors='replace') as f:
                lines = f.readlines()
            for n, text in enumerate(lines, 1):
                code = text.split('//')[0]
                # Calls are looked for outside string literals ("open(%s) failed").
                bare = re.sub(r'R"(\w*)\(.*?\)\1"', '""', code)  # raw strings first
                m = call.search(re.sub(r'"(?:\\.|[^"\\])*"', '""', bare))
                if not m:
                    continue
                # The flags may sit on the call's next line.
                span = code + (lines[n].split('//')[0] if n < len(lines) else '')
                if flagged.search(text) or flagged.search(span):
                    continue
                faults.append(f'{os.path.relpath(path, root)}:{n}: {m.group(1)}() without close-on-exec')
for fault in faults:
    print(fault, file=sys.stderr)
sys.exit(1 if faults else 0)
