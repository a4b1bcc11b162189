"""The request road end to end: curl through the proxy to nginx (GET, HEAD,
POST buffered, streamed and chunked, keep-alive, chunked answers for old
clients, the general section's compression), CONNECT tunnels to an HTTPS
nginx, and the page and status of every refusal and failure."""

import gzip
import hashlib
import os
import random
import re
import subprocess
import unittest
import zlib

from peers import (CURL, NGINX, OPENSSL, Nginx, OneAnswerServer, access_rule, proxy_config, raw_exchange,
                   split_answer)
from support import SOURCE, Daemon, Workdir, free_port, read_text, wait_for

SMALL = b"hello through the proxy\n"
# Larger than the 64K download and upload buffers of the test configuration.
LARGE_TEXT = b"".join(b"line %d of a large text\n" % i for i in range(20000))


def random_bytes(size, seed):
    generator = random.Random(seed)
    return bytes(generator.getrandbits(8) for _ in range(size))


def md5(data):
    return hashlib.md5(data).hexdigest()


@unittest.skipUnless(NGINX and CURL and OPENSSL, "nginx, curl and openssl are needed")
class ProxyTestCase(unittest.TestCase):
    """One nginx (plain and TLS) and one daemon for the whole class."""

    general = {}
    daemon_args = []
    access = None

    @classmethod
    def setUpClass(cls):
        # Class cleanups run even when this set-up fails half-way, so nothing
        # started here outlives the tests.
        cls.workdir = Workdir()
        cls.addClassCleanup(cls.workdir.remove)
        cls.nginx = Nginx(cls.workdir.path, tls=True)
        cls.addClassCleanup(cls.nginx.stop)
        cls.nginx.write("index.html", SMALL)
        cls.nginx.write("small.txt", SMALL * 20)
        cls.nginx.write("large.txt", LARGE_TEXT)
        cls.nginx.write("binary.bin", random_bytes(300000, 1))
        cls.nginx.write("chunked/small.html", b"<p>small</p>\n" * 100)
        cls.nginx.write("chunked/large.html", LARGE_TEXT)
        cls.nginx.start()
        cls.port = free_port()
        cls.workdir.write("corvadine.xml", cls.configuration())
        cls.access_log = cls.workdir.file("access.log")
        cls.daemon = Daemon(cls.workdir, ["-a", cls.access_log] + cls.daemon_args, env=cls.daemon_environment())
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_for_log("listening on 127.0.0.1:%d" % cls.port):
            raise RuntimeError("daemon did not start")

    @classmethod
    def configuration(cls):
        """The daemon's configuration, listening on cls.port."""
        general = {"cportrange": str(cls.nginx.tls_port)}
        general.update(cls.general)
        return proxy_config(cls.port, general, access=cls.access)

    @classmethod
    def daemon_environment(cls):
        """The daemon's environment: None inherits the tests' own."""
        return None

    def url(self, path, port=None):
        return "http://127.0.0.1:%d%s" % (port or self.nginx.port, path)

    def curl(self, *args, proxy=True):
        command = [CURL, "-sS", "-g", "--max-time", "20"]
        if proxy:
            command += ["-x", "http://127.0.0.1:%d" % self.port]
        result = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        return result.returncode, result.stdout, result.stderr.decode(errors="replace")

    def fetch(self, *args):
        """Status, headers (lower-case names) and body of one answer."""
        code, out, err = self.curl("-i", *args)
        self.assertEqual(0, code, err)
        return split_answer(out)

    def raw(self, data):
        return split_answer(raw_exchange(self.port, data))

    def raw_get(self, url, *lines):
        """A GET the proxy closes after, sent as written (curl refuses
        brackets in host names)."""
        head = "GET %s HTTP/1.1\r\nConnection: close\r\n%s\r\n" % (url, "".join(l + "\r\n" for l in lines))
        return self.raw(head.encode())

    def log(self):
        return self.daemon.log()

    def wait_for_log(self, text):
        self.assertTrue(self.daemon.wait_for_log(text), "%r not logged:\n%s" % (text, self.log()[-3000:]))


