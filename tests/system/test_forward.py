"""Which upstream a request goes to: the entries of the forward section and
the request's profiles choose among squid instances and nginx servers that
name themselves in their answers (the origin, 127.0.0.1, answers "origin").
Each case's requests carry the profile named by their path (/case/NAME/),
and each case's entries serve only that profile."""

import os
import re
import subprocess
import unittest

from forward_config import case_profiles, forward_section, profile_rule, upstream_entry
from peers import CURL, NGINX, access_rule, proxy_config, raw_exchange, split_answer
from support import Daemon, Workdir, free_port, read_text, wait_for
from upstreams import SQUID, NamingServers, Squid

LOGIN = ("alice", "s3cret")
OWN_NAME = "127.0.0.9"
# Fixed ports the default port -1 stands for, on addresses no other test uses.
PORT_3128_ADDRESS = "127.0.22.6"
PORT_443_ADDRESS = "127.0.22.7"


def curl(port, *args):
    command = [CURL, "-sS", "-g", "--max-time", "20", "-x", "http://127.0.0.1:%d" % port] + list(args)
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


@unittest.skipUnless(NGINX and CURL and SQUID, "nginx, curl and squid are needed")
class ForwardingTestCase(unittest.TestCase):
    """The naming servers and a daemon whose forward section the class's
    entries() gives; upstreams() starts the squid instances it needs."""

    forwarding_enabled = True

    @classmethod
    def setUpClass(cls):
        cls.workdir = Workdir()
        cls.addClassCleanup(cls.workdir.remove)
        cls.servers = NamingServers(cls.workdir.path, {"origin": "127.0.0.1", "a": "127.0.0.2", "b": "127.0.0.3",
                                                        "self": OWN_NAME})
        cls.servers.start()
        cls.addClassCleanup(cls.servers.stop)
        cls.upstreams()
        cls.port = free_port()
        cls.origin = "http://127.0.0.1:%d" % cls.servers.ports["origin"]
        extra = forward_section(cls.entries(), enabled=cls.forwarding_enabled) + cls.profiles()
        config = proxy_config(cls.port, {"cportrange": str(cls.servers.ports["origin"])}, extra=extra,
                              access=access_rule())
        cls.workdir.write("corvadine.xml", config.replace("<hostname>proxy.test</hostname>",
                                                          "<hostname>%s</hostname>" % OWN_NAME))
        cls.access_log = cls.workdir.file("access.log")
        cls.daemon = Daemon(cls.workdir, ["-a", cls.access_log])
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_for_log("listening on 127.0.0.1:%d" % cls.port):
            raise RuntimeError("daemon did not start:\n" + cls.daemon.log())

    @classmethod
    def upstreams(cls):
        pass

    @classmethod
    def entries(cls):
        return []

    @classmethod
    def profiles(cls):
        return case_profiles([])

    def fetch(self, *args):
        """Status and body of the answer to a request through the proxy."""
        code, out, err = curl(self.port, "-i", *args)
        self.assertEqual(0, code, err)
        status, _, body = split_answer(out)
        return status, body

    def served_by(self, url, *args):
        status, body = self.fetch(*args, url)
        self.assertEqual(200, status, body)
        return body.decode().strip()

    def native_log_line(self, fragment):
        lines = [l for l in read_text(self.access_log).splitlines() if fragment in l]
        return lines[-1] if lines else ""


