"""Client loads that hold many connections to a proxy at once, with one
thread and a selector: idle keep-alive clients, bare connections from many
loopback source addresses, and slow clients trickling a request head a
byte at a time. Used by the system tests (bounded versions) and by
scripts/load (the full ones); they only talk to 127.0.0.0/8."""

import os
import re
import resource
import selectors
import socket
import struct
import time


IP_BIND_ADDRESS_NO_PORT = 24


def raise_descriptor_limit(wanted):
    """Raises this process's descriptor limit (the daemons it starts inherit
    it), the hard one too where it may; returns the soft limit now."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return soft
    for limits in ((wanted, max(wanted, hard)), (min(wanted, hard), hard)):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, limits)
            break
        except (ValueError, OSError):
            continue
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def close_all(sockets):
    """Closes with a reset: thousands of clients closing first would each
    keep a local port in TIME_WAIT for a minute."""
    for s in sockets:
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        s.close()


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M).group(1)) / 1024


def source_address(index, per_address=20000):
    """A loopback source address for the index-th connection: one address
    has only about 28,000 ephemeral ports towards one listening port."""
    return "127.0.0.%d" % (1 + index // per_address)


def open_connections(port, count, deadline_s=120):
    """Connects `count` clients (non-blocking, many in flight); returns the
    sockets, or raises OSError naming how many stood."""
    held, pending = [], {}
    selector = selectors.DefaultSelector()
    end = time.monotonic() + deadline_s
    started = 0
    try:
        while len(held) < count:
            while started < count and len(pending) < 512:
                s = socket.socket()
                s.setblocking(False)
                source = source_address(started)
                if source != "127.0.0.1":
                    # The port is chosen at connect, per destination.
                    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                    s.bind((source, 0))
                s.connect_ex(("127.0.0.1", port))
                selector.register(s, selectors.EVENT_WRITE)
                pending[s] = True
                started += 1
            for key, _ in selector.select(1):
                s = key.fileobj
                selector.unregister(s)
                del pending[s]
                error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if error:
                    s.close()
                    raise OSError(error, "connection %d failed: %s" % (len(held), os.strerror(error)))
                held.append(s)
            if time.monotonic() > end:
                raise OSError("only %d of %d connections stood" % (len(held), count))
        return held
    except BaseException:
        close_all(held + list(pending))
        raise
    finally:
        selector.close()


def exchange_once(sockets, request, answer_tail, deadline_s=120):
    """Sends the request on every socket and reads until each answer ends
    with answer_tail; returns the number of sockets that failed."""
    selector = selectors.DefaultSelector()
    received = {}
    for s in sockets:
        s.sendall(request)
        received[s] = b""
        selector.register(s, selectors.EVENT_READ)
    failed = 0
    end = time.monotonic() + deadline_s
    try:
        while received and time.monotonic() < end:
            for key, _ in selector.select(1):
                s = key.fileobj
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    received[s] += chunk
                    if not received[s].endswith(answer_tail):
                        continue
                else:
                    failed += 1
                selector.unregister(s)
                del received[s]
        return failed + len(received)
    finally:
        selector.close()


def closed_count(sockets):
    """How many of the sockets the peer has closed (or reset)."""
    closed = 0
    for s in sockets:
        try:
            if s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    return closed


class SlowClients:
    """Clients that send a request head that never ends, one byte every
    `interval_s`; each notes when the proxy closed it, from its first byte."""

    HEAD = b"GET http://127.0.0.1/slow HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000

    def __init__(self, port, count, interval_s):
        self.sockets = open_connections(port, count)
        self.interval_s = interval_s
        self.first_byte = {}
        self.closed_after = {}
        self.sent = {s: 0 for s in self.sockets}

    def trickle(self, duration_s, between=None):
        """Sends the bytes for duration_s seconds, or until every client was
        closed; calls between() now and then. The clients start spread over
        one interval, as clients that arrive one by one do."""
        begun = time.monotonic()
        end = begun + duration_s
        due = {s: begun + i * self.interval_s / len(self.sockets) for i, s in enumerate(self.sockets)}
        while time.monotonic() < end and len(self.closed_after) < len(self.sockets):
            now = time.monotonic()
            for s in self.sockets:
                if s in self.closed_after or due[s] > now:
                    continue
                try:
                    s.send(self.HEAD[self.sent[s]:self.sent[s] + 1])
                    self.first_byte.setdefault(s, now)
                    self.sent[s] += 1
                except OSError:
                    self.closed_after[s] = now - self.first_byte.get(s, now)
                due[s] += self.interval_s
            self.note_closed()
            if between:
                between()
            time.sleep(0.02)

    def note_closed(self):
        now = time.monotonic()
        for s in self.sockets:
            if s in self.closed_after or s not in self.first_byte:
                continue
            try:
                if s.recv(65536, socket.MSG_DONTWAIT) == b"":
                    self.closed_after[s] = now - self.first_byte[s]
            except BlockingIOError:
                pass
            except OSError:
                self.closed_after[s] = now - self.first_byte[s]

    def close(self):
        close_all(self.sockets)
