"""The URL filter end to end: curl through the proxy to nginx, with the
test host names answered by dnsmasq through a resolver configuration the
daemon alone sees. Deny rules on the host, the path and an address range;
the policy switch with its default rule and the section's page; an allow
rule overriding a deny rule; the switch off and the bypass letter; the
block page, its log line and its access-log lines; the "filter" page."""

import subprocess
import unittest

from peers import (CURL, DNSMASQ, NGINX, UNSHARE, Nginx, TestNames, proxy_config, proxy_daemon, raw_exchange,
                   split_answer)
from support import Workdir, free_port, read_text, wait_for

SMALL = b"hello through the proxy\n"
NAMES = {
    "www.allowed.test": "127.0.0.1",
    "ads.blocked.test": "127.0.0.1",
    "ok.ads.blocked.test": "127.0.0.1",
    "inrange.test": "127.0.0.2",
}

nginx = None
names = None
module_dir = None


def setUpModule():
    global nginx, names, module_dir
    if not (NGINX and CURL and DNSMASQ and UNSHARE):
        return
    module_dir = Workdir()
    nginx = Nginx(module_dir.path)
    for path in ("index.html", "private/index.html", "byaddress/index.html"):
        nginx.write(path, SMALL)
    nginx.start()
    names = TestNames(module_dir.path, NAMES).start()


def tearDownModule():
    for peer in (names, nginx):
        if peer is not None:
            peer.stop()
    if module_dir is not None:
        module_dir.remove()


def filter_rule(kind, comment, host="", file="", addresses="", template=""):
    return ("<%s><enabled>true</enabled><comment>%s</comment><profiles></profiles><host>%s</host><file>%s</file>"
            "<addresses>%s</addresses><template>%s</template></%s>" % (kind, comment, host, file, addresses,
                                                                     template, kind))


def filter_section(rules, enabled=True, policy=0, template=""):
    return ("<url-filtering><enabled>%s</enabled><policy>%d</policy><template>%s</template>%s</url-filtering>" %
            ("true" if enabled else "false", policy, template, "".join(rules)))


@unittest.skipUnless(NGINX and CURL and DNSMASQ and UNSHARE, "nginx, curl, dnsmasq and unshare are needed")
class FilterTestCase(unittest.TestCase):
    """One daemon per class, with the class's URL-filter section."""

    section = filter_section([])

    @classmethod
    def setUpClass(cls):
        cls.workdir = Workdir()
        cls.addClassCleanup(cls.workdir.remove)
        cls.port = free_port()
        config = proxy_config(cls.port, {"cportrange": "443"}, extra=cls.section)
        cls.access_log = cls.workdir.file("access.log")
        cls.extended_log = cls.workdir.file("extended.log")
        cls.daemon = proxy_daemon(cls.workdir, cls.port, config, ["-a", cls.access_log, "-e", cls.extended_log],
                                  wrapper=names.wrapper())
        cls.addClassCleanup(cls.daemon.stop)

    def url(self, host, path="/index.html"):
        return "http://%s:%d%s" % (host, nginx.port, path)

    def get(self, url):
        """Status, headers and body of a GET sent as written (curl refuses
        brackets in host names)."""
        head = "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url
        return split_answer(raw_exchange(self.port, head.encode()))

    def assert_blocked(self, url, page="is blocked"):
        status, headers, body = self.get(url)
        self.assertEqual(200, status, body)
        self.assertIn(page.encode(), body)
        return body

    def assert_passes(self, url):
        status, _, body = self.get(url)
        self.assertEqual((200, SMALL), (status, body), url)

    def wait_for_log(self, text):
        self.assertTrue(self.daemon.wait_for_log(text), "%r not logged:\n%s" % (text, self.daemon.log()[-3000:]))

    def access_lines(self, path, marker):
        return [line for line in read_text(path).splitlines() if marker in line]


