"""Hostile input against the running daemon: smuggling attempts, broken and
oversized heads, slow and vanishing clients, and origins that lie, stall or
flood. Every case checks the answer (or the close) the daemon gives, that a
plain GET right after it is served, and that the daemon is still running."""

import gzip
import re
import socket
import threading
import time
import unittest

from peers import NGINX, Nginx, proxy_config, split_answer
from support import Daemon, Workdir, free_port, process_alive

SMALL = b"hello through the proxy\n"
LARGE = b"".join(b"line %d of a large text\n" % i for i in range(200000))
# The general section's time-out, short so that a stalled origin is given up soon.
TIMEOUT = 2
CLOSED = "closed"


def read_all(sock, timeout):
    """Everything the peer sends until it closes, resets, or stays silent
    for `timeout` seconds."""
    sock.settimeout(timeout)
    received = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            return received
        if not chunk:
            return received
        received += chunk


def status_of(raw):
    return split_answer(raw)[0] if raw else CLOSED


class HostileOrigin:
    """An origin on a free loopback port that reads a request head and
    then runs `behave(conn)`: whatever a hostile server would do."""

    def __init__(self, behave):
        self.behave = behave
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        with conn:
            conn.settimeout(10)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                self.behave(conn)
            except OSError:
                pass

    def stop(self):
        self.sock.close()


def answer_with(data):
    return lambda conn: conn.sendall(data)


def stall(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")
    time.sleep(TIMEOUT + 4)


@unittest.skipUnless(NGINX, "nginx is needed")
class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = Workdir()
        cls.addClassCleanup(cls.workdir.remove)
        cls.nginx = Nginx(cls.workdir.path)
        cls.addClassCleanup(cls.nginx.stop)
        cls.nginx.write("index.html", SMALL)
        cls.nginx.write("large.txt", LARGE)
        cls.nginx.start()
        cls.port = free_port()
        general = {"timeout": TIMEOUT, "keeptimeout": TIMEOUT, "compressin": "true"}
        cls.workdir.write("corvadine.xml", proxy_config(cls.port, general))
        cls.daemon = Daemon(cls.workdir)
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_for_log("listening on 127.0.0.1:%d" % cls.port):
            raise RuntimeError("daemon did not start")

    def url(self, path):
        return b"http://127.0.0.1:%d%s" % (self.nginx.port, path)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=10)

    def send(self, data, timeout=TIMEOUT + 3):
        """Sends bytes and returns all the daemon answers until it closes."""
        with self.connect() as s:
            s.sendall(data)
            return read_all(s, timeout)

    def origin(self, behave):
        server = HostileOrigin(behave)
        self.addCleanup(server.stop)
        return server

    def assert_still_serving(self):
        self.assertTrue(process_alive(self.daemon.pid), "the daemon died:\n" + self.daemon.log()[-3000:])
        answer = self.send(b"GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % self.url(b"/index.html"))
        self.assertEqual((200, SMALL), split_answer(answer)[::2], answer[:300])

    def run_table(self, cases, check):
        for name, *case in cases:
            with self.subTest(name):
                check(*case)
                self.assert_still_serving()

    # ---- request smuggling ----

    def test_smuggling(self):
        # Each attempt is followed, on the same connection, by a plain GET:
        # it is answered as a request of its own exactly when the body
        # before it was framed as the origin would frame it.
        post = b"POST %s HTTP/1.1\r\n" % self.url(b"/sink")
        follow = b"GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % self.url(b"/index.html")
        chunked_end = b"0\r\n\r\n"
        cases = [
            # Chunking overrides the length, which is not sent onward.
            ("length with chunked", post + b"Content-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n"
             + chunked_end + follow, [200, 200]),
            ("Chunked", post + b"Transfer-Encoding: Chunked\r\n\r\n" + chunked_end + follow, [200, 200]),
            ("chunked and a blank", post + b"Transfer-Encoding: chunked \r\n\r\n" + chunked_end + follow, [200, 200]),
            ("gzip, chunked", post + b"Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_end + follow, [400]),
            ("a second line", post + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
             + chunked_end + follow, [400]),
            ("two lengths", post + b"Content-Length: 0\r\nContent-Length: 5\r\n\r\nhello" + follow, [400]),
            ("a length with a sign", post + b"Content-Length: +5\r\n\r\nhello" + follow, [400]),
            ("CL.0 on keep-alive", b"GET %s HTTP/1.1\r\nContent-Length: 0\r\n\r\n" % self.url(b"/index.html")
             + follow, [200, 200]),
            ("trailers", post + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"
             + follow, [200, 200]),
            # A body that breaks off ends the connection with no answer.
            ("overflowing chunk size", post + b"Transfer-Encoding: chunked\r\n\r\n"
             b"fffffffffffffffffff1\r\nab\r\n0\r\n\r\n" + follow, []),
            ("missing final chunk", post + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", []),
        ]

        def check(request, statuses):
            answer = self.send(request)
            found = [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]
            self.assertEqual(statuses, found, answer[:500])
            if statuses == [200, 200]:
                self.assertTrue(answer.endswith(SMALL), answer[-200:])

        self.run_table(cases, check)

    # ---- broken heads ----

    def test_broken_heads(self):
        target = self.url(b"/index.html")
        cases = [
            ("oversize head", b"GET %s HTTP/1.1\r\n" % target + b"X-Filler: %s\r\n" % (b"a" * 1000) * 80 + b"\r\n",
             400),
            ("a NUL in the head", b"GET %s HTTP/1.1\r\nX-A: a\0b\r\n\r\n" % target, 400),
            ("a line without end", b"GET %s HTTP/1.1\r\nX-A: " % target + b"a" * 70000, 400),
            ("a blank in a header name", b"GET %s HTTP/1.1\r\nX Bad: 1\r\n\r\n" % target, 400),
            ("a blank before the colon", b"GET %s HTTP/1.1\r\nX-Bad : 1\r\n\r\n" % target, 400),
            ("an obs-fold line", b"GET %s HTTP/1.1\r\nX-A: 1\r\n  folded\r\n\r\n" % target, 400),
            ("a port out of range", b"GET http://127.0.0.1:70000/ HTTP/1.1\r\n\r\n", 400),
            ("a port of zero", b"GET http://127.0.0.1:0/ HTTP/1.1\r\n\r\n", 400),
            ("a target without scheme", b"GET 127.0.0.1:%d/index.html HTTP/1.1\r\n\r\n" % self.nginx.port, 400),
            ("a method of 1 KB", b"A" * 1024 + b" %s HTTP/1.1\r\n\r\n" % target, 400),
            ("a control byte in the target", b"GET http://127.0.0.1/\x01 HTTP/1.1\r\n\r\n", 400),
            ("a partial head then nothing", b"GET %s HTTP/1.1\r\nX-A: 1\r\n" % target, CLOSED),
        ]

        def check(request, status):
            started = time.monotonic()
            answer = self.send(request)
            self.assertEqual(status, status_of(answer), answer[:300])
            if status == 400:
                self.assertIn(b"Connection: close", answer.partition(b"\r\n\r\n")[0])
            self.assertLess(time.monotonic() - started, TIMEOUT + 3)

        self.run_table(cases, check)


if __name__ == "__main__":
    unittest.main()
