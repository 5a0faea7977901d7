#!/usr/bin/env python3
"""Scripted OpenAI-compatible provider for tests (python3 standard library).

Binds 127.0.0.1 on a free port (or --port), prints the port on the first line
of stdout, and serves until killed. Every request is logged (one JSON object a
line in --log: {"n", "method", "path", "headers", "body"}) before it is
answered, so tests can assert on exactly what was sent.

Usage:
  scripted_provider.py --script FILE [--log FILE] [--tls CERT KEY] [--port N]

Script format (a JSON object):
  {
    "steps":  [STEP, ...],  # answers to POST requests, one per request, in order;
                            # after the last one the last step repeats
    "models": {...},        # body of GET .../models (default: a small list)
    "routes": {"/v1/models/x": [STEP, ...], ...}
                            # answers to any request (GET or POST) for exactly
                            # that path, in order, the last one repeating;
                            # consulted before "steps" and "models"
  }

A STEP is an object; every member is optional:
  "delay_ms":   N           wait before the status line
  "stall":      true        read the request, then never answer (until the
                            client closes or 120 s pass)
  "status":     200         status code (default 200)
  "headers":    {"Retry-After": "1", ...}   extra response headers
  "framing":    "chunked" | "length" | "close"   body framing (default chunked);
                            "close" sends no length and closes after the body
  Body, the first of these that is present:
  "sse":        [EVENT, ...]  each EVENT (an object, or a string sent as is)
                            becomes "data: <json>\\n\\n"; "data: [DONE]\\n\\n"
                            follows unless "done": false
  "raw":        "text"      the body exactly (UTF-8 encoded)
  "responses":  [EVENT, ...]  Responses-dialect events: an object becomes
                            "event: <its type>\ndata: <json>\n\n"; a pair
                            [NAME, DATA] names the event itself; a string is
                            sent as is; no [DONE] follows unless "done": true
  "raw":        "text"      the body exactly (UTF-8 encoded)
  "json":       {...}       the body as JSON
  "file":       "path"      the body is the file's bytes
  (none)                    an empty body
  "repeat":     N           ("sse" and "responses") the events N times over,
                            streamed without building the whole body
  "content_type": "..."     the Content-Type (default: text/event-stream for
                            event streams and 2xx raw bodies, else
                            application/json)
  Delivery of the body bytes:
  "splits":     [offsets]   byte offsets where the body is cut into separate
                            writes (each one a chunk when chunked); offsets may
                            fall inside UTF-8 characters or between CR and LF
  "piece_delay_ms": N       wait between those writes
  "stall_after": OFFSET     send the first OFFSET body bytes, then hold the
                            connection open without sending more (mid-stream)
  "close_after": OFFSET     send the first OFFSET body bytes, then close

Helpers for EVENT objects: a string is sent verbatim after "data: "; an object
is serialised with json.dumps(ensure_ascii=False).

A multipart/form-data request is also parsed with the email package, and its
log entry gets "parts": [{"name", "filename", "content_type", "size",
"sha256", "text" (the data when it is valid UTF-8, else null)}, ...], so tests
see what a standard MIME parser makes of the body.
"""
import argparse
import email.parser
import email.policy
import hashlib
import json
import socket
import socketserver
import ssl
import sys
import threading
import time

from fixture_common import Server, serve, tls_context

DEFAULT_MODELS = {
    "object": "list",
    "data": [{"id": "test-model", "object": "model", "owned_by": "scripted", "created": 1700000000}],
}


class State:
    def __init__(self, script, log_path):
        self.steps = script.get("steps") or [{}]
        self.models = script.get("models", DEFAULT_MODELS)
        self.routes = script.get("routes") or {}
        self.route_hits = {}
        self.log_path = log_path
        self.lock = threading.Lock()
        self.count = 0
        self.posts = 0

    def next_step(self, method, path, headers, body):
        with self.lock:
            n = self.count
            self.count += 1
            if self.log_path:
                entry = {"n": n, "method": method, "path": path, "headers": headers,
                         "body": body.decode("utf-8", "replace")}
                ctype = next((v for k, v in headers.items() if k.lower() == "content-type"), "")
                if ctype.startswith("multipart/"):
                    entry["parts"] = parse_multipart(ctype, body)
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            route = self.routes.get(path.split("?")[0])
            if route:
                hit = self.route_hits.get(path, 0)
                self.route_hits[path] = hit + 1
                return n, route[min(hit, len(route) - 1)]
            if method != "POST":
                return n, None
            step = self.steps[min(self.posts, len(self.steps) - 1)]
            self.posts += 1
            return n, step