class PolicyZero(FilterTestCase):
    """Allow unless denied: deny rules on the host, the path and an address
    range, and an allow rule that overrides the host rule."""

    section = filter_section([
        filter_rule("deny", "no ads", host="^ads\\."),
        filter_rule("deny", "no private", file="^/private/"),
        filter_rule("deny", "by address", file="^/byaddress/", addresses="127.0.0.2-127.0.0.9"),
        filter_rule("allow", "trusted ads", host="^ok\\.ads\\."),
    ])

    def test_the_rules_as_one_table(self):
        cases = [
            ("no rule matches", "www.allowed.test", "/index.html", False),
            ("the host", "ads.blocked.test", "/index.html", True),
            ("the host, in another case", "ADS.Blocked.test", "/index.html", True),
            ("the path", "www.allowed.test", "/private/index.html", True),
            ("an address in the range", "inrange.test", "/byaddress/index.html", True),
            ("an address outside the range", "www.allowed.test", "/byaddress/index.html", False),
            ("a dotted quad in the range", "127.0.0.2", "/byaddress/index.html", True),
            ("an unresolvable host for the range rule", "nowhere.test", "/byaddress/index.html", True),
            ("an allow rule overrides the deny rule", "ok.ads.blocked.test", "/index.html", False),
            ("the bypass letter for the filter", "xx--bypass[f].ads.blocked.test", "/index.html", False),
            ("another bypass letter", "xx--bypass[k].ads.blocked.test", "/index.html", True),
        ]
        for name, host, path, blocked in cases:
            with self.subTest(name):
                if blocked:
                    self.assert_blocked(self.url(host, path))
                else:
                    self.assert_passes(self.url(host, path))

    def test_a_block_names_the_url_and_is_logged(self):
        url = self.url("ads.blocked.test", "/index.html?logged")
        body = self.assert_blocked(url)
        self.assertIn(url.encode() + b" is blocked", body)
        self.wait_for_log("url filter: blocked: ads.blocked.test/index.html?logged")
        self.wait_for_log("sent blocked")
        self.assertTrue(wait_for(lambda: self.access_lines(self.extended_log, "?logged")))
        native = self.access_lines(self.access_log, "?logged")
        self.assertEqual(1, len(native), native)
        self.assertIn(" TCP_DENIED/200 ", native[0])
        self.assertIn(" GET %s " % url, native[0])
        extended = self.access_lines(self.extended_log, "?logged")
        self.assertEqual(1, len(extended), extended)
        self.assertIn('"url-filter -"', extended[0])

    def test_a_connect_to_a_blocked_host_gets_404(self):
        answer = raw_exchange(self.port, b"CONNECT ads.blocked.test:443 HTTP/1.1\r\nHost: ads.blocked.test:443\r\n\r\n")
        status, _, body = split_answer(answer)
        self.assertEqual(404, status)
        self.assertIn(b"is blocked", body)
        self.assertTrue(wait_for(lambda: self.access_lines(self.access_log, "CONNECT connect://ads.blocked.test:443/")))
        self.assertIn(" TCP_DENIED/404 ", self.access_lines(self.access_log, "CONNECT connect://ads.blocked.test:443/")[0])

    def test_the_filter_page_names_the_deciding_rule(self):
        status, headers, body = self.get(self.url("xx--filter.ads.blocked.test"))
        self.assertEqual(200, status)
        self.assertIn("text/html", headers.get("content-type", ""))
        self.assertIn(b"URL filter match for ads.blocked.test/index.html", body)
        self.assertIn(b"<td>no ads</td>", body)
        self.assertIn(b"^ads\\.", body)
        status, _, body = self.get(self.url("xx--filter.www.allowed.test"))
        self.assertEqual(200, status)
        self.assertIn(b">None<", body)
        # The page is no relayed request: it leaves no access-log line.
        self.assertFalse(self.access_lines(self.access_log, "xx--filter"))
        self.assertFalse(self.access_lines(self.access_log, "ads.blocked.test:%d/index.html " % nginx.port))


class PolicyOne(FilterTestCase):
    """Deny unless allowed, without a page of the section's own: the
    default rule blocks what no allow rule admits, with "blocked"."""

    section = filter_section([filter_rule("allow", "the allowed site", host="^www\\.allowed\\.")], policy=1)

    def test_the_default_rule_blocks_the_rest(self):
        self.assert_passes(self.url("www.allowed.test"))
        self.assert_blocked(self.url("ads.blocked.test"))

    def test_the_filter_page_shows_the_default_rule(self):
        status, _, body = self.get(self.url("xx--filter.ads.blocked.test"))
        self.assertEqual(200, status)
        self.assertIn(b"Default rule", body)
        self.assertTrue(self.daemon.process.poll() is None)


class PolicyOneWithThePageOfTheSection(FilterTestCase):
    section = filter_section([filter_rule("allow", "the allowed site", host="^www\\.allowed\\.")], policy=1,
                             template="nofile")

    def test_the_default_rule_sends_the_page_of_the_section(self):
        self.assert_passes(self.url("www.allowed.test"))
        self.assert_blocked(self.url("ads.blocked.test", "/index.html"), "/index.html not found")
        self.wait_for_log("sent nofile")


class SwitchedOff(FilterTestCase):
    section = filter_section([filter_rule("deny", "no ads", host="^ads\\.")], enabled=False)

    def test_nothing_is_blocked(self):
        self.assert_passes(self.url("ads.blocked.test"))


if __name__ == "__main__":
    unittest.main()
