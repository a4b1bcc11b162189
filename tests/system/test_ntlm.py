"""NTLM sign-in through the running daemon: curl is the NTLM client, nginx
the origin, and the test double of the authentication daemon
(httpauthd_double.py) stands where the daemon's socket is looked for (-y).
The double is asked for the class's whole life; each test looks at what it
received during the test."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from httpauthd_double import CHALLENGE, HttpauthdDouble, message_type
from peers import CURL, access_rule
from support import read_text, wait_for
from test_pam import MATRIX, SERVICE, PamWrapped
from test_road import SMALL, ProxyTestCase, split_answer

REALM_LINE = 'Basic realm="proxy.test"'
CAROL = "DOM\\carol"
BOB = "DOM\\bob"
# Rules that admit these users by the name the daemon gives; the password is
# never compared (auth type 2), but needed for the rules to ask for
# credentials at all.
NAMED_USERS = "".join(access_rule(user=user, password="unused", auth_type=2) for user in (CAROL, BOB))
# The type-1 message curl sends for DOM\carol.
CURL_TYPE1 = "TlRMTVNTUAABAAAABoIIAAAAAAAAAAAAAAAAAAAAAAA="
PAM_EXEC = next(iter(glob.glob("/lib/*/security/pam_exec.so") + glob.glob("/usr/lib/*/security/pam_exec.so")), None)
SESSION_LINE = re.compile(r"AUTH 127\.0\.0\.1\.(?P<tag>\S+) GET http://127\.0\.0\.1:(?P<fd>\d+)/(?P<id>\d+) HTTP/1\.1$")


def answers(verbose):
    """The status and header lines of every answer curl -v showed."""
    found = []
    for line in verbose.splitlines():
        if line.startswith("< HTTP/"):
            found.append((int(line.split()[2]), []))
        elif line.startswith("< ") and found and line.strip() != "<":
            found[-1][1].append(line[2:].strip())
    return found


def statuses(verbose):
    return [status for status, _ in answers(verbose)]


def challenges(lines, name="Proxy-Authenticate"):
    return [line[len(name) + 2:] for line in lines if line.lower().startswith(name.lower() + ":")]


class NtlmTestCase(ProxyTestCase):
    """A daemon whose -y directory holds the double's socket."""

    access = NAMED_USERS
    with_double = True

    @classmethod
    def setUpClass(cls):
        cls.socket_dir = tempfile.mkdtemp(prefix="corvadine-httpauthd-")
        cls.addClassCleanup(shutil.rmtree, cls.socket_dir, True)
        cls.daemon_args = cls.daemon_args + ["-y", cls.socket_dir]
        if cls.with_double:
            cls.double = HttpauthdDouble(cls.socket_dir)
            cls.addClassCleanup(cls.double.stop)
        super().setUpClass()

    def setUp(self):
        if self.with_double:
            self.double.mode, self.double.delay, self.double.known_user = "normal", 0.0, None
            self.seen = len(self.double.received())

    def new_messages(self):
        return self.double.received()[self.seen:]

    def new_auth_messages(self):
        return [m for m in self.new_messages() if m.startswith("AUTH ")]

    def ntlm_curl(self, *args, user=CAROL + ":pw", origin=False, max_time=20):
        """curl -v signing in with NTLM, to the proxy (or through it as to a
        server when origin): exit code, body, verbose output, seconds."""
        command = [CURL, "-sS", "-g", "-v", "--max-time", str(max_time)]
        command += ["--ntlm", "-u", user] if origin else ["-x", "http://127.0.0.1:%d" % self.port,
                                                         "--proxy-ntlm", "-U", user]
        started = time.monotonic()
        result = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=max_time + 10)
        return result.returncode, result.stdout, result.stderr.decode(errors="replace"), time.monotonic() - started

    def assert_signed_in(self, verbose, challenge_name="Proxy-Authenticate"):
        """A 407 (or 401) carrying the double's challenge, then 200, on one connection."""
        shown = answers(verbose)
        self.assertEqual([407 if challenge_name == "Proxy-Authenticate" else 401, 200], statuses(verbose)[:2], verbose)
        self.assertEqual(["NTLM " + CHALLENGE, REALM_LINE], challenges(shown[0][1], challenge_name))
        self.assertEqual(1, verbose.count("Connected to"), verbose)

    def assert_handshake_messages(self, messages):
        """The first exchange, the type-1 and the type-3 message, with one
        session name and URL, tagged by the type-1 message."""
        self.assertEqual(3, len(messages), messages)
        heads = [SESSION_LINE.match(m.split("\r\n")[0]) for m in messages]
        self.assertTrue(all(heads), messages)
        tokens = [re.search(r"\r\nAuthorization: NTLM (\S+)\r\n\r\n$", m) for m in messages]
        self.assertIsNone(tokens[0], messages[0])
        self.assertEqual("\r\n\r\n", messages[0][-4:])
        self.assertEqual([1, 3], [message_type(t.group(1)) for t in tokens[1:]], messages)
        self.assertEqual({tokens[1].group(1)}, {h.group("tag") for h in heads})
        self.assertEqual(1, len({(h.group("fd"), h.group("id")) for h in heads}), messages)

    def access_log_lines(self, fragment):
        return [l for l in read_text(self.access_log).splitlines() if fragment in l]


