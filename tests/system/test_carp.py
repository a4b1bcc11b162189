"""CARP: three nginx upstreams on 127.0.0.2, .3 and .4 that name themselves
in their answers, and the origin on 127.0.0.1 that answers "origin". Each
URL must go where a reference computation of the hash sends it, the same
URL always to the same place; a modulus keeps every score below it; a
CONNECT goes direct; and nothing fetched through a CARP peer is cached
here, while what the proxy fetches itself is.

New objects are admitted to the cache only from three minutes after
start-up on: the daemon starts when the module loads, and the caching test
waits for its gate while the others run."""

import re
import subprocess
import time
import unittest

from forward_config import carp_choice, forward_section, upstream_entry
from peers import CURL, NGINX, proxy_config, raw_exchange, split_answer
from support import Daemon, Workdir, free_port, read_text, wait_for
from test_cache import ADMISSION_SECONDS, LOG_MASK, cache_section
from upstreams import NamingServers

MEMBERS = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
NAMES = {"127.0.0.2": "c2", "127.0.0.3": "c3", "127.0.0.4": "c4", "direct": "origin"}
OWN_NAME = "proxy.test"

servers = None
workdir = None


class CarpSite:
    """A daemon with the CARP entries and a memory cache."""

    def __init__(self, modulus=0):
        self.workdir = Workdir()
        self.port = free_port()
        self.access_log = self.workdir.file("access.log")
        entries = [upstream_entry(member, servers.ports[NAMES[member]]) for member in MEMBERS]
        extra = forward_section(entries, carp=True, modulus=modulus) + cache_section(None)
        self.workdir.write("corvadine.xml", proxy_config(self.port, {"cportrange": str(servers.ports["origin"])},
                                                         extra=extra))
        self.daemon = Daemon(self.workdir, ["-a", self.access_log, "-d", LOG_MASK])
        if not self.daemon.wait_for_log("listening on 127.0.0.1:%d" % self.port):
            raise RuntimeError("daemon did not start:\n" + self.daemon.log())
        self.started = time.monotonic()

    def remove(self):
        self.daemon.stop()
        self.workdir.remove()

    def get(self, url):
        """Status and body of a GET sent as written."""
        request = "GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % url
        status, _, body = split_answer(raw_exchange(self.port, request.encode("latin-1")))
        return status, body

    def served_by(self, url):
        status, body = self.get(url)
        return body.decode().strip() if status == 200 else "status %d" % status

    def priorities(self):
        return [int(p) for p in re.findall(r"forwarding: highest peer priority: (\d+)", self.daemon.log())]

    def cache_codes(self, url):
        lines = [l.split() for l in read_text(self.access_log).splitlines() if " %s " % url in l]
        return [line[3].split("/")[0] for line in lines]


sites = {}


def setUpModule():
    global servers, workdir
    workdir = Workdir()
    servers = NamingServers(workdir.path, {"origin": "127.0.0.1", "c2": "127.0.0.2", "c3": "127.0.0.3",
                                           "c4": "127.0.0.4"})
    servers.start()
    sites["plain"] = CarpSite()
    sites["modulus"] = CarpSite(modulus=100)


def tearDownModule():
    for site in sites.values():
        site.remove()
    if servers is not None:
        servers.stop()
    if workdir is not None:
        workdir.remove()


def origin_url(path):
    """The URL as the proxy writes it: always with the port."""
    return "http://127.0.0.1:%d%s" % (servers.ports["origin"], path)


def urls_for_every_place(count, modulus=0, prefix="/carp/object-"):
    """`count` URLs among which the reference sends at least one to each
    member and three to the proxy itself, each with the names of the
    places the reference accepts for it (several on a tie)."""
    candidates = []
    for i in range(2000):
        url = origin_url("%s%d" % (prefix, i))
        candidates.append((url, carp_choice(url, MEMBERS, OWN_NAME, modulus)))
    chosen = [next(c for c in candidates if c[1] == [member]) for member in MEMBERS]
    chosen += [c for c in candidates if c[1] == ["direct"]][:3]
    chosen += [c for c in candidates if c not in chosen][:count - len(chosen)]
    return [(url, [NAMES[place] for place in places]) for url, places in chosen]


