"""Connections handed from the client pool to workers while their clients
are already gone: a churn of clients that connect and close at once, half of
them after half a request, must leave the daemon running, serving, and (in
the sanitizer build) without a memory error."""

import socket
import struct
import threading
import unittest

from peers import OneAnswerServer, proxy_config, raw_exchange, split_answer
from support import Daemon, Workdir, free_port, process_alive, read_text

ROUNDS = 5
CLIENTS_PER_ROUND = 20000
# Clients connecting side by side, so that the pool hands several
# connections over in one pass.
OPENERS = 8
BODY = b"served after the churn\n"
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s" % (len(BODY), BODY)
SANITIZER_ERRORS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def open_and_close(port, count, half_request, failures):
    """Connects `count` times and closes each connection at once; every
    second one sends half a request head first. Each close resets the
    connection: a hundred thousand orderly closes would leave as many
    TIME_WAIT sockets, enough to use up the machine's ephemeral ports for the
    tests that run beside this one."""
    for i in range(count):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                if i % 2 == 1:
                    client.sendall(half_request)
        except OSError as error:
            failures.append(error)


class HandOver(unittest.TestCase):
    def setUp(self):
        self.workdir = Workdir()
        self.addCleanup(self.workdir.remove)
        self.origin = OneAnswerServer(ANSWER)
        self.addCleanup(self.origin.stop)
        self.port = free_port()
        self.workdir.write("corvadine.xml", proxy_config(self.port))
        # -T 0: a worker ends as soon as its connection is done, so nearly
        # every hand-over starts a new thread rather than waking a parked one.
        self.daemon = Daemon(self.workdir, ["-T", "0"])
        self.addCleanup(self.daemon.stop)
        self.assertTrue(self.daemon.wait_for_log("listening on 127.0.0.1:%d" % self.port), self.daemon.log())

    def sanitizer_report(self):
        text = read_text(self.daemon.stderr_path)
        return text if any(error in text for error in SANITIZER_ERRORS) else ""

    def churn(self):
        half_request = b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1" % self.origin.port
        failures = []
        openers = [threading.Thread(target=open_and_close,
                                    args=(self.port, CLIENTS_PER_ROUND // OPENERS, half_request, failures))
                   for _ in range(OPENERS)]
        for opener in openers:
            opener.start()
        for opener in openers:
            opener.join()
        return failures

    def test_connect_and_close_churn_leaves_the_daemon_serving(self):
        for round_number in range(1, ROUNDS + 1):
            failures = self.churn()
            report = self.sanitizer_report()
            if report:
                self.fail("round %d:\n%s" % (round_number, report))
            self.assertTrue(process_alive(self.daemon.pid), "daemon ended in round %d:\n%s"
                            % (round_number, read_text(self.daemon.stderr_path)))
            self.assertEqual(failures, [], "round %d: clients could not connect" % round_number)

        request = b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % ((self.origin.port,) * 2)
        status, _, body = split_answer(raw_exchange(self.port, request))
        self.assertEqual((status, body), (200, BODY))

        _, _, stderr = self.daemon.stop()
        self.assertFalse(any(error in stderr for error in SANITIZER_ERRORS), stderr)


if __name__ == "__main__":
    unittest.main()
