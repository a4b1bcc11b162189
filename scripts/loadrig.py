"""The load rig shared by scripts/bench and scripts/soak: an nginx origin on
loopback, the proxies to compare, wrk as the client, and readings of a
process tree's CPU time, resident memory and open descriptors.

Every server runs in the foreground as a child of the rig, on its own free
loopback port, in one scratch folder; each can be pinned to a set of CPUs."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, process, timeout=20):
    """True once 127.0.0.1:port accepts; False when the process ended first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def cpu_layout():
    """CPUs for the client, the origin and the proxy, so they do not compete."""
    count = os.cpu_count() or 1
    if count >= 8:
        return {"client": "0-1", "origin": "2-3", "proxy": "4-7"}
    if count >= 4:
        return {"client": "0", "origin": "1", "proxy": "2-3"}
    return {"client": None, "origin": None, "proxy": None}


def pinned(command, cpus):
    return (["taskset", "-c", cpus] if cpus else []) + command


def install_missing(packages):
    missing = [p for p in packages if subprocess.run(["dpkg", "-s", p], stdout=subprocess.DEVNULL,
                                                     stderr=subprocess.DEVNULL).returncode != 0]
    if missing:
        subprocess.run(["bash", os.path.join(SOURCE, "scripts", "install-deps.sh")] + missing, check=True)
    # Packaged services started by the install would hold ports and CPUs.
    if shutil.which("systemctl"):
        for service in ("nginx", "squid", "tinyproxy", "privoxy"):
            subprocess.run(["systemctl", "disable", "--now", service], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)


def build_daemon(folder="build-bench"):
    """An optimised build in its own folder, whatever type build/ was given."""
    path = os.path.join(SOURCE, folder)
    subprocess.run(["cmake", "-S", SOURCE, "-B", path, "-DCMAKE_BUILD_TYPE=Release"], check=True,
                   stdout=subprocess.DEVNULL)
    # Only the daemon: the tests are not needed to measure it.
    subprocess.run(["cmake", "--build", path, "--target", "corvadine", "-j", str(min(8, os.cpu_count() or 1))],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(path, "corvadine")


class ProcessTree:
    """Readings of a process and every process below it."""

    def __init__(self, pid):
        self.pid = pid

    def pids(self):
        found, queue = [], [self.pid]
        while queue:
            pid = queue.pop()
            found.append(pid)
            try:
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                        queue.extend(int(child) for child in f.read().split())
            except OSError:
                pass
        return found

    def cpu_seconds(self):
        total = 0
        for pid in self.pids():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])  # utime, stime
            except (OSError, IndexError):
                pass
        return total / CLOCK_TICKS

    def _status_kib(self, field):
        total = 0
        for pid in self.pids():
            try:
                with open("/proc/%d/status" % pid) as f:
                    match = re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M)
                total += int(match.group(1)) if match else 0
            except OSError:
                pass
        return total

    def resident_mib(self):
        return self._status_kib("VmRSS") / 1024

    def peak_resident_mib(self):
        return self._status_kib("VmHWM") / 1024

    def open_descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))


