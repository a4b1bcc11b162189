"""The object cache end to end, against a scripted origin that counts the
requests it gets: hits from memory and from disk after a restart, the
object file and its journal line, two clients sharing one slow download,
revalidation of a stale copy, the journal's invalid states dropped at
start-up, cleaning of a small store oldest first, and the "cache" command's
page. Hostile answers (bodies that break off or stall, heads that are
refused, framing that could be read two ways, a gzip bomb) must leave
nothing wrong in the cache, and neither must a smuggled or pipelined
request. The rules of HTTP caching a shared cache keeps (the origin's Age,
s-maxage, Expires against Date, repeated and hop-by-hop lines, unsafe
methods, revalidation, the client's Cache-Control, interim answers, a
server that drops requests or stalls) are tables against a second daemon
and origin, and a reload goes through this proxy and a caching squid.

New objects are admitted only from three minutes after start-up on, so
the daemons are started when the module loads and the tests that store
objects wait for their gates; the start-up tests run meanwhile. Every
daemon runs in a time zone other than UTC."""

import email.utils
import gzip
import hashlib
import http.server
import os
import random
import re
import socket
import threading
import time
import unittest

from peers import dechunk, proxy_config, raw_exchange, split_answer
from support import Daemon, Workdir, free_port, read_text, wait_for
from upstreams import SQUID, Squid

TIME_ZONE = "CET-1CEST,M3.5.0,M10.5.0/3"
RULES_TIME_ZONE = "America/New_York"
MODULE_DIR = os.path.join(os.environ.get("CORVADINE_BUILD_DIR", ""), "test-modules")
ADMISSION_SECONDS = 180
# Every category including debug (the journal's dropped states are logged there).
LOG_MASK = "268435455"
VERSION_HIT = "HIT from Corvadine ntlm.RC1.0"
OLD_DATE = "Mon, 01 Jan 2018 10:00:00 GMT"
# The daemons' ctimeout: the longest body data may keep them waiting.
BODY_TIMEOUT = 3

FRESH_BODY = b"a fresh object from the origin\n" * 40
STALE_BODY = b"an object that expires at once\n" * 30
SLOW_BODY = random.Random(7).randbytes(3 * 1024 * 1024)
SLOW_PIECE = 64 * 1024
SLOW_PAUSE = 0.04
# A chunked answer taking about three seconds, buffered for HTTP/1.0 clients.
CHUNKED_BODY = b"sent in chunks\n" * 2000
CHUNKED_PIECE = 3000
CHUNKED_PAUSE = 0.25


def hash_key(size, key):
    """The proxy's bucket of a key (signed bytes, arithmetic shifts)."""
    total = 0
    for byte in key.encode():
        c = byte - 256 if byte > 127 else byte
        total = (total + 20 * c + 8111 + (c >> 2) + (c >> 4)) & 0xFFFFFFFF
    return total % size


def object_path(store, key):
    return os.path.join(store, "%.2x" % hash_key(256, key), hashlib.md5(key.encode()).hexdigest())


def journal_lines(store, key):
    lines = read_text(os.path.join(store, "journal")).splitlines()
    return [line.split("\t") for line in lines if line.split("\t")[1:2] == [key]]


class Origin:
    """An HTTP/1.1 origin on a free loopback port whose answers are
    scripted by path; it counts requests and keeps their heads."""

    def __init__(self):
        self.requests = []
        self.lock = threading.Lock()
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_expect_100(self):
                # The routes answer expectations themselves.
                return True

            def handle(self):
                try:
                    super().handle()
                except ConnectionError:
                    pass  # the proxy dropped an answer it refused, or a connection it would not reuse

            def do_GET(self):
                with origin.lock:
                    origin.requests.append((self.path, dict(self.headers)))
                    origin.calls.append((self.command, self.path))
                # A request body is read as its length frames it, so that
                # only the proxy could put the two sides out of step.
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                route = getattr(origin, "route_" + self.path.strip("/").replace(".", "_"), None)
                if route is None:
                    self.send_error(404)
                    return
                route(self)

            # Unsafe methods, an unknown one among them, are answered alike.
            do_POST = do_PUT = do_DELETE = do_PATCH = do_FROB = do_GET

        self.calls = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        if self.thread is None:
            return
        self.server.shutdown()
        self.server.server_close()
        self.thread = None

    def add_route(self, path, route):
        """Answers `path` with route(handler) from now on."""
        setattr(self, "route_" + path.strip("/").replace(".", "_"), route)

    def count(self, path, method=None):
        with self.lock:
            if method is not None:
                return sum(1 for m, p in self.calls if p == path and m == method)
            return sum(1 for p, _ in self.requests if p == path)

    def heads(self, path):
        with self.lock:
            return [h for p, h in self.requests if p == path]

    @staticmethod
    def head(handler, body_length, extra):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(body_length))
        for name, value in extra:
            handler.send_header(name, value)
        handler.end_headers()

    def route_fresh_txt(self, h):
        self.head(h, len(FRESH_BODY), [("Cache-Control", "max-age=3600"), ("Last-Modified", OLD_DATE)])
        h.wfile.write(FRESH_BODY)

    route_restart_txt = route_fresh_txt
    route_page_txt = route_fresh_txt

    def route_stale_txt(self, h):
        if "If-Modified-Since" in h.headers:
            h.send_response(304)
            h.send_header("Content-Length", "0")
            h.end_headers()
            return
        self.head(h, len(STALE_BODY), [("Cache-Control", "max-age=1"), ("Last-Modified", OLD_DATE)])
        h.wfile.write(STALE_BODY)

    def route_private_txt(self, h):
        self.head(h, len(FRESH_BODY), [("Cache-Control", "private, max-age=3600")])
        h.wfile.write(FRESH_BODY)

    def route_slow_bin(self, h):
        self.head(h, len(SLOW_BODY), [("Cache-Control", "max-age=3600")])
        for start in range(0, len(SLOW_BODY), SLOW_PIECE):
            h.wfile.write(SLOW_BODY[start:start + SLOW_PIECE])
            h.wfile.flush()
            time.sleep(SLOW_PAUSE)

    def route_chunked_txt(self, h):
        h.send_response(200)
        h.send_header("Transfer-Encoding", "chunked")
        h.send_header("Cache-Control", "max-age=3600")
        h.end_headers()
        for start in range(0, len(CHUNKED_BODY), CHUNKED_PIECE):
            piece = CHUNKED_BODY[start:start + CHUNKED_PIECE]
            h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            h.wfile.flush()
            time.sleep(CHUNKED_PAUSE)
        h.wfile.write(b"0\r\n\r\n")


