"""Peers for the system tests that send traffic through the proxy: nginx
with a temporary configuration (plain HTTP and HTTPS with a self-signed
certificate made here), a one-answer fake server, and a daemon
configuration whose network section listens on a free loopback port."""

import os
import re
import shutil
import socket
import subprocess
import threading
import time

from support import Daemon, free_port, read_text, wait_for

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
CURL = shutil.which("curl")
OPENSSL = shutil.which("openssl")


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def stop_process(process, timeout=10):
    """Ends a child started by a test: SIGTERM, then SIGKILL after the time-out."""
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def split_answer(raw):
    """Status, headers (lower-case names) and body of one HTTP answer; the
    answer that opened a tunnel, when shown before it, is skipped."""
    head, _, body = raw.partition(b"\r\n\r\n")
    while head.startswith(b"HTTP/1.1 200 Connection") or head.startswith(b"HTTP/1.0 200 Connection"):
        head, _, body = body.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers, body


def dechunk(body):
    """The sizes of the chunks, their data, and whether the last chunk came."""
    sizes, data = [], []
    while True:
        line, sep, body = body.partition(b"\r\n")
        if not sep:
            return sizes, b"".join(data), False
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return sizes, b"".join(data), True
        sizes.append(size)
        data.append(body[:size])
        body = body[size + 2:]


