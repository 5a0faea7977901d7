#!/usr/bin/env python3
"""A scripted language server for the tests of the language-server client.

Speaks Content-Length framed JSON-RPC on stdin/stdout. The scenario is a JSON
file named by the environment variable LSP_FAKE_SCENARIO (or the first
argument):

  {"encoding": "utf-8" | "utf-16" | "utf-32" | null,   # positionEncoding answered
   "diagnosticProvider": false,
   "log": "/path",            # every received message appended, one JSON a line
   "env_dump": "/path",       # the environment written there at start
   "pid_file": "/path",       # the server's process id appended there at start
   "counter": "/path",        # per-method call counts kept across restarts
   "publish": [diagnostics],  # pushed after each didOpen/didChange (with "version"),
                              # or {"pushes": [{"diagnostics": [...], "delta": -1,
                              #                 "no_version": true}, ...]} in one write
   "methods": {"textDocument/hover": BEHAVIOUR or [BEHAVIOUR per call], ...}}

A BEHAVIOUR is an object: {"result": X} | {"error": {...}} | {"silent": true}
| {"exit": true} | {"echo": true} (the default for hover, definition and
rename: answers from the document text as the client sent it), plus
"before": [notification objects sent first], "together": true (those and the
answer in one write) and "lower": true (a lower-case header after another
header line). Positions are counted in the answered encoding (UTF-16 units
when none is answered).
"""
import json
import os
import re
import sys

scenario_path = os.environ.get("LSP_FAKE_SCENARIO") or (sys.argv[1] if len(sys.argv) > 1 else None)
scenario = {}
if scenario_path:
    with open(scenario_path) as f:
        scenario = json.load(f)

encoding = scenario.get("encoding", None)
units = "utf-8" if encoding == "utf-8" else ("utf-32" if encoding == "utf-32" else "utf-16")
docs = {}      # uri -> text
versions = {}  # uri -> version
out = sys.stdout.buffer
inp = sys.stdin.buffer

if scenario.get("pid_file"):
    with open(scenario["pid_file"], "a") as f:
        f.write("%d\n" % os.getpid())
if scenario.get("env_dump"):
    with open(scenario["env_dump"], "w") as f:
        json.dump(dict(os.environ), f)


def log(msg):
    if scenario.get("log"):
        with open(scenario["log"], "a") as f:
            f.write(json.dumps(msg) + "\n")


def frame(obj, lower=False):
    body = json.dumps(obj).encode()
    if lower:
        return b"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\ncontent-length: %d\r\n\r\n" % len(body) + body
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def send(data):
    out.write(data)
    out.flush()


def read_message():
    length = None
    while True:
        line = inp.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        k, _, v = line.decode().partition(":")
        if k.lower() == "content-length":
            length = int(v.strip())
    body = inp.read(length)
    if len(body) < length:
        return None
    return json.loads(body)


def call_index(method):
    path = scenario.get("counter")
    if not path:
        return 0
    counts = {}
    if os.path.exists(path):
        with open(path) as f:
            counts = json.load(f)
    n = counts.get(method, 0)
    counts[method] = n + 1
    with open(path, "w") as f:
        json.dump(counts, f)
    return n


def width(s):
    if units == "utf-8":
        return len(s.encode("utf-8", "surrogateescape"))
    if units == "utf-32":
        return len(s)
    return len(s.encode("utf-16-le", "surrogatepass")) // 2


def to_index(line, col):
    """Index into the Python string `line` of a column in the server's units."""
    n = 0
    for i, ch in enumerate(line):
        if n >= col:
            return i
        n += width(ch)
    return len(line)


def doc_lines(uri):
    text = docs.get(uri, "")
    return text.split("\n")


def word_at(uri, pos):
    lines = doc_lines(uri)
    ln = pos["line"]
    if ln >= len(lines):
        return None
    line = lines[ln]
    i = to_index(line, pos["character"])
    s = i
    while s > 0 and re.match(r"\w", line[s - 1]):
        s -= 1
    e = i
    while e < len(line) and re.match(r"\w", line[e]):
        e += 1
    if s == e:
        return None
    return ln, width(line[:s]), width(line[:e]), line[s:e]


