"""Limits end to end: curl and raw requests through the proxy to nginx, with
the test host names answered by dnsmasq through a resolver configuration
the daemon alone sees. Every daemon runs under TZ=Europe/Berlin, and the
time windows are computed from the test's own clock in that zone.

Each case has its own path, which a profile rule turns into a profile of
its own, so that each limit rule counts only the requests of its case.
The cache class waits for the cache's admission gate; its daemon starts
when the module loads, and the class runs last, so that the other classes
run meanwhile."""

import datetime
import os
import subprocess
import threading
import time
import unittest
import zoneinfo

from peers import (CURL, DNSMASQ, NGINX, UNSHARE, Nginx, TestNames, access_rule, dechunk, proxy_config,
                   proxy_daemon, raw_exchange, split_answer)
from support import Workdir, free_port, wait_for
from test_cache import cache_section

ZONE = "Europe/Berlin"
HOST = "www.limits.test"
WEEKDAYS = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"]

SMALL = b"s" * 99 + b"\n"
BIG = b"b" * 4999 + b"\n"
THREE_THOUSAND = b"t" * 2999 + b"\n"
MEGABYTE = os.urandom(1000000)
HALF = MEGABYTE[:500000]

nginx = None
names = None
module_dir = None
cached_site = None


def berlin_now():
    return datetime.datetime.now(zoneinfo.ZoneInfo(ZONE))


def logged_at(log, text):
    """The Berlin time at the head of the first log line holding the text."""
    line = next(l for l in log.splitlines() if text in l)
    stamp = datetime.datetime.strptime(line[:19], "%Y %m %d %H:%M:%S")
    return stamp.replace(tzinfo=zoneinfo.ZoneInfo(ZONE))


def weekday(moment):
    return WEEKDAYS[moment.isoweekday() % 7]


def daemon_env():
    return dict(os.environ, TZ=ZONE)


def profile_rule(prefix, name):
    """A profile rule giving the name to the requests whose path begins so."""
    return ("<profile><enabled>true</enabled><comment>%s</comment><verbose>false</verbose><profiles></profiles>"
            "<protocol></protocol><host></host><file>^%s</file><mimetype></mimetype><ports></ports>"
            "<urlcommands></urlcommands><proxy_hostname></proxy_hostname><request_header></request_header>"
            "<response_header></response_header><time_mode>0</time_mode><add>%s</add><remove></remove>"
            "</profile>" % (name, prefix, name))


def limit_rule(profile, comment=None, block=0, template="", download_quota="0", upload_quota="0",
               max_requests=0, download_rate="0", options="", time_mode=0, **ranges):
    """A limit rule for the profile; `ranges` gives the active time ranges
    by field name (hour="12,13")."""
    windows = "".join('<%s active="true">%s</%s>' % (name, value, name) for name, value in ranges.items())
    return ("<limit><enabled>true</enabled><comment>%s</comment><profiles>%s</profiles><block>%d</block>"
            "<block_template>%s</block_template>%s<download_quota>%s</download_quota>"
            "<upload_quota>%s</upload_quota><max_requests>%d</max_requests><download_rate>%s</download_rate>"
            "<time_mode>%d</time_mode><options>%s</options></limit>" % (
                comment or profile, profile, block, template, windows, download_quota, upload_quota,
                max_requests, download_rate, time_mode, options))


# Clients from this address are admitted by an access rule that switches
# the limits off for them.
BYPASSING_CLIENT = "127.0.0.2"


def limits_config(port, limits, profiles, extra=""):
    sections = ("<profiles>%s</profiles><limits><enabled>true</enabled>%s</limits>%s" %
                ("".join(profiles), "".join(limits), extra))
    access = (access_rule(clients=BYPASSING_CLIENT).replace("<bypass_mask></bypass_mask>",
                                                            "<bypass_mask>limits</bypass_mask>") + access_rule())
    return proxy_config(port, extra=sections, access=access)


