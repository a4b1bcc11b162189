"""Requests through upstream proxies: squid as an HTTP upstream (GET,
CONNECT, a Basic 407 answered with the configured credentials), squid's
CONNECT as a tunnel for the proxy's own requests, danted as SOCKS5 with a
login and as SOCKS4, an NTLM upstream double, and the "https" URL command
over each route to an HTTPS nginx. The route of each request is chosen by
the test module "testroute" from its X-Test-Route line."""

import os
import unittest

from peers import split_answer
from support import free_port, wait_for
from test_road import SMALL, ProxyTestCase
from upstreams import DANTED, PAM_MATRIX, PAM_WRAPPER, SQUID, Danted, NtlmProxy, Squid

MODULE_DIR = os.path.join(os.environ.get("CORVADINE_BUILD_DIR", ""), "test-modules")
LOGIN = ("alice", "s3cret")
NTLM_LOGIN = ("alice", "s3cret", "CORP")


def route(kind, port, *credentials):
    return "X-Test-Route: %s 127.0.0.1 %d %s" % (kind, port, " ".join(credentials))


@unittest.skipUnless(os.path.exists(os.path.join(MODULE_DIR, "libtestroute.so")), "the test modules are not built")
class UpstreamTestCase(ProxyTestCase):
    """The road's nginx and daemon, with the route-choosing module, and the
    class's upstreams."""

    daemon_args = ["-m", MODULE_DIR + "/"]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_upstreams()

    @classmethod
    def start_upstreams(cls):
        """Starts the class's upstreams, each stopped by a class cleanup."""

    def routed(self, url, route_line, *args):
        """Status, headers and body of a request that takes the route."""
        return self.fetch("-H", route_line, *args, url)

    def tunnel(self, route_line):
        """A client CONNECT to the HTTPS nginx, its route on the CONNECT."""
        code, out, err = self.curl("-k", "-p", "--proxy-header", route_line,
                                   "https://127.0.0.1:%d/index.html" % self.nginx.tls_port)
        self.assertEqual(0, code, err)
        return out

    def https_command_url(self):
        return "http://xx--https.127.0.0.1:%d/index.html" % self.nginx.tls_port


class Direct(UpstreamTestCase):
    def test_https_command_directly(self):
        status, _, body = self.routed(self.https_command_url(), "X-Test-Route: direct")
        self.assertEqual((200, SMALL), (status, body))

    def test_https_command_means_nothing_to_a_connect(self):
        # The client speaks TLS through the tunnel itself.
        code, out, err = self.curl("-k", "-p", "https://xx--https.127.0.0.1:%d/index.html" % self.nginx.tls_port)
        self.assertEqual((0, SMALL), (code, out), err)


@unittest.skipUnless(SQUID, "squid is needed")
class ThroughSquid(UpstreamTestCase):
    @classmethod
    def start_upstreams(cls):
        cls.squid = Squid(cls.workdir.path).start()
        cls.addClassCleanup(cls.squid.stop)

    def test_get(self):
        status, _, body = self.routed(self.url("/index.html?squid"), route("http", self.squid.port))
        self.assertEqual((200, SMALL), (status, body))
        self.assertTrue(wait_for(lambda: "/index.html?squid" in self.squid.access_log()), self.squid.access_log())

    def test_client_connect_through_squid(self):
        self.assertEqual(SMALL, self.tunnel(route("http", self.squid.port)))
        self.assertTrue(wait_for(lambda: "CONNECT 127.0.0.1:%d" % self.nginx.tls_port in self.squid.access_log()),
                        self.squid.access_log())

    def test_https_command_through_a_connect_tunnel(self):
        status, _, body = self.routed(self.https_command_url(), route("connect", self.squid.port))
        self.assertEqual((200, SMALL), (status, body))
        self.assertTrue(wait_for(lambda: "CONNECT 127.0.0.1:%d" % self.nginx.tls_port in self.squid.access_log()),
                        self.squid.access_log())

    def test_plain_request_through_a_connect_tunnel(self):
        status, _, body = self.routed(self.url("/index.html?tunnelled"),
                                     route("connect", self.squid.port))
        self.assertEqual((200, SMALL), (status, body))

    def test_a_refused_tunnel_is_a_failure(self):
        # squid refuses a tunnel to a closed port: only a 2xx opens one.
        closed = free_port()
        status, _, _ = self.routed("http://127.0.0.1:%d/" % closed, route("connect", self.squid.port))
        self.assertEqual(503, status)
        self.wait_for_log("network: connection to proxy failed")


