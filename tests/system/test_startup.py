"""The daemon as a process: command line, foreground logging, daemon mode,
pid file, signals and the run-as user."""

import glob
import os
import re
import signal
import subprocess
import time
import unittest

from support import BIN, DaemonTestCase, process_alive, read_text, wait_for

LINE = re.compile(r"^\d{4} \d\d \d\d \d\d:\d\d:\d\d \[\d+\] [^\n]*$")


class CommandLine(DaemonTestCase):
    def test_exit_status_and_messages(self):
        w = self.workdir
        missing = w.file("missing.xml")
        cases = [
            # (arguments, exit status, expected on stdout, expected on stderr)
            ([], 0, None, "Usage: "),
            (["-h"], 0, None, "Usage: "),
            (["-v"], 0, re.compile(r"^Varimonde Edition - VERSION - ntlm\.RC1\.0 - BUILD - \d+\n$"), None),
            (["-s", w.schema], 1, None, "config file option missing\n"),
            (["-c", w.config], 1, None, "section file option missing\n"),
            (["-c", missing, "-s", w.schema], 1, None, "couldn't stat %s\n" % missing),
            (["-c", w.config, "-s", missing], 1, None, "couldn't stat %s\n" % missing),
            (["-P", "100", "-c", w.config, "-s", w.schema], 1, None, "Usage: "),
            (["-L", "192.168.100.1000:8080", "-c", w.config, "-s", w.schema], 1, None, "Usage: "),
            (["-M", "masterhost", "-s", w.schema], 1, None, "Usage: "),
            (["-b", "-1:-1", "-c", w.config, "-s", w.schema], 1, None, "Usage: "),
            (["-z", "40", "-c", w.config, "-s", w.schema], 1, None, "Usage: "),
            (["-c", "x" * 300, "-s", w.schema], 1, None, "Usage: "),
        ]
        for args, status, out_expected, err_expected in cases:
            with self.subTest(args=args):
                code, out, err = self.run_binary(args)
                self.assertEqual(status, code, err)
                if isinstance(out_expected, re.Pattern):
                    self.assertRegex(out, out_expected)
                if err_expected == "Usage: ":
                    self.assertIn("Usage: %s [options]" % BIN, err)
                elif err_expected is not None:
                    self.assertEqual(err_expected, err)

    def test_help_lists_options_and_levels(self):
        code, _, err = self.run_binary(["-h"])
        self.assertEqual(0, code)
        self.assertIn("\nVarimonde Edition - VERSION - ntlm.RC1.0 - BUILD - ", err)
        self.assertIn(" -t <max_threads>     : specify the maximum number of allowed concurrent threads (less than: 16384)\n", err)
        self.assertIn(" -P <size:age>        : set the maximum size and age of the password_cache (default: 100:600)\n", err)
        self.assertIn(" -d <level>           : set log level (default: 134217727)\n\n Add any of the following", err)
        self.assertTrue(err.endswith(" 134217728 = debug\n"))

    def test_master_without_config_file_starts(self):
        daemon = self.start(["-M", "127.0.0.1:9"])
        code, _, _ = daemon.stop()
        self.assertEqual(0, code)


