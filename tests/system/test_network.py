"""The daemon's listeners and accept loop: the -L listener, accepted
connections handed on and closed, and a pause (not a flood of log lines or
a spinning processor) while descriptors run out."""

import contextlib
import os
import resource
import signal
import socket
import time
import unittest

from support import DaemonTestCase, free_port, process_alive, read_text, wait_for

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


@contextlib.contextmanager
def busy_port():
    """A loopback port another socket listens on."""
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        yield taken.getsockname()[1]


def kill_daemon_of(pidfile):
    """Ends a detached daemon that started where it should have refused to."""
    text = read_text(pidfile).strip()
    if text.isdigit() and process_alive(int(text)):
        os.kill(int(text), signal.SIGKILL)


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

    def config_listening_on(self, port):
        """The test configuration with one listener rule for the port."""
        listener = ("    <network><listen><enabled>true</enabled><comment>main</comment><port>%d</port>"
                    "<address>127.0.0.1</address></listen></network>\n</corvadine>" % port)
        return self.workdir.write("listening.xml", read_text(self.workdir.config).replace("</corvadine>", listener))

    def test_a_busy_port_beside_a_free_one_is_logged_and_start_up_goes_on(self):
        with busy_port() as port:
            free = free_port()
            daemon = self.start(["-L", "127.0.0.1:%d" % port, "-c", self.config_listening_on(free)])
            self.assertTrue(daemon.wait_for_log("listening on 127.0.0.1:%d" % free), daemon.log())
            self.assertIn("error: failed to bind to 127.0.0.1:%d" % port, daemon.log())
            self.assertIn("error: network: cannot listen on 127.0.0.1:%d: bind: Address already in use" % port,
                          daemon.log())
            with socket.create_connection(("127.0.0.1", free), timeout=5):
                pass

    def test_start_up_stops_when_no_listener_could_be_opened(self):
        pidfile = self.workdir.pidfile
        self.addCleanup(kill_daemon_of, pidfile)
        with busy_port() as port:
            cases = [
                ("foreground, -L", ["-f", "-L", "127.0.0.1:%d" % port]),
                ("foreground, configuration", ["-f", "-c", self.config_listening_on(port)]),
                # The starting command learns it from the daemon it detached.
                ("detached, -L", ["-L", "127.0.0.1:%d" % port, "-p", pidfile]),
            ]
            for name, args in cases:
                with self.subTest(name):
                    if os.path.exists(self.workdir.log):
                        os.unlink(self.workdir.log)
                    code, _, _ = self.run_binary(self.workdir.base_args() + args)
                    log = read_text(self.workdir.log)
                    self.assertEqual(1, code, log)
                    self.assertIn("error: failed to bind to 127.0.0.1:%d" % port, log)
                    self.assertIn("cannot listen on 127.0.0.1:%d: bind: Address already in use" % port, log)
                    self.assertIn("error: no listening socket could be opened, the proxy stops", log)

    def test_accept_loop_pauses_while_descriptors_run_out(self):
        port = free_port()
        daemon = self.start(["-L", "127.0.0.1:%d" % port])
        self.assertTrue(daemon.wait_for_log("listening on 127.0.0.1:%d" % port))
        in_use = len(os.listdir("/proc/%d/fd" % daemon.pid))
        soft, hard = resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(daemon.pid, resource.RLIMIT_NOFILE, (in_use, hard))

        # A descriptor the daemon holds for a moment (a log or /proc file) may
        # be free again when the first client arrives, so clients keep coming,
        # each holding its descriptor, until one finds none left.
        clients = []
        for _ in range(10):
            try:
                client = socket.create_connection(("127.0.0.1", port), timeout=5)
            except OSError as error:
                state = "running" if daemon.process.poll() is None else "gone (%s)" % daemon.process.returncode
                self.fail("connect failed (%s); daemon %s:\n%s\nstandard error:\n%s"
                          % (error, state, daemon.log(), read_text(daemon.stderr_path)))
            self.addCleanup(client.close)
            clients.append(client)
            if daemon.wait_for_log("failed to accept a new connection", timeout=2):
                break
        self.assertIn("failed to accept a new connection", daemon.log())
        client = clients[-1]
        client.sendall(b"\r\n")
        client.shutdown(socket.SHUT_WR)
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
