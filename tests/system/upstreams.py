"""Upstream proxies for the system tests, each a foreground child on a free
loopback port with its own configuration, pid file and logs in a work
folder: squid (optionally asking for Basic credentials, caching in memory
and answering ICP), dante's danted as a SOCKS4 or SOCKS5 server (its logins
checked by PAM through pam_wrapper and pam_matrix, so no system user is
needed), a small HTTP proxy double that asks for NTLM and records every
request it sees, and nginx answering every request, absolute URLs
included, with a body that names the server."""

import base64
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading

from peers import Nginx, port_open, stop_process
from support import free_port, free_udp_port, read_text, wait_for

SQUID = shutil.which("squid") or ("/usr/sbin/squid" if os.path.exists("/usr/sbin/squid") else None)
DANTED = shutil.which("danted") or ("/usr/sbin/danted" if os.path.exists("/usr/sbin/danted") else None)
OPENSSL = shutil.which("openssl")


def _first_existing(paths):
    for path in paths:
        if os.path.exists(path):
            return path
    return None


PAM_WRAPPER = _first_existing(["/usr/lib/x86_64-linux-gnu/libpam_wrapper.so",
                               "/usr/lib/aarch64-linux-gnu/libpam_wrapper.so", "/usr/lib64/libpam_wrapper.so",
                               "/usr/lib/libpam_wrapper.so"])
PAM_MATRIX = (os.path.join(os.path.dirname(PAM_WRAPPER), "pam_wrapper", "pam_matrix.so")
              if PAM_WRAPPER else None)


class _Peer:
    """A server process run in the foreground until stop()."""

    name = "peer"

    def __init__(self, workdir, address="127.0.0.1", port=None):
        # A folder of its own, whatever else the test runs beside it.
        self.dir = tempfile.mkdtemp(prefix=self.name + "-", dir=workdir)
        # The servers drop their privileges and still write here.
        os.chmod(self.dir, 0o777)
        self.process = None
        self.address = address
        self.fixed_port = port
        self.port = None

    def file(self, name):
        return os.path.join(self.dir, name)

    def _command(self):
        raise NotImplementedError

    def _env(self):
        return None

    def _logs(self):
        return read_text(self.file("stderr.log"))

    def start(self):
        for _ in range(3):
            self.port = self.fixed_port or free_port()
            command = self._command()
            with open(self.file("stderr.log"), "ab") as output:
                self.process = subprocess.Popen(command, stdout=output, stderr=output, env=self._env(),
                                                cwd=self.dir)
            if wait_for(lambda: self.process.poll() is not None or port_open(self.port, self.address), 20):
                if self.process.poll() is None:
                    return self
            self.stop()
        raise RuntimeError("%s did not start:\n%s" % (self.name, self._logs()))

    def stop(self):
        stop_process(self.process, 15)
        self.process = None


