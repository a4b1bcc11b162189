"""ICP both ways. Asking: two squid instances, each with its own
configuration, a memory cache and an ICP port open to the proxy (on
127.0.22.4 and 127.0.22.5: squid ignores ICP messages from its own
address, and the proxy's come from 127.0.0.1), are the proxy's ICP
parents and siblings;
a squid given an object by a fetch of its own answers HIT for it. Silent
ICP ports on 127.0.22.8 and .9 stand for peers that never answer.
Answering: a squid that has the proxy as its ICP sibling asks it about the
objects of a store prepared before the proxy starts, and the test's own
datagrams, hostile ones among them, go to the proxy's ICP port."""

import os
import socket
import struct
import subprocess
import time
import unittest

from forward_config import case_profiles, forward_section, upstream_entry
from peers import CURL, NGINX, proxy_config, split_answer
from support import Daemon, Workdir, free_port, free_udp_port, read_text, wait_for
from test_cache import cache_section, stored_head, write_object
from upstreams import SQUID, NamingServers, Squid

FIRST_SQUID_ADDRESS = "127.0.22.4"
SECOND_SQUID_ADDRESS = "127.0.22.5"
ASKING_SQUID_ADDRESS = "127.0.22.10"
SILENT_ADDRESSES = ("127.0.22.8", "127.0.22.9")
ICP_TIMEOUT_MS = 1500
CACHED_BODY = b"kept by the proxy\n" * 20


def curl(proxy_port, url, *args, proxy_address="127.0.0.1"):
    result = subprocess.run([CURL, "-sS", "-i", "--max-time", "20", "-x", "http://%s:%d" % (proxy_address, proxy_port)] +
                            list(args) + [url], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode(errors="replace"))
    return split_answer(result.stdout)


def icp_message(opcode, length, payload=b"", reqnum=0x0A0B0C0D, version=2):
    return struct.pack("!BBHIII4s", opcode, version, length, reqnum, 0, 0, socket.inet_aton("127.0.0.1")) + payload


def icp_query(url, reqnum=0x0A0B0C0D, version=2):
    payload = socket.inet_aton("127.0.0.1") + url + b"\0"
    return icp_message(1, 20 + len(payload), payload, reqnum, version)


def start_origin(test_class):
    """Gives the class its work folder and an origin that answers "origin";
    returns the origin's base URL."""
    test_class.workdir = Workdir()
    test_class.addClassCleanup(test_class.workdir.remove)
    test_class.servers = NamingServers(test_class.workdir.path, {"origin": "127.0.0.1"}).start()
    test_class.addClassCleanup(test_class.servers.stop)
    return "http://127.0.0.1:%d" % test_class.servers.ports["origin"]


def http_lines(squid):
    """The lines of the squid's access log for HTTP requests (it logs the
    ICP queries it answers there too)."""
    return [line for line in squid.access_log().splitlines() if "ICP_QUERY" not in line]


class SilentPeer:
    """A UDP port that takes ICP queries and never answers."""

    def __init__(self, address):
        self.address = address
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.queries = 0

    def count(self):
        """The queries received so far."""
        while True:
            try:
                self.sock.recv(65536)
            except BlockingIOError:
                return self.queries
            self.queries += 1

    def close(self):
        self.sock.close()


