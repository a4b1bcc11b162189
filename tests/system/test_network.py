"""The daemon's listeners and accept loop: the -L listener, accepted
connections handed on and closed, and a pause (not a flood of log lines or
a spinning processor) while descriptors run out."""

import os
import resource
import socket
import time
import unittest

from support import DaemonTestCase, free_port, read_text, wait_for

O_NONBLOCK = 0o4000
O_CLOEXEC = 0o2000000


def descriptor_flags(pid, fd):
    for line in read_text("/proc/%d/fdinfo/%d" % (pid, fd)).splitlines():
        if line.startswith("flags:"):
            return int(line.split()[1], 8)
    return None


def listening_descriptors(pid, port):
    """Descriptors of the process that are sockets listening on the port."""
    inodes = set()
    for line in read_text("/proc/net/tcp").splitlines()[1:]:
        fields = line.split()
        local, state, inode = fields[1], fields[3], fields[9]
        if state == "0A" and int(local.split(":")[1], 16) == port:
            inodes.add(inode)
    found = []
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            found.append(int(name))
    return found


def closed_by_peer(client):
    """True when the daemon closed the connection. It closes without reading
    what the client sent, so the close may arrive as a reset."""
    try:
        return client.recv(1) == b""
    except ConnectionResetError:
        return True


def cpu_seconds(pid):
    fields = read_text("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Listener(DaemonTestCase):
    def test_listener_accepts_and_hands_connections_on(self):
        port = free_port()
        daemon = self.start(["-L", "127.0.0.1:%d" % port])
        self.assertTrue(daemon.wait_for_log("listening on 127.0.0.1:%d" % port), daemon.log())
        self.assertIn("default system somaxconn: ", daemon.log())

        fds = listening_descriptors(daemon.pid, port)
        self.assertEqual(1, len(fds))
        flags = descriptor_flags(daemon.pid, fds[0])
        self.assertTrue(flags & O_CLOEXEC, "listener is close-on-exec")
        self.assertTrue(flags & O_NONBLOCK, "listener is non-blocking")

        for _ in range(3):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
                # A silent client waits in the client pool; its first bytes
                # bring it to a worker, which finds the stream ended before
                # any request.
                client.sendall(b"\r\n")
                client.shutdown(socket.SHUT_WR)
                self.assertTrue(closed_by_peer(client))
        self.assertTrue(wait_for(lambda: daemon.log().count("127.0.0.1 disconnected after making 1 requests") == 3),
                        daemon.log())

    def test_listeners_of_the_configuration_open_after_the_command_lines(self):
        option_port, configured_port, disabled_port = free_port(), free_port(), free_port()
        self.workdir.write("corvadine.xml", """<?xml version="1.0" ?>
<corvadine>
    <network>
        <listen><enabled>true</enabled><comment>main</comment><port>%d</port><address>127.0.0.1</address></listen>
        <listen><enabled>true</enabled><comment>unused</comment><port>-1</port><address/></listen>
        <listen><enabled>false</enabled><comment>off</comment><port>%d</port><address/></listen>
    </network>
</corvadine>
""" % (configured_port, disabled_port))
        daemon = self.start(["-L", "127.0.0.1:%d" % option_port])
        self.assertTrue(daemon.wait_for_log("listening on 127.0.0.1:%d" % configured_port), daemon.log())
        log = daemon.log()
        self.assertLess(log.index("listening on 127.0.0.1:%d" % option_port),
                        log.index("listening on 127.0.0.1:%d" % configured_port))
        self.assertEqual(2, log.count("listening on "))
        for port in (option_port, configured_port):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
                client.sendall(b"\r\n")
                client.shutdown(socket.SHUT_WR)
                self.assertTrue(closed_by_peer(client))

    def test_a_busy_port_is_logged_and_start_up_goes_on(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            daemon = self.start(["-L", "127.0.0.1:%d" % port])
            self.assertIn("error: failed to bind to 127.0.0.1:%d" % port, daemon.log())

    def test_accept_loop_pauses_while_descriptors_run_out(self):
        port = free_port()
        daemon = self.start(["-L", "127.0.0.1:%d" % port])
        self.assertTrue(daemon.wait_for_log("listening on 127.0.0.1:%d" % port))
        in_use = len(os.listdir("/proc/%d/fd" % daemon.pid))
        soft, hard = resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (in_use, hard))

        client = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(client.close)
        client.sendall(b"\r\n")
        client.shutdown(socket.SHUT_WR)
        self.assertTrue(daemon.wait_for_log("failed to accept a new connection"), daemon.log())
        before = cpu_seconds(daemon.pid)
        time.sleep(2)
        spent = cpu_seconds(daemon.pid) - before
        self.assertEqual(1, daemon.log().count("failed to accept a new connection"), "one line, not a flood")
        self.assertLess(spent, 0.5, "the accept loop waits instead of spinning")

        resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (soft, hard))
        self.assertTrue(daemon.wait_for_log("127.0.0.1 disconnected after making 1 requests"), daemon.log())
        self.assertTrue(closed_by_peer(client))


if __name__ == "__main__":
    unittest.main()
