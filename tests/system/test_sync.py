"""Slave synchronisation between two daemons on loopback, every process in
one time zone: the sections a slave takes (-S, -E), its file written, an
unchanged master left alone; and masters that are down, answer 404, send
no usable date or lack a selected section."""

import os
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from peers import CURL, OneAnswerServer, access_rule, proxy_config
from support import BIN, Daemon, Workdir, free_port, local_stamp, read_text, wait_for
from web_support import NAME, REFERER

ZONE = "America/New_York"
# Every category, debug included: "already syncronized" is a debug line.
ALL_LEVELS = "268435455"


def templates(*names):
    return "<templates><directory/>%s</templates>" % "".join(
        "<template><enabled>true</enabled><comment>%s</comment><profiles></profiles><name>%s</name><file></file>"
        "<mimetype>text/html</mimetype><code>-1</code><type>file</type><parse>true</parse></template>" % (n, n)
        for n in names)


def profile(name):
    return """<profiles><profile><enabled>true</enabled><comment>%s</comment><verbose>false</verbose><profiles></profiles>
<protocol></protocol><host></host><file></file><mimetype></mimetype><ports></ports><urlcommands></urlcommands>
<proxy_hostname></proxy_hostname><request_header></request_header><response_header></response_header>
<month active="false">january,december</month><mday active="false">1,31</mday><wday active="false">sunday,saturday</wday>
<hour active="false">0,23</hour><minute active="false">0,59</minute><time_mode>1</time_mode><add>%s</add><remove></remove>
</profile></profiles>""" % (name, name)


def names_in(path, section, subsection, field):
    """The values of one field of a section's items in a configuration file."""
    root = ElementTree.parse(path).getroot()
    return [item.findtext(field) for item in root.findall("%s/%s" % (section, subsection))]


def environment():
    return dict(os.environ, TZ=ZONE)


class SyncCase(unittest.TestCase):
    def setUp(self):
        self.workdir = Workdir()
        self.addCleanup(self.workdir.remove)

    def slave(self, master_port, *args):
        """A slave of the master at that port, stepping every second, whose
        own configuration has a template and a profile of its own."""
        folder = tempfile.mkdtemp(prefix="slave-", dir=self.workdir.path)
        self.slave_port = free_port()
        self.slave_config = os.path.join(folder, "slave.xml")
        with open(self.slave_config, "w") as f:
            f.write(proxy_config(self.slave_port, access=access_rule(interface_user="slave"),
                                 extra=templates("slave-page") + profile("slave-profile")))
        self.slave_log = os.path.join(folder, "slave.log")
        work = Workdir()
        self.addCleanup(work.remove)
        work.config, work.log = self.slave_config, self.slave_log
        daemon = Daemon(work, ["-M", "127.0.0.1:%d" % master_port, "-I", "1", "-d", ALL_LEVELS] + list(args),
                        env=environment())
        self.addCleanup(daemon.stop)
        self.assertTrue(daemon.wait_for_log("listening on 127.0.0.1:%d" % self.slave_port),
                        "slave did not start:\n" + daemon.log())
        return daemon

    def wait_for_count(self, daemon, text, count, timeout=15):
        self.assertTrue(wait_for(lambda: daemon.log().count(text) >= count, timeout),
                        "%r not logged %d times:\n%s" % (text, count, daemon.log()[-3000:]))


class WithAMaster(SyncCase):
    """A real master: every section of its configuration is exported."""

    def setUp(self):
        super().setUp()
        self.master_port = free_port()
        self.workdir.write("corvadine.xml", proxy_config(
            self.master_port, access=access_rule(interface_user="master"),
            extra=templates("master-one", "master-two") + profile("master-profile")))
        self.master = Daemon(self.workdir, [], env=environment())
        self.addCleanup(self.master.stop)
        self.assertTrue(self.master.wait_for_log("listening on 127.0.0.1:%d" % self.master_port))

    def test_the_selected_sections_are_taken_and_written(self):
        slave = self.slave(self.master_port, "-S", "templates,PROFILES")
        self.assertIn("sync: syncronizing with 127.0.0.1:%d" % self.master_port, slave.log())
        for section in ("templates", "profiles"):
            self.assertIn("sync: syncronized section: %s" % section, slave.log())
        self.assertNotIn("sync: syncronized section: access", slave.log())
        self.assertIn("sync: synchronized local configuration file %s" % self.slave_config, slave.log())
        self.assertEqual(["master-one", "master-two"], names_in(self.slave_config, "templates", "template", "name"))
        self.assertEqual(["master-profile"], names_in(self.slave_config, "profiles", "profile", "comment"))
        self.assertEqual(["slave"], names_in(self.slave_config, "access", "allow", "interface_user"),
                         "a section not selected keeps the slave's own values")
        # The next steps find the master unchanged.
        self.wait_for_count(slave, "sync: already syncronized with 127.0.0.1:%d at " % self.master_port, 2)
        self.assertEqual(1, slave.log().count("sync: syncronizing with"))
        self.assertNotIn("sync: failed", slave.log())

    def test_left_out_sections_are_not_taken(self):
        slave = self.slave(self.master_port, "-E", "NETWORK,access")
        for section in ("cache", "general", "profiles", "templates"):
            self.assertIn("sync: syncronized section: %s" % section, slave.log())
        for section in ("network", "access"):
            self.assertNotIn("sync: syncronized section: %s" % section, slave.log())
        self.assertEqual(["master-one", "master-two"], names_in(self.slave_config, "templates", "template", "name"))
        self.assertEqual(["slave"], names_in(self.slave_config, "access", "allow", "interface_user"))

    def test_both_lists_together(self):
        slave = self.slave(self.master_port, "-S", "templates,profiles", "-E", "profiles")
        self.assertIn("sync: syncronized section: templates", slave.log())
        self.assertNotIn("sync: syncronized section: profiles", slave.log())
        self.assertEqual(["slave-profile"], names_in(self.slave_config, "profiles", "profile", "comment"))

    def test_a_change_on_the_master_is_taken_at_the_next_step(self):
        slave = self.slave(self.master_port, "-S", "templates")
        self.wait_for_count(slave, "sync: already syncronized", 1)
        # A load on the master changes its configuration, and its date.
        time.sleep(1.1)
        changed = self.workdir.write("changed.xml", proxy_config(self.master_port, extra=templates("master-three")))
        os.replace(changed, self.workdir.config)
        subprocess.run([CURL, "-sS", "-x", "http://127.0.0.1:%d" % self.master_port, "-e", REFERER,
                        "--data-binary", "filename=%s&overwrite=yes" % self.workdir.config,
                        "http://%s/load" % NAME], check=True, stdout=subprocess.DEVNULL, timeout=30)
        self.wait_for_count(slave, "sync: synchronized local configuration file", 2)
        self.assertTrue(wait_for(lambda: names_in(self.slave_config, "templates", "template", "name") ==
                                 ["master-three"]))