@unittest.skipUnless(NGINX and CURL and SQUID, "nginx, curl and squid are needed")
class SquidIcpPeers(unittest.TestCase):
    """The proxy asks the squids and the silent ports by ICP; each case's
    requests (/case/NAME/...) carry the profile NAME that its entries serve."""

    @classmethod
    def setUpClass(cls):
        cls.origin = start_origin(cls)
        cls.first = Squid(cls.workdir.path, address=FIRST_SQUID_ADDRESS, caching=True, icp=True).start()
        cls.addClassCleanup(cls.first.stop)
        cls.second = Squid(cls.workdir.path, address=SECOND_SQUID_ADDRESS, caching=True, icp=True).start()
        cls.addClassCleanup(cls.second.stop)
        cls.silent = [SilentPeer(address) for address in SILENT_ADDRESSES]
        for peer in cls.silent:
            cls.addClassCleanup(peer.close)

        def peer(squid, role, case):
            return upstream_entry(squid.address, squid.port, profiles=case, icp=role, icpport=squid.icp_port)

        entries = [
            peer(cls.first, "parent", "parenthit"),
            peer(cls.first, "parent", "siblingwins"), peer(cls.second, "sibling", "siblingwins"),
            peer(cls.first, "parent", "parentmiss"),
            peer(cls.second, "sibling", "siblingmiss"),
        ] + [upstream_entry(p.address, 9, profiles="silent", icp="parent", icpport=p.port) for p in cls.silent]
        cls.port = free_port()
        extra = (forward_section(entries) + cache_section(None, icptimeout=ICP_TIMEOUT_MS) +
                 case_profiles(["parenthit", "siblingwins", "parentmiss", "siblingmiss", "silent"]))
        cls.workdir.write("corvadine.xml", proxy_config(cls.port, extra=extra))
        cls.access_log = cls.workdir.file("access.log")
        cls.daemon = Daemon(cls.workdir, ["-a", cls.access_log])
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_for_log("listening on 127.0.0.1:%d" % cls.port):
            raise RuntimeError("daemon did not start:\n" + cls.daemon.log())

    def give(self, squid, path):
        """Lets the squid fetch and keep the object, until it serves it from memory."""
        url = self.origin + path
        for _ in range(2):
            self.assertEqual(200, curl(squid.port, url, proxy_address=squid.address)[0])
        self.assertTrue(wait_for(lambda: any(url in l and "TCP_MEM_HIT" in l for l in http_lines(squid))),
                        squid.access_log())

    def served_by_the_proxy(self, path):
        status, _, body = curl(self.port, self.origin + path)
        self.assertEqual((200, b"origin\n"), (status, body))
        url = self.origin + path
        self.assertTrue(wait_for(lambda: self.native_line(url)), read_text(self.access_log))
        return self.native_line(url)

    def native_line(self, url):
        lines = [l for l in read_text(self.access_log).splitlines() if " %s " % url in l]
        return lines[-1] if lines else ""

    def requests_seen(self, squid, path):
        return len([l for l in http_lines(squid) if self.origin + path in l])

    def test_the_peer_that_answers_hit_serves(self):
        self.give(self.first, "/case/parenthit/object")
        line = self.served_by_the_proxy("/case/parenthit/object")
        self.assertIn(" PARENT_HIT/%s " % FIRST_SQUID_ADDRESS, line)
        self.assertTrue(wait_for(lambda: self.requests_seen(self.first, "/case/parenthit/object") == 3))

    def test_a_siblings_hit_beats_a_parents(self):
        for squid in (self.first, self.second):
            self.give(squid, "/case/siblingwins/object")
        line = self.served_by_the_proxy("/case/siblingwins/object")
        self.assertIn(" SIBLING_HIT/%s " % SECOND_SQUID_ADDRESS, line)
        self.assertTrue(wait_for(lambda: self.requests_seen(self.second, "/case/siblingwins/object") == 3))
        self.assertEqual(2, self.requests_seen(self.first, "/case/siblingwins/object"))

    def test_a_parents_miss_still_serves(self):
        line = self.served_by_the_proxy("/case/parentmiss/object")
        self.assertIn(" FIRST_PARENT_MISS/%s " % FIRST_SQUID_ADDRESS, line)
        self.assertTrue(wait_for(lambda: self.requests_seen(self.first, "/case/parentmiss/object") == 1))

    def test_a_siblings_miss_is_never_chosen(self):
        line = self.served_by_the_proxy("/case/siblingmiss/object")
        self.assertIn(" DIRECT/127.0.0.1 ", line)
        self.assertEqual(0, self.requests_seen(self.second, "/case/siblingmiss/object"))
        self.assertIn("response opcode from %s:%d: ICP_OP_MISS" % (SECOND_SQUID_ADDRESS, self.second.icp_port),
                      self.daemon.log())

    def test_a_silent_peer_rests_and_the_wait_is_one_time_out(self):
        first_asked = time.monotonic()
        self.served_by_the_proxy("/case/silent/first")
        waited = time.monotonic() - first_asked
        # Both are asked and waited for together: one time-out, not two.
        self.assertEqual([1, 1], [p.count() for p in self.silent])
        self.assertGreaterEqual(waited, ICP_TIMEOUT_MS / 1000)
        self.assertLess(waited, 2 * ICP_TIMEOUT_MS / 1000)
        for address in SILENT_ADDRESSES:
            self.assertTrue(self.daemon.wait_for_log("error: no ICP response received from %s" % address))
        # Resting: neither asked nor waited for.
        started = time.monotonic()
        self.served_by_the_proxy("/case/silent/second")
        self.assertLess(time.monotonic() - started, ICP_TIMEOUT_MS / 1000)
        time.sleep(max(0.0, first_asked + 25 - time.monotonic()))
        self.served_by_the_proxy("/case/silent/third")
        self.assertEqual([1, 1], [p.count() for p in self.silent])
        # The rest is over after 30 seconds.
        time.sleep(max(0.0, first_asked + ICP_TIMEOUT_MS / 1000 + 31 - time.monotonic()))
        self.served_by_the_proxy("/case/silent/fourth")
        self.assertEqual([2, 2], [p.count() for p in self.silent])


