"""The web interface end to end through curl: the front door (templates,
the right, the origin form, the Referer check, form arguments), the login
and its cookie, the configuration editor, the load and save pages, and the
XML export."""

import calendar
import concurrent.futures
import email.utils
import os
import re
import socket
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ElementTree

from peers import OneAnswerServer, proxy_config, raw_exchange, split_answer
from support import Daemon, Workdir, free_port, read_text
from web_support import (NAME, PASSWORD, REFERER, USER, WebCase, editor_form, field_values, form_with, item_ids)


class FrontDoor(WebCase):
    def test_what_each_path_may_do(self):
        cases = [
            # label, port, how the request is made, path, status, a text the answer holds
            ("a template without the right", "plain", "proxy", "/template/logo", 200, "image/gif"),
            ("the user's statistics without the right", "plain", "proxy", "/userstats", 200, "web interface for"),
            ("a page without the right", "plain", "proxy", "/config", 403, "Access denied"),
            ("a query without the right", "plain", "proxy", "/?x=1", 403, "Access denied"),
            ("a name that only begins like the template prefix", "plain", "proxy", "/templatelogo", 403,
             "Access denied"),
            ("a template no one has", "plain", "proxy", "/template/nosuch", 404, "/template/nosuch not found"),
            ("a template name with a query", "open", "proxy", "/template/logo?x=1", 404, "not found"),
            ("the front page asks for the login", "login", "proxy", "/", 200, "Web interface login"),
            ("the bare origin-form name", "login", "origin", "/" + NAME, 302, ""),
            ("the origin-form name and more letters", "login", "origin", "/" + NAME + "x", 302, ""),
            ("the origin-form name and a slash", "login", "origin", "/" + NAME.upper() + "/", 200,
             "Web interface login"),
            ("the statistics path is an ordinary path in the origin form", "plain", "origin",
             "/" + NAME + "/userstats", 403, "Access denied"),
            ("a Host header that names the interface", "open", "host", "/config", 200,
             "Select a Section to Configure"),
            ("the export needs no login", "login", "proxy", "/xml", 200, "<corvadine>"),
            ("the export needs the right", "plain", "proxy", "/xml", 403, "Access denied"),
        ]
        ports = {"plain": self.plain_port, "open": self.open_port, "login": self.port}
        for label, who, form, path, status, text in cases:
            with self.subTest(label):
                port = ports[who]
                if form == "proxy":
                    got, headers, body = self.page(path, port=port)
                elif form == "origin":
                    got, headers, body = self.curl("http://127.0.0.1:%d%s" % (port, path), proxy=False)
                else:
                    got, headers, body = self.curl("-H", "Host: " + NAME, "http://127.0.0.1:%d%s" % (port, path),
                                                   proxy=False)
                self.assertEqual(status, got, body[-1000:])
                answer = str(headers) + body.decode(errors="replace")
                self.assertIn(text, answer)
                if status == 302:
                    self.assertEqual(NAME + "/", headers.get("location"))
                    self.assertEqual("0", headers.get("content-length"))
        self.wait_for_log("request for web interface from 127.0.0.1")

    def test_without_an_acceptable_referer_no_argument_is_read(self):
        cases = [
            # label, Referer, whether the page and its arguments are taken, the log line
            ("no Referer", None, False, "web interface request without referer"),
            ("a foreign Referer", "http://evil.example/", False,
             "web interface request from invalid referer (http://evil.example/)"),
            ("the name alone", "http://" + NAME, False, "web interface request from invalid referer (http://%s)" % NAME),
            ("https", "https://%s/" % NAME, False, "web interface request from invalid referer (https://%s/)" % NAME),
            ("the name and a path", "http://%s/x" % NAME.upper(), True, None),
            ("the name and a port", "http://%s:80/" % NAME, True, None),
            ("the proxy's host name", "http://proxy.test/config", True, None),
        ]
        for label, referer, taken, line in cases:
            with self.subTest(label):
                page = self.text("/config?section=access", port=self.open_port, referer=referer)
                self.assertIn("Top Menu", page)
                # With a query and no arguments read, the path matches no page.
                self.assertEqual(taken, "Select a Section to Configure" in page)
                self.assertEqual(taken, "access section" in page)
                if line:
                    self.wait_for_log(line)
        page = self.text("/config", port=self.open_port, data={"section": "access"})
        self.assertIn("Select a Section to Configure", page)
        self.assertNotIn("access section", page, "a form posted without a Referer is not read")

    def test_form_arguments(self):
        cases = [
            # the query's text, what the search box's two fields then hold
            ("matchname=a&x=1&matchname=b", "b", ""),
            ("matchname=x=1&matchvalue=y", "", "y"),
            ("matchname=1=2", "", ""),
            ("q&matchname=c", "", ""),
            ("matchname=a&b", "a", ""),
            ("%6datchname=%41+b&matchvalue=c%20d", "A b", "c d"),
            ("matchname=%3Cb%3E%22x%22", "&lt;b&gt;&quot;x&quot;", ""),
        ]
        for query, name, value in cases:
            with self.subTest(query):
                page = self.text("/config?" + query, port=self.open_port, referer=REFERER)
                self.assertIn('name="matchname" value="%s"' % name, page)
                self.assertIn('name="matchvalue" value="%s"' % value, page)
        # A section name no section has lands in the search box, escaped.
        page = self.text("/config?section=%22%3E%3Cb%3E", port=self.open_port, referer=REFERER)
        self.assertIn('<input type="hidden" name="section" value="&quot;&gt;&lt;b&gt;">', page)
        self.assertNotIn('"><b>', page)

    def test_form_bodies_past_the_bound_are_not_read(self):
        for size, taken in [(500 * 1024, True), (2 * 1024 * 1024, False)]:
            with self.subTest(size=size):
                body = self.workdir.write("form-%d.txt" % size, "section=access&pad=" + "x" * size)
                status, headers, page = self.page("/config", port=self.open_port, referer=REFERER, data="@" + body)
                self.assertEqual(200, status)
                self.assertEqual(taken, b"access section" in page)
                self.assertEqual("close" if not taken else "keep-alive", headers.get("connection"))
        page = self.text("/config?section=cache", port=self.open_port, referer=REFERER)
        self.assertIn("cache section", page, "the proxy goes on serving")

    def test_the_title_names_the_proxy_escaped(self):
        page = self.text("/", port=self.open_port)
        self.assertIn("<title>Corvadine ntlm.RC1.0 web interface for proxy.test</title>", page)
        self.assertIn('<body onMouseMove="overhere()">\n<div id="ToolTip"></div>', page)
        self.assertIn("function EnterContent(", page)
        self.assertIn("table.entryeditdialog", page)
        self.assertIn('<img src="/template/logo"', page)