class Squid(_Peer):
    """squid as an HTTP proxy for this machine, caching in memory only when
    asked to; with a user it asks for Basic credentials. It listens on
    `address` (at `port` when given); `icp` answers ICP queries from this
    machine on a UDP port of its own (icp_port), and `extra` lines go at
    the end of its configuration."""

    name = "squid"

    def __init__(self, workdir, user=None, password=None, address="127.0.0.1", port=None, caching=False,
                 icp=False, extra=""):
        super().__init__(workdir, address, port)
        self.user = user
        self.password = password
        self.caching = caching
        self.icp = icp
        self.icp_port = None
        self.extra = extra

    def access_log(self):
        return read_text(self.file("access.log"))

    def _command(self):
        auth = ""
        if self.user is not None:
            hashed = subprocess.run([OPENSSL, "passwd", "-apr1", self.password], check=True,
                                    stdout=subprocess.PIPE).stdout.decode().strip()
            with open(self.file("passwd"), "w") as f:
                f.write("%s:%s\n" % (self.user, hashed))
            os.chmod(self.file("passwd"), 0o644)
            auth = """auth_param basic program /usr/lib/squid/basic_ncsa_auth %s
auth_param basic realm corvadine-test
acl authenticated proxy_auth REQUIRED
http_access deny !authenticated
""" % self.file("passwd")
        icp = "icp_port 0\n"
        if self.icp:
            self.icp_port = free_udp_port(self.address)
            icp = "icp_port %d\nudp_incoming_address %s\nicp_access allow here\nicp_access deny all\n" % (
                self.icp_port, self.address)
        config = """http_port %(address)s:%(port)d
pid_filename %(dir)s/squid.pid
cache_log %(dir)s/cache.log
access_log %(dir)s/access.log
cache_store_log none
coredump_dir %(dir)s
cache %(cache)s all
cache_mem 8 MB
pinger_enable off
shutdown_lifetime 0 seconds
visible_hostname squid-%(port)d.test
strip_query_terms off
acl here src 127.0.0.0/8
%(icp)s%(auth)shttp_access allow here
http_access deny all
%(extra)s
""" % {"address": self.address, "port": self.port, "dir": self.dir, "auth": auth, "icp": icp,
       "cache": "allow" if self.caching else "deny", "extra": self.extra}
        with open(self.file("squid.conf"), "w") as f:
            f.write(config)
        return [SQUID, "-N", "-f", self.file("squid.conf")]

    def _logs(self):
        return super()._logs() + read_text(self.file("cache.log"))


class Danted(_Peer):
    """danted for this machine. With a user it serves SOCKS5 and wants that
    user and password (through PAM); without, it serves SOCKS4 and SOCKS5
    without a login."""

    name = "danted"
    SERVICE = "corvadine-socks"

    def __init__(self, workdir, user=None, password=None):
        super().__init__(workdir)
        self.user = user
        self.password = password

    def _command(self):
        if self.user is not None:
            services = self.file("services")
            os.makedirs(services, exist_ok=True)
            for service in (self.SERVICE, "other"):
                with open(os.path.join(services, service), "w") as f:
                    f.write("auth required %s\naccount required %s\n" % (PAM_MATRIX, PAM_MATRIX))
            with open(self.file("passdb"), "w") as f:
                f.write("%s:%s:%s\n" % (self.user, self.password, self.SERVICE))
            method = "pam.username"
            rule_extra = "  pam.servicename: %s\n" % self.SERVICE
        else:
            method = "none"
            rule_extra = ""
        config = """logoutput: %(dir)s/danted.log
internal: 127.0.0.1 port = %(port)d
external: 127.0.0.1
socksmethod: %(method)s
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass {
  from: 127.0.0.0/8 to: 0.0.0.0/0
  command: connect
%(extra)s}
""" % {"dir": self.dir, "port": self.port, "method": method, "extra": rule_extra}
        with open(self.file("danted.conf"), "w") as f:
            f.write(config)
        return [DANTED, "-f", self.file("danted.conf"), "-p", self.file("danted.pid")]

    def _env(self):
        if self.user is None:
            return None
        env = dict(os.environ)
        env.update({"LD_PRELOAD": PAM_WRAPPER, "PAM_WRAPPER": "1",
                    "PAM_WRAPPER_SERVICE_DIR": self.file("services"), "PAM_MATRIX_PASSWD": self.file("passdb")})
        return env

    def _logs(self):
        return super()._logs() + read_text(self.file("danted.log"))


def _read_head(conn, pending):
    """The next request head and its body from a connection, or None when
    it ends; `pending` holds bytes read beyond the previous request."""
    data = pending[0]
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    pending[0] = rest[length:]
    return lines[0], headers, rest[:length]


def ntlm_message_type(value):
    """1, 2 or 3 for an "NTLM <base64>" credentials text, else 0."""
    if not value or not value.startswith("NTLM "):
        return 0
    try:
        message = base64.b64decode(value[5:])
    except ValueError:
        return 0
    if len(message) < 12 or message[:8] != b"NTLMSSP\0":
        return 0
    return struct.unpack("<I", message[8:12])[0]


