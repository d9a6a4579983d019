"""`dovex` exit statuses: bad usage (2, one line), a start the engine refuses
(1, the status by its name), a clean stop (0).  Runs on a lab host because the
tool initializes the engine, which looks at the host's interfaces."""

import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab  # noqa: E402

USAGE = [
    # (arguments, a piece of the one-line reason)
    ([], "no subcommand"),
    (["frobnicate"], "unknown subcommand 'frobnicate'"),
    (["advertise"], "'--type' is required"),
    (["advertise", "--type", "_x._tcp", "--port", "70000"], "--port needs a number from 0 to 65535"),
    (["advertise", "--type", "_x._tcp", "--port", "-1"], "--port needs a number"),
    (["advertise", "--type", "_x._tcp", "--interface", "x1"], "no interface named 'x1'"),
    (["advertise", "--type", "_x._tcp", "--interface", "99999999999"], "--interface needs a number"),
    (["browse", "--type", "_x._tcp", "--interface", "x1"], "no interface named 'x1'"),
    (["browse"], "type"),
    (["query", "--name", "h.local", "--rrtype", "MX"], "--rrtype must be one of"),
    (["query", "--name", "h.local"], "rrtype"),
    (["advertise", "--type", "_x._tcp", "--colour", "red"], "unrecognised option '--colour'"),
    (["advertise", "--type", "_x._tcp", "--txt", "toolongakey=1"], "TMDNS_BadParameter"),
    (["advertise", "--type", "_x._tcp", "--txt", "k=" + "v" * 300], "longer than 255 bytes"),
]

REFUSED = [
    # (arguments after "advertise", status name)
    (["--type", "http._tcp"], "TMDNS_BadServiceType"),
    (["--type", "_http._tcp.local"], "TMDNS_BadServiceType"),
    (["--type", "_abcdefghijklmn._tcp"], "TMDNS_BadServiceType"),  # a 14-character label
    (["--type", "_http._tcp,_a,_A"], "TMDNS_BadServiceType"),      # subtypes equal but for case
    (["--type", "_http._tcp", "--domain", "local."], "TMDNS_BadDomain"),
    (["--type", "_http._tcp", "--domain", "example.com"], "TMDNS_BadDomain"),
]

REFUSED_BROWSE_QUERY = [
    # (arguments, status name)
    (["browse", "--type", "_http._tcp,_a,_b"], "TMDNS_BadServiceType"),  # one subtype per browse
    (["browse", "--type", "_http._tcp", "--interface", "999"], "TMDNS_UnknownInterface"),
    (["query", "--name", "h.example", "--rrtype", "A"], "TMDNS_BadDomain"),
    (["query", "--name", "h.local", "--rrtype", "TXT"], "TMDNS_BadServiceType"),
    (["query", "--name", "h.local", "--rrtype", "13"], "TMDNS_UnsupportedRecordType"),
    (["query", "--name", "h.local", "--rrtype", "2"], "TMDNS_UnknownRecordType"),
]


class Cli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(1, machine_id=True)
        cls.host = cls.net.hosts[0]

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def run_dovex(self, args, **kw):
        return self.host.run([dl.dovex(), *args], timeout=20, **kw)

    def test_bad_usage_exits_2_with_one_line_reason(self):
        for args, reason in USAGE:
            with self.subTest(args=args):
                cp = self.run_dovex(args)
                self.assertEqual(cp.returncode, 2, cp.stderr)
                self.assertEqual(len(cp.stderr.splitlines()), 1, cp.stderr)
                self.assertIn(reason, cp.stderr)
                self.assertEqual(cp.stdout, "")

    def test_refused_start_prints_the_status_name_and_exits_1(self):
        cases = [(["advertise", *args, "--port", "9"], status) for args, status in REFUSED]
        for args, status in cases + REFUSED_BROWSE_QUERY:
            for json_flag in ([], ["--json"]):
                with self.subTest(args=args, json=bool(json_flag)):
                    cp = self.run_dovex([*args, *json_flag])
                    self.assertEqual(cp.returncode, 1, cp.stderr)
                    self.assertIn(status, cp.stderr)
                    if json_flag:
                        line = json.loads(cp.stdout.strip().splitlines()[-1])
                        self.assertEqual(line["status"], status)

    def test_help_exits_0(self):
        for args in (["--help"], ["advertise", "--help"], ["browse", "--help"], ["query", "-h"]):
            with self.subTest(args=args):
                cp = self.run_dovex(args)
                self.assertEqual(cp.returncode, 0)
                self.assertIn(args[0] if len(args) > 1 else "advertise", cp.stdout)

    def test_stop_command_and_end_of_input(self):
        # "stop" ends the run with 0; the end of standard input alone does not stop it.
        cp = self.run_dovex(["advertise", "--type", "_dvxcli._tcp", "--port", "9"], input="stop\n")
        self.assertEqual(cp.returncode, 0, cp.stderr)
        ad = dl.Advertiser(self.host, "_dvxcli._tcp", name="Cli", port=9)
        ad.proc.popen.stdin.close()
        ad.proc.popen.stdin = None  # closed: nothing for wait() to flush
        time.sleep(1.5)
        self.assertTrue(ad.proc.running(), ad.proc.errors())
        rc, out, err, _ = ad.stop("SIGINT")
        self.assertEqual(rc, 0, err)

    def test_second_stop_signal_during_the_stop_still_exits_0(self):
        ad = dl.Advertiser(self.host, "_dvxcli._tcp", name="Twice", port=9)
        ad.wait_event("added")
        ad.command("stop")
        for _ in range(3):
            ad.proc.send_signal(signal.SIGTERM)
        rc, out, err = ad.proc.wait(10)
        self.assertEqual(rc, 0, err)
        self.assertEqual([e["state"] for e in ad.events()], ["added", "removed"])

    def test_unknown_command_is_reported_and_the_run_goes_on(self):
        ad = dl.Advertiser(self.host, "_dvxcli._tcp", name="Cli2", port=9)
        ad.command("frob")
        ad.command("txt toolongakey=1")
        dl.wait_until(lambda: ad.proc.errors().count("\n") >= 2, 5, "two error lines")
        self.assertIn("unknown command 'frob'", ad.proc.errors())
        self.assertIn("TMDNS_BadParameter", ad.proc.errors())
        self.assertTrue(ad.proc.running())
        rc, out, err, _ = ad.stop("stop")
        self.assertEqual(rc, 0, err)
        errors = [e for e in ad.lines() if e.get("event") == "error"]
        self.assertEqual(len(errors), 2, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
