"""`dovex` exit statuses: bad usage (2, one line naming the fault; every value
the engine would refuse, cut or drop is caught before anything opens a socket),
a start the engine refuses (1, the status by its name and the reason), a clean
stop (0); help, version, interfaces by name, the JSON fields, the order of
lines of piped commands.  Runs on a lab host because the tool initializes the
engine, which looks at the host's interfaces."""

import json
import os
import signal
import subprocess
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
    (["advertise", *TYPE, "--interface", "99999999999"], "there is no interface with the index 99999999999"),
    # An index that names no interface is the same mistake as a name that names none.
    (["advertise", *TYPE, "--interface", "99"], "there is no interface with the index 99"),
    (["browse", "--type", "_x._tcp", "--interface", "99"], "there is no interface with the index 99"),
    (["query", "--name", "h.local", "--rrtype", "A", "--interface", "99"], "there is no interface with the index 99"),
    (["advertise", *TYPE, "--colour", "red"], "unrecognised option '--colour'"),
    (["advertise", *TYPE, "--name", "n" * 64], "--name is 64 bytes long; a DNS label holds at most 63"),
    (["advertise", *TYPE, "--txt", "=value"], "empty key"),
    (["advertise", *TYPE, "--txt", "k\x01y=1"], "printable ASCII"),
    (["advertise", *TYPE, "--txt", "k=" + "v" * 300], "longer than 255 bytes"),
    (["advertise", *TYPE, *BIG_TXT], "TXT data of 1446 bytes do not fit into one datagram"),
    (["browse", "--type", "_x._tcp", "--interface", "x1"], "there is no interface 'x1'"),
    (["browse", "--type", "_x._tcp", "stray"], "unexpected argument 'stray'"),
    (["browse"], "give either --type TYPE or --all"),
    (["browse", "--all", "--type", "_x._tcp"], "give either --type TYPE or --all"),
    (["browse", "--type", "_x._tcp", "--seconds", "-1"], "--seconds needs a number from 0 to 4294967295"),
    (["query", "--name", "h.local", "--rrtype", "MX"], "--rrtype must be one of"),
    (["query", "--name", "h.local"], "rrtype"),
    (["query", "--name", "h", "local", "--rrtype", "A"], "unexpected argument 'local'"),
    (["query", "--name", "h.local", "--rrtype", "A", "--seconds", "x"], "--seconds needs a number"),
    # The service type, domain and name rules of the engine, applied before it starts.
    (["advertise", "--type", "_http"], '"_http" is no service type: a service type is "_name._tcp" or "_name._udp"'),
    (["advertise", "--type", "http._tcp"], '"http._tcp" is no service type'),
    (["advertise", "--type", "_http._tcp.local"], "is no service type"),
    # A 16-character name is over the limit, which the message states.
    (["advertise", "--type", "_abcdefghijklmnop._tcp"], "with a name of 1 to 1"),
    (["advertise", "--type", "_http._tcp,_" + "s" * 70], "subtypes \",_sub1,_sub2\" of 1 to 63 characters"),
    (["advertise", "--type", "_http._tcp,_a,_A"], "distinct subtypes"),  # equal but for case
    (["advertise", *TYPE, "--domain", "local."], '--domain "local.": only the domain "local" is served'),
    (["advertise", *TYPE, "--domain", "example.com"], 'only the domain "local" is served'),
    (["browse", "--type", "_http._tcp,_a,_b"], "a browse asks for one subtype at most"),
    (["browse", "--type", "_http"], "is no service type"),
    (["query", "--name", "h.example", "--rrtype", "A"], 'only names in the domain "local" are served'),
    (["query", "--name", "h.local", "--rrtype", "TXT"], 'a TXT query asks for a service name'),
    (["query", "--name", "h.local", "--rrtype", "13"], "HINFO and ANY records cannot be queried"),
    (["query", "--name", "h.local", "--rrtype", "2"], "A, AAAA, PTR, SRV, TXT and NSEC records only"),
    (["query", "--name", "a..b.local", "--rrtype", "A"], '"a..b.local" has an empty label (two dots in a row)'),
    (["query", "--name", ".local", "--rrtype", "A"], "has an empty label (it begins with a dot)"),
    (["query", "--name", "x" * 70 + ".local", "--rrtype", "A"], "is longer than 63 bytes, the most a DNS label holds"),
    (["query", "--name", ".".join(["y" * 60] * 5) + ".local", "--rrtype", "A"], "the most a DNS name holds"),
    (["query", "--name", "a\\q.local", "--rrtype", "A"], "holds an invalid escape"),
    (["query", "--name", "", "--rrtype", "A"], "--name is empty"),
    (["devices", "--port", "70000"], "--port needs a number from 0 to 65535, not '70000'"),
]