class Server:
    """A server child started from a command; stopped with SIGTERM, then SIGKILL."""

    name = "server"

    def __init__(self, folder, cpus=None):
        self.folder = os.path.join(folder, self.name)
        os.makedirs(self.folder, exist_ok=True)
        os.chmod(self.folder, 0o777)
        self.cpus = cpus
        self.port = None
        self.process = None

    def command(self):
        raise NotImplementedError

    def start(self):
        self.port = free_port()
        self.configure()
        with open(os.path.join(self.folder, "output.log"), "ab") as output:
            self.process = subprocess.Popen(pinned(self.command(), self.cpus), stdout=output,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        if not wait_port(self.port, self.process):
            self.stop()
            raise RuntimeError("%s did not start; see %s" % (self.name, self.folder))
        return self

    def configure(self):
        pass

    def write(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process is not None and self.process.poll() is None

    def tree(self):
        return ProcessTree(self.pid)

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        except ProcessLookupError:
            pass


class Origin(Server):
    """nginx serving fixed objects: under /nostore/ answers no cache may keep,
    under /cache/ answers fresh for an hour."""

    name = "nginx"

    def __init__(self, folder, cpus=None, workers=2):
        super().__init__(folder, cpus)
        self.workers = workers
        self.root = os.path.join(self.folder, "html")
        for sub in ("nostore", "cache"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)

    def add_object(self, name, size):
        for sub in ("nostore", "cache"):
            with open(os.path.join(self.root, sub, name), "wb") as f:
                f.write(b"x" * size)

    def add_sparse_object(self, name, size):
        with open(os.path.join(self.root, "nostore", name), "wb") as f:
            f.truncate(size)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def configure(self):
        d = self.folder
        self.config = self.write("nginx.conf", """daemon off;
worker_processes %(workers)d;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log;
worker_rlimit_nofile 65536;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path %(d)s/temp;
  proxy_temp_path %(d)s/temp;
  fastcgi_temp_path %(d)s/temp;
  uwsgi_temp_path %(d)s/temp;
  scgi_temp_path %(d)s/temp;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  keepalive_timeout 300;
  server {
    listen 127.0.0.1:%(port)d backlog=4096;
    root %(root)s;
    location /nostore/ { add_header Cache-Control "no-store"; }
    location /cache/ { expires 1h; }
  }
}
""" % {"d": d, "port": self.port, "root": self.root, "workers": self.workers})
        os.makedirs(os.path.join(d, "temp"), exist_ok=True)

    def command(self):
        return ["nginx", "-p", self.folder + "/", "-c", self.config]


class Corvadine(Server):
    """The project's daemon with the shipped configuration, its access log on."""

    name = "corvadine"

    def __init__(self, folder, binary, cpus=None, extra_args=(), general=None):
        super().__init__(folder, cpus)
        self.binary = binary
        self.extra_args = list(extra_args)
        self.general = general or {}  # fields of the general section's setting to change

    def configure(self):
        with open(os.path.join(SOURCE, "conf", "corvadine.xml")) as f:
            text = f.read()
        text = re.sub(r"<port>8080</port>", "<port>%d</port>" % self.port, text)
        # Bulk CONNECT transfers go to the origin's own port.
        text = re.sub(r"<cportrange>[^<]*</cportrange>", "<cportrange>1-65535</cportrange>", text)
        for field, value in self.general.items():
            text = re.sub(r"<%s>[^<]*</%s>" % (field, field), "<%s>%s</%s>" % (field, value, field), text, count=1)
        text = text.replace("<directory>run/cache</directory>",
                            "<directory>%s</directory>" % os.path.join(self.folder, "cache"))
        os.makedirs(os.path.join(self.folder, "cache"), exist_ok=True)
        self.config = self.write("corvadine.xml", text)

    def command(self):
        f = lambda name: os.path.join(self.folder, name)
        return [self.binary, "-c", self.config, "-s", os.path.join(SOURCE, "conf", "section.xml"),
                "-l", f("corvadine.log"), "-a", f("access.log"), "-m", f("modules"),
                "-p", self.pid_file] + self.extra_args

    # Detached, as in production (in the foreground every log line is also
    # written to standard output); the starting command returns once the
    # daemon is up.
    def start(self):
        self.port = free_port()
        self.configure()
        self.pid_file = os.path.join(self.folder, "corvadine.pid")
        with open(os.path.join(self.folder, "output.log"), "ab") as output:
            started = subprocess.run(pinned(self.command(), self.cpus), stdout=output, stderr=subprocess.STDOUT)
        if started.returncode != 0:
            raise RuntimeError("corvadine did not start; see %s" % self.folder)
        with open(self.pid_file) as f:
            self.daemon_pid = int(f.read().split()[0])
        return self

    @property
    def pid(self):
        return self.daemon_pid

    def running(self):
        return os.path.exists("/proc/%d" % self.daemon_pid)

    def stop(self):
        if not self.running():
            return
        os.kill(self.daemon_pid, signal.SIGTERM)
        deadline = time.monotonic() + 15
        while self.running() and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.running():
            os.kill(self.daemon_pid, signal.SIGKILL)


class Squid(Server):
    """Squid with a memory cache and its access log."""

    name = "squid"

    def configure(self):
        d = self.folder
        self.config = self.write("squid.conf", """http_port 127.0.0.1:%(port)d
pid_filename %(d)s/squid.pid
access_log stdio:%(d)s/access.log
cache_log %(d)s/cache.log
cache_store_log none
coredump_dir %(d)s
cache_mem 256 MB
maximum_object_size_in_memory 2 MB
max_filedescriptors 65536
acl localhost src 127.0.0.1
acl CONNECT method CONNECT
http_access allow localhost
http_access deny all
shutdown_lifetime 1 seconds
pinger_enable off
""" % {"d": d, "port": self.port})

    def command(self):
        return ["squid", "-N", "-f", self.config]


class SquidWorkers(Squid):
    """Squid in its SMP mode: four workers sharing a memory cache and a rock
    store, the way it is run on several CPUs."""

    name = "squid4"
    workers = 4

    def configure(self):
        super().configure()
        d = self.folder
        with open(self.config, "a") as f:
            f.write("""workers %(workers)d
memory_cache_shared on
cache_dir rock %(d)s/rock 256 max-size=1048576
""" % {"d": d, "workers": self.workers})
        # The rock database is made once, by a run that exits when done.
        subprocess.run(pinned(["squid", "-z", "--foreground", "-f", self.config], self.cpus),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def command(self):
        # Without -N, which would make it one process; the parent stays in
        # the foreground over its workers.
        return ["squid", "--foreground", "-f", self.config]


class Tinyproxy(Server):
    name = "tinyproxy"

    def configure(self):
        d = self.folder
        self.config = self.write("tinyproxy.conf", """User nobody
Group nogroup
Port %(port)d
Listen 127.0.0.1
Timeout 600
LogFile "%(d)s/tinyproxy.log"
LogLevel Info
PidFile "%(d)s/tinyproxy.pid"
MaxClients 1024
Allow 127.0.0.1
""" % {"d": d, "port": self.port})

    def command(self):
        return ["tinyproxy", "-d", "-c", self.config]


class Privoxy(Server):
    """Privoxy without action files, its request log (debug 512) on."""

    name = "privoxy"

    def configure(self):
        d = self.folder
        self.config = self.write("privoxy.conf", """confdir %(d)s
logdir %(d)s
logfile privoxy.log
listen-address 127.0.0.1:%(port)d
debug 512
max-client-connections 1024
keep-alive-timeout 300
connection-sharing 1
socket-timeout 300
""" % {"d": d, "port": self.port})

    def command(self):
        return ["privoxy", "--no-daemon", self.config]


PROXIES = {"corvadine": Corvadine, "squid4": SquidWorkers, "squid": Squid, "tinyproxy": Tinyproxy,
           "privoxy": Privoxy}

WRK_SCRIPT = """
wrk.method = "GET"
%(path)s
local limit = %(limit)d
local counted = 0
response = function(status, headers, body)
  if limit > 0 then
    counted = counted + 1
    if counted == limit then
      -- wrk runs for its whole duration even when every thread stopped: the
      -- rig ends it with SIGINT once each thread has noted its stop here.
      local marker = io.open("%(marker)s", "a")
      marker:write("stopped\\n")
      marker:close()
      wrk.thread:stop()
    end
  end
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%%d bytes=%%d micros=%%d socket_errors=%%d status_errors=%%d p50=%%d p90=%%d p99=%%d\\n",
    summary.requests, summary.bytes, summary.duration, e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50), latency:percentile(90), latency:percentile(99)))
end
"""


def wrk(folder, target_url, proxy_port, connections, seconds, cpus=None, threads=2, per_thread_limit=0):
    """Drives one target with wrk; through the proxy on proxy_port when
    given (absolute-URL requests), else straight at target_url. Returns a
    dict of wrk's summary: requests, bytes, micros, errors, latency."""
    if proxy_port:
        path = 'wrk.path = "%s"' % target_url
        url = "http://127.0.0.1:%d/" % proxy_port
    else:
        path = ""
        url = target_url
    script = os.path.join(folder, "wrk-%d.lua" % os.getpid())
    marker = script + ".stopped"
    if os.path.exists(marker):
        os.unlink(marker)
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % {"path": path, "limit": per_thread_limit, "marker": marker})
    threads = max(1, min(threads, connections))
    command = pinned(["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
                      "--timeout", "10s", "-s", script, url], cpus)
    client = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if per_thread_limit > 0:
        while client.poll() is None and stopped_threads(marker) < threads:
            time.sleep(0.2)
        if client.poll() is None:
            client.send_signal(signal.SIGINT)
    output = client.communicate()[0]
    match = re.search(r"RESULT (.*)", output)
    if not match:
        raise RuntimeError("wrk gave no result:\n" + output)
    result = {k: int(v) for k, v in (pair.split("=") for pair in match.group(1).split())}
    result["errors"] = result["socket_errors"] + result["status_errors"]
    return result


def stopped_threads(marker):
    try:
        with open(marker) as f:
            return f.read().count("stopped")
    except OSError:
        return 0


def scratch_folder(prefix):
    folder = tempfile.mkdtemp(prefix=prefix)
    os.chmod(folder, 0o777)
    return folder


def raise_descriptor_limit(wanted=200000):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = min(wanted, hard) if hard != resource.RLIM_INFINITY else wanted
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