def cache_section(store, store_size="64M", clean_interval=0, store_enabled=True, icpport=0, icptimeout=2000):
    store_xml = ""
    if store is not None:
        store_xml = """<store><enabled>%s</enabled><comment>test</comment><profiles></profiles>
<directory>%s</directory><size>%s</size><free_extra>0</free_extra><verify_md5>true</verify_md5></store>""" % (
            "true" if store_enabled else "false", store, store_size)
    return """<cache><enabled>true</enabled><serve_violation>false</serve_violation><max_size>64M</max_size>
<free_extra>1M</free_extra><minsize>0</minsize><maxsize>16M</maxsize><prefetch_window>60</prefetch_window>
<icpport>%d</icpport><icptimeout>%d</icptimeout><store_policy>bytes</store_policy><journal_max>0</journal_max>
<clean_interval>%d</clean_interval>%s
<refresh><enabled>true</enabled><comment>all</comment><profiles></profiles><cache>true</cache><min_age>0</min_age>
<max_age>86400</max_age><validate_age>3600</validate_age><lm_factor>10</lm_factor></refresh></cache>""" % (
        icpport, icptimeout, clean_interval, store_xml)


def daemon_env(zone=TIME_ZONE):
    return dict(os.environ, TZ=zone)


class ProxySite:
    """One daemon in its own work folder with a disk store."""

    def __init__(self, general=None, zone=TIME_ZONE, daemon_args=(), **cache_options):
        self.zone = zone
        self.daemon_args = list(daemon_args)
        self.workdir = Workdir()
        self.store = self.workdir.file("store")
        os.makedirs(self.store)
        self.port = free_port()
        self.access_log = self.workdir.file("access.log")
        fields = {"ctimeout": BODY_TIMEOUT, "timeout": 10, "maxdbuffer": "64K"}
        fields.update(general or {})
        self.workdir.write("corvadine.xml", proxy_config(self.port, fields,
                                                         extra=cache_section(self.store, **cache_options)))
        self.daemon = None

    def start(self):
        ready = "listening on 127.0.0.1:%d" % self.port
        # A restart appends to the same log: the new daemon's line is the next one.
        seen = read_text(self.workdir.log).count(ready)
        self.daemon = Daemon(self.workdir, ["-a", self.access_log, "-d", LOG_MASK] + self.daemon_args,
                             env=daemon_env(self.zone))
        if not wait_for(lambda: read_text(self.workdir.log).count(ready) > seen):
            raise RuntimeError("daemon did not start:\n" + self.daemon.log())
        self.started = time.monotonic()
        return self

    def stop(self):
        if self.daemon is not None:
            status = self.daemon.stop()[0]
            self.daemon = None
            return status
        return None

    def remove(self):
        self.stop()
        self.workdir.remove()

    def raw(self, url, timeout=20, version="1.1"):
        """Everything the proxy answers a GET with."""
        request = "GET %s HTTP/%s\r\nHost: x\r\nConnection: close\r\n\r\n" % (url, version)
        return raw_exchange(self.port, request.encode(), timeout)

    def get(self, url, timeout=20, version="1.1"):
        """Status, headers (lower-cased names) and body of the answer to a GET."""
        return split_answer(self.raw(url, timeout, version))

    def send(self, method, url, lines=(), body=None, version="1.1", timeout=20):
        """Everything the proxy answers a request with these lines (and body)."""
        head = "%s %s HTTP/%s\r\nHost: x\r\nConnection: close\r\n" % (method, url, version)
        head += "".join(line + "\r\n" for line in lines)
        if body is not None:
            head += "Content-Length: %d\r\n" % len(body)
        return raw_exchange(self.port, head.encode() + b"\r\n" + (body or b""), timeout)

    def access_lines(self, url):
        return [line for line in read_text(self.access_log).splitlines() if " %s " % url in line]


class StreamingClient(threading.Thread):
    """Reads one answer through the proxy, noting when its first body byte
    and its last byte arrived."""

    def __init__(self, port, url):
        super().__init__(daemon=True)
        self.port = port
        self.url = url
        self.first_body_byte = None
        self.finished = None
        self.body = b""

    def run(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % self.url).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
                if self.first_body_byte is None and b"\r\n\r\n" in data and not data.endswith(b"\r\n\r\n"):
                    self.first_body_byte = time.monotonic()
            self.finished = time.monotonic()
            self.body = data.partition(b"\r\n\r\n")[2]


origin = None
gated = None
# The daemon of the HTTP caching rules, with an origin of its own, in a zone
# west of GMT; its time-outs are those a stalled origin is cut by: 3 s for
# body data, 5 s for heads.
rules_origin = None
rules = None
# A daemon that sends requests on to squid as the test module routes them.
chained = None


def setUpModule():
    # The daemons whose admission gates the storing tests wait for start
    # first, so that the start-up tests run while they wait.
    global origin, gated, rules_origin, rules, chained
    origin = Origin()
    gated = ProxySite(general={"bufferwait": 1}).start()
    rules_origin = Origin()
    rules = ProxySite(general={"ctimeout": 3, "timeout": 5}, zone=RULES_TIME_ZONE).start()
    if SQUID and os.path.exists(os.path.join(MODULE_DIR, "libtestroute.so")):
        chained = ProxySite(zone=RULES_TIME_ZONE, daemon_args=["-m", MODULE_DIR + "/"]).start()


def tearDownModule():
    for site in (gated, rules, chained):
        if site is not None:
            site.remove()
    for server in (origin, rules_origin):
        if server is not None:
            server.stop()


def wait_for_the_gate(site=None):
    remaining = (site or gated).started + ADMISSION_SECONDS + 2 - time.monotonic()
    if remaining > 0:
        time.sleep(remaining)


def write_object(store, key, head, body, flags, atime, mtime=None):
    """Puts an object file and its journal line in a store, as the proxy
    writes them."""
    data = head + body
    path = object_path(store, key)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    line = "%d\t%s\t%d\t%d\t%d\t0\t86400\t3600\t10\t%s\n" % (
        flags, key, len(data), mtime or atime, atime, hashlib.md5(data).hexdigest())
    with open(os.path.join(store, "journal"), "a") as f:
        f.write(line)
    return path


def stored_head(length):
    return ("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %d\r\n"
            "Cache-Control: max-age=3600\r\nLast-Modified: %s\r\n\r\n" % (length, OLD_DATE)).encode()


CACHE_DISK_AND_MEM = 0x80 | 0x100
CACHE_WRITING = 0x1
CACHE_INVALID = 0x2