def parse_multipart(ctype, body):
    """The parts of a multipart/form-data body as a MIME parser reads them."""
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + ctype.encode("latin-1") + b"\r\nMIME-Version: 1.0\r\n\r\n" + body)
    if not msg.is_multipart():
        return None
    out = []
    for part in msg.iter_parts():
        data = part.get_payload(decode=True) or b""
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        out.append({"name": part.get_param("name", header="content-disposition"),
                    "filename": part.get_filename(), "content_type": part.get_content_type(),
                    "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "text": text})
    return out


def event_bytes(step):
    """The event blocks of an "sse" or "responses" step, once over."""
    out = []
    if "sse" in step:
        for ev in step["sse"]:
            text = ev if isinstance(ev, str) else json.dumps(ev, ensure_ascii=False)
            out.append("data: " + text + "\n\n")
    else:
        for ev in step["responses"]:
            if isinstance(ev, str):
                out.append(ev)
            elif isinstance(ev, list):
                out.append("event: %s\ndata: %s\n\n" % (ev[0], json.dumps(ev[1], ensure_ascii=False)))
            else:
                out.append("event: %s\ndata: %s\n\n" % (ev.get("type", ""), json.dumps(ev, ensure_ascii=False)))
    return "".join(out).encode("utf-8")


def is_stream(step):
    return "sse" in step or "responses" in step


def done_of(step):
    return step.get("done", "sse" in step)


def body_of(step):
    if is_stream(step):
        return event_bytes(step) + (b"data: [DONE]\n\n" if done_of(step) else b"")
    if "file" in step:
        with open(step["file"], "rb") as f:
            return f.read()
    if "raw" in step:
        return step["raw"].encode("utf-8")
    if "json" in step:
        return json.dumps(step["json"]).encode("utf-8")
    return b""


def pieces_of(body, splits):
    cuts = sorted(o for o in (splits or []) if 0 < o < len(body))
    out, prev = [], 0
    for c in cuts:
        out.append(body[prev:c])
        prev = c
    out.append(body[prev:])
    return [p for p in out if p]


REASONS = {200: "OK", 204: "No Content", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
           404: "Not Found", 413: "Payload Too Large", 429: "Too Many Requests", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable"}


class Handler(socketserver.StreamRequestHandler):
    rbufsize = 65536
    wbufsize = 0

    def setup(self):
        super().setup()
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    def hold(self, seconds=120):
        """Keeps the connection open, sending nothing, until the peer closes."""
        self.connection.settimeout(0.2)
        end = time.time() + seconds
        while time.time() < end:
            try:
                if not self.connection.recv(4096):
                    return
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                return

    def handle(self):
        state = self.server.state
        while True:
            try:
                line = self.rfile.readline(65537)
            except (OSError, ssl.SSLError):
                return
            if not line:
                return
            parts = line.decode("latin-1").split()
            if len(parts) < 2:
                return
            method, path = parts[0], parts[1]
            headers = {}
            while True:
                h = self.rfile.readline(65537)
                if not h or h in (b"\r\n", b"\n"):
                    break
                name, _, value = h.decode("latin-1").partition(":")
                headers[name.strip()] = value.strip()
            length = 0
            for k, v in headers.items():
                if k.lower() == "content-length":
                    length = int(v)
            body = self.rfile.read(length) if length else b""
            n, step = state.next_step(method, path, headers, body)
            if step is None:
                self.answer_get(path)
                continue
            if not self.answer(step):
                return

    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def answer_get(self, path):
        if path.split("?")[0].rstrip("/").endswith("/models"):
            data = json.dumps(self.server.state.models).encode("utf-8")
            self.send(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(data)
                      + data)
        else:
            self.send(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")

    def answer(self, step):
        """Sends one scripted answer; False when the connection must end."""
        if step.get("delay_ms"):
            time.sleep(step["delay_ms"] / 1000.0)
        if step.get("stall"):
            self.hold()
            return False
        status = int(step.get("status", 200))
        framing = step.get("framing", "chunked")
        if step.get("repeat"):
            return self.answer_repeated(step, status)
        body = body_of(step)
        is_sse = is_stream(step) or ("raw" in step and status < 300)
        ctype = step.get("content_type") or ("text/event-stream" if is_sse else "application/json")
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\n" % (status, REASONS.get(status, "Status"), ctype)
        for k, v in (step.get("headers") or {}).items():
            head += "%s: %s\r\n" % (k, v)
        if framing == "chunked":
            head += "Transfer-Encoding: chunked\r\n"
        elif framing == "length":
            head += "Content-Length: %d\r\n" % len(body)
        else:
            head += "Connection: close\r\n"
        self.send((head + "\r\n").encode("latin-1"))
        limit = None
        action = None
        if "stall_after" in step:
            limit, action = int(step["stall_after"]), "stall"
        elif "close_after" in step:
            limit, action = int(step["close_after"]), "close"
        sent = 0
        delay = step.get("piece_delay_ms", 0) / 1000.0
        for i, piece in enumerate(pieces_of(body, step.get("splits"))):
            if limit is not None and sent + len(piece) > limit:
                piece = piece[:limit - sent]
            if piece:
                if i and delay:
                    time.sleep(delay)
                self.send(b"%x\r\n" % len(piece) + piece + b"\r\n" if framing == "chunked" else piece)
                sent += len(piece)
            if limit is not None and sent >= limit:
                break
        if action == "stall":
            self.hold()
            return False
        if action == "close":
            return False
        if framing == "chunked":
            self.send(b"0\r\n\r\n")
        return framing != "close"


    def answer_repeated(self, step, status):
        """Streams the step's events N times over in chunks, without holding them all."""
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nTransfer-Encoding: chunked\r\n\r\n" % (
            status, REASONS.get(status, "Status"), step.get("content_type") or "text/event-stream")
        self.send(head.encode("latin-1"))
        block = event_bytes(step)
        burst = block * max(1, 262144 // max(1, len(block)))
        per = len(burst) // len(block)
        left = int(step["repeat"])
        try:
            while left > 0:
                n = min(per, left)
                data = burst if n == per else block * n
                self.send(b"%x\r\n" % len(data) + data + b"\r\n")
                left -= n
            tail = b"data: [DONE]\n\n" if done_of(step) else b""
            if tail:
                self.send(b"%x\r\n" % len(tail) + tail + b"\r\n")
            self.send(b"0\r\n\r\n")
        except (OSError, ssl.SSLError):
            return False
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--log")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    a = ap.parse_args()
    with open(a.script, encoding="utf-8") as f:
        script = json.load(f)
    srv = Server(("127.0.0.1", a.port), Handler)
    srv.state = State(script, a.log)
    if a.tls:
        srv.ctx = tls_context(*a.tls)
    serve(srv)


if __name__ == "__main__":
    sys.exit(main())
