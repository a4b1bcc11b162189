"""Helpers of the web interface's system tests: a daemon whose access rules
give the interface right in three ways, curl requests for the reserved host
name, and the form a browser would submit from a page."""

import html
import html.parser
import os
import re
import subprocess
import unittest
import urllib.parse

from peers import ALL_RIGHTS, CURL, access_rule, proxy_config, split_answer
from support import Daemon, Workdir, free_port

NAME = "corvadine.lan"
# A Referer the interface accepts: its own name, then "/".
REFERER = "http://%s/config" % NAME
NO_INTERFACE = ALL_RIGHTS.replace("interface,", "")
USER, PASSWORD = "admin", "secret"


@unittest.skipUnless(CURL, "curl is needed")
class WebCase(unittest.TestCase):
    """One daemon for the class, listening on three loopback ports: on
    `port` the rule gives every right and asks for the interface login
    admin/secret; on `plain_port` every right but the interface; on
    `open_port` every right and no login."""

    timezone = None   # TZ of the daemon, when not the tests' own
    general = {}
    daemon_args = []
    extra_config = ""
    config_name = "corvadine.xml"

    @classmethod
    def setUpClass(cls):
        cls.workdir = Workdir()
        cls.addClassCleanup(cls.workdir.remove)
        cls.port, cls.plain_port, cls.open_port = free_port(), free_port(), free_port()
        rules = (access_rule(interfaces="127.0.0.1:%d" % cls.port, interface_user=USER, interface_password=PASSWORD) +
                 access_rule(interfaces="127.0.0.1:%d" % cls.plain_port, rights=NO_INTERFACE) +
                 access_rule(interfaces="127.0.0.1:%d" % cls.open_port))
        config = proxy_config(cls.port, cls.general, extra=cls.extra_config, access=rules,
                              more_ports=(cls.plain_port, cls.open_port))
        cls.workdir.config = cls.workdir.write(cls.config_name, config)
        env = dict(os.environ, TZ=cls.timezone) if cls.timezone else None
        cls.daemon = Daemon(cls.workdir, list(cls.daemon_args), env=env)
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_for_log("listening on 127.0.0.1:%d" % cls.open_port):
            raise RuntimeError("daemon did not start:\n" + cls.daemon.log())

    def curl(self, *args, port=None, proxy=True):
        """Status, headers (lower-case names) and body of one answer."""
        command = [CURL, "-sS", "-g", "-i", "--max-time", "20"]
        if proxy:
            command += ["-x", "http://127.0.0.1:%d" % (port or self.port)]
        result = subprocess.run(command + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertEqual(0, result.returncode, result.stderr.decode(errors="replace"))
        return split_answer(result.stdout)

    def page(self, path, port=None, referer=None, data=None, jar=None, extra=()):
        """An interface page through the proxy: a POST of `data` (a dict or
        text) when given, with the Referer and the cookie jar when given."""
        args = []
        if referer:
            args += ["-e", referer]
        if data is not None:
            args += ["--data-binary", data if isinstance(data, str) else urllib.parse.urlencode(data)]
        if jar:
            args += ["-b", jar, "-c", jar]
        return self.curl(*(args + list(extra) + ["http://%s%s" % (NAME, path)]), port=port)

    def text(self, path, **kwargs):
        status, _, body = self.page(path, **kwargs)
        self.assertEqual(200, status, body[-2000:])
        return body.decode(errors="replace")

    def log(self):
        return self.daemon.log()

    def wait_for_log(self, text, timeout=10):
        self.assertTrue(self.daemon.wait_for_log(text, timeout), "%r not logged:\n%s" % (text, self.log()[-3000:]))


class FormParser(html.parser.HTMLParser):
    """The forms of a page and what a browser submits from each: text,
    hidden and password inputs, checked radios and boxes, the selected
    option of each list, and text areas."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.forms = []
        self.select = None
        self.textarea = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a.get("action"), "fields": [], "selects": {}})
            return
        if not self.forms:
            return
        fields = self.forms[-1]["fields"]
        if tag == "input":
            kind = (a.get("type") or "text").lower()
            if kind in ("radio", "checkbox"):
                if "checked" in a:
                    fields.append((a["name"], a.get("value") or "on"))
            elif kind != "submit" and a.get("name"):
                fields.append((a["name"], a.get("value") or ""))
        elif tag == "select":
            self.select = a.get("name")
            self.forms[-1]["selects"][self.select] = []
        elif tag == "option" and self.select is not None:
            self.forms[-1]["selects"][self.select].append((a.get("value", ""), "selected" in a))
        elif tag == "textarea":
            self.textarea = [a.get("name"), ""]

    def handle_endtag(self, tag):
        if tag == "select" and self.select is not None:
            options = self.forms[-1]["selects"][self.select]
            chosen = [v for v, selected in options if selected] or [v for v, _ in options[:1]]
            self.forms[-1]["fields"].append((self.select, chosen[0] if chosen else ""))
            self.select = None
        elif tag == "textarea" and self.textarea is not None:
            self.forms[-1]["fields"].append(tuple(self.textarea))
            self.textarea = None

    def handle_data(self, data):
        if self.textarea is not None:
            self.textarea[1] += data


def editor_form(page):
    """The fields of the page's add or edit dialog, in order."""
    parser = FormParser()
    parser.feed(page)
    for form in parser.forms:
        if any(name == "subsection" for name, _ in form["fields"]):
            return list(form["fields"])
    raise AssertionError("no dialog on the page:\n" + page[-3000:])


def form_with(fields, changes=(), dropped=()):
    """The fields with values replaced or added, and names left out."""
    changes = dict(changes)
    result = [(n, changes.pop(n, v)) for n, v in fields if n not in dropped]
    return result + list(changes.items())


def item_ids(page, section, subsection):
    """The ids of the items the section page lists for the subsection, in order."""
    pattern = r"config\?section=%s&amp;subsection=%s&amp;dialog=show&amp;id=(\d+)" % (section, subsection)
    return [int(i) for i in re.findall(pattern, page)]


def field_values(page, comment):
    """The values the item tables show for the field, in order."""
    return [html.unescape(v) for v in re.findall(r'<td width="20%%">%s</td><td>(.*?)</td>' % re.escape(comment), page)]