class Selection(ForwardingTestCase):
    @classmethod
    def upstreams(cls):
        cls.squid = Squid(cls.workdir.path).start()
        cls.addClassCleanup(cls.squid.stop)
        cls.squid_auth = Squid(cls.workdir.path, *LOGIN).start()
        cls.addClassCleanup(cls.squid_auth.stop)
        cls.squid_3128 = Squid(cls.workdir.path, address=PORT_3128_ADDRESS, port=3128).start()
        cls.addClassCleanup(cls.squid_3128.stop)
        cls.squid_443 = Squid(cls.workdir.path, address=PORT_443_ADDRESS, port=443).start()
        cls.addClassCleanup(cls.squid_443.stop)

    @classmethod
    def profiles(cls):
        names = ["mask", "scheme", "staff", "stop", "go", "own", "p3128", "p443", "cred", "nocred", "bypass"]
        return case_profiles(names, [profile_rule("tunnel", protocol="^connect$")])

    @classmethod
    def entries(cls):
        a = ("127.0.0.2", cls.servers.ports["a"])
        b = ("127.0.0.3", cls.servers.ports["b"])
        return [
            upstream_entry(*a, profiles="mask", protocols="ftp"),
            upstream_entry(*b, profiles="mask", protocols="http"),
            upstream_entry(*a, profiles="scheme", protocols="ftp"),
            upstream_entry(*a, profiles="staff"),
            upstream_entry("", profiles="stop"),
            upstream_entry(*b, profiles="stop,go"),
            upstream_entry(OWN_NAME, cls.servers.ports["self"], profiles="own"),
            # A CONNECT fits only the second entry.
            upstream_entry(*a, profiles="tunnel", protocols="http,ftp"),
            upstream_entry("127.0.0.1", cls.squid.port, profiles="tunnel", protocols="connect"),
            upstream_entry(PORT_3128_ADDRESS, -1, profiles="p3128"),
            upstream_entry(PORT_443_ADDRESS, -1, profiles="p443", kind="connect"),
            upstream_entry("127.0.0.1", cls.squid_auth.port, profiles="cred", user=LOGIN[0], password=LOGIN[1]),
            upstream_entry("127.0.0.1", cls.squid_auth.port, profiles="nocred"),
            upstream_entry(*a, profiles="bypass"),
        ]

    def test_entries_fit_by_request_kind_profiles_and_host(self):
        rows = [
            ("an http request skips an entry for ftp only", "/case/mask/x", "b"),
            ("an http request is not of another scheme", "/case/scheme/x", "origin"),
            ("a matching profile", "/case/staff/x", "a"),
            ("no entry for the profile", "/case/nostaff/x", "origin"),
            ("an empty host ends the walk", "/case/stop/x", "origin"),
            ("an empty host that does not fit is passed", "/case/go/x", "b"),
            ("an entry naming the proxy itself is never chosen", "/case/own/x", "origin"),
        ]
        for name, path, expected in rows:
            with self.subTest(name):
                self.assertEqual(expected, self.served_by(self.origin + path))
        self.assertEqual([], self.servers.requests("self"))

    def test_a_request_of_another_scheme_passes_any_mask(self):
        port = self.servers.ports["origin"]
        answer = raw_exchange(self.port, ("GET foo://127.0.0.1:%d/case/scheme/y HTTP/1.1\r\nHost: x\r\n"
                                          "Connection: close\r\n\r\n" % port).encode())
        status, _, body = split_answer(answer)
        self.assertEqual((200, b"a\n"), (status, body))
        self.assertIn("GET foo://127.0.0.1:%d/case/scheme/y HTTP/1.1" % port, self.servers.requests("a"))

    def test_the_log_names_the_upstream(self):
        self.assertEqual("b", self.served_by(self.origin + "/case/mask/logged"))
        b_port = self.servers.ports["b"]
        self.assertTrue(self.daemon.wait_for_log("forwarding to 127.0.0.3:%d" % b_port), self.daemon.log()[-2000:])
        self.assertTrue(wait_for(lambda: self.native_log_line("/case/mask/logged")), read_text(self.access_log))
        self.assertIn(" DEFAULT_PARENT/127.0.0.3 ", self.native_log_line("/case/mask/logged"))

    def test_a_connect_goes_only_to_an_entry_for_connect(self):
        port = self.servers.ports["origin"]
        code, out, err = curl(self.port, "-p", self.origin + "/tunnelled")
        self.assertEqual((0, b"origin\n"), (code, out), err)
        self.assertTrue(wait_for(lambda: "CONNECT 127.0.0.1:%d" % port in self.squid.access_log()),
                        self.squid.access_log())
        self.assertEqual([], [r for r in self.servers.requests("a") if r.startswith("CONNECT")])

    def test_port_minus_one_means_3128_and_443_for_a_connect_entry(self):
        self.assertEqual("origin", self.served_by(self.origin + "/case/p3128/x"))
        self.assertTrue(wait_for(lambda: "/case/p3128/x" in self.squid_3128.access_log()), self.squid_3128.access_log())
        # Only the squid on port 443 of that address can open the tunnel;
        # it logs the CONNECT when the tunnel closes.
        self.assertEqual("origin", self.served_by(self.origin + "/case/p443/x"))
        self.assertTrue(self.daemon.wait_for_log("forwarding to %s:3128" % PORT_3128_ADDRESS))
        self.assertTrue(self.daemon.wait_for_log("forwarding to %s:443" % PORT_443_ADDRESS))

    def test_only_the_chosen_entrys_credentials_reach_squid(self):
        # Both on one client connection: the second request's entry has no
        # credentials and must not inherit the first one's.
        code, out, err = curl(self.port, "-v", "-i", self.origin + "/case/cred/x", self.origin + "/case/nocred/x")
        self.assertEqual(0, code, err)
        self.assertIn("Re-using existing connection", err)
        answers = [a for a in re.split(rb"(?=HTTP/1\.[01] \d{3} )", out) if a]
        self.assertEqual(2, len(answers), out)
        self.assertEqual((200, b"origin\n"), split_answer(answers[0])[0::2])
        self.assertEqual(407, split_answer(answers[1])[0])
        log = self.squid_auth.access_log()
        self.assertTrue(wait_for(lambda: "/case/nocred/x" in self.squid_auth.access_log()), log)
        log = self.squid_auth.access_log()
        cred = [l for l in log.splitlines() if "/case/cred/x" in l]
        nocred = [l for l in log.splitlines() if "/case/nocred/x" in l]
        self.assertIn("alice", cred[-1])
        self.assertEqual(1, len(nocred), nocred)
        self.assertNotIn("alice", nocred[0])

    def test_the_bypass_command_goes_direct(self):
        port = self.servers.ports["origin"]
        rows = [("no command", "127.0.0.1", "a"), ("the letter p", "xx--bypass[p].127.0.0.1", "origin"),
                ("another letter", "xx--bypass[f].127.0.0.1", "a"), ("every letter", "xx--bypass.127.0.0.1", "origin")]
        for name, host, expected in rows:
            with self.subTest(name):
                # Sent as written: curl refuses brackets in host names.
                request = "GET http://%s:%d/case/bypass/x HTTP/1.1\r\nConnection: close\r\n\r\n" % (host, port)
                status, _, body = split_answer(raw_exchange(self.port, request.encode()))
                self.assertEqual((200, expected), (status, body.decode().strip()))


class Disabled(ForwardingTestCase):
    forwarding_enabled = False

    @classmethod
    def entries(cls):
        return [upstream_entry("127.0.0.2", cls.servers.ports["a"])]

    def test_the_disabled_section_goes_direct(self):
        self.assertEqual("origin", self.served_by(self.origin + "/anything"))
        self.assertEqual([], self.servers.requests("a"))


if __name__ == "__main__":
    unittest.main()
