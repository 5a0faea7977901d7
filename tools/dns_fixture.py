#!/usr/bin/env python3
"""Small DNS fixture server for the resolver tests (UDP and TCP, loopback).

Binds 127.0.0.1 on one free port for both UDP and TCP (or --port), prints the
port on the first line of stdout, and answers from a JSON zone file:
  {"records": [[owner, "A"|"AAAA"|"CNAME", value], ...],
   "inject":  {qname: [[owner, type, value], ...]},   # extra answers, any owner
   "spoof":   [qname, ...],   # send replies with a wrong id, name, type or class,
                               # and one without the response bit, first
   "tcp_spoof": [qname, ...],  # answer over TCP with a wrong id only
   "servfail": [qname, ...],
   "rebind": {qname: [first, later, N]}}  # A: `first` for the first N
                                          # queries (default 1), then `later`
Unknown names get NXDOMAIN. Answers over 512 bytes go out truncated over UDP
and whole over TCP. Each query is logged to --log as "udp|tcp NAME TYPE".
"""
import argparse
import json
import socket
import socketserver
import struct
import threading

TYPES = {"A": 1, "CNAME": 5, "AAAA": 28}


def enc_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dec_name(msg, off):
    labels = []
    while True:
        n = msg[off]
        if n == 0:
            return ".".join(labels), off + 1
        labels.append(msg[off + 1:off + 1 + n].decode("latin-1"))
        off += 1 + n


def rdata(rtype, value):
    if rtype == "A":
        return socket.inet_pton(socket.AF_INET, value)
    if rtype == "AAAA":
        return socket.inet_pton(socket.AF_INET6, value)
    return enc_name(value)


def rr(owner, rtype, value):
    d = rdata(rtype, value)
    return enc_name(owner) + struct.pack(">HHIH", TYPES[rtype], 1, 60, len(d)) + d


class Zone:
    def __init__(self, path):
        z = json.load(open(path))
        self.records = z.get("records", [])
        self.inject = z.get("inject", {})
        self.spoof = set(z.get("spoof", []))
        self.tcp_spoof = set(z.get("tcp_spoof", []))
        self.servfail = set(z.get("servfail", []))
        self.rebind = {k.lower(): v for k, v in z.get("rebind", {}).items()}
        self.rebind_seen = {}
        self.log = None
        self.lock = threading.Lock()

    def note(self, proto, name, qtype):
        if self.log:
            with self.lock, open(self.log, "a") as f:
                f.write("%s %s %d\n" % (proto, name, qtype))

    def answer(self, query, proto):
        qid, flags, qd = struct.unpack(">HHH", query[:6])
        name, off = dec_name(query, 12)
        qtype, qclass = struct.unpack(">HH", query[off:off + 4])
        question = query[12:off + 4]
        self.note(proto, name, qtype)
        lname = name.lower()
        known = any(r[0].lower() == lname for r in self.records) or lname in self.inject or lname in self.rebind
        answers = []
        chain = [lname]
        for _ in range(8):
            nxt = [r for r in self.records if r[0].lower() == chain[-1] and r[1] == "CNAME"]
            if not nxt:
                break
            answers.append(rr(*nxt[0]))
            chain.append(nxt[0][2].lower())
        for r in self.records:
            if r[0].lower() in chain and TYPES.get(r[1]) == qtype:
                answers.append(rr(*r))
        for r in self.inject.get(lname, []):
            answers.append(rr(*r))
        if lname in self.rebind and qtype == TYPES["A"]:
            spec = self.rebind[lname]
            with self.lock:
                seen = self.rebind_seen.get(lname, 0)
                self.rebind_seen[lname] = seen + 1
            answers.append(rr(name, "A", spec[1] if seen >= (spec[2] if len(spec) > 2 else 1) else spec[0]))
        rcode = 0 if known else 3
        if lname in self.servfail:
            rcode, answers = 2, []
        flags = 0x8180 | rcode
        msg = struct.pack(">HHHHHH", qid, flags, 1, len(answers), 0, 0) + question + b"".join(answers)
        if proto == "udp" and len(msg) > 512:
            msg = struct.pack(">HHHHHH", qid, flags | 0x0200, 1, 0, 0, 0) + question
        pre = []
        if lname in self.spoof:
            bad = struct.pack(">HHHHHH", qid ^ 0x5555, 0x8180, 1, 1, 0, 0) + question + rr(name, "A", "6.6.6.6")
            otherq = enc_name("other.test") + struct.pack(">HH", qtype, 1)
            wrongq = struct.pack(">HHHHHH", qid, 0x8180, 1, 1, 0, 0) + otherq + rr("other.test", "A", "6.6.6.7")
            # Same name, but another type or class than was asked.
            qn = enc_name(name)
            wrongt = struct.pack(">HHHHHH", qid, 0x8180, 1, 1, 0, 0) + qn + struct.pack(">HH", qtype ^ 0x1d, 1) + rr(name, "A", "6.6.6.8")
            wrongc = struct.pack(">HHHHHH", qid, 0x8180, 1, 1, 0, 0) + qn + struct.pack(">HH", qtype, 3) + rr(name, "A", "6.6.6.9")
            noqr = struct.pack(">HHHHHH", qid, 0x0180, 1, 1, 0, 0) + question + rr(name, "A", "6.6.6.10")
            pre = [bad, wrongq, wrongt, wrongc, noqr]
        if proto == "tcp" and lname in self.tcp_spoof:
            msg = struct.pack(">H", qid ^ 0x00ff) + msg[2:]
        return pre, msg


class UDP(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        pre, msg = self.server.zone.answer(data, "udp")
        for p in pre:
            sock.sendto(p, self.client_address)
        sock.sendto(msg, self.client_address)


class TCP(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        hdr = s.recv(2, socket.MSG_WAITALL)
        if len(hdr) < 2:
            return
        (n,) = struct.unpack(">H", hdr)
        data = s.recv(n, socket.MSG_WAITALL)
        _, msg = self.server.zone.answer(data, "tcp")
        s.sendall(struct.pack(">H", len(msg)) + msg)


class UServer(socketserver.ThreadingUDPServer):
    daemon_threads = True


class TServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zone", required=True)
    ap.add_argument("--log")
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    zone = Zone(a.zone)
    zone.log = a.log
    for _ in range(50):
        u = UServer(("127.0.0.1", a.port), UDP)
        port = u.server_address[1]
        try:
            t = TServer(("127.0.0.1", port), TCP)
            break
        except OSError:
            u.server_close()
            if a.port:
                raise
    u.zone = t.zone = zone
    threading.Thread(target=t.serve_forever, daemon=True).start()
    print(port, flush=True)
    u.serve_forever()


if __name__ == "__main__":
    main()
