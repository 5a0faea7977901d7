#!/usr/bin/env python3
"""Hostile HTTP/1.1 peer for the net tests (python3 standard library only).

Binds 127.0.0.1 on a free port, prints the port on the first line of stdout,
and serves until killed (or until its parent exits). Each request is logged
to --log as "CONN PATH AUTHORIZATION" (one line) before it is answered. The
first path segment picks the scenario, later segments are its parameters, so
a provider base of http://127.0.0.1:PORT/trickle/length sends its chat
completions to /trickle/length/chat/completions.

Scenarios:
  /ok                     a good reply: an SSE stream ("ok", [DONE]) for POST,
                          "ok" with a length for GET; keeps the connection
  /interim/N              N "103 Early Hints" heads, then the /ok reply
  /head/CASE              a reply head of one hostile shape (see HEADS), body "ok"
  /trickle/FRAMING        SSE head framed by chunked, length (a huge
                          Content-Length) or close, one content delta, then a
                          keep-alive comment every 200 ms, forever
  /error/STATUS/KIND      that status with a hostile error body: KIND json (an
                          error object whose members decode to ESC and C1
                          controls) or raw (raw ESC, OSC 52, C1 bytes); both
                          quote the request's Authorization header
  /big/MIB                an SSE stream of content deltas totalling MIB MiB
  /sni                    (with --tls) body: the server name the client sent,
                          or "-none-"
"""
import argparse
import itertools
import json
import socket
import socketserver
import ssl
import sys
import threading
import time

from fixture_common import Server, serve, tls_context

HEADS = {
    "ok": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
    "dup-length-same": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n",
    "dup-length-differ": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 7\r\n",
    "status-huge": b"HTTP/1.1 99999999999 OK\r\nContent-Length: 2\r\n",
    "status-negative": b"HTTP/1.1 -200 OK\r\nContent-Length: 2\r\n",
    "status-two-digits": b"HTTP/1.1 20 OK\r\nContent-Length: 2\r\n",
    "status-four-digits": b"HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n",
    "status-600": b"HTTP/1.1 600 OK\r\nContent-Length: 2\r\n",
    "status-099": b"HTTP/1.1 099 OK\r\nContent-Length: 2\r\n",
    "status-no-reason": b"HTTP/1.1 200\r\nContent-Length: 2\r\n",
    "status-bare-lf": b"HTTP/1.1 200 OK\nContent-Length: 2\r\n",
    "bare-lf": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: a\nSet-Cookie: evil\r\n",
    "bare-cr": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: a\rSet-Cookie: evil\r\n",
    "fold": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: a\r\n folded\r\n",
    "fold-tab": b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-A: a\r\n\tfolded\r\n",
    "interim-9": b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" * 9 + b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
}

_conn_ids = itertools.count(1)


def sse_event(obj):
    return b"data: " + json.dumps(obj).encode() + b"\n\n"


def delta(text):
    return sse_event({"choices": [{"delta": {"content": text}}]})


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


class Handler(socketserver.StreamRequestHandler):
    rbufsize = 65536
    wbufsize = 0

    def setup(self):
        super().setup()
        self.conn_id = next(_conn_ids)
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    def read_request(self):
        line = self.rfile.readline(65537)
        if not line:
            return None
        parts = line.decode("latin-1").split()
        if len(parts) < 2:
            return None
        headers = {}
        while True:
            h = self.rfile.readline(65537)
            if not h or h in (b"\r\n", b"\n"):
                break
            k, _, v = h.decode("latin-1").partition(":")
            headers[k.strip().lower()] = v.strip()
        n = int(headers.get("content-length", "0") or 0)
        body = self.rfile.read(n) if n else b""
        return parts[0], parts[1], headers, body

    def log(self, path, headers):
        if self.server.log_path:
            with self.server.lock, open(self.server.log_path, "a") as f:
                f.write("%d %s %s\n" % (self.conn_id, path, headers.get("authorization", "-")))

    def handle(self):
        try:
            while True:
                req = self.read_request()
                if req is None:
                    return
                method, path, headers, body = req
                self.log(path, headers)
                if not self.answer(method, path.split("?")[0].strip("/").split("/"), headers):
                    return
        except (OSError, ssl.SSLError):
            return

    def ok(self, method):
        if method == "POST":
            data = delta("ok") + sse_event({"choices": [{"delta": {}, "finish_reason": "stop"}]}) + b"data: [DONE]\n\n"
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n" + chunk(data) + b"0\r\n\r\n")
        else:
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    def answer(self, method, seg, headers):
        """Sends one answer; False when the connection must end."""
        name = seg[0] if seg else ""
        if name == "ok":
            self.ok(method)
            return True
        if name == "interim":
            n = int(seg[1])
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" * n)
            time.sleep(0.05)
            self.ok(method)
            return True
        if name == "head":
            self.wfile.write(HEADS[seg[1]] + b"\r\nok")
            return seg[1] in ("ok", "dup-length-same")
        if name == "trickle":
            framing = seg[1]
            head = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
            if framing == "chunked":
                head += b"Transfer-Encoding: chunked\r\n"
            elif framing == "length":
                head += b"Content-Length: 100000000000\r\n"
            else:
                head += b"Connection: close\r\n"
            wrap = chunk if framing == "chunked" else (lambda d: d)
            self.wfile.write(head + b"\r\n" + wrap(delta("first")))
            while True:
                time.sleep(0.2)
                self.wfile.write(wrap(b": keep-alive\n\n"))
        if name == "error":
            status, kind = int(seg[1]), seg[2]
            auth = headers.get("authorization", "")
            if kind == "json":
                body = json.dumps({"error": {
                    "message": "\x1b]0;pwned\x07 \x1b[2J echo: " + auth,
                    "type": "\x1b[31mred", "code": "c\u009bx", "param": "p\x1b]52;c;ZXZpbA==\x07"}}).encode()
            else:
                body = (b"\x1b]0;title\x07\x1b[2J\x1b]52;c;ZXZpbA==\x07 raw \x9b31m c1 \xc2\x9b utf8-c1 "
                        b"\xc3\xa9 kept; you sent: Authorization: " + auth.encode("latin-1") + b"\n")
            self.wfile.write(b"HTTP/1.1 %d Hostile\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                             % (status, len(body)) + body)
            return True
        if name == "big":
            total = int(seg[1]) << 20
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")
            ev = delta("x" * 32768)
            burst = ev * 32
            sent = 0
            while sent < total:
                self.wfile.write(chunk(burst))
                sent += 32 * 32768
            self.wfile.write(chunk(b"data: [DONE]\n\n") + b"0\r\n\r\n")
            return True
        if name == "sni":
            sni = getattr(self.request, "morvek_sni", None) or "-none-"
            data = sni.encode()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
            return True
        self.wfile.write(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log")
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    a = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.log_path = a.log
    srv.lock = threading.Lock()
    if a.tls:
        srv.ctx = tls_context(*a.tls)

        def on_sni(sslsock, name, ctx):
            sslsock.morvek_sni = name

        srv.ctx.sni_callback = on_sni
    serve(srv)


if __name__ == "__main__":
    sys.exit(main())
