#!/usr/bin/env python3
"""A scripted MCP server on stdin/stdout for the client's tests.

Options choose how it misbehaves at start-up; its tools choose how a call
goes:
  --log-line       print a line that is not JSON before every reply
  --pages          list the tools in three pages (nextCursor)
  --init-error     answer initialize with a JSON-RPC error
  --ids FILE       append the id and method of every request to FILE
  --pidfile FILE   write the process id to FILE at start
tools:
  echo {text}      the text back
  fail             a result with "isError": true
  big              one 300000-byte line that is no reply, then nothing
  slow {seconds}   the reply after a pause
  silent           no reply at all
  exit             end the process without replying
  ask              first a roots/list request of its own under the id of the
                   pending call; the real reply once our answer arrived,
                   carrying that answer
"""
import json
import sys
import time

TOOLS = [
    {"name": "echo", "description": "Echo a text", "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "fail", "description": "A call that fails"},
    {"name": "big", "description": "An over-long reply line"},
    {"name": "slow", "description": "A reply after a pause"},
    {"name": "silent", "description": "Never replies"},
    {"name": "exit", "description": "Ends the server"},
    {"name": "ask", "description": "Asks the client first"},
]


def send(obj, log_line):
    if log_line:
        sys.stdout.write("fake server: about to reply\n")
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def text_result(text, is_error=False):
    r = {"content": [{"type": "text", "text": text}]}
    if is_error:
        r["isError"] = True
    return r


def main():
    args = sys.argv[1:]
    log_line = "--log-line" in args
    pages = "--pages" in args
    init_error = "--init-error" in args
    ids_file = args[args.index("--ids") + 1] if "--ids" in args else None
    waiting = None  # the call id an "ask" holds back
    if "--pidfile" in args:
        import os
        with open(args[args.index("--pidfile") + 1], "w") as f:
            f.write("%d\n" % os.getpid())

    for raw in iter(sys.stdin.readline, ""):
        raw = raw.strip()
        if not raw:
            continue
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        method = msg.get("method")
        mid = msg.get("id")
        if method is None:
            # Our answer to the "ask" request: now the real reply.
            if waiting is not None and mid == waiting:
                send({"jsonrpc": "2.0", "id": waiting, "result": text_result("answered: " + json.dumps(msg.get("result")))}, log_line)
                waiting = None
            continue
        if mid is None:
            continue  # a notification
        if ids_file:
            with open(ids_file, "a") as f:
                f.write("%s %s\n" % (mid, method))
        if method == "initialize":
            if init_error:
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "no"}}, log_line)
            else:
                send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                                                               "serverInfo": {"name": "fake", "version": "1"}}}, log_line)
        elif method == "tools/list":
            if pages:
                cursor = (msg.get("params") or {}).get("cursor")
                index = {None: 0, "p2": 1, "p3": 2}.get(cursor, 0)
                chunk = [TOOLS[i] for i in range(len(TOOLS)) if i % 3 == index]
                result = {"tools": chunk}
                if index < 2:
                    result["nextCursor"] = "p%d" % (index + 2)
                send({"jsonrpc": "2.0", "id": mid, "result": result}, log_line)
            else:
                send({"jsonrpc": "2.0", "id": mid, "result": {"tools": TOOLS}}, log_line)
        elif method == "tools/call":
            params = msg.get("params") or {}
            name = params.get("name")
            arguments = params.get("arguments") or {}
            if name == "echo":
                send({"jsonrpc": "2.0", "id": mid, "result": text_result(str(arguments.get("text", "")))}, log_line)
            elif name == "fail":
                send({"jsonrpc": "2.0", "id": mid, "result": text_result("it broke", True)}, log_line)
            elif name == "big":
                sys.stdout.write("x" * 300000 + "\n")
                sys.stdout.flush()
            elif name == "slow":
                time.sleep(float(arguments.get("seconds", 5)))
                send({"jsonrpc": "2.0", "id": mid, "result": text_result("late")}, log_line)
            elif name == "silent":
                pass
            elif name == "exit":
                sys.exit(0)
            elif name == "ask":
                waiting = mid
                send({"jsonrpc": "2.0", "id": mid, "method": "roots/list"}, False)
            else:
                send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "unknown tool"}}, log_line)
        elif method == "ping":
            send({"jsonrpc": "2.0", "id": mid, "result": {}}, log_line)
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}}, log_line)


if __name__ == "__main__":
    main()