class TextsFromOutsideAreEscaped(WebCase):
    """The proxy's host name (here given by -H) and the configuration
    file's name are the administrator's, yet land in pages escaped."""

    daemon_args = ["-H", 'proxy"<b>&']
    config_name = 'odd "name" <&>.xml'

    def test_the_title_and_the_file_forms(self):
        page = self.text("/", port=self.open_port)
        self.assertIn("web interface for proxy&quot;&lt;b&gt;&amp;</title>", page)
        self.assertNotIn('proxy"<b>', page)
        escaped = self.workdir.config.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;").replace(
            ">", "&gt;")
        for path in ("/load", "/save"):
            with self.subTest(path):
                self.assertIn('name="filename" value="%s" size="80"' % escaped, self.text(path, port=self.open_port))


class Login(WebCase):
    # West of UTC: a cookie dated from the local time would have expired
    # before it reached the browser.
    timezone = "America/New_York"

    def login(self, jar, referer=REFERER, password=PASSWORD):
        return self.page("/config", referer=referer, jar=jar,
                         data={"username": USER, "password": password, "section": "access"})

    def jar(self, name):
        return self.workdir.file(name)

    def test_a_login_sets_the_cookie_and_shows_the_page_in_the_same_answer(self):
        status, headers, body = self.page("/config")
        self.assertEqual(200, status)
        self.assertIn(b"Web interface login", body)
        self.assertNotIn("set-cookie", headers)

        jar = self.jar("login.jar")
        before = time.time()
        status, headers, body = self.page("/config", referer=REFERER, jar=jar,
                                          data={"username": USER, "password": PASSWORD})
        self.assertEqual(200, status)
        self.assertIn(b"Top Menu", body)
        self.assertIn(b"Select a Section to Configure", body)
        cookie = headers["set-cookie"]
        self.assertRegex(cookie, r"^login=[./0-9a-zA-Z]+; path=/; expires=[^;]+; HttpOnly$")
        expires = re.search(r"expires=([^;]+)", cookie).group(1)
        expiry = calendar.timegm(time.strptime(expires, "%a, %d-%b-%Y %H:%M:%S GMT"))
        self.assertAlmostEqual(before + 3600, expiry, delta=30)
        date = email.utils.parsedate_to_datetime(headers["date"]).timestamp()
        self.assertAlmostEqual(before, date, delta=30, msg="the Date line is a true HTTP date")

        # The cookie alone, kept by curl because it has not expired, logs in.
        status, headers, body = self.page("/config", jar=jar)
        self.assertIn(b"Top Menu", body)
        self.assertNotIn(b"Web interface login", body)
        self.assertIn("login=", headers.get("set-cookie", ""), "every accepted request renews the cookie")

    def test_what_does_not_log_in(self):
        cases = [
            ("a wrong password", REFERER, "wrong"),
            ("no Referer", None, PASSWORD),
            ("a foreign Referer", "http://elsewhere.example/", PASSWORD),
        ]
        for label, referer, password in cases:
            with self.subTest(label):
                status, headers, body = self.page("/config", referer=referer,
                                                  data={"username": USER, "password": password})
                self.assertIn(b"Web interface login", body)
                self.assertNotIn("set-cookie", headers)

    def token(self):
        _, headers, _ = self.login(self.jar("token.jar"))
        return re.match(r"login=([^;]+)", headers["set-cookie"]).group(1)

    def raw_page(self, *lines):
        head = "GET http://%s/config HTTP/1.1\r\nConnection: close\r\n%s\r\n" % (NAME, "".join(l + "\r\n" for l in lines))
        return split_answer(raw_exchange(self.port, head.encode()))

    def test_only_the_first_cookie_line_and_its_first_login_count(self):
        token = self.token()
        cases = [
            ("the first line", ["Cookie: login=%s" % token], True),
            ("among other cookies", ["Cookie: a=1; login=%s; b=2" % token], True),
            ("in the second line", ["Cookie: a=1", "Cookie: login=%s" % token], False),
            ("after a stale one", ["Cookie: login=stale; login=%s" % token], False),
            ("in a line of another name", ["cookie: login=%s" % token], False),
        ]
        for label, lines, accepted in cases:
            with self.subTest(label):
                status, headers, body = self.raw_page(*lines)
                self.assertEqual(200, status)
                self.assertEqual(accepted, b"Top Menu" in body)
                if accepted:
                    # The login alone goes back, never the other cookies of the line.
                    self.assertTrue(headers["set-cookie"].startswith("login=%s; path=/; expires=" % token))
                    self.assertNotIn("a=1", headers["set-cookie"])

    def test_sixteen_logins_at_once(self):
        def one(n):
            jar = self.jar("concurrent-%d.jar" % n)
            _, headers, body = self.login(jar)
            first = b"access section" in body and headers.get("set-cookie", "").startswith("login=")
            _, _, again = self.page("/config", jar=jar)
            return first and b"Top Menu" in again
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            results = list(pool.map(one, range(16)))
        self.assertEqual([True] * 16, results)

    def test_an_empty_interface_password_asks_for_nothing(self):
        status, headers, body = self.page("/config", port=self.open_port)
        self.assertIn(b"Top Menu", body)
        self.assertNotIn("set-cookie", headers)

    def test_the_login_forms_action_is_the_escaped_path(self):
        status, _, body = self.raw_page()
        self.assertIn(b'<form action="/config" method="POST">', body)
        head = 'GET http://%s/config?a="><b>x HTTP/1.1\r\nConnection: close\r\n\r\n' % NAME
        status, _, body = split_answer(raw_exchange(self.port, head.encode()))
        self.assertEqual(200, status)
        self.assertIn(b'action="/config?a=&quot;&gt;&lt;b&gt;x"', body)
        self.assertNotIn(b'"><b>x', body)