def ntlm_challenge():
    """A type-2 message naming the domain CORP."""
    domain = "CORP".encode("utf-16-le")
    fixed = (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(domain), len(domain), 48) +
             struct.pack("<I", 0x00008201) + bytes(range(1, 9)) + bytes(8) + struct.pack("<HHI", 0, 0, 0))
    return base64.b64encode(fixed + domain).decode()


class NtlmProxy:
    """An HTTP proxy double that wants NTLM: a request without credentials
    gets a 407 offering NTLM, a negotiate message a 407 with a challenge,
    an authenticate message the answer. Every request is recorded as
    (connection number, request line, NTLM message type)."""

    ANSWER = b"through the NTLM upstream\n"

    def __init__(self, on_negotiate="challenge"):
        """on_negotiate: "challenge", "close" (ends the connection instead)
        or "forbid" (answers 403)."""
        self.on_negotiate = on_negotiate
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.lock = threading.Lock()
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def seen(self):
        with self.lock:
            return list(self.requests)

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    @staticmethod
    def _answer(status, headers, body):
        head = "HTTP/1.1 %s\r\n" % status
        head += "".join("%s: %s\r\n" % pair for pair in headers)
        head += "Content-Length: %d\r\nConnection: keep-alive\r\n\r\n" % len(body)
        return head.encode() + body

    def _serve(self, conn, number):
        pending = [b""]
        with conn:
            conn.settimeout(20)
            while True:
                try:
                    request = _read_head(conn, pending)
                except OSError:
                    return
                if request is None:
                    return
                line, headers, _ = request
                credentials = headers.get("proxy-authorization", "")
                kind = ntlm_message_type(credentials)
                with self.lock:
                    self.requests.append((number, line, kind))
                if kind == 1 and self.on_negotiate == "close":
                    return
                if kind == 1 and self.on_negotiate == "forbid":
                    answer = self._answer("403 Forbidden", [], b"not you\n")
                elif kind == 1:
                    answer = self._answer("407 Proxy Authentication Required",
                                          [("Proxy-Authenticate", "NTLM " + ntlm_challenge())], b"challenge\n")
                elif kind == 3:
                    answer = self._answer("200 OK", [("Content-Type", "text/plain")], self.ANSWER)
                else:
                    answer = self._answer("407 Proxy Authentication Required", [("Proxy-Authenticate", "NTLM")],
                                          b"who are you?\n")
                try:
                    conn.sendall(answer)
                except OSError:
                    return

    def stop(self):
        self.sock.close()


class NamingServers(Nginx):
    """One nginx in the foreground with a server for each name, on its own
    loopback address and free port: every request, an absolute URL as well
    as a path, is answered 200 with the name and a newline (fresh for an
    hour, so that caches may keep it). Its access log has one line per
    request, refused ones included, "address request-line"."""

    def __init__(self, workdir, addresses):
        """addresses: name -> loopback address, one name per address."""
        super().__init__(workdir, name=os.path.basename(tempfile.mkdtemp(prefix="naming-nginx-", dir=workdir)))
        self.addresses = dict(addresses)
        self.ports = {}

    def _config(self):
        servers = "".join("""
  server {
    listen %s:%d;
    location / {
      add_header Cache-Control "max-age=3600";
      return 200 "%s\\n";
    }
  }""" % (self.addresses[name], self.ports[name], name) for name in sorted(self.addresses))
        return self._config_with("""
  log_format named '$server_addr $request';
  access_log %s/logs/access.log named;
  default_type text/plain;%s""" % (self.dir, servers))

    def _pick_ports(self):
        self.ports = {name: free_port() for name in self.addresses}

    def _listening(self):
        return [(self.addresses[name], port) for name, port in self.ports.items()]

    def requests(self, name):
        """The request lines the server of that name got, in order."""
        return [line.split(" ", 1)[1] for line in self.access_log().splitlines()
                if line.split(" ", 1)[0] == self.addresses[name]]
