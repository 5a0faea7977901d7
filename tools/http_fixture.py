#!/usr/bin/env python3
"""HTTP/1.1 fixture server for the net tests and benchmarks.

Binds 127.0.0.1 on a free port (or --port), prints the port on the first
line of stdout, and serves until killed. Keeps connections alive, speaks
chunked transfer coding itself, and can wrap everything in TLS (--tls).

Routes:
  /file/NAME            NAME from --root with Content-Length
  /chunked/NAME         the same, chunked (chunk extensions and a trailer)
  /gen?n=BYTES[&chunked=1][&text=1]  BYTES of a repeating pattern (every
                        byte value, or with text=1 the 64 characters
                        "0-9a-zA-Z-_" over and over), streamed
  /conn                 body: the id of this TCP connection (1, 2, ...)
  /close                body "bye", then the server closes the connection
  /status/CODE          that status with a short body
  /echo                 body: the request head and body as received
  /raw/NAME             NAME from --root sent verbatim, then close
  /silent               reads the request, never answers
  /etag                 a small page with ETag "e1"; 304 when If-None-Match
                        names it (?body=TEXT replaces the page)
  /redirect/N[?mode=abs|rel]  302 to /redirect/N-1 (absolute Locations on
                        odd N and relative ones on even N unless mode says),
                        then /redirect/0 answers "done"
  /dir/NAME[?loc=L]     302 with Location L verbatim when loc is given, else
                        200 whose body is the request target
  /html                 an HTML page (text/html) with entities, a comment,
                        a script and a style element
"""
import argparse
import itertools
import os
import socketserver
import time
import urllib.parse

from fixture_common import Server, serve, tls_context

_conn_ids = itertools.count(1)
PATTERN = bytes(range(256)) * 4096  # 1 MiB
TEXT_PATTERN = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_" * 16384  # 1 MiB


class Handler(socketserver.StreamRequestHandler):
    rbufsize = 65536
    wbufsize = 0

    def setup(self):
        super().setup()
        self.conn_id = next(_conn_ids)

    def send(self, status, body, headers=(), reason="OK"):
        head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\n" % (status, reason, len(body))
        for k, v in headers:
            head += "%s: %s\r\n" % (k, v)
        self.wfile.write(head.encode() + b"\r\n" + body)

    def send_chunked(self, data, size=4096):
        self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: application/octet-stream\r\n\r\n")
        for i in range(0, len(data), size):
            piece = data[i:i + size]
            self.wfile.write(b"%x;ext=%d;q=\"v\"\r\n" % (len(piece), i) + piece + b"\r\n")
        self.wfile.write(b"0\r\nX-Trailer: done\r\nX-Other: 1\r\n\r\n")

    def handle(self):
        try:
            self.serve_requests()
        except OSError:
            pass  # the client went away mid-request (a capped read, say)

    def serve_requests(self):
        while True:
            line = self.rfile.readline(65537)
            if not line:
                return
            parts = line.decode("latin-1").split()
            if len(parts) < 2:
                return
            method, target = parts[0], parts[1]
            head = line
            length = 0
            self.headers_in = {}
            while True:
                h = self.rfile.readline(65537)
                head += h
                if h in (b"\r\n", b"\n", b""):
                    break
                k, _, v = h.decode("latin-1").partition(":")
                self.headers_in[k.strip().lower()] = v.strip()
                if k.strip().lower() == "content-length":
                    length = int(v.strip())
            body = self.rfile.read(length) if length else b""
            if not self.route(method, target, head, body):
                return

    def route(self, method, target, head, body):
        url = urllib.parse.urlsplit(target)
        q = urllib.parse.parse_qs(url.query)
        path = url.path
        root = self.server.root
        if path.startswith("/file/"):
            data = open(os.path.join(root, path[6:]), "rb").read()
            self.send(200, b"" if method == "HEAD" else data, [("ETag", '"v1"')])
        elif path.startswith("/chunked/"):
            self.send_chunked(open(os.path.join(root, path[9:]), "rb").read())
        elif path == "/gen":
            n = int(q.get("n", ["0"])[0])
            chunked = q.get("chunked", ["0"])[0] == "1"
            pattern = TEXT_PATTERN if q.get("text", ["0"])[0] == "1" else PATTERN
            if chunked:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            else:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n)
            left = n
            while left > 0:
                piece = pattern[:min(left, len(pattern))]
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                else:
                    self.wfile.write(piece)
                left -= len(piece)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        elif path == "/conn":
            self.send(200, str(self.conn_id).encode())
        elif path == "/close":
            self.send(200, b"bye", [("Connection", "close")])
            return False
        elif path.startswith("/status/"):
            code = int(path[8:])
            self.send(code, b"" if code in (204, 304) else b"status body %d" % code, reason="Status")
        elif path == "/echo":
            self.send(200, head + body, [("Content-Type", "text/plain")])
        elif path.startswith("/raw/"):
            self.wfile.write(open(os.path.join(root, path[5:]), "rb").read())
            return False
        elif path == "/etag":
            page = q.get("body", ["etag page body\n"])[0].encode()
            if self.headers_in.get("if-none-match") == '"e1"':
                self.wfile.write(b'HTTP/1.1 304 Not Modified\r\nETag: "e1"\r\n\r\n')
            else:
                self.send(200, b"" if method == "HEAD" else page, [("ETag", '"e1"'), ("Content-Type", "text/plain")])
        elif path.startswith("/redirect/"):
            n = int(path[10:])
            mode = q.get("mode", [""])[0]
            if n <= 0:
                self.send(200, b"done")
            else:
                absolute = mode == "abs" or (mode != "rel" and n % 2 == 1)
                tail = "?mode=" + mode if mode else ""
                loc = ("http://127.0.0.1:%d/redirect/%d" % (self.server.server_address[1], n - 1)) if absolute \
                    else str(n - 1)
                self.send(302, b"moved", [("Location", loc + tail)], reason="Found")
        elif path.startswith("/dir/"):
            if "loc" in q:
                self.send(302, b"moved", [("Location", q["loc"][0])], reason="Found")
            else:
                self.send(200, target.encode())
        elif path == "/html":
            page = (b"<html><head><title>T</title><style>p { color: red }</style>"
                    b"<script>var x = '<p>no</p>';</script></head>\n"
                    b"<body><!-- hidden --><h1>Title &amp; more</h1>\n"
                    b"<p>a&#65;&#x42;&nbsp;&nbsp;b</p></body></html>\n")
            self.send(200, page, [("Content-Type", "text/html; charset=utf-8")])
        elif path == "/silent":
            time.sleep(3600)
            return False
        else:
            self.send(404, b"not found", reason="Not Found")
        return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=".")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    a = ap.parse_args()
    srv = Server(("127.0.0.1", a.port), Handler, bind_and_activate=True)
    srv.root = a.root
    if a.tls:
        srv.ctx = tls_context(*a.tls)
    serve(srv)


if __name__ == "__main__":
    main()
