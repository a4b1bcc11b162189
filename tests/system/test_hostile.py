"""Hostile input against the running daemon: smuggling attempts, broken and
oversized heads, slow and vanishing clients, and origins that lie, stall or
flood. Every case checks the answer (or the close) the daemon gives, that a
plain GET right after it is served, and that the daemon is still running."""

import gzip
import os
import re
import resource
import socket
import struct
import threading
import time
import unittest

from peers import NGINX, Nginx, OneAnswerServer, dechunk, proxy_config, split_answer
from support import Daemon, Workdir, free_port, process_alive, read_text, wait_for

SMALL = b"hello through the proxy\n"
LARGE = b"".join(b"line %d of a large text\n" % i for i in range(200000))
# The general section's time-outs (for heads, and for body data and
# connecting), short so that stalled peers are given up soon.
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
        general = {"timeout": TIMEOUT, "ctimeout": TIMEOUT, "keeptimeout": TIMEOUT, "compressin": "true"}
        cls.workdir.write("corvadine.xml", proxy_config(cls.port, general))
        cls.access_log = cls.workdir.file("access.log")
        cls.daemon = Daemon(cls.workdir, ["-a", cls.access_log])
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
        server = OneAnswerServer(behave)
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


    # ---- slow, stalled and vanishing clients ----

    def get_head(self, path, close=True):
        return b"GET %s HTTP/1.1\r\n%s\r\n" % (self.url(path), b"Connection: close\r\n" if close else b"")

    def test_a_client_sending_one_byte_per_second(self):
        # The head has the time-out to come whole, however it trickles in;
        # meanwhile other clients are served.
        request = self.get_head(b"/index.html")
        started = time.monotonic()
        with self.connect() as s:
            try:
                for byte in request:
                    s.sendall(bytes([byte]))
                    self.assert_still_serving()
                    time.sleep(1)
            except OSError:
                pass  # closed by the daemon: what this case waits for
            self.assertEqual(b"", read_all(s, 10))
        self.assertLess(time.monotonic() - started, TIMEOUT + 3)
        self.assertTrue(self.daemon.wait_for_log("request: timeout waiting for header from 127.0.0.1"))
        self.assert_still_serving()

    def test_a_client_that_stops_reading_a_large_answer(self):
        with self.connect() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(self.get_head(b"/large.txt"))
            time.sleep(TIMEOUT + 1)
            self.assert_still_serving()
        self.assert_still_serving()

    def test_half_closes(self):
        # A client's end, even a half-close, while the server's head is
        # awaited means nobody is left to answer: the exchange is dropped
        # and the daemon says so with "noconnect". The origin answers only
        # after the half-close, which a busy machine could otherwise delay
        # past the whole exchange.
        client_ended = threading.Event()
        def answer_after_the_client_ended(conn):
            client_ended.wait(10)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        server = self.origin(answer_after_the_client_ended)
        with self.connect() as s:
            s.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n\r\n" % server.port)
            s.shutdown(socket.SHUT_WR)
            client_ended.set()
            self.assertEqual(503, status_of(read_all(s, 10)))
        self.assertTrue(self.daemon.wait_for_log("sent noconnect"))
        self.assert_still_serving()

        # A server's half-close ends a body that runs to the end of the connection.
        def half_close(conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\n\r\nuntil the end")
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)
        answer, _ = self.fetch_from(half_close)
        self.assertEqual((200, b"until the end"), split_answer(answer)[::2])
        self.assert_still_serving()

    def reset(self, sock):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()

    def test_resets_in_the_middle_of_a_body(self):
        # Upload: streamed (beyond the upload buffer) and buffered.
        for length in (1000000, 1000):
            with self.subTest(length=length):
                s = self.connect()
                try:
                    s.sendall(b"POST %s HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (self.url(b"/sink"), length)
                              + b"x" * (length // 2))
                except OSError:
                    pass  # the daemon may have answered and closed already
                time.sleep(0.3)
                self.reset(s)
                self.assert_still_serving()
        # Download: the client reads a little of a large answer.
        s = self.connect()
        s.sendall(self.get_head(b"/large.txt"))
        s.recv(1000)
        self.reset(s)
        self.assert_still_serving()

    def test_two_thousand_idle_connections(self):
        # Idle clients hold their connections (until the head time-out)
        # without keeping a working one from being served.
        wanted = 2000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < wanted + 100:
            self.skipTest("too few descriptors allowed")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted + 100), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        idle = []
        try:
            for _ in range(wanted):
                idle.append(self.connect())
            # They were taken in, not left waiting in the listen queue.
            def descriptors():
                return len(os.listdir("/proc/%d/fd" % self.daemon.pid))
            self.assertTrue(wait_for(lambda: descriptors() >= wanted), descriptors())
            self.assert_still_serving()
        finally:
            for s in idle:
                s.close()
        self.assert_still_serving()

    # ---- hostile origins ----

    def fetch_from(self, behave):
        """The raw answer to a GET for a hostile origin, and how long it took."""
        server = self.origin(behave)
        started = time.monotonic()
        answer = self.send(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nConnection: close\r\n\r\n" % server.port,
                           timeout=TIMEOUT + 6)
        return answer, time.monotonic() - started

    def test_origins_the_daemon_refuses(self):
        # The origin's fault: "badresponse" with 502, in the access log too.
        def ok_with(lines):
            return b"HTTP/1.1 200 OK\r\n" + lines + b"\r\n\r\nhello, and more than it said"
        cases = [
            ("a flood of interim answers", b"HTTP/1.1 100 Continue\r\n\r\n" * 1000),
            ("a status line of garbage", b"HTTP/1.1 abc\r\n\r\n"),
            ("a status line of binary", b"HTTP/1.1 \xff\xfe\x00\x01\r\n\r\n"),
            ("a head without end", b"HTTP/1.1 200 OK\r\nX-A: " + b"a" * 70000),
            ("a status of 600", b"HTTP/1.1 600 Beyond\r\nContent-Length: 5\r\n\r\nhello"),
            ("a status of 099", b"HTTP/1.1 099 Below\r\nContent-Length: 5\r\n\r\nhello"),
            ("a length that wraps to 1", ok_with(b"Content-Length: 18446744073709551617")),
            ("a length that wraps to 5", ok_with(b"Content-Length: 18446744073709551621")),
            ("a length past 63 bits", ok_with(b"Content-Length: 9223372036854775808")),
            ("a length with a sign", ok_with(b"Content-Length: +5")),
            ("a blank inside a length", ok_with(b"Content-Length: 1 2")),
            ("a length in hexadecimal", ok_with(b"Content-Length: 0x5")),
            ("conflicting lengths", ok_with(b"Content-Length: 5\r\nContent-Length: 6")),
        ]

        def check(data):
            refusals = self.daemon.log().count("sent badresponse")
            logged = read_text(self.access_log).count("TCP_MISS/502 ")
            answer, _ = self.fetch_from(data)
            status, headers, body = split_answer(answer)
            self.assertEqual((502, "close"), (status, headers.get("connection")), answer[:300])
            self.assertTrue(answer.startswith(b"HTTP/1.1 502 "), answer[:100])
            self.assertIn(b"Bad Response", body)
            self.assertTrue(wait_for(lambda: self.daemon.log().count("sent badresponse") > refusals))
            self.assertTrue(wait_for(lambda: read_text(self.access_log).count("TCP_MISS/502 ") > logged))

        self.run_table(cases, check)

    def test_bodies_that_break_off(self):
        # The head has gone on by then: the client sees the body end short
        # (fewer bytes than the length, or no last chunk) and the close.
        cases = [
            ("a length larger than the body", b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort",
             "100", None, b"short"),
            ("a stall past the time-out", stall, "10", None, b"abc"),
            ("a chunk cut short", b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
             None, "chunked", b"3\r\nabc\r\n"),
            ("a chunk size that overflows",
             b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff1\r\nab",
             None, "chunked", b""),
            # A chunk-size line a stricter reader refuses ends the body as a
            # bad chunk does, after the chunks before it.
            ("a blank after a chunk size",
             b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6 \r\n world\r\n0\r\n\r\n",
             None, "chunked", b"5\r\nhello\r\n"),
            ("a chunk size ending in a bare LF",
             b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\n world\r\n0\r\n\r\n",
             None, "chunked", b"5\r\nhello\r\n"),
        ]

        def check(behave, length, framing, body):
            answer, took = self.fetch_from(behave)
            status, headers, received = split_answer(answer)
            self.assertEqual((200, length, framing, body),
                             (status, headers.get("content-length"), headers.get("transfer-encoding"), received))
            self.assertLess(took, TIMEOUT + 4)

        self.run_table(cases, check)

    def test_answers_without_a_body_and_reason_phrases(self):
        # A 204 or 304 goes out with neither length nor body, whatever the
        # origin said; every status carries its registered reason phrase.
        cases = [
            ("a 204 with a length and a body", b"HTTP/1.1 204 Whatever\r\nContent-Length: 5\r\n\r\nhello",
             b"HTTP/1.1 204 No Content", None, b""),
            ("a 304 with a length and a body", b"HTTP/1.1 304 Whatever\r\nContent-Length: 5\r\n\r\nhello",
             b"HTTP/1.1 304 Not Modified", None, b""),
            ("a 206", b"HTTP/1.1 206 X\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\nhello",
             b"HTTP/1.1 206 Partial Content", "5", b"hello"),
            ("a 504", b"HTTP/1.1 504 X\r\nContent-Length: 2\r\n\r\nno", b"HTTP/1.1 504 Gateway Timeout", "2", b"no"),
            ("a 451", b"HTTP/1.1 451 X\r\nContent-Length: 2\r\n\r\nno",
             b"HTTP/1.1 451 Unavailable For Legal Reasons", "2", b"no"),
        ]

        def check(behave, start_line, length, body):
            answer, _ = self.fetch_from(behave)
            _, headers, received = split_answer(answer)
            self.assertEqual((start_line, length, None, body),
                             (answer.split(b"\r\n", 1)[0], headers.get("content-length"),
                              headers.get("transfer-encoding"), received), answer[:300])

        self.run_table(cases, check)

    # ---- requests a stricter reader would frame otherwise ----

    def test_requests_refused_before_the_origin(self):
        # What the client gets, and what the origin receives: a refused
        # head reaches no origin; a chunk-size line a stricter reader
        # refuses ends the body short of its last chunk, and the client,
        # whose request broke off, gets no answer.
        def post(lines, body):
            return lambda port: (b"POST http://127.0.0.1:%d/sink HTTP/1.1\r\n" % port + lines
                                 + b"\r\nConnection: close\r\n\r\n" + body)

        def get(version, lines=b""):
            return lambda port: b"GET http://127.0.0.1:%d/ %s\r\n%sConnection: close\r\n\r\n" % (port, version, lines)

        chunked = b"Transfer-Encoding: chunked"
        cases = [
            ("a length that wraps to 1", post(b"Content-Length: 18446744073709551617", b"hello"), 400, None),
            ("a length that wraps to 5", post(b"Content-Length: 18446744073709551621", b"hello world"), 400, None),
            ("version HTTP/2.0", get(b"HTTP/2.0"), 505, None),
            ("version HTTP/1.10", get(b"HTTP/1.10"), 505, None),
            ("version HTTP/0.9", get(b"HTTP/0.9"), 505, None),
            ("a line without a colon", get(b"HTTP/1.1", b"X-No-Colon-Here\r\n"), 400, None),
            ("Transfer-Encoding without its colon",
             post(b"Transfer-Encoding chunked\r\nContent-Length: 3", b"0\r\n\r\n"), 400, None),
            ("a blank after a chunk size", post(chunked, b"5\r\nhello\r\n6 \r\n world\r\n0\r\n\r\n"),
             CLOSED, b"5\r\nhello\r\n"),
            ("a chunk size ending in a bare LF", post(chunked, b"5\r\nhello\r\n6\n world\r\n0\r\n\r\n"),
             CLOSED, b"5\r\nhello\r\n"),
        ]

        def check(request, status, origin_body):
            origin = self.origin(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            answer = self.send(request(origin.port))
            self.assertEqual(status, status_of(answer), answer[:300])
            if status == 505:
                self.assertTrue(answer.startswith(b"HTTP/1.1 505 HTTP Version Not Supported\r\n"), answer[:100])
                self.assertIn(b"Bad Request", split_answer(answer)[2])
            if origin_body is None:
                self.assertEqual([], origin.received)
            else:
                self.assertTrue(wait_for(lambda: origin.received), "the origin got no request")
                self.assertEqual([origin_body], [data.partition(b"\r\n\r\n")[2] for data in origin.received])

        self.run_table(cases, check)

    def test_a_gzip_bomb_is_decoded_a_little_at_a_time(self):
        # The proxy asked for gzip itself, so it decodes for the client; the
        # body fits the download buffer coded but not decoded, so it streams.
        plain_size = 30 << 20
        bomb = gzip.compress(b"\0" * plain_size, 9)
        server = self.origin(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(bomb) + bomb)
        with self.connect() as s:
            s.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nConnection: close\r\n\r\n" % server.port)
            status, headers, body = split_answer(read_all(s, 10))
        self.assertEqual((200, "chunked", None), (status, headers.get("transfer-encoding"),
                                                  headers.get("content-encoding")))
        sizes, plain, whole = dechunk(body)
        self.assertTrue(whole)
        self.assertEqual(plain_size, len(plain))
        self.assertEqual(b"", plain.strip(b"\0"))
        # Never the whole body at once: it went out as it was decoded.
        self.assertLess(max(sizes), 4 << 20)
        self.assert_still_serving()


if __name__ == "__main__":
    unittest.main()