class Foreground(DaemonTestCase):
    def test_lines_go_to_file_and_standard_output_in_the_documented_format(self):
        daemon = self.start()
        daemon.signal(signal.SIGUSR2)
        self.assertTrue(daemon.wait_for_log("advice: Recieved Test Signal for USR2"))
        code, out, _ = daemon.stop()
        self.assertEqual(0, code)
        log = daemon.log()
        self.assertEqual(out, log)
        for line in log.splitlines():
            self.assertRegex(line, LINE)
        # Without -H the name comes from the general section of the shipped configuration.
        self.assertRegex(log, r"\[0\] network: proxy hostname: proxy\.example\.org\n")
        self.assertIn("[0] advice: Recieved TERM Signal to EXIT\n", log)

    def test_host_name_option_overrides_the_general_section(self):
        daemon = self.start(["-H", "cache.example.net"])
        code, _, _ = daemon.stop()
        self.assertEqual(0, code)
        self.assertIn("network: proxy hostname: cache.example.net\n", daemon.log())

    def test_mask_filters_what_is_written(self):
        daemon = self.start(["-d", "0"], ready_text=None)
        daemon.signal(signal.SIGPIPE)  # logged at the errors level: filtered out
        time.sleep(0.3)
        daemon.signal(signal.SIGUSR2)  # level 0: always written
        self.assertTrue(daemon.wait_for_log("Recieved Test Signal for USR2"))
        daemon.stop()
        log = daemon.log()
        self.assertNotIn("proxy hostname", log)
        self.assertNotIn("Broken pipe", log)

    def test_time_stamps_are_local_time(self):
        env = dict(os.environ, TZ="Asia/Kolkata")
        daemon = self.start(env=env)
        daemon.stop()
        stamp = re.match(r"^(\d{4} \d\d \d\d \d\d:\d\d)", daemon.log()).group(1)
        os.environ["TZ"] = "Asia/Kolkata"
        time.tzset()
        try:
            now = time.time()
            nearby = {time.strftime("%Y %m %d %H:%M", time.localtime(now - d)) for d in (0, 30, 60)}
        finally:
            del os.environ["TZ"]
            time.tzset()
        self.assertIn(stamp, nearby)

    def test_sigpipe_and_sighup_do_not_end_the_process(self):
        daemon = self.start()
        daemon.signal(signal.SIGPIPE)
        self.assertTrue(daemon.wait_for_log("error: Recieved Signal for Broken pipe"))
        daemon.signal(signal.SIGHUP)
        self.assertTrue(daemon.wait_for_log("advice: Recieved HUP Signal for cleaning cache and closing all FDs"))
        self.assertTrue(daemon.wait_for_log("error: failure opening file descriptor, attempting to free resources"))
        self.assertIsNone(daemon.process.poll())
        code, _, _ = daemon.stop()
        self.assertEqual(0, code)

    def test_crash_signals_write_a_backtrace_and_exit_1(self):
        for number, line in ((signal.SIGSEGV, "Recieved Signal for Segmentation violation"),
                             (signal.SIGABRT, "Recieved Signal for IOT trap")):
            with self.subTest(signal=number):
                os.unlink(self.workdir.log) if os.path.exists(self.workdir.log) else None
                daemon = self.start()
                daemon.signal(number)
                code = daemon.process.wait(timeout=20)
                self.assertEqual(1, code)
                log = daemon.log()
                self.assertIn(line, log)
                self.assertIn("corvadine", log.split(line)[0], "backtrace frames name the binary")

    def test_every_descriptor_beyond_the_standard_ones_is_close_on_exec(self):
        daemon = self.start(["-a", self.workdir.file("access.log"), "-e", self.workdir.file("extended.log")])
        daemon.signal(signal.SIGUSR2)  # the diagnostic log is open once a line went to it
        self.assertTrue(daemon.wait_for_log("Recieved Test Signal for USR2"))
        fd_folder = "/proc/%d/fd" % daemon.pid
        checked = 0
        for name in os.listdir(fd_folder):
            if int(name) <= 2:
                continue
            flags = re.search(r"^flags:\s+(\d+)", read_text("/proc/%d/fdinfo/%s" % (daemon.pid, name)), re.M)
            if flags is None:
                continue  # closed meanwhile
            checked += 1
            self.assertTrue(int(flags.group(1), 8) & 0o2000000,
                            "descriptor %s (%s) is not close-on-exec" % (name, os.readlink(fd_folder + "/" + name)))
        self.assertGreater(checked, 0)

    def test_no_pid_file_in_the_foreground(self):
        daemon = self.start(["-p", self.workdir.pidfile])
        daemon.stop()
        self.assertFalse(os.path.exists(self.workdir.pidfile))

    @unittest.skipUnless(os.geteuid() == 0, "switching users needs root")
    def test_runs_as_the_given_user_and_group_without_supplementary_groups(self):
        daemon = self.start(["-u", "nobody", "-g", "nogroup"])
        status = read_text("/proc/%d/status" % daemon.pid)
        uid_line = re.search(r"^Uid:\t(\d+)", status, re.M).group(1)
        groups_line = re.search(r"^Groups:\t(.*)$", status, re.M).group(1).split()
        import grp
        import pwd
        self.assertEqual(pwd.getpwnam("nobody").pw_uid, int(uid_line))
        self.assertEqual([str(grp.getgrnam("nogroup").gr_gid)], groups_line)

    def test_unknown_user_or_group_is_refused(self):
        code, _, err = self.run_binary(["-f", "-c", self.workdir.config, "-s", self.workdir.schema,
                                        "-g", "no-such-group-here"])
        self.assertEqual((1, "getgrnam: unknown group\n"), (code, err))
        code, _, err = self.run_binary(["-f", "-c", self.workdir.config, "-s", self.workdir.schema,
                                        "-u", "no-such-user-here"])
        self.assertEqual((1, "getpwnam: unknown user\n"), (code, err))