class Relay(ProxyTestCase):
    def test_get_and_head(self):
        status, headers, body = self.fetch(self.url("/index.html"))
        self.assertEqual((200, SMALL), (status, body))
        self.assertIn("MISS from Corvadine", headers.get("x-cache", ""))
        self.assertIn("Corvadine", headers.get("via", "") + headers.get("x-cache", ""))
        status, headers, body = self.fetch("-I", self.url("/index.html"))
        self.assertEqual((200, b"", str(len(SMALL))), (status, body, headers.get("content-length")))
        status, _, body = self.fetch(self.url("/binary.bin"))
        self.assertEqual(md5(random_bytes(300000, 1)), md5(body))

    def test_post_bodies_arrive_whole(self):
        cases = [("buffered", 1000, []), ("streamed", 300000, []),
                 ("chunked", 200000, ["-H", "Transfer-Encoding: chunked"])]
        for name, size, extra in cases:
            with self.subTest(name):
                data = random_bytes(size, size)
                path = os.path.join(self.workdir.path, "post-%s.bin" % name)
                with open(path, "wb") as f:
                    f.write(data)
                status, headers, body = self.fetch("--data-binary", "@" + path, *extra, self.url("/upload"))
                self.assertEqual((200, b"stored\n"), (status, body))
                with open(headers["x-body-file"], "rb") as f:
                    self.assertEqual(md5(data), md5(f.read()))

    def test_two_requests_on_one_client_connection(self):
        code, out, err = self.curl("-v", self.url("/index.html"), self.url("/small.txt"))
        self.assertEqual(0, code, err)
        self.assertEqual(SMALL + SMALL * 20, out)
        self.assertIn("Re-using existing connection", err)
        self.wait_for_log("disconnected after making 2 requests")

    def test_server_connections_are_reused_but_not_for_bodies(self):
        # A host name no other test uses, so that no connection another test
        # left in the pool serves these requests.
        for _ in range(3):
            self.fetch("http://localhost:%d/index.html?reuse" % self.nginx.port)
        self.fetch("--data-binary", "posted", "http://localhost:%d/upload?reuse" % self.nginx.port)

        def lines():
            return [l for l in self.nginx.access_log().splitlines() if "?reuse" in l]
        self.assertTrue(wait_for(lambda: len(lines()) == 5), lines())
        gets = {l.split()[0] for l in lines() if "GET /index.html" in l}
        post = {l.split()[0] for l in lines() if "POST /upload" in l}
        self.assertEqual(1, len(gets), lines())
        self.assertFalse(gets & post, lines())

    def test_chunked_answers_for_both_client_versions(self):
        status, headers, body = self.fetch(self.url("/chunked/large.html"))
        self.assertEqual((200, "chunked"), (status, headers.get("transfer-encoding")))
        self.assertEqual(md5(LARGE_TEXT), md5(body))
        # An HTTP/1.0 client gets a length when the body fits the download
        # buffer, else the body up to the end of the connection.
        status, headers, body = self.fetch("-0", self.url("/chunked/small.html"))
        self.assertEqual((200, str(len(body))), (status, headers.get("content-length")))
        self.assertNotIn("transfer-encoding", headers)
        self.assertEqual(b"<p>small</p>\n" * 100, body)
        status, headers, body = self.fetch("-0", self.url("/chunked/large.html"))
        self.assertEqual((200, "close"), (status, headers.get("connection")))
        self.assertNotIn("transfer-encoding", headers)
        self.assertNotIn("content-length", headers)
        self.assertEqual(md5(LARGE_TEXT), md5(body))

    def test_connect_tunnel_to_https(self):
        code, out, err = self.curl("-v", "-k", "-p", "https://127.0.0.1:%d/index.html" % self.nginx.tls_port)
        self.assertEqual(0, code, err)
        self.assertIn("HTTP/1.1 200 Connection Established", err)
        self.assertIn("SSL connection using", err)
        self.assertEqual(SMALL, out)
        self.wait_for_log("CONNECT 127.0.0.1:%d" % self.nginx.tls_port)

    def test_road_log_lines_of_a_request(self):
        self.fetch(self.url("/index.html?lines"))
        self.wait_for_log("request: GET http://127.0.0.1:%d/index.html?lines" % self.nginx.port)
        self.assertRegex(self.log(), r"network: fd: \d+ allowed connect from 127\.0\.0\.1 on port %d " % self.port)
        self.assertTrue(wait_for(lambda: "/index.html?lines" in read_text(self.access_log)))
        line = [l for l in read_text(self.access_log).splitlines() if "/index.html?lines" in l][0]
        self.assertIn("TCP_MISS/200", line)


