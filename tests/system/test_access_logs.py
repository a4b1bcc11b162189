"""The two access logs end to end: one line in each per relayed GET and
POST, per CONNECT tunnel and per request the URL filter blocks, each with
the user, status, size, MIME type and profiles of its request; none for a
request refused by the access rules (stage 7), by the limits, or answered
by a URL-command page. The test host name is answered by dnsmasq through a
resolver configuration the daemon alone sees."""

import base64
import os
import subprocess
import unittest

from peers import (CURL, DNSMASQ, NGINX, OPENSSL, UNSHARE, Nginx, TestNames, access_rule, proxy_config,
                   proxy_daemon, raw_exchange, split_answer)
from support import Workdir, free_port, read_text, wait_for

HOST = "www.logs.test"
USER = ("alice", "secret")
LABEL = "alice@127.0.0.1"
SMALL = b"s" * 99 + b"\n"

SECTIONS = """
<profiles><profile><enabled>true</enabled><comment>every request</comment><verbose>false</verbose>
<profiles></profiles><protocol></protocol><host></host><file></file><mimetype></mimetype><ports></ports>
<urlcommands></urlcommands><proxy_hostname></proxy_hostname><request_header></request_header>
<response_header></response_header><time_mode>0</time_mode><add>logged</add><remove></remove></profile>
<profile><enabled>true</enabled><comment>limited</comment><verbose>false</verbose>
<profiles></profiles><protocol></protocol><host></host><file>^/limited/</file><mimetype></mimetype><ports></ports>
<urlcommands></urlcommands><proxy_hostname></proxy_hostname><request_header></request_header>
<response_header></response_header><time_mode>0</time_mode><add>limited</add><remove></remove></profile></profiles>
<url-filtering><enabled>true</enabled><policy>0</policy><template></template>
<deny><enabled>true</enabled><comment>no ads</comment><profiles></profiles><host></host><file>^/ads/</file>
<addresses></addresses><template></template></deny></url-filtering>
<limits><enabled>true</enabled><limit><enabled>true</enabled><comment>closed</comment><profiles>limited</profiles>
<block>1</block><block_template></block_template><download_quota>0</download_quota><upload_quota>0</upload_quota>
<max_requests>0</max_requests><download_rate>0</download_rate><time_mode>0</time_mode><options></options></limit>
</limits>
"""


@unittest.skipUnless(NGINX and CURL and OPENSSL and DNSMASQ and UNSHARE,
                     "nginx, curl, openssl, dnsmasq and unshare are needed")
class AccessLogLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = Workdir()
        cls.addClassCleanup(cls.workdir.remove)
        cls.nginx = Nginx(cls.workdir.path, tls=True)
        cls.addClassCleanup(cls.nginx.stop)
        for path in ("small.txt", "ads/small.txt", "limited/small.txt", "index.html"):
            cls.nginx.write(path, SMALL)
        cls.nginx.start()
        names = TestNames(cls.workdir.path, {HOST: "127.0.0.1"}).start()
        cls.addClassCleanup(names.stop)
        cls.port = free_port()
        access = access_rule(user=USER[0], password=USER[1])
        config = proxy_config(cls.port, {"cportrange": str(cls.nginx.tls_port)}, extra=SECTIONS, access=access)
        cls.native = cls.workdir.file("access.log")
        cls.extended = cls.workdir.file("extended.log")
        cls.daemon = proxy_daemon(cls.workdir, cls.port, config, ["-a", cls.native, "-e", cls.extended],
                                  wrapper=names.wrapper())
        cls.addClassCleanup(cls.daemon.stop)

    def url(self, path):
        return "http://%s:%d%s" % (HOST, self.nginx.port, path)

    def curl(self, *args, user=USER):
        command = [CURL, "-sS", "-g", "--max-time", "20", "-x", "http://127.0.0.1:%d" % self.port]
        if user:
            command += ["-U", "%s:%s" % user]
        result = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(0, result.returncode, result.stderr)
        return result.stdout

    def lines(self, marker, wait=True):
        """The native and the extended lines holding the marker, once the
        extended one is there (it is written second)."""
        if wait:
            wait_for(lambda: marker in read_text(self.extended), 5)
        return tuple([line for line in read_text(path).splitlines() if marker in line]
                     for path in (self.native, self.extended))

    def assert_one_line_each(self, marker, native_parts, extended_parts):
        native, extended = self.lines(marker)
        self.assertEqual((1, 1), (len(native), len(extended)), (native, extended))
        for part in native_parts:
            self.assertIn(part, native[0])
        for part in extended_parts:
            self.assertIn(part, extended[0])

    def test_a_relayed_get(self):
        self.assertEqual(SMALL, self.curl(self.url("/small.txt?get")))
        self.assert_one_line_each(
            "/small.txt?get",
            [" TCP_MISS/200 100 GET %s %s DIRECT/%s text/plain" % (self.url("/small.txt?get"), LABEL, HOST)],
            ['"%s"' % LABEL, '"GET %s" 200 100 ' % self.url("/small.txt?get"), " text/plain ", '"- -"',
             '"logged"'])

    def test_a_relayed_post(self):
        self.assertEqual(b"stored\n", self.curl("--data-binary", "posted", self.url("/upload?post")))
        self.assert_one_line_each(
            "/upload?post", [" TCP_MISS/200 7 POST ", " %s DIRECT/" % LABEL, " text/plain"],
            ['"POST %s" 200 7 ' % self.url("/upload?post"), '"logged"'])

    def test_a_connect_tunnel(self):
        target = "%s:%d" % (HOST, self.nginx.tls_port)
        self.assertEqual(SMALL, self.curl("-k", "-p", "https://%s/index.html" % target))
        native, extended = self.lines("CONNECT connect://%s" % target)
        self.assertEqual((1, 1), (len(native), len(extended)), (native, extended))
        fields = native[0].split()
        self.assertEqual("TCP_MISS/200", fields[3])
        self.assertGreater(int(fields[4]), len(SMALL))
        self.assertEqual(LABEL, fields[7])
        self.assertIn('"logged"', extended[0])

    def test_a_request_the_url_filter_blocks(self):
        body = self.curl(self.url("/ads/small.txt?blocked"))
        self.assertIn(b"is blocked", body)
        self.assert_one_line_each(
            "/ads/small.txt?blocked", [" TCP_DENIED/200 %d GET " % len(body), " %s DIRECT/corvadine text/html" % LABEL],
            ['"url-filter -"', '"logged"'])

    def test_refusals_and_pages_leave_no_line(self):
        credentials = base64.b64encode(("%s:%s" % USER).encode())
        requests = [
            # the access rules ask for credentials (stage 7)
            ("/small.txt?challenged", None, 407),
            # the limits refuse
            ("/limited/small.txt?refused", credentials, 404),
            # URL-command pages
            ("/small.txt?limitspage", credentials, 200),
        ]
        for path, proxy_credentials, status in requests:
            with self.subTest(path):
                host = "xx--limits." + HOST if "limitspage" in path else HOST
                head = "GET http://%s:%d%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % (host, self.nginx.port, path)
                if proxy_credentials:
                    head += "Proxy-Authorization: Basic %s\r\n" % proxy_credentials.decode()
                answer = split_answer(raw_exchange(self.port, (head + "\r\n").encode()))
                self.assertEqual(status, answer[0], answer)
        # A request relayed after them is logged, so the logs are up to date.
        self.curl(self.url("/small.txt?after"))
        self.lines("/small.txt?after")
        for path, _, _ in requests:
            self.assertEqual(([], []), self.lines(path, wait=False), path)


if __name__ == "__main__":
    unittest.main()