class Nginx:
    """nginx in the foreground on free loopback ports, serving `root`.

    Locations: static files; /chunked/ through SSI (no length, so chunked
    for HTTP/1.1); /upload keeps each request body in a file under
    bodies/ and names it in X-Body-File; /closed closes the connection
    without an answer; gzip for text/plain when asked."""

    def __init__(self, workdir, tls=False, name="nginx"):
        self.dir = os.path.join(workdir, name)
        self.root = os.path.join(self.dir, "html")
        for sub in ("html", "html/chunked", "logs", "bodies", "temp"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.tls = tls
        self.process = None
        self.port = None
        self.tls_port = None

    def write(self, name, data):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def access_log(self):
        return read_text(os.path.join(self.dir, "logs", "access.log"))

    def _certificate(self):
        cert = os.path.join(self.dir, "cert.pem")
        key = os.path.join(self.dir, "key.pem")
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-keyout", key, "-out", cert], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return cert, key

    def _config(self):
        d = self.dir
        tls_server = ""
        if self.tls:
            cert, key = self._certificate()
            tls_server = """
  server {
    listen 127.0.0.1:%d ssl;
    ssl_certificate %s;
    ssl_certificate_key %s;
    root %s;
  }""" % (self.tls_port, cert, key, self.root)
        return self._config_with("""
  log_format combined_connection '$connection $request $status gzip=$gzip_ratio';
  access_log %(d)s/logs/access.log combined_connection;
  default_type text/plain;
  types { text/html html; text/plain txt; text/css css; application/javascript js; image/png png; }
  gzip on;
  gzip_types text/plain;
  gzip_min_length 1;
  gzip_http_version 1.0;
  gzip_proxied any;
  keepalive_requests 1000;
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
    location /chunked/ { ssi on; gzip off; }
    location /upload {
      client_max_body_size 100m;
      client_body_in_file_only on;
      client_body_temp_path %(d)s/bodies;
      add_header X-Body-File $request_body_file always;
      proxy_pass http://127.0.0.1:%(port)d/sink;
    }
    location /sink { return 200 "stored\\n"; }
    location /closed { return 444; }
  }%(tls)s""" % {"d": d, "port": self.port, "root": self.root, "tls": tls_server})

    def _config_with(self, http_body):
        """The whole configuration around the body of its http block."""
        return """daemon off;
master_process off;
pid %(d)s/nginx.pid;
error_log %(d)s/logs/error.log;
events { worker_connections 256; }
http {
  client_body_temp_path %(d)s/temp;
  proxy_temp_path %(d)s/temp;
  fastcgi_temp_path %(d)s/temp;
  uwsgi_temp_path %(d)s/temp;
  scgi_temp_path %(d)s/temp;%(body)s
}
""" % {"d": self.dir, "body": http_body}

    def _pick_ports(self):
        self.port = free_port()
        self.tls_port = free_port() if self.tls else None

    def _listening(self):
        """The (address, port) pairs nginx listens on once it is up."""
        return [("127.0.0.1", p) for p in (self.port, self.tls_port) if p]

    def start(self):
        for _ in range(3):
            self._pick_ports()
            config = os.path.join(self.dir, "nginx.conf")
            with open(config, "w") as f:
                f.write(self._config())
            with open(os.path.join(self.dir, "logs", "stderr.log"), "ab") as output:
                self.process = subprocess.Popen([NGINX, "-p", self.dir + "/", "-c", config],
                                                stdout=output, stderr=output)
            if wait_for(lambda: self.process.poll() is not None or
                        all(port_open(port, address) for address, port in self._listening()), 10):
                if self.process.poll() is None:
                    return self
            self.stop()
        raise RuntimeError("nginx did not start: " + read_text(os.path.join(self.dir, "logs", "stderr.log")) +
                           read_text(os.path.join(self.dir, "logs", "error.log")))

    def stop(self):
        stop_process(self.process)
        self.process = None


def _body_complete(head, body):
    """Whether the body the head announces has all come."""
    length = re.search(rb"\r\ncontent-length: *(\d+)", head, re.I)
    if length:
        return len(body) >= int(length.group(1))
    if re.search(rb"\r\ntransfer-encoding: *chunked", head, re.I):
        return (b"\r\n" + body).find(b"\r\n0\r\n\r\n") >= 0
    return True


class OneAnswerServer:
    """Accepts connections on a free loopback port and answers each with the
    same bytes, after reading the request head and the body it announces;
    then closes. What each connection brought, head and body, is kept in
    `received`, in order. The answer may also be a function given the
    connection, for servers that misbehave."""

    def __init__(self, answer):
        self.answer = answer
        self.received = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _read_request(self, conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data or not _body_complete(*data.split(b"\r\n\r\n", 1)):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        finally:
            self.received.append(data)

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                try:
                    self._read_request(conn)
                    if callable(self.answer):
                        self.answer(conn)
                    else:
                        conn.sendall(self.answer)
                except OSError:
                    pass

    def stop(self):
        self.sock.close()


ALL_RIGHTS = "interface,proxy_request,origin_request,host_header,connect,bypass,url_commands"


def access_rule(clients="127.0.0.1", rights=ALL_RIGHTS, user="", password="", auth_type=0, kind="allow",
                interfaces="", interface_user="", interface_password=""):
    return """<%s><enabled>true</enabled><comment>test</comment><verbose>false</verbose><profiles></profiles>
<interfaces>%s</interfaces><clients>%s</clients><auth_type>%d</auth_type><user>%s</user><password>%s</password>
<rights>%s</rights><bypass_mask></bypass_mask><interface_user>%s</interface_user>
<interface_password>%s</interface_password><add_profiles></add_profiles></%s>""" % (
        kind, interfaces, clients, auth_type, user, password, rights, interface_user, interface_password, kind)


def proxy_config(port, general=None, extra="", access=None, more_ports=()):
    """A daemon configuration listening on 127.0.0.1:port (and on each of
    `more_ports`) with one general entry for every request (`general`
    overrides its fields) and access rules (by default every right for this
    machine)."""
    if access is None:
        access = access_rule()
    fields = {
        "ctimeout": 10, "timeout": 10, "keeptimeout": 5, "maxdbuffer": "64K", "maxubuffer": "64K",
        "bufferwait": 0, "cportrange": "443", "encodemime": "^text/", "compressout": "false",
        "compressin": "false", "xforwardedfor": "false", "via": "true",
    }
    fields.update(general or {})
    entry = "".join("<%s>%s</%s>" % (k, v, k) for k, v in fields.items())
    listeners = "".join(
        "<listen><enabled>true</enabled><comment>test</comment><port>%d</port><address>127.0.0.1</address></listen>" %
        p for p in (port,) + tuple(more_ports))
    return """<?xml version="1.0" ?>
<corvadine>
    <general>
        <hostname>proxy.test</hostname>
        <tempdir>/tmp</tempdir>
        <linelength>80</linelength>
        <poolsize>100</poolsize>
        <pooltimeout>60</pooltimeout>
        <setting><enabled>true</enabled><comment>all</comment><profiles></profiles>%s</setting>
    </general>
    <network>
        %s
    </network>
    <access><policy>1</policy>%s</access>
%s
</corvadine>
""" % (entry, listeners, access, extra)


def proxy_daemon(workdir, port, config, args=(), env=None, wrapper=()):
    """Writes the configuration, starts the daemon and waits until it
    listens on the port."""
    workdir.write("corvadine.xml", config)
    daemon = Daemon(workdir, list(args), env=env, wrapper=wrapper)
    if not daemon.wait_for_log("listening on 127.0.0.1:%d" % port):
        daemon.stop()
        raise RuntimeError("daemon did not start:\n" + daemon.log())
    return daemon


def raw_exchange(port, data, timeout=10, source=None):
    """Sends bytes to 127.0.0.1:port (from the loopback address `source`
    when given) and returns everything read until the peer closes or the
    time-out passes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        s.sendall(data)
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            received += chunk
        return received


DNSMASQ = shutil.which("dnsmasq") or ("/usr/sbin/dnsmasq" if os.path.exists("/usr/sbin/dnsmasq") else None)
UNSHARE = shutil.which("unshare")


def dns_query(server, name, timeout=1.0):
    """The IPv4 addresses an A query for `name` gets from server:53; None
    without an answer, [] for a name that does not resolve."""
    import random
    import struct
    ident = random.randrange(65536)
    question = b"".join(bytes([len(part)]) + part.encode() for part in name.split(".")) + b"\0"
    packet = struct.pack(">HHHHHH", ident, 0x0100, 1, 0, 0, 0) + question + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(packet, (server, 53))
            reply = s.recv(4096)
        except OSError:
            return None
    if len(reply) < 12 or struct.unpack(">H", reply[:2])[0] != ident:
        return None
    answers = struct.unpack(">H", reply[6:8])[0]
    at = 12 + len(question) + 4
    found = []
    for _ in range(answers):
        at += 2 if reply[at] & 0xC0 == 0xC0 else reply.index(b"\0", at) + 1 - at
        kind, _, _, length = struct.unpack(">HHIH", reply[at:at + 10])
        at += 10
        if kind == 1 and length == 4:
            found.append(socket.inet_ntoa(reply[at:at + 4]))
        at += length
    return found


class TestNames:
    """dnsmasq answering the tests' host names, and nothing else, on a
    loopback address of its own. A resolver configuration can name only an
    address, so it listens on port 53 there; every other name under .test
    gets "no such name" at once.

    `wrapper()` is the command line that runs a daemon with this resolver:
    in a private mount namespace that sees a resolv.conf naming it, so the
    machine's own files stay untouched."""

    def __init__(self, workdir, names):
        self.dir = os.path.join(workdir, "dns")
        os.makedirs(self.dir, exist_ok=True)
        self.names = dict(names)
        self.address = None
        self.process = None
        self.resolv_conf = os.path.join(self.dir, "resolv.conf")

    def start(self):
        import random
        hosts = os.path.join(self.dir, "hosts")
        with open(hosts, "w") as f:
            f.writelines("%s %s\n" % (address, name) for name, address in self.names.items())
        probe = next(iter(self.names))
        for _ in range(5):
            self.address = "127.53.%d.%d" % (random.randrange(1, 255), random.randrange(1, 255))
            with open(os.path.join(self.dir, "dnsmasq.log"), "ab") as output:
                self.process = subprocess.Popen(
                    [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                     "--addn-hosts=" + hosts, "--local=/test/", "--listen-address=" + self.address,
                     "--bind-interfaces", "--port=53", "--user=root", "--pid-file=", "--log-facility=-",
                     "--cache-size=0"], stdout=output, stderr=output)
            if wait_for(lambda: self.process.poll() is not None or dns_query(self.address, probe), 10):
                if self.process.poll() is None:
                    with open(self.resolv_conf, "w") as f:
                        f.write("nameserver %s\n" % self.address)
                    return self
            self.stop()
        raise RuntimeError("dnsmasq did not start: " + read_text(os.path.join(self.dir, "dnsmasq.log")))

    def wrapper(self):
        return [UNSHARE, "--mount", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"', self.resolv_conf]

    def stop(self):
        stop_process(self.process)
        self.process = None