def setUpModule():
    global nginx, names, module_dir, cached_site
    if not (NGINX and CURL and DNSMASQ and UNSHARE):
        return
    module_dir = Workdir()
    nginx = Nginx(module_dir.path)
    for prefix in ("plain", "tb", "tbx", "mr", "dq", "dqc", "two", "nc", "bp", "pg", "slow", "fast", "shared",
                   "cq", "cc", "probe", "cut"):
        nginx.write(prefix + "/small.txt", SMALL)
        nginx.write(prefix + "/big.txt", BIG)
        nginx.write(prefix + "/three.txt", THREE_THOUSAND)
    nginx.write("slow/mb.bin", MEGABYTE)
    nginx.write("fast/mb.bin", MEGABYTE)
    nginx.write("shared/half.bin", HALF)
    nginx.write("chunked/cut.html", BIG)
    nginx.write("chunked/whole.html", BIG)
    nginx.start()
    names = TestNames(module_dir.path, {HOST: "127.0.0.1"}).start()
    cached_site = Site(WithTheCache.limits(), WithTheCache.profiles(), with_cache=True).start()


def tearDownModule():
    if cached_site is not None:
        cached_site.remove()
    for peer in (names, nginx):
        if peer is not None:
            peer.stop()
    if module_dir is not None:
        module_dir.remove()


class Site:
    """A daemon with the limits and profile rules given, under Berlin time."""

    def __init__(self, limits, profiles, with_cache=False):
        self.workdir = Workdir()
        self.port = free_port()
        extra = ""
        if with_cache:
            store = self.workdir.file("store")
            os.makedirs(store)
            extra = cache_section(store)
        self.config = limits_config(self.port, limits, profiles, extra)
        self.daemon = None

    def start(self):
        try:
            self.daemon = proxy_daemon(self.workdir, self.port, self.config, env=daemon_env(), wrapper=names.wrapper())
        except RuntimeError:
            self.remove()
            raise
        return self

    def remove(self):
        if self.daemon is not None:
            self.daemon.stop()
        self.workdir.remove()

    def url(self, path, host=HOST):
        return "http://%s:%d%s" % (host, nginx.port, path)

    def get(self, path, host=HOST, source=None):
        head = "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % self.url(path, host)
        return split_answer(raw_exchange(self.port, head.encode(), source=source))

    def curl(self, *args):
        command = [CURL, "-sS", "-g", "--max-time", "60", "-x", "http://127.0.0.1:%d" % self.port]
        result = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=90)
        return result.returncode, result.stdout, result.stderr.decode(errors="replace")


@unittest.skipUnless(NGINX and CURL and DNSMASQ and UNSHARE, "nginx, curl, dnsmasq and unshare are needed")
class LimitsTestCase(unittest.TestCase):
    """One daemon for the class, with its limits and profile rules."""

    @classmethod
    def limits(cls):
        return []

    @classmethod
    def profiles(cls):
        return []

    @classmethod
    def setUpClass(cls):
        cls.site = Site(cls.limits(), cls.profiles()).start()
        cls.addClassCleanup(cls.site.remove)

    def get(self, path, host=HOST, source=None):
        return self.site.get(path, host, source)

    def wait_for_log(self, text, timeout=10):
        self.assertTrue(self.site.daemon.wait_for_log(text, timeout),
                        "%r not logged:\n%s" % (text, self.site.daemon.log()[-3000:]))


def prefixed(*prefixes):
    return [profile_rule("/%s/" % prefix, prefix) for prefix in prefixes]