class AtStartUp(unittest.TestCase):
    """Stores prepared on disk before a daemon starts; no new objects."""

    def setUp(self):
        self.site = ProxySite(store_size="100K", clean_interval=1)
        self.addCleanup(self.site.remove)
        self.base = "http://127.0.0.1:%d" % origin.port

    def test_an_unfinished_object_in_the_journal_goes_and_a_whole_one_is_served(self):
        whole_key = self.base + "/prepared/whole.txt"
        cut_key = self.base + "/prepared/cut.txt"
        body = b"prepared on disk\n" * 10
        write_object(self.site.store, whole_key, stored_head(len(body)), body, CACHE_DISK_AND_MEM, int(time.time()))
        cut_path = write_object(self.site.store, cut_key, stored_head(len(body)), body[:50],
                                CACHE_DISK_AND_MEM | CACHE_WRITING, int(time.time()))
        self.site.start()
        self.assertTrue(self.site.daemon.wait_for_log(
            "cache: object %s final state was invalid: %d" % (cut_key, 0x80 | CACHE_WRITING | 0x200)))
        self.assertTrue(wait_for(lambda: not os.path.exists(cut_path)), "the unfinished object's file stayed")
        # Stored objects are served at once, before the admission gate.
        status, headers, got = self.site.get(whole_key)
        self.assertEqual((status, got), (200, body))
        self.assertEqual(headers.get("x-cache"), VERSION_HIT)
        self.assertEqual(origin.count("/prepared/whole.txt"), 0)
        self.assertNotIn(cut_key, read_text(os.path.join(self.site.store, "journal")))

    def test_cleaning_a_small_store_deletes_the_oldest_files_first(self):
        body = b"z" * 30000
        keys = [self.base + "/prepared/%d.bin" % i for i in range(5)]
        paths = [write_object(self.site.store, key, stored_head(len(body)), body, CACHE_DISK_AND_MEM,
                              1000000 + 1000 * i) for i, key in enumerate(keys)]
        self.site.start()
        time.sleep(1.5)  # past the cleaning interval that starts with the daemon
        status, _, got = self.site.get(keys[4])
        self.assertEqual((status, got), (200, body))
        self.assertTrue(self.site.daemon.wait_for_log("cleaning triggered"))
        # 150 KB in a store of 100 KB, cleaned to its size less a tenth.
        self.assertTrue(wait_for(lambda: not os.path.exists(paths[0]) and not os.path.exists(paths[1])),
                        self.site.daemon.log()[-3000:])
        time.sleep(0.2)
        self.assertTrue(all(os.path.exists(p) for p in paths[2:]), "a newer object was deleted")


# The body each hostile answer below means to send: larger than a mapping
# step of the cache, so that a cut falls inside the object's file.
MEANT = b"".join(b"line %d of the body the origin meant\n" % i for i in range(6000))
HALF = len(MEANT) // 2
BOMB_SIZE = 2 << 20
BOMB = gzip.compress(b"\0" * BOMB_SIZE, 9)


def cacheable_head(*lines, status_line=b"HTTP/1.1 200 OK"):
    """A response head any cache may keep for an hour, with more lines."""
    return b"%s\r\nCache-Control: max-age=3600\r\n%s\r\n" % (status_line, b"".join(line + b"\r\n" for line in lines))


def in_chunks(body, piece=10000):
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece]) for i in range(0, len(body), piece))


def raw_route(answer, stall=0):
    """An origin route that sends these bytes, waits `stall` seconds and closes."""
    def route(h):
        h.close_connection = True
        h.wfile.write(answer)
        time.sleep(stall)
    return route


def body_received(answer):
    """The body of an answer as its client reads it; None for chunks that
    stop short of the last one."""
    _, headers, body = answer
    if headers.get("transfer-encoding", "").lower() != "chunked":
        return body
    _, data, whole = dechunk(body)
    return data if whole else None


def bodies_in(raw):
    """The bodies of the answers one after the other on a connection."""
    bodies = []
    while raw:
        _, headers, rest = split_answer(raw)
        length = int(headers.get("content-length", len(rest)))
        bodies.append(rest[:length])
        raw = rest[length:]
    return bodies


class HostileAnswersCacheNothing(unittest.TestCase):
    """Once the gate is open, answers that are cacheable but for their
    defect: nothing of them is kept, or only the whole body."""

    @classmethod
    def setUpClass(cls):
        wait_for_the_gate()
        cls.base = "http://127.0.0.1:%d" % origin.port

    def assert_nothing_wrong_stored(self, key, kept):
        # The store holds no file or finished journal state for a defective
        # answer, and for any other only its whole body (as it came coded).
        path = object_path(gated.store, key)
        finished = [line for line in journal_lines(gated.store, key)
                    if not int(line[0]) & (CACHE_WRITING | CACHE_INVALID)]
        if kept is None:
            self.assertEqual([], finished)
            self.assertTrue(wait_for(lambda: not os.path.exists(path)), "the object file stayed")
        elif finished:
            with open(path, "rb") as f:
                self.assertTrue(f.read().endswith(b"\r\n\r\n" + kept), "a wrong body was stored")

    def test_defective_answers_are_not_kept(self):
        # name, answer, seconds the origin stalls before it closes, the body
        # a client must get from the cache, and the stored body if any may be.
        cases = [
            ("a length larger than the body", cacheable_head(b"Content-Length: %d" % len(MEANT)) + MEANT[:HALF],
             0, MEANT, None),
            ("a chunk cut short", cacheable_head(b"Transfer-Encoding: chunked") + b"%x\r\n" % len(MEANT) + MEANT[:HALF],
             0, MEANT, None),
            ("no last chunk", cacheable_head(b"Transfer-Encoding: chunked") + in_chunks(MEANT), 0, MEANT, None),
            ("a status line of garbage", cacheable_head(b"Content-Length: %d" % len(MEANT), status_line=b"HTTP/1.1 abc")
             + MEANT, 0, MEANT, None),
            ("a flood of interim answers", b"HTTP/1.1 100 Continue\r\n\r\n" * 100
             + cacheable_head(b"Content-Length: %d" % len(MEANT)) + MEANT, 0, MEANT, None),
            ("a stall past the time-out", cacheable_head(b"Content-Length: %d" % len(MEANT)) + MEANT[:HALF],
             BODY_TIMEOUT + 3, MEANT, None),
            ("two lengths", cacheable_head(b"Content-Length: %d" % HALF, b"Content-Length: %d" % len(MEANT)) + MEANT,
             0, MEANT, None),
            # Chunking frames the body; the length would cut it.
            ("a length and chunking", cacheable_head(b"Transfer-Encoding: chunked", b"Content-Length: 5")
             + in_chunks(MEANT) + b"0\r\n\r\n", 0, MEANT, MEANT),
            # Decoded for a client that did not ask for gzip; kept as it came.
            ("a gzip bomb", cacheable_head(b"Content-Type: text/plain", b"Content-Encoding: gzip",
                                           b"Content-Length: %d" % len(BOMB)) + BOMB, 0, b"\0" * BOMB_SIZE, BOMB),
        ]
        for number, (name, answer, stall, meant, kept) in enumerate(cases):
            with self.subTest(name):
                path = "/hostile%d.bin" % number
                origin.add_route(path, raw_route(answer, stall))
                key = self.base + path
                first = gated.get(key)
                if kept is not None:
                    self.assertEqual(meant, body_received(first), "relayed wrong")
                second = gated.get(key)
                if origin.count(path) == 1:
                    self.assertEqual(meant, body_received(second), "a wrong body came from the cache")
                else:
                    self.assertEqual(2, origin.count(path))
                self.assert_nothing_wrong_stored(key, kept)
                self.assertIsNone(gated.daemon.process.poll(), "the daemon ended:\n" + gated.daemon.log()[-3000:])

    def test_requests_sharing_a_connection_keep_their_own_answers(self):
        def body_of(path):
            return b"the object at %s\n" % path.encode() * 50

        def answer(path, pause=0, extra=b""):
            def route(h):
                time.sleep(pause)
                Origin.head(h, len(body_of(path)), [("Cache-Control", "max-age=3600")])
                h.wfile.write(body_of(path) + extra)
            return route

        def get(path, last=False):
            return b"GET %s%s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (
                self.base.encode(), path.encode(), b"Connection: close\r\n" if last else b"")

        smuggled = get("/smuggled.txt", last=True)
        poison = b"an answer nobody asked for\n"
        split = cacheable_head(b"Content-Length: %d" % len(poison)) + poison
        cases = [
            # Chunking frames the first body (the length is dropped): what
            # follows its last chunk is the client's next request.
            ("a length and chunking", get("/carrier.txt")[:-2] + b"Content-Length: %d\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" % (5 + len(smuggled)) + smuggled,
             ["/carrier.txt", "/smuggled.txt"], b""),
            # The origin's connection, which the second request could reuse,
            # holds one more answer after the first.
            ("a pipelined pair", get("/leading.txt") + get("/trailing.txt", last=True),
             ["/leading.txt", "/trailing.txt"], split),
        ]
        for name, request, paths, extra in cases:
            with self.subTest(name):
                # The first answer comes late: the request after it already
                # waits in the proxy.
                origin.add_route(paths[0], answer(paths[0], pause=0.5, extra=extra))
                origin.add_route(paths[1], answer(paths[1]))
                self.assertEqual([body_of(p) for p in paths], bodies_in(raw_exchange(gated.port, request, 20)))
                for path in paths:
                    status, headers, body = gated.get(self.base + path)
                    self.assertEqual((200, body_of(path)), (status, body), path)
                    self.assertEqual(VERSION_HIT, headers.get("x-cache"), path)
                    self.assertEqual(1, origin.count(path), path)


