"""A real browser through the proxy: headless Chromium loads a page whose
stylesheet, script and images come from nginx, and every one of those
requests is relayed by the daemon; and it renders the proxy's own error
page in standards mode."""

import os
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest
import zlib

from support import read_text, wait_for
from test_road import ProxyTestCase

CHROMIUM = shutil.which("chromium")
# A small page loads in a second or two; the bound only keeps a browser that
# hangs from stalling the suite.
BROWSER_TIMEOUT = 90
IMAGE_SIZE = 4


def png(red, green, blue, size=IMAGE_SIZE):
    """A square PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)  # 8-bit RGB
    row = b"\x00" + bytes((red, green, blue)) * size  # filter byte, then the pixels
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(row * size)) +
            chunk(b"IEND", b""))


IMAGES = {"red.png": png(255, 0, 0), "green.png": png(0, 255, 0), "blue.png": png(0, 0, 255)}

# The empty icon keeps the browser from asking for /favicon.ico.
PAGE = """<!DOCTYPE html>
<html><head><title>Through the proxy</title>
<link rel="icon" href="data:,">
<link rel="stylesheet" href="style.css">
<script src="script.js"></script>
</head><body>
<p id="styled">styled by the stylesheet</p>
%s
<p id="verdict">not rendered</p>
</body></html>
""" % "\n".join('<img src="%s" alt="%s">' % (name, name) for name in IMAGES)

STYLE = "#styled { color: rgb(1, 2, 3); }\n"

# Once everything has loaded, the script writes into the page what it found:
# how many images were decoded at their size, and the colour the stylesheet gave.
SCRIPT = """window.addEventListener("load", function () {
  var shown = 0;
  for (var i = 0; i < document.images.length; i++)
    if (document.images[i].complete && document.images[i].naturalWidth === %d) shown++;
  var colour = getComputedStyle(document.getElementById("styled")).color;
  document.getElementById("verdict").textContent = "images shown: " + shown + ", text colour: " + colour;
});
""" % IMAGE_SIZE

VERDICT = "images shown: %d, text colour: rgb(1, 2, 3)" % len(IMAGES)
RESOURCES = ["index.html", "style.css", "script.js"] + list(IMAGES)

# nginx closes /closed without an answer, so the proxy answers with its
# error page; being of the same origin as this page, the frame can be read
# by its script.
ERROR_PAGE_PROBE = """<!DOCTYPE html>
<html><head><title>Error page probe</title><link rel="icon" href="data:,"></head><body>
<iframe id="error" src="/closed"></iframe>
<p id="verdict">not rendered</p>
<script>
window.addEventListener("load", function () {
  var page = document.getElementById("error").contentDocument;
  document.getElementById("verdict").textContent = page.title + " in " + page.compatMode;
});
</script>
</body></html>
"""


@unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/install-deps.sh installs it)")
class BrowserPageLoad(ProxyTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for name, data in [("index.html", PAGE), ("style.css", STYLE), ("script.js", SCRIPT)] + list(IMAGES.items()):
            cls.nginx.write("browser/" + name, data)
        cls.nginx.write("error-probe.html", ERROR_PAGE_PROBE)

    def browse(self, url):
        """Chromium's DOM of the page after it loaded, with the proxy as its
        only way out; its own output is kept for failure messages."""
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.workdir.path)
        # "<-loopback>" removes the implicit bypass of loopback addresses, so
        # that requests to nginx on 127.0.0.1 go through the proxy too.
        command = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--proxy-server=http://127.0.0.1:%d" % self.port, "--proxy-bypass-list=<-loopback>",
                   "--user-data-dir=" + profile, "--dump-dom", url]
        # Its sandbox refuses to run as root.
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        # Everything the browser writes stays in its temporary folder.
        env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=profile, XDG_CACHE_HOME=profile)
        dom_path, output_path = os.path.join(profile, "dom.html"), os.path.join(profile, "output.txt")
        with open(dom_path, "wb") as dom, open(output_path, "wb") as output:
            browser = subprocess.Popen(command, stdout=dom, stderr=output, stdin=subprocess.DEVNULL, env=env,
                                       start_new_session=True)
        finished = "Chromium finished"
        try:
            browser.wait(timeout=BROWSER_TIMEOUT)
        except subprocess.TimeoutExpired:
            finished = "Chromium did not finish within %d s" % BROWSER_TIMEOUT
        finally:
            # The browser's helper processes share its process group.
            try:
                os.killpg(browser.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            browser.wait()
        self.browser_output = "%s; its last output:\n%s" % (finished, read_text(output_path)[-3000:])
        return read_text(dom_path)

    def test_a_page_and_its_sub_resources_load_through_the_proxy(self):
        base = self.url("/browser/")
        dom = self.browse(base + "index.html")
        self.assertIn('<p id="verdict">%s</p>' % VERDICT, dom, self.browser_output)

        # The proxy relayed each resource once, and nginx saw no request that
        # did not come through the proxy.
        def relayed():
            lines = [line.split() for line in read_text(self.access_log).splitlines()]
            return sorted((l[6][len(base):], l[3]) for l in lines if len(l) > 6 and l[6].startswith(base))
        expected = sorted((name, "TCP_MISS/200") for name in RESOURCES)
        self.assertTrue(wait_for(lambda: relayed() == expected), relayed())
        def served():
            return sorted(line.split()[2] for line in self.nginx.access_log().splitlines())
        self.assertTrue(wait_for(lambda: served() == sorted("/browser/" + name for name in RESOURCES)), served())

    def test_the_proxys_error_page_renders_in_standards_mode(self):
        dom = self.browse(self.url("/error-probe.html"))
        self.assertIn('<p id="verdict">Connection failed in CSS1Compat</p>', dom, self.browser_output)


if __name__ == "__main__":
    unittest.main()