def echo(method, params):
    uri = params.get("textDocument", {}).get("uri")
    pos = params.get("position", {})
    if method == "textDocument/hover":
        w = word_at(uri, pos)
        return {"contents": {"kind": "plaintext",
                             "value": "line=%d character=%d word=%s" % (pos.get("line", -1), pos.get("character", -1),
                                                                        w[3] if w else "")}}
    if method == "textDocument/definition":
        w = word_at(uri, pos)
        if not w:
            return None
        return [{"uri": uri, "range": {"start": {"line": w[0], "character": w[1]},
                                       "end": {"line": w[0], "character": w[2]}}}]
    if method == "textDocument/rename":
        w = word_at(uri, pos)
        if not w:
            return None
        edits = []
        for ln, line in enumerate(doc_lines(uri)):
            for m in re.finditer(r"\b%s\b" % re.escape(w[3]), line):
                edits.append({"range": {"start": {"line": ln, "character": width(line[:m.start()])},
                                        "end": {"line": ln, "character": width(line[:m.end()])}},
                              "newText": params["newName"]})
        return {"changes": {uri: edits}}
    return None


def publish(uri):
    plan = scenario.get("publish")
    if plan is None:
        return
    pushes = plan["pushes"] if isinstance(plan, dict) else [{"diagnostics": plan}]
    data = b""
    for p in pushes:
        params = {"uri": uri, "diagnostics": p["diagnostics"]}
        if not p.get("no_version"):
            params["version"] = versions.get(uri, 0) + p.get("delta", 0)
        data += frame({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": params})
    send(data)


def answer(msg):
    method = msg.get("method")
    params = msg.get("params") or {}
    rid = msg["id"]
    if method == "initialize":
        caps = {"hoverProvider": True, "definitionProvider": True}
        if encoding is not None:
            caps["positionEncoding"] = encoding
        if scenario.get("diagnosticProvider"):
            caps["diagnosticProvider"] = {"interFileDependencies": False, "workspaceDiagnostics": False}
        send(frame({"jsonrpc": "2.0", "id": rid, "result": {"capabilities": caps}}))
        return
    if method == "shutdown":
        send(frame({"jsonrpc": "2.0", "id": rid, "result": None}))
        return
    b = scenario.get("methods", {}).get(method, {"echo": True})
    if isinstance(b, list):
        n = call_index(method)
        b = b[n] if n < len(b) else b[-1]
    if b.get("exit"):
        sys.exit(3)
    if b.get("silent"):
        return
    if "error" in b:
        reply = {"jsonrpc": "2.0", "id": rid, "error": b["error"]}
    elif "result" in b:
        reply = {"jsonrpc": "2.0", "id": rid, "result": b["result"]}
    else:
        reply = {"jsonrpc": "2.0", "id": rid, "result": echo(method, params)}
    before = [frame(n) for n in b.get("before", [])]
    last = frame(reply, b.get("lower", False))
    if b.get("together"):
        send(b"".join(before) + last)
    else:
        for f in before:
            send(f)
        send(last)


def main():
    while True:
        msg = read_message()
        if msg is None:
            return
        log(msg)
        method = msg.get("method")
        params = msg.get("params") or {}
        if "id" in msg and method:
            answer(msg)
        elif method == "textDocument/didOpen":
            td = params["textDocument"]
            docs[td["uri"]] = td["text"]
            versions[td["uri"]] = td.get("version", 0)
            publish(td["uri"])
        elif method == "textDocument/didChange":
            td = params["textDocument"]
            docs[td["uri"]] = params["contentChanges"][-1]["text"]
            versions[td["uri"]] = td.get("version", 0)
            publish(td["uri"])
        elif method == "textDocument/didClose":
            docs.pop(params["textDocument"]["uri"], None)
        elif method == "exit":
            return


if __name__ == "__main__":
    main()
