"""Start-up through the configuration framework: the section schema, the
loadable modules and the configuration document, with the daemon run in the
foreground as a separate process."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support import free_port

BIN = os.environ["CORVADINE_BIN"]
SOURCE = os.environ["CORVADINE_SOURCE"]
BUILD = os.environ["CORVADINE_BUILD_DIR"]
MODULE_DIR = os.path.join(BUILD, "test-modules")

TESTMOD_CONFIG = """<corvadine>
    <testmod>
        <greeting>{greeting}</greeting>
        <count>{count}</count>
    </testmod>
</corvadine>
"""


class ConfigStartup(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvadine-startup-")
        self.modules = os.path.join(self.dir, "modules") + "/"
        os.mkdir(self.modules)
        self.log = os.path.join(self.dir, "log")
        self.schema = os.path.join(self.dir, "section.xml")
        shutil.copy(os.path.join(SOURCE, "conf", "section.xml"), self.schema)
        self.process = None

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.dir)

    def install_test_module(self):
        for name in ("libtestmod.so", "testmod.xml"):
            shutil.copy(os.path.join(MODULE_DIR, name), self.modules)

    def write_config(self, text):
        path = os.path.join(self.dir, "corvadine.xml")
        with open(path, "w") as config:
            config.write(text)
        return path

    def start(self, config, schema=None):
        command = [BIN, "-f", "-c", config, "-s", schema or self.schema, "-l", self.log, "-m", self.modules,
                   "-r", os.path.join(self.dir, "performance.log")]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        cwd=self.dir)

    def log_text(self):
        try:
            with open(self.log, errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def wait_for_exit(self):
        return self.process.wait(timeout=30)

    def wait_for_log(self, fragment):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if fragment in self.log_text():
                return
            self.assertIsNone(self.process.poll(), "the daemon ended early:\n" + self.log_text())
            time.sleep(0.05)
        self.fail("no log line with %r:\n%s" % (fragment, self.log_text()))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(0, self.process.wait(timeout=30))

    def test_flawed_value_stops_start_up(self):
        self.install_test_module()
        self.start(self.write_config(TESTMOD_CONFIG.format(greeting="hey", count="seven")))
        self.assertEqual(1, self.wait_for_exit())
        self.assertIn("flawed XML file, section testmod, element : count must be an integer, "
                      "but it is given value seven", self.log_text())
        self.assertNotIn("start-up hook ran", self.log_text())

    def test_module_section_is_loaded_and_its_hook_runs(self):
        self.install_test_module()
        self.start(self.write_config(TESTMOD_CONFIG.format(greeting="hey", count="7")))
        self.wait_for_log("testmod: start-up hook ran with greeting hey and count 7")
        self.assertIn("loaded " + self.modules + "libtestmod.so", self.log_text())
        self.stop()

    def test_schema_that_does_not_parse_stops_start_up(self):
        with open(self.schema, "w") as schema:
            schema.write("<section><broken></section>")
        self.start(self.write_config("<corvadine/>"))
        self.assertEqual(1, self.wait_for_exit())
        self.assertIn("Error when parsing section.xml: ", self.log_text())
        self.assertIn("Please correct errors in section.xml: ", self.log_text())

    def test_configuration_that_does_not_parse_stops_start_up(self):
        config = self.write_config("<corvadine><testmod></corvadine>")
        self.start(config)
        self.assertEqual(1, self.wait_for_exit())
        self.assertIn("config: cannot load " + config + ": ", self.log_text())

    def test_shipped_sample_starts_with_the_shipped_schema(self):
        # On a free port: the shipped one may be taken, and a proxy that can
        # open no listener stops.
        with open(os.path.join(SOURCE, "conf", "corvadine.xml")) as sample:
            text = sample.read()
        port = free_port()
        self.assertIn("<port>8080</port>", text)
        self.start(self.write_config(text.replace("<port>8080</port>", "<port>%d</port>" % port)),
                   os.path.join(SOURCE, "conf", "section.xml"))
        self.wait_for_log("listening on 127.0.0.1:%d" % port)
        self.stop()


if __name__ == "__main__":
    unittest.main()