@unittest.skipUnless(NGINX and CURL and SQUID, "nginx, curl and squid are needed")
class Responder(unittest.TestCase):
    """The proxy answers ICP from its cache index: a squid that has it as a
    sibling, and the test's own datagrams."""

    @classmethod
    def setUpClass(cls):
        origin = start_origin(cls)
        cls.cached_url = origin + "/icp/cached.txt"
        cls.other_url = origin + "/icp/other.txt"
        store = cls.workdir.file("store")
        os.makedirs(store)
        write_object(store, cls.cached_url, stored_head(len(CACHED_BODY)), CACHED_BODY, 0x80 | 0x100,
                     int(time.time()))
        cls.port = free_port()
        cls.icp_port = free_udp_port()
        extra = cache_section(store, icpport=cls.icp_port, icptimeout=ICP_TIMEOUT_MS)
        cls.workdir.write("corvadine.xml", proxy_config(cls.port, extra=extra))
        cls.access_log = cls.workdir.file("access.log")
        cls.daemon = Daemon(cls.workdir, ["-a", cls.access_log])
        cls.addClassCleanup(cls.daemon.stop)
        for ready in ("listening on 127.0.0.1:%d" % cls.port, "network: listening on port *:%d" % cls.icp_port):
            if not cls.daemon.wait_for_log(ready):
                raise RuntimeError("daemon did not start:\n" + cls.daemon.log())
        # It keeps what it fetches, so that it asks its sibling first; and it
        # never takes the origin for closer than the sibling that has the
        # object (both are on 127.0.0.1, whose round trip it measures).
        cls.squid = Squid(cls.workdir.path, address=ASKING_SQUID_ADDRESS, caching=True, icp=True,
                          extra="cache_peer 127.0.0.1 sibling %d %d\nicp_query_timeout 3000\n"
                                "minimum_direct_rtt 0\nminimum_direct_hops 0\n" % (cls.port, cls.icp_port))
        cls.squid.start()
        cls.addClassCleanup(cls.squid.stop)

    def setUp(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.addCleanup(self.sock.close)

    def exchange(self, datagram, wait=1.0):
        """The answer to a datagram, or None when none comes within `wait`."""
        self.sock.sendto(datagram, ("127.0.0.1", self.icp_port))
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None

    def test_a_squid_that_has_the_proxy_as_sibling(self):
        status, _, body = curl(self.squid.port, self.cached_url, proxy_address=ASKING_SQUID_ADDRESS)
        self.assertEqual((200, CACHED_BODY), (status, body))
        self.assertTrue(self.daemon.wait_for_log("hit: %s" % self.cached_url), self.daemon.log()[-2000:])
        self.assertTrue(wait_for(lambda: any(self.cached_url in l for l in read_text(self.access_log).splitlines())))
        self.assertTrue(wait_for(lambda: "SIBLING_HIT/127.0.0.1" in self.squid.access_log()), self.squid.access_log())
        proxy_line = [l for l in read_text(self.access_log).splitlines() if self.cached_url in l][-1]
        self.assertIn(" TCP_HIT/200 ", proxy_line)

        status, _, body = curl(self.squid.port, self.other_url, proxy_address=ASKING_SQUID_ADDRESS)
        self.assertEqual((200, b"origin\n"), (status, body))
        self.assertTrue(self.daemon.wait_for_log("miss: %s" % self.other_url), self.daemon.log()[-2000:])
        self.assertTrue(wait_for(lambda: any(self.other_url in l and "HIER_DIRECT" in l
                                             for l in self.squid.access_log().splitlines())), self.squid.access_log())
        self.assertFalse(any(self.other_url in l for l in read_text(self.access_log).splitlines()))

    def test_queries_get_their_answer_from_the_cache_index(self):
        # (URL, query version, answer opcode): the answer keeps the version.
        rows = [(self.cached_url, 2, 2), (self.other_url, 2, 3), (self.cached_url.replace("http://", "HTTP://"), 2, 2),
                (self.cached_url, 3, 2)]
        for url, version, opcode in rows:
            with self.subTest(url=url, version=version):
                answer = self.exchange(icp_query(url.encode(), reqnum=77, version=version), wait=5)
                self.assertIsNotNone(answer)
                self.assertEqual(icp_message(opcode, 20 + len(url) + 1, url.encode() + b"\0", 77, version), answer)

    def test_hostile_datagrams(self):
        head_only = icp_message(1, 20)
        rows = [
            ("19 bytes", icp_query(b"http://a.test/")[:19], None, "error: ICP packet too short"),
            ("a length field beyond the datagram", icp_message(2, 100, b"x" * 10), None, "error: ICP packet too short"),
            ("a query without payload", head_only, icp_message(0, 20), "error: received ICP QUERY with no payload"),
            ("a query with a bad URL", icp_query(b"not a url"), icp_message(0, 20),
             "error: received invalid URL in query"),
            ("a query whose URL does not end", icp_message(1, 30, socket.inet_aton("127.0.0.1") + b"http:/"),
             icp_message(0, 20), "error: received invalid URL in query"),
            ("a HIT", icp_message(2, 20), None, "error: unhandled ICP opcode: ICP_OP_HIT"),
            ("an INVALID", icp_message(0, 20), None, "error: unhandled ICP opcode: ICP_OP_INVALID"),
        ]
        for number, (name, datagram, expected, logged) in enumerate(rows):
            with self.subTest(name):
                seen = self.daemon.log().count(logged)
                # The line for messages that get no answer comes once a second at most.
                time.sleep(1.1)
                self.assertEqual(expected, self.exchange(datagram))
                self.assertTrue(wait_for(lambda: self.daemon.log().count(logged) > seen), self.daemon.log()[-2000:])
                # And the responder goes on answering.
                follow_up = self.exchange(icp_query(self.other_url.encode(), reqnum=1000 + number), wait=5)
                self.assertIsNotNone(follow_up)
                self.assertEqual((3, 1000 + number), struct.unpack("!BxxxI", follow_up[:8]))

    def test_a_burst_of_messages_that_get_no_answer_logs_a_line_a_second(self):
        time.sleep(1.1)
        seen = self.daemon.log().count("error: unhandled ICP opcode")
        started = time.monotonic()
        for _ in range(20):
            self.assertIsNone(self.exchange(icp_message(3, 20), wait=0.01))
        seconds = int(time.monotonic() - started) + 1
        follow_up = self.exchange(icp_query(self.other_url.encode(), reqnum=5), wait=5)
        self.assertIsNotNone(follow_up)
        logged = self.daemon.log().count("error: unhandled ICP opcode") - seen
        self.assertGreaterEqual(logged, 1)
        self.assertLessEqual(logged, seconds + 1)


if __name__ == "__main__":
    unittest.main()
