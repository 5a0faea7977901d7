#!/usr/bin/env python3
"""Starts MCP stdio servers the plain way, for comparison with the client.

Each command runs through /bin/sh -c; for each server in turn it sends
initialize, reads (blocking) until the reply, sends the initialized
notification, then lists the tools page by page, answering any request the
server sends in between. Prints one line: "<servers> servers, <tools> tools,
<ms>ms" for spawn to the last tools/list reply of the last server.

Usage: mcp_drive.py [--env NAME=VALUE]... COMMAND...
"""
import json
import os
import subprocess
import sys
import time

INIT = {"protocolVersion": "2024-11-05", "capabilities": {"roots": {"listChanged": False}},
        "clientInfo": {"name": "drive", "version": "1"}}


def wait_reply(proc, want):
    while True:
        line = proc.stdout.readline()
        if not line:
            raise SystemExit("server ended early")
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if "method" in msg:
            if "id" in msg:
                answer = {"jsonrpc": "2.0", "id": msg["id"], "result": {"roots": []} if msg["method"] == "roots/list" else {}}
                proc.stdin.write((json.dumps(answer) + "\n").encode())
                proc.stdin.flush()
            continue
        if msg.get("id") == want:
            return msg


def send(proc, obj):
    proc.stdin.write((json.dumps(obj) + "\n").encode())
    proc.stdin.flush()


def main():
    args = sys.argv[1:]
    env = dict(os.environ)
    commands = []
    while args:
        a = args.pop(0)
        if a == "--env" and args:
            k, _, v = args.pop(0).partition("=")
            env[k] = v
        else:
            commands.append(a)
    procs = []
    tools = 0
    t0 = time.monotonic()
    for cmd in commands:
        p = subprocess.Popen(["/bin/sh", "-c", cmd], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env)
        procs.append(p)
        send(p, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": INIT})
        wait_reply(p, 1)
        send(p, {"jsonrpc": "2.0", "method": "notifications/initialized"})
        rid, params = 2, {}
        while True:
            send(p, {"jsonrpc": "2.0", "id": rid, "method": "tools/list", "params": params})
            result = wait_reply(p, rid).get("result") or {}
            tools += len(result.get("tools") or [])
            cursor = result.get("nextCursor")
            if not cursor:
                break
            rid, params = rid + 1, {"cursor": cursor}
    ms = (time.monotonic() - t0) * 1000
    print("%d servers, %d tools, %dms" % (len(procs), tools, ms))
    for p in procs:
        p.stdin.close()
    for p in procs:
        try:
            p.wait(timeout=2)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
