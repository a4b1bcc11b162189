"""The daemon's instrumentation: the performance log it writes every 2 seconds
and the rotation of its logs on SIGUSR1."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support import local_stamp

BIN = os.environ.get("CORVADINE_BIN", "corvadine")
SOURCE = os.environ.get("CORVADINE_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))

# POSIX rules, so no time-zone database is needed.
UTC = "UTC0"
BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3"
NEW_YORK = "EST5EDT,M3.2.0,M11.1.0"

THREADS = 50


def stamps_between(start, end, zone):
    return {local_stamp(second, zone) for second in range(int(start) - 1, int(end) + 2)}


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def meminfo_kbytes(field):
    with open("/proc/meminfo") as f:
        for line in f:
            name, value = line.split(":", 1)
            if name == field:
                return int(value.split()[0])
    return 0


class Daemon:
    """One foreground daemon in a scratch directory."""

    def __init__(self, workdir, *extra, zone=UTC):
        # The schema shipped with the sources once there is one; until then
        # any existing file will do.
        section = os.path.join(SOURCE, "conf", "section.xml")
        if not os.path.exists(section):
            section = os.path.join(workdir, "section.xml")
            open(section, "w").close()
        config = os.path.join(workdir, "corvadine.xml")
        with open(config, "w") as f:
            f.write('<?xml version="1.0"?>\n<corvadine>\n</corvadine>\n')
        env = dict(os.environ, TZ=zone)
        self.started = time.time()
        self.process = subprocess.Popen(
            [BIN, "-f", "-c", config, "-s", section, "-t", str(THREADS), *extra],
            cwd=workdir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stderr.close()
        return self.process.returncode


class InstrumentationTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvadine-instrument-")
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            daemon.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *extra, zone=UTC):
        daemon = Daemon(self.dir, *extra, zone=zone)
        self.daemons.append(daemon)
        return daemon

    def path(self, name):
        return os.path.join(self.dir, name)


class PerformanceLogTest(InstrumentationTest):
    def data_lines(self, path):
        lines = read(path).splitlines()
        return [line.split(",") for line in lines if line and not line.startswith("Time Stamp")]

    def check_line(self, columns, zone, earliest, latest):
        self.assertEqual(len(columns), 31, columns)
        self.assertIn(columns[0], stamps_between(earliest, latest, zone))
        numbers = [int(value) for value in columns[1:]]
        self.assertEqual(sum(numbers[5:10]), THREADS, "the five thread-state columns cover the table")
        self.assertEqual(numbers[22], meminfo_kbytes("MemTotal"))
        self.assertGreater(numbers[25], 0, "resident memory")
        # Nothing transfers bytes yet: the KBytes columns stay 0.
        self.assertEqual(numbers[15:17], [0, 0])

    def test_lines_every_two_seconds_and_one_legend_across_restarts(self):
        perf = self.path("performance.log")
        legend = None
        for run, zone in enumerate([UTC, BERLIN]):
            before = len(self.data_lines(perf))
            daemon = self.start("-l", self.path("diag.log"), "-r", perf, zone=zone)
            # The first line comes at once, then one every 2 seconds.
            wait_for(lambda: len(self.data_lines(perf)) > before, 3, "the first performance line")
            wait_for(lambda: len(self.data_lines(perf)) >= before + 4, 12, "four performance lines")
            self.assertEqual(daemon.stop(), 0)
            finished = time.time()

            text = read(perf)
            if legend is None:
                legend = text.splitlines()[0]
                self.assertEqual(len(legend.split(",")), 31)
                self.assertEqual(legend.split(",")[16:18], ["Bytes in (KBytes)", "Bytes Out (KBytes)"])
            self.assertEqual(text.count("Time Stamp (YYYYMMDDhhmmss)"), 1, "legend only once, run %d" % run)
            self.assertTrue(text.startswith(legend + "\n"))

            lines = self.data_lines(perf)[before:]
            for columns in lines:
                self.check_line(columns, zone, daemon.started, finished)
            elapsed = [int(columns[1]) for columns in lines]
            self.assertLessEqual(elapsed[0], 1, "elapsed time counts from this start")
            for earlier, later in zip(elapsed, elapsed[1:]):
                self.assertIn(later - earlier, (1, 2, 3), elapsed)
            self.assertIn(elapsed[3] - elapsed[0], (5, 6, 7), elapsed)

    def test_without_a_file_nothing_is_written(self):
        self.start("-l", self.path("diag.log"), "-r", "")
        wait_for(lambda: "proxy hostname" in read(self.path("diag.log")), 5, "start-up")
        time.sleep(2.5)
        self.assertEqual(set(os.listdir(self.dir)) - {"corvadine.xml", "section.xml", "diag.log"}, set())


class RotationTest(InstrumentationTest):
    ROTATED = re.compile(r"^(\d{14})-diag\.log(\.\d+)?$")

    def rotated(self):
        return sorted(name for name in os.listdir(self.dir) if self.ROTATED.match(name))

    def test_sigusr1_rotates_the_log_without_overwriting_earlier_rotations(self):
        diag = self.path("diag.log")
        daemon = self.start("-l", diag, "-a", self.path("native.log"), "-e", self.path("extended.log"),
                            "-r", self.path("performance.log"), zone=NEW_YORK)
        wait_for(lambda: "proxy hostname" in read(diag), 5, "start-up")
        began = time.time()
        # Rounds follow each other within milliseconds, so several rotations
        # fall into one second and need distinct names.
        for round_number in range(1, 4):
            daemon.signal(signal.SIGUSR1)
            wait_for(lambda: "Recieved Signal for Log Rotation" in read(diag), 5, "the rotation request")
            daemon.signal(signal.SIGUSR2)  # its line is the first write after the request
            wait_for(lambda: len(self.rotated()) == round_number, 5, "rotation %d" % round_number)
        ended = time.time()

        rotated = self.rotated()
        self.assertEqual(len(rotated), 3, rotated)
        for name in rotated:
            self.assertIn(self.ROTATED.match(name).group(1), stamps_between(began, ended, NEW_YORK))
        contents = "".join(read(self.path(name)) for name in rotated)
        self.assertEqual(contents.count("Recieved Signal for Log Rotation"), 3)
        self.assertEqual(contents.count("Recieved Test Signal for USR2"), 2)
        self.assertIn("Recieved Test Signal for USR2", read(diag))
        self.assertIsNone(daemon.process.poll(), "the daemon goes on after the signals")


if __name__ == "__main__":
    unittest.main()