class SignIn(NtlmTestCase):
    def test_a_proxy_request_signs_in_on_its_connection(self):
        code, body, verbose, _ = self.ntlm_curl(self.url("/index.html?sign-in"), self.url("/small.txt?sign-in"))
        self.assertEqual(0, code, verbose)
        self.assert_signed_in(verbose)
        self.assertEqual(SMALL + SMALL * 20, body)
        # The second request rode on the authenticated connection: no exchange.
        self.assertEqual([407, 200, 200], statuses(verbose))
        self.assert_handshake_messages(self.new_auth_messages())
        self.wait_for_log("httpauthd: [IP:127.0.0.1] user [DOM\\carol] authenticated from Domain Controller")
        self.assertTrue(wait_for(lambda: len(self.access_log_lines("?sign-in")) == 2))
        for line in self.access_log_lines("?sign-in"):
            self.assertIn(" DOM\\carol@127.0.0.1 ", line)
        # Every connection the double was given began with the handler line.
        self.assertEqual("set handler corvadine\r\n\r\n", self.double.received()[0])
        self.assertEqual(self.double.connection_count(), self.double.received().count("set handler corvadine\r\n\r\n"))

    def test_a_post_signs_in_with_an_empty_body_first(self):
        data = "name=carol&text=" + "x" * 5000
        code, body, verbose, _ = self.ntlm_curl("-i", "-d", data, self.url("/upload"))
        self.assertEqual(0, code, verbose)
        self.assert_signed_in(verbose)
        # The handshake's POST came without its body, which went with the type-3 message.
        lengths = re.findall(r"^> Content-Length: (\d+)", verbose, re.M)
        self.assertEqual(["0", str(len(data))], lengths, verbose)
        status, headers, body = split_answer(body.split(b"\r\n\r\n", 1)[1] if body.startswith(b"HTTP/1.1 407") else body)
        self.assertEqual((200, b"stored\n"), (status, body))
        with open(headers["x-body-file"], "rb") as f:
            self.assertEqual(data.encode(), f.read())
        self.assert_handshake_messages(self.new_auth_messages())

    def test_an_origin_form_request_is_challenged_as_by_a_server(self):
        # curl speaks to the proxy as to nginx itself: a path-only request
        # with nginx in its Host line.
        code, body, verbose, _ = self.ntlm_curl("--connect-to", "127.0.0.1:%d:127.0.0.1:%d" % (self.nginx.port, self.port),
                                                self.url("/index.html"), origin=True)
        self.assertEqual(0, code, verbose)
        self.assert_signed_in(verbose, "WWW-Authenticate")
        self.assertEqual(SMALL, body)
        self.assert_handshake_messages(self.new_auth_messages())

    def test_a_user_the_daemon_knows_is_admitted_by_the_first_exchange(self):
        self.double.known_user = CAROL
        code, body, verbose, _ = self.ntlm_curl(self.url("/index.html"))
        self.assertEqual(0, code, verbose)
        self.assertEqual(([200], SMALL), (statuses(verbose), body))
        messages = self.new_auth_messages()
        self.assertEqual(1, len(messages), messages)
        self.assertNotIn("Authorization:", messages[0])

    def test_credentials_without_a_usable_message_are_never_sent(self):
        cases = [("Negotiate", "Negotiate " + CURL_TYPE1),
                 ("a 4 KB token", "NTLM " + "TlRMTVNTUAABAAAA" + "A" * 4080),
                 ("Basic credentials no rule knows", "Basic " + "eDp5")]
        for name, value in cases:
            with self.subTest(name):
                self.seen = len(self.double.received())
                code, out, err = self.curl("-i", "-H", "Proxy-Authorization: " + value, self.url("/index.html"))
                self.assertEqual(0, code, err)
                status, _, body = split_answer(out)
                self.assertEqual((407, b""), (status, body))
                self.assertEqual(["NTLM", REALM_LINE], challenges(out.split(b"\r\n\r\n")[0].decode().split("\r\n")))
                self.assertEqual([], self.new_auth_messages())
        self.assertIsNone(self.daemon.process.poll())


class NoDaemon(NtlmTestCase):
    with_double = False

    def test_ntlm_is_not_offered_again_and_nothing_waits(self):
        code, _, verbose, seconds = self.ntlm_curl(self.url("/index.html"))
        shown = answers(verbose)
        self.assertEqual([407], statuses(verbose), verbose)
        self.assertEqual([REALM_LINE], challenges(shown[0][1]))
        # No retry and no pause after a failure: those take a second at least.
        self.assertLess(seconds, 1.0)
        self.wait_for_log("security: connection to httpauth socket at %s/httpauthd.sock failed" % self.socket_dir)