class Limits(LimitsTestCase):
    @classmethod
    def limits(cls):
        now = berlin_now()
        return [
            limit_rule("tb", block=1, wday="%s,%s" % (weekday(now), weekday(now))),
            limit_rule("tbx", block=1, wday="%s,%s" % ((weekday(now + datetime.timedelta(days=1)),) * 2)),
            limit_rule("mr", max_requests=2),
            limit_rule("dq", download_quota="1000"),
            limit_rule("dqc", download_quota="1000"),
            limit_rule("two", comment="larger", download_quota="5000"),
            limit_rule("two", comment="smaller", download_quota="2000"),
            limit_rule("nc", max_requests=1, options="no_count"),
            limit_rule("bp", max_requests=1),
            limit_rule("pg", download_quota="1M", upload_quota="2K"),
        ]

    @classmethod
    def profiles(cls):
        return prefixed("tb", "tbx", "mr", "dq", "dqc", "two", "nc", "bp", "pg") + [
            profile_rule("/chunked/cut", "dqc")]

    @classmethod
    def setUpClass(cls):
        # A time block for today must not cross midnight while it is tested.
        now = berlin_now()
        if now.hour == 23 and now.minute == 59:
            time.sleep(61 - now.second)
        super().setUpClass()

    def test_the_limits_as_one_table(self):
        limit_page = b"You have exceeded your download limit of "
        cases = [
            # (path, client address, status, text of the answer)
            ("a time block in its window", [("/tb/small.txt", None, 404, b"is blocked")]),
            ("a time block outside its window", [("/tbx/small.txt", None, 200, SMALL)]),
            ("two requests, then the cap", [("/mr/small.txt", None, 200, SMALL), ("/mr/small.txt", None, 200, SMALL),
                                            ("/mr/small.txt", None, 404, b"Request limit exceeded")]),
            ("a length above the download quota", [("/dq/big.txt", None, 200, limit_page + b"1000 bytes")]),
            ("a length within it", [("/dq/small.txt", None, 200, SMALL)]),
            ("two quotas: the smaller allowance and its quota",
             [("/two/three.txt", None, 200, limit_page + b"2000 bytes")]),
            ("a rule that counts nothing", [("/nc/small.txt", None, 200, SMALL)] * 3),
            ("requests that bypass the limits count nothing",
             [("/bp/small.txt", BYPASSING_CLIENT, 200, SMALL), ("/bp/small.txt", BYPASSING_CLIENT, 200, SMALL),
              ("/bp/small.txt", None, 200, SMALL), ("/bp/small.txt", None, 404, b"Request limit exceeded"),
              ("/bp/small.txt", BYPASSING_CLIENT, 200, SMALL)]),
        ]
        for name, steps in cases:
            with self.subTest(name):
                for path, source, status, text in steps:
                    answer = self.get(path, source=source)
                    self.assertEqual(status, answer[0], (path, answer))
                    self.assertIn(text, answer[2], path)

    def test_a_time_block_names_the_url_and_is_logged(self):
        status, _, body = self.get("/tb/small.txt?named")
        self.assertEqual(404, status)
        self.assertIn(b"Page Blocked", body)
        self.assertIn(self.site.url("/tb/small.txt?named").encode() + b" is blocked", body)
        self.wait_for_log("limits: blocked: time limit restrictions")

    def test_a_chunked_answer_is_cut_at_the_quota(self):
        answer = raw_exchange(self.site.port, ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" %
                                               self.site.url("/chunked/cut.html")).encode(), timeout=10)
        status, headers, body = split_answer(answer)
        self.assertEqual((200, "chunked"), (status, headers.get("transfer-encoding")))
        # The connection closed (raw_exchange returned before its time-out)
        # without the last chunk: the client sees the answer is cut.
        _, data, complete = dechunk(body)
        self.assertFalse(complete, body[-20:])
        self.assertLess(len(data), len(BIG))
        self.wait_for_log("transfer prematurely terminated due to transfer limit restrictions")
        # The rule's counter is now past its quota: that leaves nothing,
        # rather than wrapping round to a large allowance.
        status, _, body = self.get("/dqc/small.txt")
        self.assertEqual(200, status)
        self.assertIn(b"You have exceeded your download limit of 1000 bytes", body)

    def test_the_limits_page(self):
        status, headers, body = self.get("/pg/small.txt", "xx--limits." + HOST)
        self.assertEqual(200, status)
        self.assertIn("text/html", headers.get("content-type", ""))
        self.assertIn(b"Transfer limits for %s/pg/small.txt" % HOST.encode(), body)
        self.assertIn(b"<td>Download limit</td><td>1.0 MB</td>", body)
        self.assertIn(b"<td>Upload limit</td><td>2.0 KB</td>", body)
        status, _, body = self.get("/plain/small.txt", "xx--limits." + HOST)
        self.assertEqual(200, status)
        self.assertEqual(2, body.count(b"<td>4.0 GB</td>"), body)