# The baseline the editor cases start from: three template rules and one
# profile rule with two active time fields.
BASELINE = """<?xml version="1.0" ?>
<corvadine>
    <templates>
        <directory/>
%s
    </templates>
    <profiles>
        <profile><enabled>true</enabled><comment>hours</comment><verbose>false</verbose><profiles></profiles>
        <protocol></protocol><host></host><file></file><mimetype></mimetype><ports></ports><urlcommands></urlcommands>
        <proxy_hostname></proxy_hostname><request_header></request_header><response_header></response_header>
        <month active="false">january,december</month><mday active="false">1,31</mday>
        <wday active="true">monday,friday</wday><hour active="true">8,17</hour><minute active="false">0,59</minute>
        <time_mode>1</time_mode><add>workhours</add><remove></remove></profile>
    </profiles>
</corvadine>
""" % "\n".join(
    "<template><enabled>true</enabled><comment>rule %s</comment><profiles></profiles><name>rule-%s</name>"
    "<file></file><mimetype>text/html</mimetype><code>-1</code><type>file</type><parse>true</parse></template>" %
    (n, n) for n in "abc")


class Editor(WebCase):
    def setUp(self):
        self.baseline = self.workdir.write("baseline.xml", BASELINE)
        page = self.text("/load", port=self.open_port, referer=REFERER,
                         data={"filename": self.baseline, "overwrite": "yes"})
        self.assertIn("File loaded", page)

    def section(self, name="templates"):
        return self.text("/config?section=" + name, port=self.open_port, referer=REFERER)

    def names(self):
        return field_values(self.section(), "Name")

    def ids(self):
        return dict(zip(self.names(), item_ids(self.section(), "templates", "template")))

    def post(self, fields):
        return self.text("/config", port=self.open_port, referer=REFERER, data=urllib.parse.urlencode(fields))

    def dialog(self, section, subsection, item=None):
        query = "section=%s&subsection=%s&dialog=show" % (section, subsection)
        if item is not None:
            query += "&id=%d" % item
        return editor_form(self.text("/config?" + query, port=self.open_port, referer=REFERER))

    def edit(self, name, changes=(), dropped=()):
        return self.post(form_with(self.dialog("templates", "template", self.ids()[name]), changes, dropped))

    def command(self, action, name, **extra):
        fields = {"section": "templates", "subsection": "template", "action": action, "id": self.ids()[name]}
        fields.update(extra)
        return self.post(fields)

    def test_the_editor_as_a_table(self):
        cases = [
            ("add", lambda: self.post(form_with(self.dialog("templates", "template"),
                                                {"F3": "rule-new", "F1": "added"})),
             ["rule-a", "rule-b", "rule-c", "rule-new"], None),
            ("edit", lambda: self.edit("rule-b", {"F3": "rule-B"}), ["rule-a", "rule-B", "rule-c"], None),
            ("an edit with a flawed field changes nothing", lambda: self.edit("rule-b", {"F3": "rule-X", "F6": "12x"}),
             ["rule-a", "rule-b", "rule-c"], "<li>Status must be an integer</li>"),
            ("delete", lambda: self.command("delete", "rule-b"), ["rule-a", "rule-c"], None),
            ("clone", lambda: self.command("clone", "rule-b"), ["rule-a", "rule-b", "rule-b", "rule-c"], None),
            ("up", lambda: self.command("shift", "rule-b", direction="up"), ["rule-b", "rule-a", "rule-c"], None),
            ("down", lambda: self.command("shift", "rule-b", direction="down"), ["rule-a", "rule-c", "rule-b"], None),
            ("top", lambda: self.command("shift", "rule-c", direction="top"), ["rule-c", "rule-a", "rule-b"], None),
            ("bottom", lambda: self.command("shift", "rule-a", direction="bottom"), ["rule-b", "rule-c", "rule-a"],
             None),
            ("up from the top", lambda: self.command("shift", "rule-a", direction="up"), ["rule-a", "rule-b", "rule-c"],
             None),
            ("an id no item has", lambda: self.post({"section": "templates", "subsection": "template",
                                                     "action": "delete", "id": "999999999"}),
             ["rule-a", "rule-b", "rule-c"], "<li>Entry ID doesn't exist</li>"),
        ]
        for label, act, names, message in cases:
            with self.subTest(label):
                self.setUp()
                page = act()
                if message:
                    self.assertIn(message, page)
                    self.assertNotIn("templates section", page, "only the error list is shown")
                else:
                    self.assertIn("templates section", page)
                self.assertEqual(names, self.names())

    def test_a_moved_item_takes_a_new_id(self):
        before = self.ids()
        self.command("shift", "rule-b", direction="up")
        after = self.ids()
        self.assertNotEqual(before["rule-b"], after["rule-b"])
        self.assertEqual(before["rule-a"], after["rule-a"])
        # A link to the old place no longer names anything.
        page = self.post({"section": "templates", "subsection": "template", "action": "delete",
                          "id": before["rule-b"]})
        self.assertIn("Entry ID doesn't exist", page)

    def test_an_unticked_optional_field_keeps_its_text(self):
        profile = item_ids(self.section("profiles"), "profiles", "profile")[0]
        fields = self.dialog("profiles", "profile", profile)
        self.assertIn(("F15_active", "on"), fields)
        self.assertIn("Weekdays", self.section("profiles"))
        page = self.post(form_with(fields, dropped=["F15_active"]))
        self.assertIn("profiles section", page)
        self.assertNotIn('<td width="20%">Weekdays</td>', page)
        self.assertIn('<td width="20%">Hours</td>', page)
        saved = self.workdir.file("unticked.xml")
        self.assertIn("File saved", self.text("/save", port=self.open_port, referer=REFERER,
                                              data={"filename": saved}))
        self.assertIn('<wday active="false">monday,friday</wday>', read_text(saved))

    def test_the_section_level_form(self):
        fields = [("section", "templates"), ("action", "global"), ("F0", "/srv/pages")]
        self.assertIn("templates section", self.post(fields))
        self.assertIn('name="F0" value="/srv/pages"', self.section())

    def test_a_search_across_every_section(self):
        query = urllib.parse.urlencode({"matchname": "^comment$", "matchvalue": "^rule b$"})
        page = self.text("/config?" + query, port=self.open_port, referer=REFERER)
        self.assertIn("templates section", page)
        self.assertIn("profiles section", page)
        self.assertIn("access section", page)
        self.assertEqual(["rule-b"], field_values(page, "Name"))
        self.assertNotIn('name="action" value="global"', page, "a search shows no section-level form")

    def test_a_section_no_one_has(self):
        page = self.text("/config?section=nowhere", port=self.open_port, referer=REFERER)
        self.assertIn("Select a Section to Configure", page)
        self.assertNotIn(" section</td>", page)
        self.assertIn('<option value="templates" >Templates', page)
        page = self.section()
        self.assertIn('<option value="templates" selected>Templates', page)