@unittest.skipUnless(NGINX and CURL, "nginx and curl are needed")
class Carp(unittest.TestCase):
    def test_each_url_goes_where_the_reference_sends_it_and_always_there(self):
        site = sites["plain"]
        for url, accepted in urls_for_every_place(30):
            with self.subTest(url):
                first = site.served_by(url)
                self.assertIn(first, accepted)
                self.assertEqual([first, first], [site.served_by(url) for _ in range(2)])

    def test_a_url_with_a_byte_from_0x80(self):
        # A host whose bytes from 0x80 on decide between two places: read as
        # unsigned values they would send it elsewhere.
        site = sites["plain"]
        for i in range(1000):
            url = "http://b\xc3\xbccher-%d.test:80/carp/" % i
            signed = carp_choice(url.encode("latin-1"), MEMBERS, OWN_NAME)
            unsigned = carp_choice(url.encode("latin-1"), MEMBERS, OWN_NAME, signed_bytes=False)
            if len(signed) == 1 and signed != ["direct"] and signed != unsigned:
                break
        else:
            self.fail("no host found")
        # nginx refuses the host, but logs the request on the server it reached.
        site.get(url)
        reached = lambda: {name for name in ("c2", "c3", "c4")
                           if any("cher-%d.test" % i in r for r in servers.requests(name))}
        self.assertTrue(wait_for(reached))
        self.assertEqual({NAMES[signed[0]]}, reached())

    def test_the_modulus_keeps_every_score_below_it(self):
        site = sites["modulus"]
        for url, accepted in urls_for_every_place(30, modulus=100):
            with self.subTest(url):
                self.assertIn(site.served_by(url), accepted)
        self.assertTrue(site.priorities())
        self.assertLess(max(site.priorities()), 100)
        # Without the modulus the scores spread over 32 bits.
        self.assertTrue(wait_for(lambda: sites["plain"].priorities()))
        self.assertGreater(max(sites["plain"].priorities()), 100)

    def test_a_connect_goes_direct(self):
        site = sites["plain"]
        before = {name: len(servers.requests(name)) for name in ("c2", "c3", "c4")}
        result = subprocess.run([CURL, "-sS", "--max-time", "20", "-p", "-x", "http://127.0.0.1:%d" % site.port,
                                 origin_url("/carp/tunnelled")], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((0, b"origin\n"), (result.returncode, result.stdout), result.stderr)
        self.assertEqual(before, {name: len(servers.requests(name)) for name in ("c2", "c3", "c4")})


@unittest.skipUnless(NGINX and CURL, "nginx and curl are needed")
class CarpAndTheCache(unittest.TestCase):
    def test_nothing_fetched_through_a_carp_peer_is_cached_here(self):
        site = sites["plain"]
        remaining = site.started + ADMISSION_SECONDS + 2 - time.monotonic()
        if remaining > 0:
            time.sleep(remaining)
        urls = urls_for_every_place(12, prefix="/cached/object-")
        peer_url, peer = next((u, a[0]) for u, a in urls if a != ["origin"] and len(a) == 1)
        own_url = next(u for u, a in urls if a == ["origin"])
        path = lambda url: url.split(str(servers.ports["origin"]), 1)[1]
        for url, served_by in ((peer_url, peer), (own_url, "origin")):
            with self.subTest(served_by):
                self.assertEqual([served_by, served_by], [site.served_by(url) for _ in range(2)])
                self.assertTrue(wait_for(lambda: len(site.cache_codes(url)) == 2), read_text(site.access_log))
        # The peer was asked twice; the origin once, the second answer came from here.
        self.assertEqual(2, len([r for r in servers.requests(peer) if path(peer_url) + " " in r]))
        self.assertEqual(["TCP_MISS", "TCP_MISS"], site.cache_codes(peer_url))
        self.assertEqual(1, len([r for r in servers.requests("origin") if path(own_url) + " " in r]))
        self.assertEqual(["TCP_MISS", "TCP_HIT"], site.cache_codes(own_url))


if __name__ == "__main__":
    unittest.main()