class Refusals(ProxyTestCase):
    def assert_page(self, answer, status, template):
        self.assertEqual(status, answer[0], answer)
        self.assertIn("text/html", answer[1].get("content-type", ""))
        self.assertEqual(str(len(answer[2])), answer[1].get("content-length"))
        self.wait_for_log("sent %s" % template)

    def test_connect_to_a_port_outside_the_ranges(self):
        answer = self.raw(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % self.nginx.port)
        self.assert_page(answer, 404, "noaccess")
        self.assertEqual("close", answer[1].get("connection"))
        self.wait_for_log("denied CONNECT request from 127.0.0.1 to port %d" % self.nginx.port)

    def test_path_only_requests_without_host_or_in_a_loop(self):
        self.assert_page(self.raw(b"GET / HTTP/1.0\r\n\r\n"), 404, "nofile")
        self.wait_for_log("Blocked Security Breach: 127.0.0.1 tried to make a malformatted request")
        self.assert_page(self.raw(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.port), 404, "nofile")
        self.wait_for_log("Blocked Security Breach: 127.0.0.1 tried to make a request to website on %d" % self.port)

    def test_a_host_line_that_a_next_proxy_would_decode_is_refused(self):
        # Sent on as the target's host, "127%2e0.0.1" reads as 127.0.0.1 and
        # "a+b" as "a b" to a proxy after this one, which checked neither.
        malformatted = "Blocked Security Breach: 127.0.0.1 tried to make a malformatted request"
        for host in (b"127%2e0.0.1", b"a+b.example"):
            with self.subTest(host=host):
                before = self.log().count(malformatted)
                answer = self.raw(b"GET /index.html HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, self.nginx.port))
                self.assert_page(answer, 404, "nofile")
                self.assertTrue(wait_for(lambda: self.log().count(malformatted) > before), self.log()[-2000:])

    def test_a_path_only_request_with_a_host_is_served(self):
        status, _, body = split_answer(raw_exchange(
            self.port, b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % self.nginx.port))
        self.assertEqual((200, SMALL), (status, body))

    def test_unknown_scheme(self):
        answer = self.raw(b"GET foo://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % self.nginx.port)
        self.assert_page(answer, 501, "badprotocol")

    def test_failed_connections(self):
        closed = free_port()
        status, _, _ = self.fetch(self.url("/", port=closed))
        self.assertEqual(503, status)
        self.wait_for_log("sent noconnect")
        self.wait_for_log("error: reading header from 127.0.0.1")
        status, _, _ = self.fetch("http://no-such-host.invalid/")
        self.assertEqual(503, status)
        self.wait_for_log("sent nodns")

    def test_unreadable_requests_and_answers(self):
        self.assert_page(self.raw(b"THIS IS NOT A REQUEST LINE AT ALL\r\n\r\n"), 400, "badrequest")
        server = OneAnswerServer(b"HTTP/1.1 2x0 Broken\r\n\r\n")
        self.addCleanup(server.stop)
        self.assert_page(self.raw(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nConnection: close\r\n\r\n" % server.port),
                         502, "badresponse")
        self.wait_for_log("Bad response from server")

    def test_interim_answers_go_only_where_they_are_read(self):
        # A 100 the client did not ask for is dropped, a 102 reaches an
        # HTTP/1.1 client before the answer; an HTTP/1.0 client gets neither.
        final = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
        server = OneAnswerServer(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + final)
        self.addCleanup(server.stop)
        for version, statuses in ((b"1.1", [b"102", b"200"]), (b"1.0", [b"200"])):
            answer = raw_exchange(self.port, b"GET http://127.0.0.1:%d/ HTTP/%s\r\nConnection: close\r\n\r\n"
                                  % (server.port, version))
            self.assertEqual(statuses, re.findall(rb"HTTP/1\.1 (\d{3}) ", answer), answer)
            final_answer = answer[answer.rindex(b"HTTP/1.1 200"):]
            self.assertEqual((200, b"ok"), split_answer(final_answer)[::2])
        endless = OneAnswerServer(b"HTTP/1.1 100 Continue\r\n\r\n" * 40)
        self.addCleanup(endless.stop)
        self.assert_page(self.raw(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nConnection: close\r\n\r\n" % endless.port),
                         502, "badresponse")

    def test_refusals_leave_no_access_log_line(self):
        self.raw(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Marker: refused\r\n\r\n" % self.port)
        self.wait_for_log("sent nofile")
        self.assertNotIn("127.0.0.1:%d/" % self.port, read_text(self.access_log))

    def test_an_answer_before_an_unread_body_closes_the_connection(self):
        # The body is larger than the upload buffer, so it is still in the
        # socket when the failure is answered: it must not be read as a request.
        closed = free_port()
        head = (b"POST http://127.0.0.1:%d/ HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" % closed)
        answer = raw_exchange(self.port, head + b"GET /smuggled HTTP/1.1\r\n\r\n" + b"x" * 2000)
        status, headers, body = split_answer(answer)
        self.assertEqual((503, "close"), (status, headers.get("connection")))
        self.assertEqual(1, answer.count(b"HTTP/1.1 "))


MODULE_DIR = os.path.join(os.environ.get("CORVADINE_BUILD_DIR", ""), "test-modules")


@unittest.skipUnless(os.path.exists(os.path.join(MODULE_DIR, "libtestrights.so")), "the test modules are not built")
class Rights(ProxyTestCase):
    """The rights come from a test module that reads them off a header line."""

    daemon_args = ["-m", MODULE_DIR + "/"]

    def test_the_form_of_the_request_needs_its_right(self):
        origin, proxy, host_header, connect = 0x4, 0x2, 0x8, 0x10
        cases = [
            (b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nX-Test-Rights: %x\r\n\r\n" % (self.nginx.port, origin),
             404, "noaccess", "attempted an unacceptable protocol"),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Test-Rights: %x\r\n\r\n" % (self.nginx.port, proxy),
             404, "noaccess", "attempted an unacceptable protocol"),
            (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Test-Rights: %x\r\n\r\n" % (self.nginx.port, origin),
             404, "nofile", "tried to make a malformatted request"),
            (b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nX-Test-Rights: %x\r\n\r\n" % (self.nginx.tls_port, proxy),
             404, "noaccess", "attempted a CONNECT request"),
        ]
        for request, status, page, line in cases:
            with self.subTest(page=page, line=line):
                answer = self.raw(request)
                self.assertEqual(status, answer[0])
                self.wait_for_log("sent " + page)
                self.wait_for_log("Blocked Security Breach: 127.0.0.1 " + line)
        answer = self.raw(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\nX-Test-Rights: %x\r\n\r\n"
                          % (self.nginx.port, origin | host_header))
        self.assertEqual(200, answer[0])

    def test_url_commands_need_their_right(self):
        url = "http://xx--template[noaccess].127.0.0.1:%d/index.html" % self.nginx.port
        status, _, body = self.raw_get(url, "X-Test-Rights: 6")
        self.assertEqual((200, SMALL), (status, body))


@unittest.skipUnless(os.path.exists(os.path.join(MODULE_DIR, "libtestrewrite.so")), "the test modules are not built")
class RawHeadRewrite(ProxyTestCase):
    """A module rewrites the raw request head: the road parses the new text
    and serves what it asks for."""

    daemon_args = ["-m", MODULE_DIR + "/"]

    def test_the_rewritten_head_is_the_request_served(self):
        status, _, body = self.raw_get("http://127.0.0.1:%d/rewrite-me" % self.nginx.port, "X-Test-Rewrite: path")
        self.assertEqual((200, SMALL), (status, body))
        status, _, _ = self.raw_get("http://127.0.0.1:%d/rewrite-me" % self.nginx.port)
        self.assertEqual(404, status)

    def test_a_head_rewritten_to_nothing_is_refused(self):
        status, _, _ = self.raw_get("http://127.0.0.1:%d/index.html" % self.nginx.port, "X-Test-Rewrite: nothing")
        self.assertEqual(400, status)
        self.wait_for_log("rewritten to nothing")


class Authentication(ProxyTestCase):
    """Stage 7 answers through the road: a rule that wants credentials for
    this machine, and none at all for any other client."""

    access = access_rule(user="alice", password="wonderland")

    def test_a_challenge_then_the_credentials(self):
        status, headers, body = self.fetch(self.url("/index.html"))
        self.assertEqual((407, b""), (status, body))
        self.assertIn("Basic realm=", headers.get("proxy-authenticate", ""))
        status, _, body = self.fetch("-U", "alice:wonderland", self.url("/index.html"))
        self.assertEqual((200, SMALL), (status, body))

    def test_a_challenge_closes_a_connection_whose_body_is_unread(self):
        head = b"POST %s HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" % self.url("/upload").encode()
        answer = raw_exchange(self.port, head + b"GET /smuggled HTTP/1.1\r\n\r\n" + b"x" * 2000)
        status, headers, body = split_answer(answer)
        self.assertEqual((407, "close", b""), (status, headers.get("connection"), body))
        self.assertEqual(1, answer.count(b"HTTP/1.1 "))


class NoRuleForThisMachine(ProxyTestCase):
    access = access_rule(clients="127.0.0.2")

    def test_access_denied(self):
        status, _, body = self.fetch(self.url("/index.html"))
        self.assertIn(b"Access denied", body)
        self.wait_for_log("Access Denied by Access Restrictions")


class Commands(ProxyTestCase):
    def test_command_pages(self):
        status, headers, body = self.raw_get("http://xx--template[noaccess].127.0.0.1:%d/" % self.nginx.port)
        self.assertEqual(200, status)
        self.assertIn(b"Access denied", body)
        status, headers, body = self.raw_get("http://xx--profiles.127.0.0.1:%d/" % self.nginx.port)
        self.assertEqual((200, "text/html"), (status, headers.get("content-type", "").split(";")[0]))
        self.assertTrue(body.startswith(b"<!DOCTYPE html>\n"), body[:100])
        self.assertIn(b"<tr><td>No profile is active</td></tr>", body)

    def test_a_referer_with_commands_redirects(self):
        answer = split_answer(raw_exchange(self.port, b"GET http://127.0.0.1:%d/index.html HTTP/1.1\r\n"
                                           b"Referer: http://xx--fresh.example.org/\r\nConnection: close\r\n\r\n"
                                           % self.nginx.port))
        self.assertEqual(302, answer[0])
        self.assertEqual("http://xx--fresh.127.0.0.1:%d/index.html" % self.nginx.port, answer[1].get("location"))

    def test_the_https_command_speaks_tls_to_the_server(self):
        status, _, body = self.fetch("http://xx--https.127.0.0.1:%d/index.html" % self.nginx.tls_port)
        self.assertEqual((200, SMALL), (status, body))


class IncomingCompression(ProxyTestCase):
    general = {"compressin": "true"}

    def test_codings_the_proxy_asked_for_are_decoded(self):
        # The small body is decoded in the buffer and sent with its length;
        # the large one, beyond the download buffer, decoded as it streams.
        cases = (("/small.txt", SMALL * 20, None), ("/large.txt", LARGE_TEXT, "chunked"))
        for path, plain, framing in cases:
            with self.subTest(path):
                status, headers, body = self.fetch(self.url(path))
                self.assertEqual((200, framing), (status, headers.get("transfer-encoding")))
                self.assertNotIn("content-encoding", headers)
                self.assertEqual(md5(plain), md5(body))
        status, headers, body = self.fetch("-0", self.url("/large.txt"))
        self.assertEqual((200, "close", None), (status, headers.get("connection"), headers.get("content-encoding")))
        self.assertEqual(md5(LARGE_TEXT), md5(body))
        # nginx did send them coded.
        coded = [line for line in self.nginx.access_log().splitlines() if "/large.txt" in line]
        self.assertTrue(coded and all("gzip=-" not in line for line in coded), coded)

    def test_a_client_that_takes_gzip_gets_it(self):
        status, headers, body = self.fetch("-H", "Accept-Encoding: gzip", self.url("/large.txt"))
        self.assertEqual((200, "gzip"), (status, headers.get("content-encoding")))
        self.assertEqual(md5(LARGE_TEXT), md5(gzip.decompress(body)))


class OutgoingCompression(ProxyTestCase):
    general = {"compressout": "true"}

    def test_the_clients_own_accept_encoding_decides(self):
        cases = [("gzip", "gzip"), ("gzip;q=0, deflate", "deflate"), ("gzip;q=0", None), ("identity", None)]
        for accept, coding in cases:
            with self.subTest(accept):
                status, headers, body = self.fetch("-H", "Accept-Encoding: " + accept, self.url("/small.txt"))
                self.assertEqual((200, coding), (status, headers.get("content-encoding")))
                if coding == "gzip":
                    body = gzip.decompress(body)
                elif coding == "deflate":
                    body = zlib.decompress(body)
                self.assertEqual(SMALL * 20, body)


class ShippedSample(ProxyTestCase):
    """The sample configuration of conf/, as scripts/run.sh runs it."""

    @classmethod
    def configuration(cls):
        with open(os.path.join(SOURCE, "conf", "corvadine.xml")) as sample:
            text = sample.read()
        if "<port>8080</port>" not in text:
            raise RuntimeError("the sample no longer listens on port 8080")
        return text.replace("<port>8080</port>", "<port>%d</port>" % cls.port)

    def test_compressed_answers_stay_compressed_for_clients_that_take_them(self):
        status, headers, body = self.fetch("-H", "Accept-Encoding: gzip, deflate", self.url("/large.txt"))
        self.assertEqual((200, "gzip"), (status, headers.get("content-encoding")))
        self.assertLess(len(body), len(LARGE_TEXT) // 4)
        self.assertEqual(md5(LARGE_TEXT), md5(gzip.decompress(body)))
        # A client that takes no coding gets the same page decoded.
        status, headers, body = self.fetch(self.url("/large.txt"))
        self.assertEqual((200, None), (status, headers.get("content-encoding")))
        self.assertEqual(md5(LARGE_TEXT), md5(body))

    def test_the_first_example_of_the_readme_needs_no_server(self):
        # The proxy answers it itself: the host, which no resolver knows, is
        # never looked up.
        status, _, body = self.fetch("http://xx--profiles.example.invalid/")
        self.assertEqual(200, status)
        self.assertIn(b"<title>Active profiles for example.invalid/</title>", body)
        self.assertNotIn("DNS", self.log())


if __name__ == "__main__":
    unittest.main()
