"""The web interface in a real browser: headless Chromium, driven through
chromium-driver, reaches the proxy's pages through the proxy itself. Error
pages and the login page show their logo from the reserved host name; an
administrator logs in, edits a section, sees a flawed field refused, saves
and loads the configuration; no page raises a script error."""

import json
import os
import shutil
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

try:
    import selenium  # noqa: F401
except ImportError:
    # Debian's python3-selenium belongs to the system's interpreter.
    SYSTEM_PYTHON = "/usr/bin/python3"
    if os.path.exists(SYSTEM_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and \
            not os.environ.get("CORVADINE_SYSTEM_PYTHON"):
        os.environ["CORVADINE_SYSTEM_PYTHON"] = "1"
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None

from support import free_port, read_text
from web_support import NAME, PASSWORD, USER, WebCase

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
PAGE_TIMEOUT = 30


@unittest.skipUnless(webdriver and CHROMIUM and CHROMEDRIVER,
                     "chromium, chromium-driver and python3-selenium are needed (scripts/install-deps.sh)")
class Browser(WebCase):
    def setUp(self):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=self.workdir.path)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profile,
                 "--proxy-server=http://127.0.0.1:%d" % self.port,
                 # Loopback addresses go through the proxy too.
                 "--proxy-bypass-list=<-loopback>"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        for flag in flags:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        # Everything the browser writes stays in its temporary folder.
        env = dict(os.environ, HOME=self.profile, XDG_CONFIG_HOME=self.profile, XDG_CACHE_HOME=self.profile)
        service = Service(CHROMEDRIVER, log_path=os.path.join(self.profile, "chromedriver.log"), env=env)
        self.driver = webdriver.Chrome(service=service, options=options)
        self.addCleanup(self.driver.quit)
        self.driver.set_page_load_timeout(PAGE_TIMEOUT)
        self.script_errors = []
        self.answers = {}

    def tearDown(self):
        self.collect_script_errors()
        self.assertEqual([], self.script_errors, "the pages raised script errors")

    def collect_script_errors(self):
        for entry in self.driver.get_log("browser"):
            if entry.get("source") == "javascript":
                self.script_errors.append(entry["message"])

    def open(self, url):
        self.driver.get(url)
        self.collect_script_errors()

    def wait_for_text(self, text):
        WebDriverWait(self.driver, PAGE_TIMEOUT).until(lambda d: text in d.page_source, "%r never shown" % text)

    def submit(self, element):
        """Clicks the submit button of the element's form (the interface's
        forms stand in tables, so the button is the form's without being
        inside it)."""
        button = self.driver.execute_script(
            "return Array.prototype.find.call(arguments[0].form.elements, function (e) {"
            " return e.type === 'submit'; });", element)
        button.click()
        WebDriverWait(self.driver, PAGE_TIMEOUT).until(
            lambda d: d.execute_script("return document.readyState") == "complete")
        self.collect_script_errors()

    def statuses(self, url):
        """The statuses of the answers the browser got for the URL, from its
        network events (a page of another origin may not read them)."""
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.responseReceived":
                response = message["params"]["response"]
                self.answers.setdefault(response["url"], []).append(response["status"])
        return self.answers.get(url, [])

    def logo_loaded(self):
        """Whether the page's logo came from the reserved host name with
        status 200 and was decoded with a width."""
        logo = "http://%s/template/logo" % NAME
        shown = self.driver.execute_script("""
            for (var i = 0; i < document.images.length; i++) {
                var image = document.images[i];
                if (image.src === arguments[0]) return image.complete && image.naturalWidth > 0;
            }
            return false;
        """, logo)
        if not shown:
            return "no decoded logo"
        return "shown" if 200 in self.statuses(logo) else "statuses %s" % self.statuses(logo)

    def test_error_pages_and_the_login_page_show_their_logo(self):
        refused = free_port()
        cases = [
            ("a host that does not resolve", "http://nonexistent.invalid/", "DNS Lookup failed"),
            ("a refused port", "http://127.0.0.1:%d/" % refused, "Connection failed"),
            ("the login page", "http://%s/" % NAME, "Web interface login"),
        ]
        for label, url, text in cases:
            with self.subTest(label):
                self.open(url)
                self.wait_for_text(text)
                WebDriverWait(self.driver, PAGE_TIMEOUT).until(lambda d: self.logo_loaded() == "shown",
                                                               "logo: " + self.logo_loaded())

    def field(self, name):
        return self.driver.find_element(By.NAME, name)

    def type_into(self, name, text):
        element = self.field(name)
        element.clear()
        element.send_keys(text)
        return element

    def link(self, href):
        return self.driver.find_element(By.CSS_SELECTOR, 'a[href="%s"]' % href)

    def follow(self, element):
        element.click()
        WebDriverWait(self.driver, PAGE_TIMEOUT).until(
            lambda d: d.execute_script("return document.readyState") == "complete")
        self.collect_script_errors()

    def choose_section(self, name):
        Select(self.field("section")).select_by_value(name)
        self.submit(self.field("section"))
        self.wait_for_text("%s section" % name)

    def rule_link(self, text):
        """The link of that text in the item table of the rule named browser-rule."""
        return self.driver.find_element(
            By.XPATH, "//table[@class='entrydialog'][.//td[text()='browser-rule']]//a[text()='%s']" % text)

    def hover_shows_help(self, element, text):
        ActionChains(self.driver).move_to_element(element).perform()
        tip = self.driver.find_element(By.ID, "ToolTip")
        WebDriverWait(self.driver, 5).until(lambda d: tip.is_displayed() and text in tip.get_attribute("innerHTML"),
                                            "the help %r was not shown" % text)
        self.collect_script_errors()

    def test_log_in_edit_save_and_load(self):
        self.open("http://%s/config" % NAME)
        self.wait_for_text("Web interface login")
        self.type_into("username", USER)
        self.submit(self.type_into("password", PASSWORD))
        self.wait_for_text("Top Menu")
        self.assertIn("Select a Section to Configure", self.driver.page_source)

        self.choose_section("templates")
        self.hover_shows_help(self.driver.find_element(By.XPATH, "//tr[@class='listhead']/td"), "Pages by name")

        # Add an item.
        self.follow(self.link("config?section=templates&subsection=template&dialog=show"))
        self.type_into("F3", "browser-rule")
        self.type_into("F1", "made in a browser")
        self.hover_shows_help(self.driver.find_element(By.XPATH, "//td[text()='Status']"), "HTTP status")
        self.submit(self.field("F3"))
        self.wait_for_text("browser-rule")
        self.assertIn("made in a browser", self.driver.page_source)

        # An edit with a flawed field: the error list, and nothing changes.
        self.follow(self.rule_link("Edit"))
        self.type_into("F1", "changed in a browser")
        self.submit(self.type_into("F6", "12x"))
        self.wait_for_text("Status must be an integer")
        self.follow(self.link("config"))
        self.choose_section("templates")
        self.assertIn("made in a browser", self.driver.page_source)
        self.assertNotIn("changed in a browser", self.driver.page_source)

        # Corrected, it is taken.
        self.follow(self.rule_link("Edit"))
        self.type_into("F1", "changed in a browser")
        self.submit(self.type_into("F6", "404"))
        self.wait_for_text("changed in a browser")

        # A help text with an apostrophe in it.
        self.choose_section("access")
        self.follow(self.link("config?section=access&subsection=allow&dialog=show"))
        self.hover_shows_help(self.driver.find_element(By.XPATH, "//td[text()='Web interface']"), "proxy's own")

        # Save to a scratch file, which holds the item and loads again.
        scratch = self.workdir.file("browser-saved.xml")
        self.open("http://%s/save" % NAME)
        self.submit(self.type_into("filename", scratch))
        self.wait_for_text("File saved")
        rules = ElementTree.parse(scratch).getroot().findall("templates/template")
        saved = [r for r in rules if r.findtext("name") == "browser-rule"]
        self.assertEqual(1, len(saved), read_text(scratch)[-2000:])
        self.assertEqual("changed in a browser", saved[0].findtext("comment"))
        self.assertEqual("404", saved[0].findtext("code"))
        self.open("http://%s/load" % NAME)
        self.submit(self.type_into("filename", scratch))
        self.wait_for_text("File loaded")


if __name__ == "__main__":
    unittest.main()