class Upload(LimitsTestCase):
    @classmethod
    def limits(cls):
        return [limit_rule("up", upload_quota="1000")]

    @classmethod
    def profiles(cls):
        return [profile_rule("/upload\\?quota", "up")]

    def test_a_post_above_the_upload_quota_never_goes_upstream(self):
        data = os.path.join(self.site.workdir.path, "post.bin")
        with open(data, "wb") as f:
            f.write(b"u" * 5000)
        # The first request of a fresh connection.
        code, out, err = self.site.curl("-i", "-H", "Expect:", "--data-binary", "@" + data,
                                        self.site.url("/upload?quota"))
        self.assertEqual(0, code, err)
        status, headers, body = split_answer(out)
        self.assertEqual(200, status)
        self.assertIn(b"You have exceeded your upload limit of 1000 bytes", body)
        self.assertEqual("close", headers.get("connection"))
        # A body within the quota goes through.
        code, out, err = self.site.curl("-i", "--data-binary", "small", self.site.url("/upload?quota"))
        self.assertEqual((200, b"stored\n"), split_answer(out)[::2])
        self.assertTrue(wait_for(lambda: "/upload?quota" in nginx.access_log()))
        self.assertEqual(1, nginx.access_log().count("/upload?quota"), nginx.access_log())


class Rates(LimitsTestCase):
    @classmethod
    def limits(cls):
        return [limit_rule("slow", download_rate="100000"),
                limit_rule("shared", download_rate="100000", options="shared_rate")]

    @classmethod
    def profiles(cls):
        return prefixed("slow", "shared")

    def test_a_rate_and_the_next_request_on_the_connection(self):
        null = os.devnull
        code, out, err = self.site.curl("-o", null, "-o", null, "-w", "%{time_total} %{size_download} %{num_connects}\n",
                                        self.site.url("/slow/mb.bin"), self.site.url("/fast/mb.bin"))
        self.assertEqual(0, code, err)
        (slow, slow_size, _), (fast, fast_size, connects) = [line.split() for line in out.decode().splitlines()]
        self.assertEqual(("1000000", "1000000", "0"), (slow_size, fast_size, connects))
        # 100000 bytes a second for a megabyte: about ten seconds.
        self.assertGreater(float(slow), 7.0)
        self.assertLess(float(slow), 30.0)
        # The next request matches no rate rule: the socket is not held to
        # the rate of the one before.
        self.assertLess(float(fast), 3.0)
        self.wait_for_log("transfer download rate: 100000")

    def test_a_shared_rate_is_one_budget_for_two_clients(self):
        times = []

        def fetch():
            started = time.monotonic()
            code, out, _ = self.site.curl("-o", os.devnull, "-w", "%{size_download}", self.site.url("/shared/half.bin"))
            times.append((code, out, time.monotonic() - started))

        clients = [threading.Thread(target=fetch) for _ in range(2)]
        for client in clients:
            client.start()
        for client in clients:
            client.join(90)
        self.assertEqual([(0, b"500000")] * 2, [(code, out) for code, out, _ in times])
        # Half a megabyte each at 100000 bytes a second would take five
        # seconds; sharing one budget, the megabyte takes about ten, however
        # often both are granted the same remainder of a window.
        self.assertGreater(max(t for _, _, t in times), 9.0)