class DaemonFaults(NtlmTestCase):
    """Each fault of the daemon ends with an answer to the client within its
    bound. A socket that carried a bad reply is not pooled: the next sign-in
    then needs a new connection to the double."""

    general = {"ctimeout": 1}

    def type1_request(self, mode):
        """One request carrying curl's type-1 message: its statuses and seconds."""
        started = time.monotonic()
        code, _, verbose = self.curl("-v", "--max-time", "40", "-H", "Proxy-Authorization: NTLM " + CURL_TYPE1,
                                     self.url("/index.html?" + mode))
        return statuses(verbose), time.monotonic() - started

    def sign_in(self, mode):
        code, _, verbose, seconds = self.ntlm_curl(self.url("/index.html?" + mode), max_time=40)
        return statuses(verbose), seconds

    def test_faults_of_the_daemon(self):
        # mode, delay, client, statuses it ends with, bound in seconds, socket pooled after
        cases = [
            # The greeting never comes: five connections, each given the
            # time-out, with 1+2+3+4 s between them and 1 s after.
            ("silent", 0, self.type1_request, [407], 20, False),
            ("garbage", 0, self.type1_request, [407], 15, False),
            # Whole replies of a daemon that cannot act: asked again on the
            # same socket, which stays in step.
            ("server-error", 0, self.type1_request, [407], 15, True),
            # Each reply cut before its newline is waited for up to the
            # time-out; the socket is given up and a new one tried.
            ("no-newline", 0, self.type1_request, [407], 22, False),
            ("long-line", 0, self.type1_request, [407], 5, False),
            ("slow", 0.5, self.sign_in, [407, 200], 6, True),
            # The reply to the type-3 message comes after the time-out: read
            # on the second try, on a socket then not kept.
            ("late", 1.3, self.sign_in, [407, 200], 8, False),
        ]
        for mode, delay, client, ending, bound, pooled in cases:
            with self.subTest(mode):
                self.double.mode, self.double.delay = mode, delay
                shown, seconds = client(mode)
                self.assertEqual(ending, shown)
                self.assertLess(seconds, bound)
                if mode == "late":
                    self.assert_late_reply_goes_to_nobody_else()
                self.double.mode = "normal"
                before = self.double.connection_count()
                self.assertEqual([407, 200], self.sign_in("after-" + mode)[0])
                self.assertEqual(0 if pooled else 1, self.double.connection_count() - before)
        self.assertIsNone(self.daemon.process.poll())

    def assert_late_reply_goes_to_nobody_else(self):
        """The late reply to carol's sign-in named carol; bob, signing in at
        once after her, is never taken for her."""
        code, _, verbose, _ = self.ntlm_curl(self.url("/index.html?bob"), user=BOB + ":pw")
        self.assertEqual([407, 200], statuses(verbose), verbose)
        self.assertTrue(wait_for(lambda: self.access_log_lines("?bob")))
        self.assertIn(" DOM\\bob@127.0.0.1 ", self.access_log_lines("?bob")[0])
        self.assertNotIn("DOM\\carol", self.access_log_lines("?bob")[0])


@unittest.skipUnless(os.path.exists(MATRIX) and PAM_EXEC, "libpam-wrapper or pam_exec is not installed")
class UnderPam(PamWrapped, NtlmTestCase):
    """A PAM rule admits the user NTLM signed in without asking PAM, which
    knows no such user; a recorder in the PAM stack notes every
    authentication PAM is asked for."""

    access = access_rule(auth_type=1, user="carol|alice")
    daemon_args = ["-x", SERVICE, "-P", "100:600"]
    passwords = {"alice": "wonderland"}

    @classmethod
    def pam_stack(cls):
        recorder = cls.workdir.write("record-pam.sh", '#!/bin/sh\necho "$PAM_USER" >> %s\n'
                                     % cls.workdir.file("pam-calls"))
        os.chmod(recorder, 0o755)
        return "auth optional %s %s\n%s" % (PAM_EXEC, recorder, super().pam_stack())

    def pam_calls(self):
        return read_text(self.workdir.file("pam-calls")).split()

    def test_an_ntlm_user_needs_no_pam(self):
        code, body, verbose, _ = self.ntlm_curl(self.url("/index.html"))
        self.assertEqual(0, code, verbose)
        self.assert_signed_in(verbose)
        self.assertEqual(SMALL, body)
        self.assertEqual([], self.pam_calls())
        self.assertNotIn("PAM authentication", self.log())
        # The recorder does see a user PAM is asked for.
        status, _, body = split_answer(self.curl("-i", "-U", "alice:wonderland", self.url("/index.html"))[1])
        self.assertEqual((200, SMALL), (status, body))
        self.assertTrue(wait_for(lambda: self.pam_calls() == ["alice"]), self.pam_calls())


if __name__ == "__main__":
    unittest.main()