def answer(status, body=b"", last_modified=None):
    head = "HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n" % (status, len(body))
    if last_modified is not None:
        head += "Last-Modified: %s\r\n" % last_modified
    return (head + "\r\n").encode() + body


def local_http_date(moment):
    """The date as the export writes it: local time of the zone, labelled GMT."""
    return local_stamp(moment, ZONE, "%a, %d %b %Y %H:%M:%S GMT")


class WithAFaultyMaster(SyncCase):
    def check_failure(self, master_port, line, *args):
        slave = self.slave(master_port, "-S", "templates,profiles", *args)
        before = read_text(self.slave_config)
        self.assertIn(line, slave.log())
        # Each step fails the same way: nothing is written and the next tries again.
        self.wait_for_count(slave, line, 3)
        self.wait_for_count(slave, "sync: failed to syncronize with master", 3)
        self.assertEqual(before, read_text(self.slave_config))
        self.assertNotIn("synchronized local configuration file", slave.log())
        return slave

    def test_a_master_that_is_down(self):
        port = free_port()
        self.check_failure(port, "sync: No Response from 127.0.0.1:%d" % port)

    def test_a_master_that_answers_404(self):
        master = OneAnswerServer(answer(404))
        self.addCleanup(master.stop)
        self.check_failure(master.port, "sync: 127.0.0.1:%d responded with 404" % master.port)

    def test_a_master_without_a_usable_date(self):
        for label, date in [("none", None), ("another form", "Tuesday"), ("a true HTTP date and more", "x")]:
            with self.subTest(label):
                document = ("<corvadine>%s%s</corvadine>" % (templates("fake"), profile("fake"))).encode()
                value = None if date is None else ("%s trailing" % local_http_date(time.time()) if date == "x" else date)
                master = OneAnswerServer(answer(200, document, value))
                self.addCleanup(master.stop)
                self.check_failure(master.port, "sync: Cannot estimate last configuration update of 127.0.0.1")

    def test_a_master_sending_no_document(self):
        master = OneAnswerServer(answer(200, b"<corvadine><templates>", local_http_date(time.time())))
        self.addCleanup(master.stop)
        self.check_failure(master.port, "sync: invalid data recieved from 127.0.0.1:%d" % master.port)

    def test_a_master_lacking_a_selected_section(self):
        document = ("<corvadine>%s</corvadine>" % templates("fake")).encode()
        master = OneAnswerServer(answer(200, document, local_http_date(time.time() - 100)))
        self.addCleanup(master.stop)
        slave = self.check_failure(master.port, "sync: failed to syncronize section: profiles ")
        self.assertIn("sync: syncronized section: templates", slave.log())
        self.assertIn("sync: failed to synchronize local configuration file %s" % self.slave_config, slave.log())
        self.assertEqual(["slave-page"], names_in(self.slave_config, "templates", "template", "name"))

    def test_a_slave_without_a_file_cannot_write_one(self):
        document = ("<corvadine>%s%s</corvadine>" % (templates("fake"), profile("fake"))).encode()
        master = OneAnswerServer(answer(200, document, local_http_date(time.time() - 100)))
        self.addCleanup(master.stop)
        port = free_port()
        work = Workdir()
        self.addCleanup(work.remove)
        # Without -c the listening port comes from -L, the configuration from the master.
        args = ["-f", "-s", work.schema, "-l", work.log, "-M", "127.0.0.1:%d" % master.port, "-S", "templates",
                "-I", "1", "-L", "127.0.0.1:%d" % port]
        process = subprocess.Popen([BIN] + args, cwd=work.path, env=environment(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(process.wait)
        self.addCleanup(process.terminate)
        line = "sync: failed to synchronize local configuration file \n"
        self.assertTrue(wait_for(lambda: read_text(work.log).count(line) >= 2, 15), read_text(work.log)[-3000:])
        self.assertIn("sync: syncronized section: templates", read_text(work.log))


if __name__ == "__main__":
    unittest.main()