class LoadAndSave(WebCase):
    def load(self, filename, overwrite="yes"):
        return self.text("/load", port=self.open_port, referer=REFERER,
                         data={"filename": filename, "overwrite": overwrite})

    def save(self, filename):
        return self.text("/save", port=self.open_port, referer=REFERER, data={"filename": filename})

    def test_the_forms_are_prefilled_with_the_configuration_file(self):
        config = self.workdir.config
        for path in ("/load", "/save"):
            with self.subTest(path):
                page = self.text(path, port=self.open_port)
                self.assertIn('name="filename" value="%s" size="80"' % config, page)
        self.assertIn('name="overwrite" value="yes" checked', self.text("/load", port=self.open_port))

    def test_loads(self):
        good = self.workdir.write("good.xml", proxy_config(self.port))
        broken = self.workdir.write("broken.xml", "<corvadine><access>")
        not_found = OneAnswerServer(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        self.addCleanup(not_found.stop)
        document = read_text(self.workdir.config).encode()
        served = OneAnswerServer(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" %
                                 len(document) + document)
        self.addCleanup(served.stop)
        cases = [
            ("a good file", good, "File loaded"),
            ("a missing file", self.workdir.file("missing.xml"), "Load failed"),
            ("a broken document", broken, "Load failed"),
            ("a URL answering 404", "http://127.0.0.1:%d/config.xml" % not_found.port, "Load failed"),
            ("an unreachable URL", "http://127.0.0.1:%d/config.xml" % free_port(), "Load failed"),
            ("a URL answering a document", "http://127.0.0.1:%d/config.xml" % served.port, "File loaded"),
        ]
        for label, filename, outcome in cases:
            with self.subTest(label):
                page = self.load(filename)
                self.assertIn("<tr><td align=\"center\">\n%s\n</td></tr></table> </td></tr></table>" % outcome, page)
                self.assertIn("Top Menu", self.text("/", port=self.open_port), "the proxy goes on serving")

    def test_a_saved_document_loads_again(self):
        saved = self.workdir.file("saved.xml")
        page = self.save(saved)
        self.assertIn("<tr><td align=\"center\">\nFile saved\n</td></tr></table></td></tr></table>", page)
        root = ElementTree.parse(saved).getroot()
        self.assertEqual("corvadine", root.tag)
        self.assertIsNotNone(root.find("access"))
        self.assertIn("File loaded", self.load(saved))
        self.assertIn("Saved failed", self.save("/nonexistent-folder/saved.xml"))

    def test_a_merging_load_adds_the_items(self):
        before = len(item_ids(self.text("/config?section=access", port=self.open_port, referer=REFERER),
                              "access", "allow"))
        saved = self.workdir.file("merge.xml")
        self.save(saved)
        self.assertIn("File loaded", self.load(saved, overwrite="no"))
        after = item_ids(self.text("/config?section=access", port=self.open_port, referer=REFERER), "access", "allow")
        self.assertEqual(2 * before, len(after))
        self.assertIn("File loaded", self.load(saved, overwrite="yes"))


class Export(WebCase):
    def test_the_export(self):
        head = "GET http://%s/xml HTTP/1.1\r\nHost: %s\r\n\r\n" % (NAME, NAME)
        started = time.monotonic()
        raw = raw_exchange(self.port, head.encode(), timeout=20)
        self.assertLess(time.monotonic() - started, 10, "the connection closes after the document")
        status, headers, body = split_answer(raw)
        self.assertEqual(200, status)
        self.assertEqual("text/xml", headers.get("content-type"))
        self.assertEqual("no-cache", headers.get("cache-control"))
        self.assertEqual("close", headers.get("connection"))
        self.assertNotIn("content-length", headers)
        self.assertRegex(headers.get("last-modified", ""), r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        root = ElementTree.fromstring(body)
        self.assertEqual("corvadine", root.tag)
        self.assertEqual(PASSWORD, root.find("access/allow/interface_password").text,
                         "every secret of the configuration is in the export")


# Many items, so that the export is far larger than what the sockets of a
# reader that never reads can hold.
MANY_RULES = "<templates><directory/>%s</templates>" % "".join(
    "<template><enabled>false</enabled><comment>rule %d with a comment long enough to fill the export</comment>"
    "<profiles></profiles><name>unused-%d</name><file></file><mimetype>text/html</mimetype><code>-1</code>"
    "<type>file</type><parse>true</parse></template>" % (n, n) for n in range(6000))


class ExportToAReaderThatNeverReads(WebCase):
    # Small socket buffers on the proxy's side of the client connections.
    daemon_args = ["-b", "8192:8192"]
    extra_config = MANY_RULES

    def test_a_save_answers_meanwhile(self):
        stalled = socket.socket()
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", self.open_port))
        stalled.sendall(("GET http://%s/xml HTTP/1.1\r\nHost: %s\r\n\r\n" % (NAME, NAME)).encode())
        time.sleep(1)
        started = time.monotonic()
        page = self.text("/save", port=self.open_port, referer=REFERER, data={"filename": self.workdir.file("s.xml")})
        self.assertIn("File saved", page)
        self.assertLess(time.monotonic() - started, 5)
        self.assertIn("unused-5999", read_text(self.workdir.file("s.xml")))


class ShippedConfiguration(WebCase):
    """The sample configuration: the loopback rule alone has the interface
    right, with a login."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = Workdir()
        cls.addClassCleanup(cls.workdir.remove)
        cls.port = free_port()
        cls.daemon = Daemon(cls.workdir, ["-L", "127.0.0.1:%d" % cls.port])
        cls.addClassCleanup(cls.daemon.stop)
        if not cls.daemon.wait_for_log("listening on 127.0.0.1:%d" % cls.port):
            raise RuntimeError("daemon did not start:\n" + cls.daemon.log())

    def test_the_shipped_login(self):
        config = ElementTree.parse(os.path.join(os.environ.get("CORVADINE_SOURCE", "../.."), "conf",
                                                "corvadine.xml")).getroot()
        rules = config.findall("access/allow") + config.findall("access/deny")
        with_right = [r for r in rules if "interface" in (r.findtext("rights") or "").split(",")]
        self.assertEqual(1, len(with_right))
        self.assertEqual("127.0.0.1", with_right[0].findtext("clients"))
        user, password = with_right[0].findtext("interface_user"), with_right[0].findtext("interface_password")
        self.assertTrue(user and password)
        self.assertIn(b"Web interface login", self.page("/")[2])
        jar = self.workdir.file("shipped.jar")
        body = self.page("/", referer="http://%s/" % NAME, jar=jar, data={"username": user, "password": password})[2]
        self.assertIn(b"Top Menu", body)


if __name__ == "__main__":
    unittest.main()
