"""PAM through the running daemon: the daemon runs under pam_wrapper, whose
pam_matrix module checks users against a password file the test writes, and
the only access rule admits the users PAM accepts."""

import glob
import os
import unittest

from peers import access_rule
from test_road import SMALL, ProxyTestCase, split_answer

SERVICE = "corvadine-test"
LIBRARY = next(iter(glob.glob("/usr/lib/*/libpam_wrapper.so") + glob.glob("/usr/lib*/libpam_wrapper.so")), None)
MATRIX = os.path.join(os.path.dirname(LIBRARY), "pam_wrapper", "pam_matrix.so") if LIBRARY else ""
REALM = 'Basic realm="proxy.test"'


def challenge_lines(answer):
    head = answer.partition(b"\r\n\r\n")[0].decode("latin-1")
    return [line for line in head.split("\r\n") if line.lower().startswith("proxy-authenticate:")]


class PamWrapped:
    """For a ProxyTestCase whose daemon asks PAM (-x SERVICE): the daemon
    runs under pam_wrapper with the class's PAM stack, by default pam_matrix
    checking `passwords`."""

    passwords = {}

    @classmethod
    def pam_stack(cls):
        return "auth required %s\naccount required %s\n" % (MATRIX, MATRIX)

    @classmethod
    def daemon_environment(cls):
        services = cls.workdir.file("pam.d")
        os.mkdir(services)
        # Also "other", which PAM reads as every service's fallback; the
        # password file names the service, so a daemon asking PAM under
        # another name than -x gives it is still refused.
        for service in (SERVICE, "other"):
            with open(os.path.join(services, service), "w") as f:
                f.write(cls.pam_stack())
        cls.write_passwords(cls.passwords)
        # Sanitizer builds need the wrapper's deep binding off (Debian's 1.1.4
        # reads that switch under the uid_wrapper name), and their runtime
        # must accept not being the first library loaded.
        asan = os.environ.get("ASAN_OPTIONS")
        return dict(os.environ, LD_PRELOAD=LIBRARY, PAM_WRAPPER="1", PAM_WRAPPER_SERVICE_DIR=services,
                    PAM_MATRIX_PASSWD=cls.workdir.file("passdb"), PAM_WRAPPER_DISABLE_DEEPBIND="1",
                    UID_WRAPPER_DISABLE_DEEPBIND="1",
                    ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")

    @classmethod
    def write_passwords(cls, passwords):
        cls.workdir.write("passdb", "".join("%s:%s:%s\n" % (user, password, SERVICE)
                                            for user, password in passwords.items()))


@unittest.skipUnless(os.path.exists(MATRIX), "libpam-wrapper is not installed (scripts/install-deps.sh installs it)")
class PamThroughTheDaemon(PamWrapped, ProxyTestCase):
    access = access_rule(auth_type=1)
    # Credentials PAM accepted are remembered for ten minutes.
    daemon_args = ["-x", SERVICE, "-P", "100:600"]
    passwords = {"alice": "wonderland", "carol": "first"}

    def get(self, *credentials):
        code, out, err = self.curl("-i", *credentials, self.url("/index.html"))
        self.assertEqual(0, code, err)
        return out

    def test_only_credentials_pam_accepts_pass(self):
        answer = self.get()
        self.assertEqual((407, b""), split_answer(answer)[::2])
        self.assertEqual(["Proxy-Authenticate: NTLM", "Proxy-Authenticate: " + REALM], challenge_lines(answer))

        # No authentication daemon is reachable, so the renewed challenge
        # offers Basic only.
        for user, password in [("alice", "looking-glass"), ("nobody", "no-such-secret")]:
            with self.subTest(user=user, password=password):
                answer = self.get("-U", "%s:%s" % (user, password))
                self.assertEqual((407, b""), split_answer(answer)[::2])
                self.assertEqual(["Proxy-Authenticate: " + REALM], challenge_lines(answer))
                self.wait_for_log("PAM authentication failed for %s@127.0.0.1" % user)
                self.assertNotIn(password, self.log())
        self.wait_for_log("[pam: 7: PAM_AUTH_ERR] Authentication failure")
        # The refusal is remembered: asked again, the cache answers without
        # PAM, and the request goes on without rights.
        status, _, body = split_answer(self.get("-U", "alice:looking-glass"))
        self.assertEqual(404, status)
        self.assertIn(b"Access denied", body)
        self.wait_for_log("authentication failed for alice@127.0.0.1 by cache")

        status, _, body = split_answer(self.get("-U", "alice:wonderland"))
        self.assertEqual((200, SMALL), (status, body))
        self.wait_for_log("PAM authentication succeeded for alice")

    def test_the_cache_answers_without_pam_within_its_age(self):
        self.assertEqual(200, split_answer(self.get("-U", "carol:first"))[0])
        self.write_passwords(dict(self.passwords, carol="second"))
        # PAM would now refuse the old password, but the cache still admits it;
        # the new one is checked by PAM, which reads the changed file.
        for password in ("first", "second", "first"):
            with self.subTest(password=password):
                status, _, body = split_answer(self.get("-U", "carol:" + password))
                self.assertEqual((200, SMALL), (status, body))
        self.assertEqual(2, self.log().count("PAM authentication succeeded for carol"), self.log()[-3000:])


if __name__ == "__main__":
    unittest.main()