REFUSED = [
    # (arguments, the call, status name, a piece of the reason): the interface exists, but
    # the engine has no socket on it (loopback is not used for mDNS).
    (["advertise", *TYPE, "--port", "9", "--interface", "lo"], "TmdnsStartAdvertise", "TMDNS_UnknownInterface",
     "no mDNS socket on interface lo (index 1)"),
    (["browse", "--type", "_http._tcp", "--interface", "lo"], "TmdnsStartBrowse", "TMDNS_UnknownInterface",
     "no socket on that interface"),
    (["query", "--name", "h.local", "--rrtype", "A", "--interface", "1"], "TmdnsStartQuery",
     "TMDNS_UnknownInterface", "no socket on that interface"),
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
        # With --json too the error is one line on standard error, and standard output
        # carries nothing but events (a regression: it was printed on both).
        for args, call, status, reason in REFUSED:
            for json_flag in ([], ["--json"]):
                with self.subTest(args=args, json=bool(json_flag)):
                    cp = self.run_dovex([*args, *json_flag])
                    self.assertEqual(cp.returncode, 1, cp.stderr)
                    self.assertEqual(len(cp.stderr.splitlines()), 1, cp.stderr)
                    self.assertIn(f"{call}: {status}: ", cp.stderr)
                    self.assertIn(reason, cp.stderr)
                    self.assertEqual(cp.stdout, "")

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
        for spelling in ("--version", "-V", "version"):
            with self.subTest(spelling=spelling):
                cp = self.run_dovex([spelling])
                self.assertEqual(cp.returncode, 0)
                self.assertRegex(cp.stdout, r"^dovex \d+\.\d+\.\d+")
        # Help texts: no line ends in blanks, and the interface option reads the same everywhere.
        for sub in ("advertise", "browse", "query", "devices"):
            with self.subTest(help=sub):
                text = self.run_dovex([sub, "--help"]).stdout
                self.assertEqual([line for line in text.splitlines() if line != line.rstrip()], [])
                self.assertNotIn("INDEX|NAME", text)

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
        ad.wait_event("added")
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
        self.assertEqual(len(err.splitlines()), 3, err)
        self.assertEqual([e["event"] for e in ad.lines()], ["advertise", "advertise"], out)

    def test_a_txt_while_claiming_is_reported_after_added(self):
        # A regression: a piped "txt" was reported before the instance was announced.
        ad = dl.Advertiser(self.host, "_dvxcli._tcp", name="Piped", port=9)
        ad.command("txt a=1")
        ad.wait_line("txt")
        rc, out, err, _ = ad.stop("stop")
        self.assertEqual(rc, 0, err)
        self.assertEqual([(e["event"], e.get("state")) for e in ad.lines()],
                         [("advertise", "added"), ("txt", None), ("advertise", "removed")], out)
        text = self.host.popen([dl.dovex(), "advertise", "--type", "_dvxcli._tcp", "--name", "Piped2", "--port", "9"],
                               stdin=subprocess.PIPE)
        text.popen.stdin.write("txt a=1\n")
        text.popen.stdin.flush()
        text.wait_for_output(r"txt: updated handle \d+ \(1 item\)")
        rc, out, err = text.stop(signal.SIGINT)
        self.assertEqual(rc, 0, err)
        self.assertEqual([line.split(":")[0] for line in out.splitlines()], ["added", "txt", "removed"], out)

    def test_an_empty_name_is_the_default_not_a_rename(self):
        # A regression: --name "" printed '(renamed from "")'.
        ad = self.host.popen([dl.dovex(), "advertise", "--type", "_dvxcli._tcp", "--name", "", "--port", "9"])
        ad.wait_for_output(f'added: instance "{self.host.name}"')
        rc, out, err = ad.stop(signal.SIGINT)
        self.assertEqual(rc, 0, err)
        self.assertNotIn("renamed", out)

if __name__ == "__main__":
    unittest.main(verbosity=2)