@unittest.skipUnless(SQUID, "squid is needed")
class ThroughSquidWithBasic(UpstreamTestCase):
    @classmethod
    def start_upstreams(cls):
        cls.squid = Squid(cls.workdir.path, *LOGIN).start()
        cls.addClassCleanup(cls.squid.stop)

    def squid_lines(self, fragment, expected):
        """squid's access-log lines holding the fragment, once it has
        written the expected number of them (it writes them after its
        answers)."""
        def lines():
            return [l for l in self.squid.access_log().splitlines() if fragment in l]
        wait_for(lambda: len(lines()) >= expected)
        return lines()

    def test_the_407_is_answered_and_the_client_sees_only_the_answer(self):
        code, out, err = self.curl("-i", "-H", route("http", self.squid.port, *LOGIN), self.url("/?basic"))
        self.assertEqual(0, code, err)
        self.assertNotIn(b"407", out.split(b"\r\n")[0])
        self.assertEqual((200, SMALL), split_answer(out)[0::2])
        # squid saw the request refused once, then granted to alice.
        lines = self.squid_lines("/?basic", 2)
        self.assertEqual(2, len(lines), lines)
        self.assertIn("/407", lines[0])
        self.assertIn("/200", lines[1])
        self.assertIn("alice", lines[1])

    def test_wrong_credentials_are_sent_once_and_the_second_407_goes_on(self):
        status, headers, _ = self.routed(self.url("/?wrong"), route("http", self.squid.port, "alice", "bad"))
        self.assertEqual(407, status)
        self.assertIn("Basic", headers.get("proxy-authenticate", ""))
        lines = self.squid_lines("/?wrong", 2)
        self.assertEqual(2, len(lines), lines)

    def test_without_credentials_the_407_goes_on_for_the_client(self):
        status, headers, _ = self.routed(self.url("/?nobody"), route("http", self.squid.port))
        self.assertEqual(407, status)
        self.assertIn("Basic", headers.get("proxy-authenticate", ""))

    def test_the_clients_own_credentials_reach_the_upstream(self):
        status, _, body = self.routed(self.url("/?client"), route("http", self.squid.port),
                                     "--proxy-user", "%s:%s" % LOGIN)
        self.assertEqual((200, SMALL), (status, body))

    def test_the_clients_refused_credentials_are_answered_with_the_configured_ones(self):
        status, _, body = self.routed(self.url("/?clientwrong"), route("http", self.squid.port, *LOGIN),
                                     "--proxy-user", "mallory:guess")
        self.assertEqual((200, SMALL), (status, body))

    def test_without_usable_credentials_the_407_goes_on_without_its_challenge(self):
        # The client's credentials were refused and the proxy has none.
        status, headers, _ = self.routed(self.url("/?stripped"), route("http", self.squid.port),
                                        "--proxy-user", "mallory:guess")
        self.assertEqual(407, status)
        self.assertNotIn("proxy-authenticate", headers)

    def test_a_streamed_body_is_not_sent_again(self):
        # Larger than the upload buffer: the body streams from the client and
        # is gone when the 407 comes, which goes on with keep-alive off.
        body = self.workdir.write("large-body", "x" * 200000)
        status, headers, _ = self.routed(self.url("/?streamed"), route("http", self.squid.port, *LOGIN),
                                        "--data-binary", "@" + body)
        self.assertEqual(407, status)
        self.assertEqual("close", headers.get("connection"))
        lines = self.squid_lines("/?streamed", 1)
        self.assertEqual(1, len(lines), lines)

    def test_client_connect_with_credentials(self):
        self.assertEqual(SMALL, self.tunnel(route("http", self.squid.port, *LOGIN)))

    def test_https_command_through_an_authenticated_tunnel(self):
        status, _, body = self.routed(self.https_command_url(), route("connect", self.squid.port, *LOGIN))
        self.assertEqual((200, SMALL), (status, body))


@unittest.skipUnless(DANTED and PAM_WRAPPER and PAM_MATRIX and os.path.exists(PAM_MATRIX or ""),
                     "dante-server and libpam-wrapper are needed")
