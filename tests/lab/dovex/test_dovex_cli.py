"""`dovex` exit statuses: bad usage (2, one line; values the engine would
refuse, cut or drop are caught here), a start the engine refuses (1, the status
by its name and the reason), a clean stop (0); help, version, interfaces by
name, the JSON fields.  Runs on a lab host because the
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

TYPE = ["--type", "_x._tcp"]
BIG_TXT = [arg for i in range(6) for arg in ("--txt", f"k{i}=" + "v" * 237)]  # six 240-byte items

USAGE = [
    # (arguments, a piece of the one-line reason)
    ([], "no subcommand"),
    (["frobnicate"], "unknown subcommand 'frobnicate'"),
    (["help", "frobnicate"], "unknown subcommand 'frobnicate'"),
    (["advertise"], "'--type' is required"),
    (["advertise", *TYPE, "--name", "My", "Printer"], "unexpected argument 'Printer'"),
    (["advertise", *TYPE, "stray", "--port", "9"], "unexpected argument 'stray'"),
    (["advertise", *TYPE, "--port", "70000"], "--port needs a number from 1 to 65535, not '70000'"),
    (["advertise", *TYPE, "--port", "0"], "--port needs a number from 1 to 65535, not '0'"),
    (["advertise", *TYPE, "--port", "-1"], "--port needs a number from 1 to 65535"),
    (["advertise", *TYPE, "--interface", "x1"], "there is no interface 'x1'"),
    (["advertise", *TYPE, "--interface", "99999999999"], "no interface has the index"),
    (["advertise", *TYPE, "--colour", "red"], "unrecognised option '--colour'"),
    (["advertise", *TYPE, "--name", "n" * 64], "--name is 64 bytes long; a DNS label holds at most 63"),
    (["advertise", *TYPE, "--txt", "=value"], "empty key"),
    (["advertise", *TYPE, "--txt", "k\x01y=1"], "printable ASCII"),
    (["advertise", *TYPE, "--txt", "k=" + "v" * 300], "longer than 255 bytes"),
    (["advertise", *TYPE, *BIG_TXT], "TXT data of 1446 bytes do not fit into one datagram"),
    (["browse", "--type", "_x._tcp", "--interface", "x1"], "there is no interface 'x1'"),
    (["browse", "--type", "_x._tcp", "stray"], "unexpected argument 'stray'"),
    (["browse"], "type"),
    (["query", "--name", "h.local", "--rrtype", "MX"], "--rrtype must be one of"),
    (["query", "--name", "h.local"], "rrtype"),
    (["query", "--name", "h", "local", "--rrtype", "A"], "unexpected argument 'local'"),
]

REFUSED = [
    # (arguments after "advertise", status name, a piece of the reason)
    (["--type", "_http"], "TMDNS_BadServiceType", '"_http" needs "_name._tcp" or "_name._udp"'),
    (["--type", "http._tcp"], "TMDNS_BadServiceType", '"http._tcp" needs'),
    (["--type", "_http._tcp.local"], "TMDNS_BadServiceType", "needs"),
    (["--type", "_abcdefghijklmnop._tcp"], "TMDNS_BadServiceType", "1 to 15"),  # a 16-character label
    (["--type", "_http._tcp,_a,_A"], "TMDNS_BadServiceType", "distinct subtypes"),  # equal but for case
    (["--type", "_http._tcp", "--domain", "local."], "TMDNS_BadDomain", 'only "local" is served, not "local."'),
    (["--type", "_http._tcp", "--domain", "example.com"], "TMDNS_BadDomain", "only"),
    (["--type", "_http._tcp", "--interface", "999"], "TMDNS_UnknownInterface", "no mDNS socket on interface 999"),
]

REFUSED_BROWSE_QUERY = [
    # (arguments, the call, status name, a piece of the reason)
    (["browse", "--type", "_http._tcp,_a,_b"], "TmdnsStartBrowse", "TMDNS_BadServiceType", "_name._tcp"),
    (["browse", "--type", "_abcdefghijklmnop._tcp"], "TmdnsStartBrowse", "TMDNS_BadServiceType", "1 to 15"),
    (["browse", "--type", "_http._tcp", "--interface", "999"], "TmdnsStartBrowse", "TMDNS_UnknownInterface",
     "no socket on that interface"),
    (["query", "--name", "h.example", "--rrtype", "A"], "TmdnsStartQuery", "TMDNS_BadDomain", '"local"'),
    (["query", "--name", "h.local", "--rrtype", "TXT"], "TmdnsStartQuery", "TMDNS_BadServiceType", "_name._tcp"),
    (["query", "--name", "h.local", "--rrtype", "13"], "TmdnsStartQuery", "TMDNS_UnsupportedRecordType",
     "cannot be queried"),
    (["query", "--name", "h.local", "--rrtype", "2"], "TmdnsStartQuery", "TMDNS_UnknownRecordType",
     "unknown record type"),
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

    def test_refused_start_names_the_status_and_the_reason_and_exits_1(self):
        cases = [(["advertise", *args, "--port", "9"], "TmdnsStartAdvertise", status, reason)
                 for args, status, reason in REFUSED]
        for args, call, status, reason in cases + REFUSED_BROWSE_QUERY:
            for json_flag in ([], ["--json"]):
                with self.subTest(args=args, json=bool(json_flag)):
                    cp = self.run_dovex([*args, *json_flag])
                    self.assertEqual(cp.returncode, 1, cp.stderr)
                    self.assertIn(f"{call}: {status}: ", cp.stderr)
                    self.assertIn(reason, cp.stderr)
                    if json_flag:
                        line = json.loads(cp.stdout.strip().splitlines()[-1])
                        self.assertEqual((line["event"], line["status"]), ("error", status))
                        self.assertIn(reason, line["reason"])

    def test_help_and_version_exit_0(self):
        advertise_help = self.run_dovex(["advertise", "--help"]).stdout
        self.assertIn("1-65535", advertise_help)
        for args, expected in ((["--help"], "advertise"), (["help"], "advertise"),
                               (["help", "advertise"], advertise_help), (["browse", "--help"], "browse"),
                               (["query", "-h"], "query"), (["help", "query"], "query")):
            with self.subTest(args=args):
                cp = self.run_dovex(args)
                self.assertEqual(cp.returncode, 0)
                self.assertIn(expected, cp.stdout)
        cp = self.run_dovex(["--version"])
        self.assertEqual(cp.returncode, 0)
        self.assertRegex(cp.stdout, r"^dovex \d+\.\d+\.\d+")

    def test_interface_by_name_json_handle_string_and_default_domain(self):
        for interface in (self.host.ifname, str(self.host.ifindex)):
            with self.subTest(interface=interface):
                ad = dl.Advertiser(self.host, "_dvxcli._tcp", name="If", port=9, extra=["--interface", interface])
                added = ad.wait_event("added")
                self.assertIsInstance(added["handle"], str)
                self.assertRegex(added["handle"], r"^[0-9]+$")
                self.assertEqual(added["domain"], "local")
                self.assertNotIn("requested", added)
                rc, out, err, _ = ad.stop("stop")
                self.assertEqual(rc, 0, err)
                self.assertEqual(ad.events("removed")[0]["handle"], added["handle"])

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
        ad.command("txt =x")
        ad.command('txt "note=unterminated')
        dl.wait_until(lambda: ad.proc.errors().count("\n") >= 3, 5, "three error lines")
        self.assertIn("unknown command 'frob'", ad.proc.errors())
        self.assertIn("empty key", ad.proc.errors())
        self.assertIn("double quote is not closed", ad.proc.errors())
        self.assertTrue(ad.proc.running())
        rc, out, err, _ = ad.stop("stop")
        self.assertEqual(rc, 0, err)
        errors = [e for e in ad.lines() if e.get("event") == "error"]
        self.assertEqual(len(errors), 3, out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
