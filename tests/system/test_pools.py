"""The client pool in the running daemon: thousands of idle keep-alive
clients held by one poll thread without spinning the processor, counted in
the performance log, and all closed on SIGHUP."""

import errno
import os
import resource
import select
import signal
import socket
import time
import unittest

from support import DaemonTestCase, free_port, read_text, wait_for

IDLE_CLIENTS = 2000
POOL_COLUMN = "Client Connections in Pool"


def cpu_seconds(pid):
    fields = read_text("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pooled_counts(path):
    """The pooled-client column of every line of the performance log."""
    lines = read_text(path).splitlines()
    if not lines:
        return []
    column = lines[0].split(",").index(POOL_COLUMN)
    return [int(line.split(",")[column]) for line in lines[1:] if line.count(",") > column]


def readable(clients):
    """The clients with something to read (data, an end of stream, an error)."""
    poller = select.poll()
    for client in clients:
        poller.register(client, select.POLLIN)
    return [fd for fd, _ in poller.poll(0)]


def closed(client):
    try:
        return client.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class ClientPool(DaemonTestCase):
    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = IDLE_CLIENTS + 200
        if soft < needed:
            if hard != resource.RLIM_INFINITY and hard < needed:
                self.skipTest("needs %d descriptors, the limit is %d" % (needed, hard))
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def connect_idle_clients(self, port):
        clients = []
        for _ in range(IDLE_CLIENTS):
            client = socket.create_connection(("127.0.0.1", port), timeout=10)
            self.addCleanup(client.close)
            clients.append(client)
        return clients

    def test_idle_clients_are_held_without_spinning_and_closed_on_hangup(self):
        port = free_port()
        daemon = self.start(["-L", "127.0.0.1:%d" % port])
        self.assertTrue(daemon.wait_for_log("listening on 127.0.0.1:%d" % port), daemon.log())
        clients = self.connect_idle_clients(port)

        performance = self.workdir.file("performance.log")
        self.assertTrue(wait_for(lambda: IDLE_CLIENTS in pooled_counts(performance), timeout=15),
                        pooled_counts(performance))
        before = cpu_seconds(daemon.pid)
        time.sleep(3)
        spent = cpu_seconds(daemon.pid) - before
        self.assertLess(spent, 0.5, "the pool thread waits in poll instead of spinning")
        self.assertEqual([], readable(clients), "idle clients are kept open")

        daemon.signal(signal.SIGHUP)
        self.assertTrue(daemon.wait_for_log("Recieved HUP Signal for cleaning cache and closing all FDs"))
        for client in clients:
            client.settimeout(10)
            self.assertTrue(closed(client))
        self.assertTrue(wait_for(lambda: daemon.log().count("disconnected after making 0 requests") == IDLE_CLIENTS),
                        daemon.log()[-2000:])
        self.assertTrue(wait_for(lambda: pooled_counts(performance)[-1] == 0, timeout=10))

        # The pool goes on: a new client's first bytes still bring it to a
        # worker, which closes a connection that ends without a request.
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            client.sendall(b"\r\n")
            client.shutdown(socket.SHUT_WR)
            self.assertTrue(closed(client))

    def test_a_silent_client_is_closed_after_the_first_request_time_out(self):
        config = read_text(self.workdir.config)
        general_timeout = "<ctimeout>60</ctimeout>\n            <timeout>60</timeout>"
        self.assertIn(general_timeout, config)
        self.workdir.write("corvadine.xml", config.replace(general_timeout, general_timeout.replace(
            "<timeout>60</timeout>", "<timeout>2</timeout>")))
        port = free_port()
        daemon = self.start(["-L", "127.0.0.1:%d" % port])
        self.assertTrue(daemon.wait_for_log("listening on 127.0.0.1:%d" % port), daemon.log())

        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            connected = time.monotonic()
            self.assertTrue(closed(client))
            waited = time.monotonic() - connected
        # Whole seconds are compared, so the wait may fall short by up to one.
        self.assertGreaterEqual(waited, 1.0, "not closed before its time-out")
        self.assertTrue(daemon.wait_for_log("127.0.0.1 disconnected after making 0 requests"), daemon.log())


if __name__ == "__main__":
    unittest.main()