class ThroughSocks5WithLogin(UpstreamTestCase):
    @classmethod
    def start_upstreams(cls):
        cls.danted = Danted(cls.workdir.path, *LOGIN).start()
        cls.addClassCleanup(cls.danted.stop)

    def test_get(self):
        status, _, body = self.routed(self.url("/index.html"), route("socks5", self.danted.port, *LOGIN))
        self.assertEqual((200, SMALL), (status, body))

    def test_wrong_password_is_noconnect(self):
        status, _, _ = self.routed(self.url("/?wrong"), route("socks5", self.danted.port, "alice", "bad"))
        self.assertEqual(503, status)
        self.wait_for_log("sent noconnect")
        self.wait_for_log("network: connection to socks5 server failed")

    def test_no_login_configured_is_noconnect(self):
        status, _, _ = self.routed(self.url("/?nologin"), route("socks5", self.danted.port))
        self.assertEqual(503, status)

    def test_https_command(self):
        status, _, body = self.routed(self.https_command_url(), route("socks5", self.danted.port, *LOGIN))
        self.assertEqual((200, SMALL), (status, body))

    def test_client_connect(self):
        self.assertEqual(SMALL, self.tunnel(route("socks5", self.danted.port, *LOGIN)))


@unittest.skipUnless(DANTED, "dante-server is needed")
class ThroughSocks4(UpstreamTestCase):
    @classmethod
    def start_upstreams(cls):
        cls.danted = Danted(cls.workdir.path).start()
        cls.addClassCleanup(cls.danted.stop)

    def test_get(self):
        status, _, body = self.routed(self.url("/index.html"), route("socks4", self.danted.port))
        self.assertEqual((200, SMALL), (status, body))

    def test_https_command(self):
        status, _, body = self.routed(self.https_command_url(), route("socks4", self.danted.port))
        self.assertEqual((200, SMALL), (status, body))

    def test_unresolvable_host_is_nodns(self):
        status, _, _ = self.routed("http://no-such-host.invalid/", route("socks4", self.danted.port))
        self.assertEqual(503, status)
        self.wait_for_log("sent nodns")


class ThroughNtlmUpstream(UpstreamTestCase):
    @classmethod
    def start_upstreams(cls):
        cls.ntlm = NtlmProxy()
        cls.addClassCleanup(cls.ntlm.stop)

    def requests_for(self, fragment):
        return [r for r in self.ntlm.seen() if fragment in r[1]]

    def test_negotiate_then_authenticate_on_one_connection(self):
        status, _, body = self.routed(self.url("/ntlm-get"), route("http", self.ntlm.port, *NTLM_LOGIN))
        self.assertEqual((200, NtlmProxy.ANSWER), (status, body))
        seen = self.requests_for("/ntlm-get")
        self.assertEqual([0, 1, 3], [kind for _, _, kind in seen], seen)
        self.assertEqual(seen[1][0], seen[2][0], "type 1 and type 3 on different connections: %s" % seen)

    def test_a_post_negotiates_without_its_body(self):
        status, _, body = self.routed(self.url("/ntlm-post"), route("http", self.ntlm.port, *NTLM_LOGIN),
                                     "--data", "x=1")
        self.assertEqual((200, NtlmProxy.ANSWER), (status, body))
        seen = self.requests_for("/ntlm-post")
        self.assertEqual([("POST", 0), ("GET", 1), ("POST", 3)], [(line.split()[0], kind) for _, line, kind in seen])

    def test_an_upstream_that_ends_the_negotiation_gives_badauth(self):
        upstream = NtlmProxy("close")
        self.addCleanup(upstream.stop)
        status, _, _ = self.routed(self.url("/ntlm-close"), route("http", upstream.port, *NTLM_LOGIN))
        self.assertEqual(503, status)
        self.wait_for_log("sent badauth")

    def test_an_answer_that_is_no_challenge_goes_to_the_client(self):
        upstream = NtlmProxy("forbid")
        self.addCleanup(upstream.stop)
        status, _, body = self.routed(self.url("/ntlm-forbid"), route("http", upstream.port, *NTLM_LOGIN))
        self.assertEqual((403, b"not you\n"), (status, body))

    def test_without_a_password_there_is_no_ntlm_attempt(self):
        status, headers, _ = self.routed(self.url("/ntlm-nopassword"), route("http", self.ntlm.port, "alice"))
        self.assertEqual(407, status)
        self.assertEqual("NTLM", headers.get("proxy-authenticate"))
        self.assertEqual([0], [kind for _, _, kind in self.requests_for("/ntlm-nopassword")])


if __name__ == "__main__":
    unittest.main()
