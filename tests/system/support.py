"""Shared helpers for the system tests: a private work folder with the
shipped configuration, and the daemon started as a real process."""

import fcntl
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SOURCE = os.environ.get("CORVADINE_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.environ.get("CORVADINE_BIN", os.path.join(SOURCE, "build", "corvadine"))


def wait_for(predicate, timeout=10.0, interval=0.02):
    """Polls until predicate() is true; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is not alive for our purposes.
    return "State:\tZ" not in read_text("/proc/%d/status" % pid)


def local_stamp(epoch, zone, fmt="%Y%m%d%H%M%S"):
    """The moment as text in the local time of the zone."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = zone
    time.tzset()
    try:
        return time.strftime(fmt, time.localtime(epoch))
    finally:
        if saved is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = saved
        time.tzset()


# Ports handed out to be bound later come from below the kernel's
# ephemeral range: a port the kernel gave out and took back may meanwhile
# become the local end of any outgoing connection on the machine.
def _picked_ports():
    try:
        ephemeral_low = int(read_text("/proc/sys/net/ipv4/ip_local_port_range").split()[0])
    except (OSError, ValueError, IndexError):
        ephemeral_low = 32768
    return range(10000, max(ephemeral_low, 11000))


PORT_ATTEMPTS = 1000
# A port handed out is held by a lock on a file of its own until this
# process ends, so that neither this process nor a test running beside it
# hands the same port out again before it is bound.
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "corvadine-test-ports")
_held_ports = {}


def _reserve(port):
    if port in _held_ports:
        return False
    try:
        os.makedirs(PORT_LOCKS, mode=0o777, exist_ok=True)
        lock = open(os.path.join(PORT_LOCKS, str(port)), "a")
    except OSError:
        return False
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        lock.close()
        return False
    _held_ports[port] = lock
    return True


def _free_port(kind, address):
    ports = _picked_ports()
    for _ in range(PORT_ATTEMPTS):
        port = random.choice(ports)
        if not _reserve(port):
            continue
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind((address, port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port on %s in %d attempts" % (address, PORT_ATTEMPTS))


def free_port():
    return _free_port(socket.SOCK_STREAM, "127.0.0.1")


def free_udp_port(address="127.0.0.1"):
    return _free_port(socket.SOCK_DGRAM, address)


class Workdir:
    """A temporary folder holding copies of the shipped schema and
    configuration, and the paths of the files a daemon writes."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="corvadine-test-")
        os.chmod(self.path, 0o777)
        self.schema = self.copy_conf("section.xml")
        self.config = self.copy_conf("corvadine.xml")
        self.log = self.file("corvadine.log")
        self.pidfile = self.file("corvadine.pid")

    def copy_conf(self, name):
        target = self.file(name)
        with open(os.path.join(SOURCE, "conf", name)) as f:
            text = f.read()
        if name == "corvadine.xml":
            # Tests run side by side: none listens on the shipped fixed port,
            # and each passes its own free port with -L where it needs one.
            text = re.sub(r"\n    <network>.*?</network>", "", text, flags=re.S)
        with open(target, "w") as f:
            f.write(text)
        return target

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, text):
        with open(self.file(name), "w") as f:
            f.write(text)
        return self.file(name)

    def base_args(self):
        return ["-c", self.config, "-s", self.schema, "-l", self.log, "-r", self.file("performance.log")]

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Daemon:
    """The proxy in the foreground (-f) as a child process."""

    def __init__(self, workdir, extra_args=(), env=None, wrapper=()):
        """`wrapper` is a command line the daemon's own is appended to (a
        private mount namespace, say)."""
        self.workdir = workdir
        args = list(wrapper) + [BIN, "-f"] + workdir.base_args() + list(extra_args)
        # Output goes to files, not pipes: a pipe nobody reads would stall a
        # daemon that logs a lot to standard output.
        self.stdout_path = workdir.file("daemon.stdout")
        self.stderr_path = workdir.file("daemon.stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(args, stdout=out, stderr=err, env=env, cwd=workdir.path)

    @property
    def pid(self):
        return self.process.pid

    def log(self):
        return read_text(self.workdir.log)

    def wait_for_log(self, text, timeout=10.0):
        return wait_for(lambda: text in self.log(), timeout)

    def wait_for_signal_handlers(self, timeout=10.0):
        """True once the daemon catches SIGTERM, i.e. its handlers are in place."""
        def catches_term():
            status = read_text("/proc/%d/status" % self.pid)
            for line in status.splitlines():
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) & (1 << (15 - 1)))
            return False
        return wait_for(catches_term, timeout)

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self, timeout=10.0):
        """Ends the daemon with SIGTERM and returns its exit status and output."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        return self.process.returncode, read_text(self.stdout_path), read_text(self.stderr_path)


class DaemonTestCase(unittest.TestCase):
    """Gives every test a work folder and stops what the test started."""

    def setUp(self):
        self.workdir = Workdir()
        self.addCleanup(self.workdir.remove)

    def start(self, extra_args=(), env=None, ready_text="proxy hostname"):
        daemon = Daemon(self.workdir, extra_args, env)
        self.addCleanup(daemon.stop)
        if ready_text:
            self.assertTrue(daemon.wait_for_log(ready_text), "daemon did not start:\n" + daemon.log())
        self.assertTrue(daemon.wait_for_signal_handlers(), "daemon installed no signal handlers")
        return daemon

    def run_binary(self, args, timeout=20, cwd=None):
        result = subprocess.run([BIN] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=timeout, cwd=cwd or self.workdir.path)
        return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")