class WindowEnd(LimitsTestCase):
    """A request cap whose window is one minute of the test's clock."""

    @classmethod
    def setUpClass(cls):
        now = berlin_now()
        # The cap must be reached well inside the window.
        if now.second > 45:
            time.sleep(61 - now.second)
            now = berlin_now()
        cls.window_end = now.replace(second=0, microsecond=0) + datetime.timedelta(minutes=1)
        cls.window = "%d,%d" % (now.minute, now.minute)
        cls.hours = "%d,%d" % (now.hour, now.hour)
        super().setUpClass()

    @classmethod
    def limits(cls):
        return [limit_rule("rs", comment="one minute", max_requests=2, hour=cls.hours, minute=cls.window)]

    @classmethod
    def profiles(cls):
        return prefixed("rs")

    def test_counters_reset_within_two_seconds_of_the_end(self):
        nginx.write("rs/small.txt", SMALL)
        for status in (200, 200, 404):
            self.assertEqual(status, self.get("/rs/small.txt")[0])
        reset_line = 'counters of "one minute" reset at the end of its time window'
        self.assertNotIn(reset_line, self.site.daemon.log())
        remaining = (self.window_end - berlin_now()).total_seconds()
        self.assertGreater(remaining, 0.5, "the window ended before the cap was tested")
        time.sleep(remaining - 0.5)
        self.assertNotIn(reset_line, self.site.daemon.log(), "reset before the window ended")
        self.assertEqual(404, self.get("/rs/small.txt")[0])
        self.assertTrue(wait_for(lambda: reset_line in self.site.daemon.log(), 5.0))
        # The line's own second, not the moment it shows in the file: log
        # lines may wait up to a second in the writer's batch.
        self.assertLess((logged_at(self.site.daemon.log(), reset_line) - self.window_end).total_seconds(), 2.0)
        self.assertEqual(200, self.get("/rs/small.txt")[0])


@unittest.skipUnless(NGINX and CURL and DNSMASQ and UNSHARE, "nginx, curl, dnsmasq and unshare are needed")
class WithTheCache(unittest.TestCase):
    """Quotas and answers from the cache, once the cache takes new objects."""

    @classmethod
    def limits(cls):
        return [limit_rule("cq", download_quota="4000"),
                limit_rule("cc", download_quota="4000", options="count_cache"),
                limit_rule("cut", download_quota="1000")]

    @classmethod
    def profiles(cls):
        return prefixed("cq", "cc", "cut") + [profile_rule("/chunked/cut", "cut")]

    @classmethod
    def setUpClass(cls):
        site = cached_site

        def probe_cached():
            site.get("/probe/small.txt")
            return site.get("/probe/small.txt")[1].get("x-cache", "").startswith("HIT")

        if not wait_for(probe_cached, 240, 2):
            raise RuntimeError("the cache took no object")

    def get(self, path):
        return cached_site.get(path)

    def test_answers_from_the_cache_are_not_charged_nor_counted(self):
        # 5000 bytes are above the 4000 of the quota: a miss is refused.
        status, _, body = self.get("/cq/big.txt")
        self.assertIn(b"You have exceeded your download limit of 4000 bytes", body)
        for attempt in range(3):
            status, headers, body = self.get("/cq/three.txt")
            self.assertEqual((200, THREE_THOUSAND), (status, body), attempt)
            self.assertTrue(headers.get("x-cache", "").startswith("HIT" if attempt else "MISS"), (attempt, headers))
        # The two hits were neither refused (their 3000 bytes are above the
        # 1000 the miss left) nor counted: those 1000 are still there.
        status, _, body = self.get("/cq/small.txt")
        self.assertEqual((200, SMALL), (status, body))

    def test_a_rule_that_counts_cached_answers(self):
        status, headers, body = self.get("/cc/three.txt")
        self.assertEqual((200, THREE_THOUSAND), (status, body))
        status, headers, body = self.get("/cc/three.txt")
        self.assertEqual(200, status)
        self.assertIn(b"You have exceeded your download limit of 4000 bytes", body)

    def test_a_chunked_answer_cut_at_the_quota_is_not_cached(self):
        status, headers, body = cached_site.get("/chunked/whole.html")
        self.assertEqual((200, "chunked"), (status, headers.get("transfer-encoding")))
        self.assertEqual((BIG, True), dechunk(body)[1:])
        cut = raw_exchange(cached_site.port, ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" %
                                              cached_site.url("/chunked/cut.html")).encode(), timeout=10)
        self.assertFalse(dechunk(split_answer(cut)[2])[2])
        pages = {}
        for name in ("whole", "cut"):
            pages[name] = cached_site.get("/chunked/%s.html" % name, "xx--cache." + HOST)[2]
        self.assertNotIn(b"Nothing found", pages["whole"])
        self.assertIn(b"Nothing found", pages["cut"])


if __name__ == "__main__":
    unittest.main()
