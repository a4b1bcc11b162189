"""Loads that hold many connections at once, bounded for CI (scripts/load
runs the full ones): slow clients trickling a head cost a parked flow each
and are closed at their deadline while normal requests go on; idle
keep-alive clients and bare connections cost no thread and little memory."""

import os
import socket
import subprocess
import sys
import time
import unittest

from peers import Nginx, proxy_config
from support import BIN, DaemonTestCase, free_port, process_alive

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import clientloads  # noqa: E402

HEAD_DEADLINE = 4  # seconds: the first-request time-out of these daemons
# Threads besides the loops: the main (accept) thread, the signal, timer,
# performance-log, server-pool and unlink threads, and the helper pool.
OTHER_THREADS = 8 + 8


def sanitized():
    """True for the AddressSanitizer build, whose shadow memory and
    quarantine make resident sizes say nothing of the daemon's own."""
    linked = subprocess.run(["ldd", BIN], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return "libasan" in linked


class ManyConnections(DaemonTestCase):
    def setUp(self):
        super().setUp()
        self.origin = Nginx(self.workdir.path)
        self.origin.write("small", b"x" * 1024)
        self.origin.start()
        self.addCleanup(self.origin.stop)
        self.loops = len(os.sched_getaffinity(0))

    def need_descriptors(self, clients):
        wanted = clients + 1000
        if clientloads.raise_descriptor_limit(wanted) < wanted:
            self.skipTest("the descriptor limit cannot be raised to %d" % wanted)

    def start_proxy(self, head_deadline=60):
        self.port = free_port()
        self.workdir.write("corvadine.xml", proxy_config(self.port, general={"timeout": head_deadline,
                                                                         "keeptimeout": 60}))
        self.daemon = self.start()
        self.assertTrue(self.daemon.wait_for_log("listening on 127.0.0.1:%d" % self.port))

    def request(self):
        """One normal request through the proxy: its answer's status line
        and the seconds it took."""
        begun = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET http://127.0.0.1:%d/small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.origin.port)
            answer = b""
            while not answer.endswith(b"x" * 16):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        return answer.split(b"\r\n", 1)[0], time.monotonic() - begun

    def test_slow_clients_each_cost_a_parked_flow_and_are_closed_at_their_deadline(self):
        clients = 1000
        self.need_descriptors(clients)
        self.start_proxy(HEAD_DEADLINE)
        slow = clientloads.SlowClients(self.port, clients, interval_s=0.5)
        self.addCleanup(slow.close)
        readings = {"threads": 0, "resident": 0.0}
        answers = []

        def look():
            readings["threads"] = max(readings["threads"], clientloads.thread_count(self.daemon.pid))
            readings["resident"] = max(readings["resident"], clientloads.resident_mib(self.daemon.pid))
            if len(answers) < 20 and len(slow.first_byte) == clients:
                answers.append(self.request())

        slow.trickle(HEAD_DEADLINE + 6, between=look)
        self.assertEqual(clients, len(slow.closed_after), "every slow client was closed")
        late = [t for t in slow.closed_after.values() if not HEAD_DEADLINE - 1 <= t <= HEAD_DEADLINE + 2]
        self.assertEqual([], late[:10], "closed at the head's deadline, from its first byte")
        self.assertLessEqual(readings["threads"], self.loops + OTHER_THREADS, "no thread per client")
        if not sanitized():
            self.assertLess(readings["resident"], 100)
        self.assertGreater(len(answers), 0)
        self.assertEqual([b"HTTP/1.1 200 OK"] * len(answers), [status for status, _ in answers])
        self.assertEqual(clients, self.daemon.log().count("request: timeout waiting for header from 127.0.0.1\n"))
        self.assertTrue(process_alive(self.daemon.pid))

    def test_idle_keep_alive_clients_hold_no_thread_and_little_memory(self):
        clients = 10000
        self.need_descriptors(clients)
        self.start_proxy()
        sockets = clientloads.open_connections(self.port, clients)
        self.addCleanup(clientloads.close_all, sockets)
        request = b"GET http://127.0.0.1:%d/small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.origin.port
        # In groups, so that the origin sees no more connections than its
        # limit and the proxy's pooled server connections serve them all.
        failed = sum(clientloads.exchange_once(sockets[i:i + 100], request, b"x" * 16)
                     for i in range(0, clients, 100))
        self.assertEqual(0, failed)
        # The keep-alive waits of the flows end, the connections are parked and
        # the memory the requests freed goes back to the kernel.
        time.sleep(6)
        self.assertEqual(0, clientloads.closed_count(sockets))
        self.assertLessEqual(clientloads.thread_count(self.daemon.pid), self.loops + OTHER_THREADS)
        if not sanitized():
            self.assertLess(clientloads.resident_mib(self.daemon.pid), 64)
        self.assertEqual((b"HTTP/1.1 200 OK"), self.request()[0])

    def test_bare_connections_are_held_without_an_error(self):
        # Each side of a connection holds a descriptor: the daemon's limit,
        # which it inherits from here, bounds the count.
        clients = 15000
        self.need_descriptors(clients)
        self.start_proxy()
        sockets = clientloads.open_connections(self.port, clients)
        self.addCleanup(clientloads.close_all, sockets)
        time.sleep(1)
        self.assertEqual(0, clientloads.closed_count(sockets))
        self.assertEqual((b"HTTP/1.1 200 OK"), self.request()[0])
        for failure in ("failed to accept", "poll failed", "failed to create thread", "increase MAXTHREADS"):
            self.assertNotIn(failure, self.daemon.log())


if __name__ == "__main__":
    unittest.main()