class AfterTheGate(unittest.TestCase):
    """The daemon started with the module, once it admits new objects."""

    @classmethod
    def setUpClass(cls):
        wait_for_the_gate()
        cls.base = "http://127.0.0.1:%d" % origin.port

    def get(self, path):
        return gated.get(self.base + path)

    def test_1_a_second_get_is_a_hit_and_the_object_is_on_disk(self):
        first = self.get("/fresh.txt")
        raw = gated.raw(self.base + "/fresh.txt")
        second = split_answer(raw)
        self.assertEqual((first[0], first[2]), (200, FRESH_BODY))
        self.assertEqual((second[0], second[2]), (200, FRESH_BODY))
        self.assertIn("MISS", first[1]["x-cache"])
        self.assertEqual(second[1]["x-cache"], VERSION_HIT)
        self.assertEqual(raw.partition(b"\r\n\r\n")[0].count(b"\r\nAge: "), 1)
        self.assertLess(int(second[1]["age"]), 30)
        self.assertEqual(origin.count("/fresh.txt"), 1)
        key = self.base + "/fresh.txt"
        self.assertTrue(wait_for(lambda: any("TCP_HIT/200" in line and " %s " % key in line
                                             for line in read_text(gated.access_log).splitlines())))
        with open(object_path(gated.store, key), "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"HTTP/1.1 200 "))
        self.assertTrue(data.endswith(b"\r\n\r\n" + FRESH_BODY))
        last = journal_lines(gated.store, key)[-1]
        self.assertEqual(len(last), 10)
        flags = int(last[0])
        self.assertTrue(flags & 0x80 and not flags & 0x3, last)
        self.assertEqual(int(last[2]), len(data))
        self.assertLess(abs(int(last[3]) - time.time()), 4 * 3600)  # the proxy's time base
        self.assertEqual(last[9], hashlib.md5(data).hexdigest())

    def test_2_two_clients_share_one_slow_download(self):
        first = StreamingClient(gated.port, self.base + "/slow.bin")
        first.start()
        self.assertTrue(wait_for(lambda: first.first_body_byte is not None, 10))
        second = StreamingClient(gated.port, self.base + "/slow.bin")
        second.start()
        first.join(60)
        second.join(60)
        self.assertEqual(origin.count("/slow.bin"), 1)
        self.assertEqual(first.body, SLOW_BODY)
        self.assertEqual(second.body, SLOW_BODY)
        self.assertLess(second.first_body_byte, first.finished)

    def test_3_a_stale_copy_is_revalidated(self):
        self.assertEqual(self.get("/stale.txt")[2], STALE_BODY)
        time.sleep(2.5)
        status, headers, body = self.get("/stale.txt")
        self.assertEqual((status, body), (200, STALE_BODY))
        self.assertEqual(headers["x-cache"], VERSION_HIT)
        heads = origin.heads("/stale.txt")
        self.assertEqual(len(heads), 2)
        # The condition is the stored copy's own Last-Modified.
        self.assertEqual(OLD_DATE, heads[1]["If-Modified-Since"])
        self.assertTrue(wait_for(lambda: "TCP_REFRESH_HIT/200" in read_text(gated.access_log)))

    def test_5_private_answers_are_not_kept(self):
        self.get("/private.txt")
        self.get("/private.txt")
        self.assertEqual(origin.count("/private.txt"), 2)

    def test_6_the_cache_command_shows_the_object(self):
        self.get("/page.txt")
        status, _, page = gated.get("http://xx--cache.127.0.0.1:%d/page.txt" % origin.port)
        self.assertEqual(status, 200)
        text = page.decode()
        self.assertIn("Cache information for http://127.0.0.1:%d/page.txt" % origin.port, text)
        self.assertIn("CACHE_DISK, CACHE_MEM", text)
        self.assertIn("Cache-Control: max-age=3600", text)
        # The object's file is named inside its store, never by the server's folders.
        self.assertNotIn(gated.workdir.path, text)
        named = re.search(r"<td>Path</td><td>([0-9a-f]{2}/[0-9a-f]{32})</td>", text)
        self.assertIsNotNone(named, text)
        self.assertTrue(os.path.isfile(os.path.join(gated.store, named.group(1))))
        status, _, page = gated.get("http://xx--cache.127.0.0.1:%d/never.txt" % origin.port)
        self.assertIn("Nothing found", page.decode())

    def test_7_a_slow_buffered_download_shows_its_progress(self):
        # An HTTP/1.0 client cannot take chunks: the answer is buffered, and
        # after the buffer wait the client gets the progress page while the
        # download goes on into the cache.
        url = self.base + "/chunked.txt"
        started = time.monotonic()
        for _ in range(2):
            status, _, page = gated.get(url, version="1.0")
            self.assertEqual(status, 200)
            self.assertIn(b"Download in progress", page)
        self.assertLess(time.monotonic() - started, CHUNKED_PAUSE * len(CHUNKED_BODY) / CHUNKED_PIECE)
        self.assertTrue(wait_for(lambda: gated.get(url, version="1.0")[2] == CHUNKED_BODY, 15))
        status, headers, body = gated.get(url)
        self.assertEqual((status, body), (200, CHUNKED_BODY))
        self.assertEqual(headers["x-cache"], VERSION_HIT)
        self.assertEqual(headers["content-length"], str(len(CHUNKED_BODY)))
        self.assertEqual(origin.count("/chunked.txt"), 1)

    def test_9_after_a_restart_without_the_origin_objects_come_from_disk(self):
        self.get("/restart.txt")
        self.assertEqual(gated.stop(), 0)
        origin.stop()
        gated.start()
        for path, body in (("/restart.txt", FRESH_BODY), ("/stale.txt", STALE_BODY)):
            status, headers, got = self.get(path)
            self.assertEqual((status, got), (200, body), path)
            self.assertEqual(headers["x-cache"], VERSION_HIT)
        self.assertEqual(headers["warning"], "110 stale cache")
        self.assertTrue(gated.daemon.wait_for_log("cache: using unvalidated cache for failed connection"))
        # Offline, what is stored is served and nothing else is tried.
        offline = "http://xx--offline.127.0.0.1:%d" % origin.port
        status, _, got = gated.get(offline + "/stale.txt")
        self.assertEqual((status, got), (200, STALE_BODY))
        self.assertEqual(gated.get(offline + "/never.txt")[0], 404)


# ---- HTTP caching rules ----
#
# Each table below fetches its cases from the rules daemon's own origin,
# lets the stored copies age once for the whole table, and then says what
# the client receives and whether the origin was asked again.

RULES_BODY = b"an answer with its caching lines\n" * 20
# The seconds a table lets its stored copies age.
AGING = 3


def http_date(moment):
    return email.utils.formatdate(moment, usegmt=True)


def scripted(lines, body=RULES_BODY, status="200 OK", close=False):
    """A route answering with these header lines; `lines` may be a function
    of the moment of the request (for dates)."""
    def route(h):
        chosen = lines(time.time()) if callable(lines) else lines
        head = "HTTP/1.1 %s\r\n%sContent-Length: %d\r\n%s\r\n" % (
            status, "".join(line + "\r\n" for line in chosen), len(body), "Connection: close\r\n" if close else "")
        if close:
            h.close_connection = True
        h.wfile.write(head.encode("latin-1") + body)
    return route


def head_lines(raw):
    """The header lines of the final answer, as (lower-case name, value)."""
    head = split_heads(raw)[-1][1]
    lines = []
    for line in head.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(":")
        lines.append((name.strip().lower(), value.strip()))
    return lines


def split_heads(raw):
    """The status and head of each answer before the final one's body."""
    heads = []
    while raw.startswith(b"HTTP/"):
        head, _, raw = raw.partition(b"\r\n\r\n")
        heads.append((int(head.split()[1]), head))
        if not head.split()[1].startswith(b"1"):
            break
    return heads


class HttpCachingRules(unittest.TestCase):
    """The rules of HTTP caching a shared cache must keep, against the rules
    daemon's scripted origin, in the zone of RULES_TIME_ZONE."""

    @classmethod
    def setUpClass(cls):
        wait_for_the_gate(rules)
        cls.base = "http://127.0.0.1:%d" % rules_origin.port

    def url(self, path):
        return self.base + path

    def fetch(self, path, lines=(), method="GET", body=None, version="1.1"):
        return split_answer(rules.send(method, self.url(path), lines, body, version))

    def store_all(self, cases, prefix):
        """Routes every case, fetches each once and lets them age: the
        paths, in order."""
        paths = []
        for number, case in enumerate(cases):
            path = "/%s/%d.txt" % (prefix, number)
            rules_origin.add_route(path, scripted(case[1]))
            status, _, body = self.fetch(path)
            self.assertEqual((200, RULES_BODY), (status, body), case[0])
            paths.append(path)
        time.sleep(AGING)
        return paths

    def refetch(self, path, asked):
        """A stored case fetched again, once it is checked that the origin
        was asked again exactly when `asked`: the raw answer and its headers."""
        raw = rules.send("GET", self.url(path))
        status, headers, body = split_answer(raw)
        self.assertEqual((200, RULES_BODY), (status, body))
        self.assertEqual(2 if asked else 1, rules_origin.count(path))
        if not asked:
            self.assertEqual(VERSION_HIT, headers.get("x-cache"))
        return raw, headers

    def assert_daemon_runs(self):
        self.assertIsNone(rules.daemon.process.poll(), "the daemon ended:\n" + rules.daemon.log()[-3000:])

    # ---- the origin's Age counts ----

    def test_the_origins_age_counts(self):
        # name, lines, whether the origin is asked again, the Age the client
        # gets from the cache at the least and below what.
        cases = [
            ("Age past max-age is stale", ["Cache-Control: max-age=3600", "Age: 7200"], True, None),
            ("Age within max-age is fresh", ["Cache-Control: max-age=3600", "Age: 100"], False, (100 + AGING, 130)),
            ("a large Age is counted on", ["Cache-Control: max-age=86400", "Age: 7200"], False, (7200 + AGING, 7230)),
            ("a list: the first value", ["Cache-Control: max-age=3600", "Age: 100, 9000"], False, (100 + AGING, 130)),
            ("a repeated line: the first", ["Cache-Control: max-age=3600", "Age: 100", "Age: 9000"], False,
             (100 + AGING, 130)),
            ("a negative Age is ignored", ["Cache-Control: max-age=3600", "Age: -7200"], False, (AGING, 30)),
            ("a malformed Age is ignored", ["Cache-Control: max-age=3600", "Age: 7200s"], False, (AGING, 30)),
            ("an Age past max-age in the list's second place", ["Cache-Control: max-age=100", "Age: 10, 9000"], False,
             (10 + AGING, 40)),
        ]
        paths = self.store_all(cases, "age")
        for (name, _, asked, age), path in zip(cases, paths):
            with self.subTest(name):
                raw, headers = self.refetch(path, asked)
                if age is not None:
                    # One Age line, the proxy's.
                    self.assertEqual(1, [n for n, _ in head_lines(raw)].count("age"), raw[:500])
                    self.assertGreaterEqual(int(headers["age"]), age[0])
                    self.assertLess(int(headers["age"]), age[1])

    # ---- s-maxage wins for a shared cache ----

    def test_s_maxage_wins(self):
        future = http_date(time.time() + 86400)
        cases = [
            ("s-maxage shorter than max-age", ["Cache-Control: max-age=3600, s-maxage=1"], True),
            ("s-maxage before max-age", ["Cache-Control: s-maxage=1, max-age=3600"], True),
            ("s-maxage on a line of its own", ["Cache-Control: max-age=3600", "Cache-Control: s-maxage=1"], True),
            ("s-maxage shorter than Expires", ["Cache-Control: s-maxage=1", "Expires: " + future], True),
            ("s-maxage alone", ["Cache-Control: s-maxage=3600"], False),
            ("s-maxage longer than max-age", ["Cache-Control: max-age=1, s-maxage=3600"], False),
        ]
        paths = self.store_all(cases, "smaxage")
        for (name, _, asked), path in zip(cases, paths):
            with self.subTest(name):
                self.refetch(path, asked)

    # ---- Expires against Date ----

    def test_expires_counts_from_date(self):
        # The origin's clock is an hour ahead: an absolute Expires would
        # still lie in the future.
        ahead = 3600

        def dated(expires_after, *more):
            return lambda now: ["Date: " + http_date(now + ahead), "Expires: " + http_date(now + ahead + expires_after)] \
                + list(more)

        cases = [
            ("Expires equal to Date", dated(0), True),
            ("Expires a second after Date", dated(1), True),
            ("Expires an hour after Date", dated(3600), False),
            ("an Expires with a one-digit hour", lambda now: ["Expires: Tue, 01 Jan 2036 1:00:00 GMT"], True),
            ("two Expires lines", lambda now: ["Expires: " + http_date(now + 86400)] * 2, True),
            ("an Expires that is a number", ["Expires: 3600"], True),
            ("max-age wins over a bad Expires", ["Expires: 0", "Cache-Control: max-age=3600"], False),
        ]
        paths = self.store_all(cases, "expires")
        for (name, _, asked), path in zip(cases, paths):
            with self.subTest(name):
                self.refetch(path, asked)

    # ---- repeated header lines are one list ----

    def test_repeated_lines_are_one_list(self):
        # name, lines, whether it is stored, the Cache-Control directives
        # the client must be told.
        cases = [
            ("no-store first", ["Cache-Control: no-store", "Cache-Control: max-age=3600"], False,
             {"no-store", "max-age=3600"}),
            ("no-store second", ["Cache-Control: max-age=3600", "Cache-Control: no-store"], False,
             {"no-store", "max-age=3600"}),
            ("private second", ["Cache-Control: max-age=3600", "Cache-Control: private"], False,
             {"private", "max-age=3600"}),
            ("public and max-age", ["Cache-Control: public", "Cache-Control: max-age=3600"], True,
             {"public", "max-age=3600"}),
            ("a second Vary", ["Cache-Control: max-age=3600", "Vary: Accept-Encoding", "Vary: Cookie"], False,
             {"max-age=3600"}),
        ]
        for number, (name, lines, stored, directives) in enumerate(cases):
            with self.subTest(name):
                path = "/lists/%d.txt" % number
                rules_origin.add_route(path, scripted(lines))
                for _ in range(2):
                    raw = rules.send("GET", self.url(path))
                    status, _, body = split_answer(raw)
                    self.assertEqual((200, RULES_BODY), (status, body))
                    told = {d.strip() for n, v in head_lines(raw) if n == "cache-control" for d in v.split(",")}
                    self.assertEqual(directives, told, raw[:500])
                self.assertEqual(1 if stored else 2, rules_origin.count(path))

    # ---- hop-by-hop lines stop at the proxy ----

    def test_hop_by_hop_lines_stop_here(self):
        hops = ["Connection: keep-alive, X-Secret", "Connection: X-Other", "X-Secret: s", "X-Other: o",
                "Keep-Alive: timeout=5", "Trailer: X-Sum", "Upgrade: h9", "Cache-Control: max-age=3600",
                "X-Kept: k"]
        path = "/hops/answer.txt"
        rules_origin.add_route(path, scripted(hops))
        hop_names = {"x-secret", "x-other", "keep-alive", "trailer", "upgrade"}
        for take in ("from the origin", "from the cache"):
            with self.subTest(take):
                raw = rules.send("GET", self.url(path))
                names = {n for n, _ in head_lines(raw)}
                self.assertIn("x-kept", names)
                self.assertEqual(set(), names & hop_names, raw[:600])
        self.assertEqual(1, rules_origin.count(path))
        with open(object_path(rules.store, self.url(path)), "rb") as f:
            stored = f.read().partition(b"\r\n\r\n")[0].lower()
        self.assertIn(b"x-kept", stored)
        for name in hop_names | {"connection"}:
            self.assertNotIn(b"\n" + name.encode() + b":", stored)
        # The client's hop-by-hop lines do not reach the origin.
        path = "/hops/request.txt"
        rules_origin.add_route(path, scripted([]))
        self.fetch(path, ["Connection: X-Private", "X-Private: p", "X-Public: q", "Keep-Alive: 300", "TE: trailers",
                          "Trailer: X-Sum", "Proxy-Connection: keep-alive"])
        seen = {name.lower() for name in rules_origin.heads(path)[-1]}
        self.assertIn("x-public", seen)
        self.assertEqual(set(), seen & {"x-private", "keep-alive", "te", "trailer", "proxy-connection"}, seen)

    # ---- unsafe methods invalidate ----

    def test_unsafe_methods_invalidate(self):
        # method, the status its answer has, whether the stored objects go.
        cases = [("POST", "200 OK", True), ("PUT", "201 Created", True), ("DELETE", "204 No Content", True),
                 ("PATCH", "200 OK", True), ("FROB", "200 OK", True), ("POST", "303 See Other", True),
                 ("POST", "500 Internal Server Error", False), ("POST", "404 Not Found", False)]
        for number, (method, status, invalidates) in enumerate(cases):
            with self.subTest(method=method, status=status):
                target, moved, placed = ("/unsafe/%d/%s.txt" % (number, name) for name in ("target", "moved", "placed"))
                for path in (target, moved, placed):
                    rules_origin.add_route(path, scripted(["Cache-Control: max-age=3600"]))
                    self.assertEqual(200, self.fetch(path)[0])
                    self.assertEqual(VERSION_HIT, self.fetch(path)[1].get("x-cache"))
                # A 204 has no body.
                answer = scripted(["Location: %s" % moved, "Content-Location: %s" % self.url(placed)],
                                  b"" if status.startswith("204") else b"done\n", status=status)
                rules_origin.add_route(target, lambda h, answer=answer, target=target: (
                    answer if h.command != "GET" else scripted(["Cache-Control: max-age=3600"]))(h))
                got = self.fetch(target, method=method, body=b"a change")
                self.assertEqual(int(status.split()[0]), got[0])
                self.assertEqual(1, rules_origin.count(target, method))
                for path in (target, moved, placed):
                    self.fetch(path)
                    self.assertEqual(2 if invalidates else 1, rules_origin.count(path, "GET"), path)
        self.assert_daemon_runs()

    # ---- revalidation that updates ----

    def test_revalidation_updates_the_stored_copy(self):
        modified = "Mon, 01 Jan 2018 10:00:00 GMT"

        def validating(first, confirm):
            """First a 200 with these lines; then a 304 with the other lines
            to a conditional request."""
            def route(h):
                if "If-Modified-Since" in h.headers or "If-None-Match" in h.headers:
                    lines = confirm(time.time()) if callable(confirm) else confirm
                    h.wfile.write(("HTTP/1.1 304 Not Modified\r\n%s\r\n" % "".join(
                        line + "\r\n" for line in lines)).encode())
                    return
                scripted(first)(h)
            return route

        # name, the first answer's lines, the 304's lines, the conditions
        # the origin must be asked with.
        cases = [
            ("a new max-age", ["Cache-Control: max-age=1", "Last-Modified: " + modified, 'ETag: "v1"'],
             ["Cache-Control: max-age=3600"], {"If-Modified-Since": modified, "If-None-Match": '"v1"'}),
            ("a new Expires", lambda now: ["Expires: " + http_date(now + 1), "Last-Modified: " + modified],
             lambda now: ["Expires: " + http_date(now + 3600)], {"If-Modified-Since": modified}),
            ("only a Date to go by", ["Cache-Control: max-age=1", "Date: " + OLD_DATE],
             ["Cache-Control: max-age=3600"], {"If-Modified-Since": OLD_DATE}),
            ("only an entity tag", ["Cache-Control: max-age=1", 'ETag: W/"weak"'],
             ["Cache-Control: max-age=3600"], {"If-None-Match": 'W/"weak"'}),
        ]
        paths = []
        for number, (name, first, confirm, _) in enumerate(cases):
            path = "/revalidate/%d.txt" % number
            rules_origin.add_route(path, validating(first, confirm))
            self.assertEqual(200, self.fetch(path)[0])
            paths.append(path)
        time.sleep(AGING)
        for (name, _, _, conditions), path in zip(cases, paths):
            with self.subTest(name):
                status, headers, body = self.fetch(path)
                self.assertEqual((200, RULES_BODY), (status, body))
                asked = rules_origin.heads(path)
                self.assertEqual(2, len(asked))
                for condition, value in conditions.items():
                    self.assertEqual(value, asked[1].get(condition), condition)
                self.assertTrue(wait_for(lambda: any("TCP_REFRESH_HIT/200" in line
                                                     for line in rules.access_lines(self.url(path)))))
        # The 304's lines took effect: fresh now for an hour.
        time.sleep(AGING)
        for (name, _, _, _), path in zip(cases, paths):
            with self.subTest(name, after="the update"):
                status, headers, body = self.fetch(path)
                self.assertEqual((200, RULES_BODY, VERSION_HIT), (status, body, headers.get("x-cache")))
                self.assertEqual(2, len(rules_origin.heads(path)))
        with open(object_path(rules.store, self.url(paths[0])), "rb") as f:
            self.assertIn(b"Cache-Control: max-age=3600\r\n", f.read().partition(b"\r\n\r\n")[0])

    def test_a_clients_own_condition_on_a_fresh_hit(self):
        modified = "Mon, 01 Jan 2018 10:00:00 GMT"
        path = "/conditional/fresh.txt"
        rules_origin.add_route(path, scripted(["Cache-Control: max-age=3600", "Last-Modified: " + modified,
                                               'ETag: "v1"']))
        self.assertEqual(200, self.fetch(path)[0])
        cases = [
            ("a matching entity tag", ['If-None-Match: "v1"'], 304),
            ("one of several", ['If-None-Match: "v0", "v1"'], 304),
            ("another entity tag", ['If-None-Match: "v2"'], 200),
            ("not modified since", ["If-Modified-Since: " + modified], 304),
            ("modified since", ["If-Modified-Since: Sun, 31 Dec 2017 10:00:00 GMT"], 200),
            ("no condition", [], 200),
        ]
        for name, lines, expected in cases:
            with self.subTest(name):
                status, headers, body = self.fetch(path, lines)
                self.assertEqual(expected, status)
                self.assertEqual(RULES_BODY if expected == 200 else b"", body)
                if expected == 304:
                    self.assertEqual('"v1"', headers.get("etag"))
        self.assertEqual(1, rules_origin.count(path))

    # ---- the client's Cache-Control reaches the origin ----

    def test_the_clients_cache_control_reaches_the_origin(self):
        cases = [
            ("no-cache on a miss", ["Cache-Control: no-cache"], "Cache-Control", "no-cache"),
            ("Pragma on a miss", ["Pragma: no-cache"], "Pragma", "no-cache"),
            ("two lines are one", ["Cache-Control: max-age=0", "Cache-Control: no-transform"], "Cache-Control",
             "max-age=0, no-transform"),
        ]
        for number, (name, lines, seen, value) in enumerate(cases):
            with self.subTest(name):
                path = "/reload/%d.txt" % number
                rules_origin.add_route(path, scripted([]))
                self.assertEqual(200, self.fetch(path, lines)[0])
                self.assertEqual(value, rules_origin.heads(path)[-1].get(seen))
        # A reload of a fresh stored copy goes to the origin, and says so.
        path = "/reload/stored.txt"
        rules_origin.add_route(path, scripted(["Cache-Control: max-age=3600"]))
        self.fetch(path)
        self.assertEqual(VERSION_HIT, self.fetch(path)[1].get("x-cache"))
        status, _, body = self.fetch(path, ["Cache-Control: no-cache", "Pragma: no-cache"])
        self.assertEqual((200, RULES_BODY), (status, body))
        self.assertEqual(2, rules_origin.count(path))
        self.assertEqual("no-cache", rules_origin.heads(path)[-1].get("Cache-Control"))

    def test_only_if_cached(self):
        rules_origin.add_route("/only/stored.txt", scripted(["Cache-Control: max-age=3600"]))
        rules_origin.add_route("/only/stale.txt", scripted(["Cache-Control: max-age=1"]))
        self.fetch("/only/stored.txt")
        self.fetch("/only/stale.txt")
        time.sleep(2)
        cases = [("a miss", "/only/never.txt", 504), ("a fresh copy", "/only/stored.txt", 200),
                 ("a stale copy", "/only/stale.txt", 504)]
        for name, path, expected in cases:
            with self.subTest(name):
                before = rules_origin.count(path)
                status, _, body = self.fetch(path, ["Cache-Control: only-if-cached"])
                self.assertEqual(expected, status)
                if expected == 200:
                    self.assertEqual(RULES_BODY, body)
                self.assertEqual(before, rules_origin.count(path), "the origin was asked")

    # ---- interim answers ----

    def test_interim_answers_go_to_http11_clients(self):
        final = cacheable_head(b"Content-Length: %d" % len(RULES_BODY)) + RULES_BODY
        early = b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
        processing = b"HTTP/1.1 102 Processing\r\n\r\n"
        going_on = b"HTTP/1.1 100 Continue\r\n\r\n"
        # name, the interim answers, the request's version and lines, the
        # interim statuses the client must get.
        cases = [
            ("early hints", early, "1.1", [], [103]),
            ("two interim answers", processing + early, "1.1", [], [102, 103]),
            ("an HTTP/1.0 client", early, "1.0", [], []),
            ("a continue the client asked for", going_on, "1.1", ["Expect: 100-continue"], [100]),
            ("a continue the client did not ask for", going_on, "1.1", [], []),
        ]
        for number, (name, interim, version, lines, statuses) in enumerate(cases):
            with self.subTest(name):
                path = "/interim/%d.txt" % number
                rules_origin.add_route(path, raw_route(interim + final))
                raw = rules.send("GET", self.url(path), lines, version=version)
                heads = split_heads(raw)
                self.assertEqual(statuses + [200], [status for status, _ in heads], raw[:600])
                if 103 in statuses:
                    self.assertIn(b"\r\nLink: </style.css>; rel=preload", heads[statuses.index(103)][1])
                self.assertTrue(raw.endswith(RULES_BODY))
                # Never stored: the copy from the cache comes alone.
                again = rules.send("GET", self.url(path), lines, version=version)
                self.assertEqual([200], [status for status, _ in split_heads(again)])
                self.assertEqual(VERSION_HIT, split_answer(again)[1].get("x-cache"))
                self.assertEqual(1, rules_origin.count(path))

    # ---- no retry storm, and no stale copy where it is forbidden ----

    def test_a_server_that_drops_requests_is_tried_twice(self):
        dropping = Origin()
        self.addCleanup(dropping.stop)
        base = "http://127.0.0.1:%d" % dropping.port

        def slow(h):
            time.sleep(1)
            Origin.head(h, len(RULES_BODY), [])
            h.wfile.write(RULES_BODY)

        def drop(h):
            h.close_connection = True

        dropping.add_route("/warm.txt", slow)
        dropping.add_route("/dropped.txt", drop)
        # Eight requests at once leave eight idle connections in the pool.
        warming = [threading.Thread(target=rules.send, args=("GET", base + "/warm.txt")) for _ in range(8)]
        for thread in warming:
            thread.start()
        for thread in warming:
            thread.join(30)
        self.assertEqual(8, dropping.count("/warm.txt"))
        started = time.monotonic()
        status, _, _ = split_answer(rules.send("GET", base + "/dropped.txt"))
        self.assertEqual(503, status)
        # Once on a pooled connection, once more on a new one.
        self.assertEqual(2, dropping.count("/dropped.txt"))
        self.assertLess(time.monotonic() - started, 10)
        self.assert_daemon_runs()

    def test_a_stale_copy_stands_in_only_where_allowed(self):
        leaving = Origin()
        self.addCleanup(leaving.stop)
        base = "http://127.0.0.1:%d" % leaving.port
        # name, lines, whether the stale copy is served when the origin is gone.
        cases = [
            ("max-age", ["Cache-Control: max-age=1"], True),
            ("must-revalidate", ["Cache-Control: max-age=1, must-revalidate"], False),
            ("proxy-revalidate", ["Cache-Control: max-age=1, proxy-revalidate"], False),
            ("s-maxage", ["Cache-Control: s-maxage=1"], False),
        ]
        for number, (_, lines, _) in enumerate(cases):
            path = "/standin/%d.txt" % number
            leaving.add_route(path, scripted(lines, close=True))
            self.assertEqual(200, split_answer(rules.send("GET", base + path))[0])
        leaving.stop()
        time.sleep(AGING)
        for number, (name, _, served) in enumerate(cases):
            with self.subTest(name):
                status, headers, body = split_answer(rules.send("GET", base + "/standin/%d.txt" % number))
                if served:
                    self.assertEqual((200, RULES_BODY, "110 stale cache"), (status, body, headers.get("warning")))
                else:
                    self.assertEqual(503, status)

    # ---- a stall is not an end ----

    def test_a_stalled_answer_without_length_is_cut(self):
        # The origin sends part of an answer without length, stalls past the
        # body time-out (3 s) and closes before the head time-out (5 s) has
        # passed twice over.
        part = b"".join(b"line %d of an answer that stalls\n" % i for i in range(100))
        stalling = raw_route(cacheable_head() + part, stall=7)
        server = Origin()
        self.addCleanup(server.stop)
        base = "http://127.0.0.1:%d" % server.port
        # The first request opens the daemon's first connection to this
        # origin; for the second, a whole answer leaves one in the pool.
        server.add_route("/stall/warm.txt", scripted([]))
        cases = [("a new connection", None), ("a pooled connection", "/stall/warm.txt")]
        for number, (name, warm) in enumerate(cases):
            with self.subTest(name):
                path = "/stall/%d.txt" % number
                url = base + path
                server.add_route(path, stalling)
                if warm is not None:
                    self.assertEqual(200, split_answer(rules.send("GET", base + warm))[0])
                started = time.monotonic()
                raw = rules.send("GET", url, timeout=30)
                took = time.monotonic() - started
                status, headers, body = split_answer(raw)
                # What came goes to the client, then its connection closes
                # once the 3 s of the body time-out have passed.
                self.assertEqual((200, part), (status, body))
                self.assertLess(took, 6.5)
                self.assertGreaterEqual(took, 2.5)
                self.assertTrue(wait_for(lambda: any("_ABORTED/200" in line for line in rules.access_lines(url))),
                                rules.access_lines(url))
                # Nothing was stored: the next request goes to the origin.
                server.add_route(path, scripted(["Cache-Control: max-age=3600"]))
                self.assertEqual((200, RULES_BODY), split_answer(rules.send("GET", url))[::2])
                self.assertEqual(2, server.count(path))
        self.assert_daemon_runs()


@unittest.skipUnless(SQUID and os.path.exists(os.path.join(MODULE_DIR, "libtestroute.so")),
                     "squid and the test modules are needed")
class ReloadThroughSquid(unittest.TestCase):
    """A browser's reload through this proxy and squid, both caching."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = Workdir()
        cls.addClassCleanup(cls.workdir.remove)
        cls.squid = Squid(cls.workdir.path, caching=True).start()
        cls.addClassCleanup(cls.squid.stop)
        wait_for_the_gate(chained)

    def test_a_reload_reaches_the_origin(self):
        path = "/through-squid/page.txt"
        rules_origin.add_route(path, scripted(lambda now: ["Date: " + http_date(now), "Cache-Control: max-age=3600"]))
        url = "http://127.0.0.1:%d%s" % (rules_origin.port, path)
        route = "X-Test-Route: http 127.0.0.1 %d" % self.squid.port
        self.assertEqual((200, RULES_BODY), split_answer(chained.send("GET", url, [route]))[::2])
        # Both caches keep it: this proxy answers, and so does squid when asked straight.
        x_cache = split_answer(chained.send("GET", url, [route]))[1].get("x-cache", "")
        self.assertTrue(x_cache.endswith(VERSION_HIT), x_cache)
        direct = raw_exchange(self.squid.port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
        self.assertEqual((200, RULES_BODY), split_answer(direct)[::2])
        self.assertEqual(1, rules_origin.count(path))
        # A reload goes through both.
        reload = [route, "Cache-Control: no-cache", "Pragma: no-cache"]
        self.assertEqual((200, RULES_BODY), split_answer(chained.send("GET", url, reload))[::2])
        self.assertEqual(2, rules_origin.count(path))
        self.assertEqual("no-cache", rules_origin.heads(path)[-1].get("Cache-Control"))


def load_tests(loader, tests, pattern):
    # The start-up tests first: they run while the gate is still closed.
    suite = unittest.TestSuite()
    for case in (AtStartUp, HostileAnswersCacheNothing, AfterTheGate, HttpCachingRules, ReloadThroughSquid):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main()