class DaemonMode(DaemonTestCase):
    def launch(self, extra=()):
        args = ["-c", self.workdir.config, "-s", self.workdir.schema, "-l", self.workdir.log,
                "-p", self.workdir.pidfile, "-r", self.workdir.file("performance.log")] + list(extra)
        return self.run_binary(args)

    def daemon_pid(self):
        text = read_text(self.workdir.pidfile).strip()
        return int(text) if text.isdigit() else None

    def kill_daemon(self):
        pid = self.daemon_pid()
        if pid and process_alive(pid):
            os.kill(pid, signal.SIGKILL)

    def test_detach_pid_file_second_instance_rotation_and_term(self):
        self.addCleanup(self.kill_daemon)
        code, out, err = self.launch()
        self.assertEqual((0, "", ""), (code, out, err))
        pid = self.daemon_pid()
        self.assertIsNotNone(pid)
        self.assertTrue(process_alive(pid))
        self.assertEqual("%d\n" % pid, read_text(self.workdir.pidfile))
        self.assertNotEqual(os.getsid(0), os.getsid(pid), "the daemon has left the caller's session")
        fds = os.listdir("/proc/%d/fd" % pid)
        for fd in ("0", "1", "2"):
            self.assertEqual("/dev/null", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        self.assertNotIn("3", [f for f in fds if os.readlink("/proc/%d/fd/%s" % (pid, f)) == self.workdir.pidfile])

        code, _, _ = self.launch()
        self.assertEqual(1, code, "a second instance with the same pid file refuses to start")
        self.assertEqual("%d\n" % pid, read_text(self.workdir.pidfile))

        os.kill(pid, signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: "Recieved Signal for Log Rotation" in read_text(self.workdir.log)
                                 or glob.glob(self.workdir.file("*-corvadine.log"))))
        os.kill(pid, signal.SIGUSR2)
        rotated = wait_for(lambda: glob.glob(self.workdir.file("*-corvadine.log")))
        self.assertEqual(1, len(rotated))
        self.assertRegex(os.path.basename(rotated[0]), r"^\d{14}-corvadine\.log$")
        self.assertIn("Recieved Signal for Log Rotation", read_text(rotated[0]))
        self.assertTrue(wait_for(lambda: "Recieved Test Signal for USR2" in read_text(self.workdir.log)))

        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not process_alive(pid)))
        self.assertFalse(os.path.exists(self.workdir.pidfile))

    def test_detached_log_lines_come_in_batches_and_none_is_lost_at_term(self):
        self.addCleanup(self.kill_daemon)
        self.assertEqual(0, self.launch()[0])
        pid = self.daemon_pid()
        self.assertTrue(wait_for(lambda: "proxy hostname" in read_text(self.workdir.log)))
        # A line the daemon makes reaches the file within a second or so.
        os.kill(pid, signal.SIGUSR2)
        started = time.monotonic()
        self.assertTrue(wait_for(lambda: "Recieved Test Signal for USR2" in read_text(self.workdir.log), 5))
        self.assertLess(time.monotonic() - started, 2.0)
        # The last lines before SIGTERM are still in memory when it comes.
        time.sleep(0.2)
        os.kill(pid, signal.SIGUSR2)
        time.sleep(0.05)
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: not process_alive(pid)))
        log = read_text(self.workdir.log)
        self.assertEqual(2, log.count("Recieved Test Signal for USR2"), log[-2000:])
        self.assertIn("Recieved TERM Signal to EXIT", log)

    def test_stale_or_empty_pid_file_is_replaced(self):
        self.addCleanup(self.kill_daemon)
        for content in ("", "not a number\n", "4194303\n"):
            with self.subTest(content=content):
                self.workdir.write("corvadine.pid", content)
                code, _, _ = self.launch()
                self.assertEqual(0, code)
                pid = self.daemon_pid()
                self.assertTrue(pid and process_alive(pid))
                os.kill(pid, signal.SIGTERM)
                self.assertTrue(wait_for(lambda: not process_alive(pid)))

    def test_pid_file_link_is_not_followed(self):
        self.addCleanup(self.kill_daemon)
        victim = self.workdir.write("victim", "precious\n")
        os.symlink(victim, self.workdir.pidfile)
        code, _, _ = self.launch()
        self.assertEqual(0, code)
        self.assertEqual("precious\n", read_text(victim))
        self.assertFalse(os.path.islink(self.workdir.pidfile))

    def test_crash_removes_the_pid_file(self):
        self.addCleanup(self.kill_daemon)
        self.assertEqual(0, self.launch()[0])
        pid = self.daemon_pid()
        os.kill(pid, signal.SIGSEGV)
        self.assertTrue(wait_for(lambda: not process_alive(pid)))
        self.assertFalse(os.path.exists(self.workdir.pidfile))
        self.assertIn("Recieved Signal for Segmentation violation", read_text(self.workdir.log))


if __name__ == "__main__":
    unittest.main()
