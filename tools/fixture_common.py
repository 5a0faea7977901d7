"""Pieces the loopback fixture servers of the tests share (python3 standard
library only): a threading TCP server on 127.0.0.1 that can wrap each
accepted connection in TLS, and the start-up that prints the port on the
first line of stdout and ends the server once the process that started it
is gone."""
import os
import socketserver
import ssl
import threading
import time


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    ctx = None  # an ssl.SSLContext: every accepted connection speaks TLS

    def get_request(self):
        sock, addr = super().get_request()
        if self.ctx:
            sock = self.ctx.wrap_socket(sock, server_side=True)
        return sock, addr


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def serve(srv):
    """Prints the port, then serves until killed or orphaned."""
    print(srv.server_address[1], flush=True)
    parent = os.getppid()

    def watchdog():
        # A test that dies without killing us must not leave us running.
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watchdog, daemon=True).start()
    srv.serve_forever()
