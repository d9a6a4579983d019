"""`dovex browse --all` and `--resolve` against `dovex advertise` on other lab hosts: every
service type of the link is listed (RFC 6763 section 9) and its instances browsed; an
instance is reported with its host, port, TXT items and addresses, and again when its TXT
data or its host's addresses change; names and types from the network are printed escaped.
`--seconds` ends browse and query with status 0; a stop (the command, SIGINT, SIGTERM,
SIGHUP, the end of --seconds) prints no "removed" line, while a real goodbye does."""

import json
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TCP = "_dvxall._tcp"
UDP = "_dvxtwo._udp"


def resolved(proc, instance, state=None, **fields):
    return proc.of("resolve", state, instance=instance, **fields)


class BrowseAll(dl.LabCase):
    HOSTS = 3

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.c = cls.hosts[2]
        cls.printer = dl.Advertiser(cls.a, TCP, name="Dot.Printer", port=8080, txt=["path=/x", "flag"])
        cls.other = dl.Advertiser(cls.c, UDP, name="Other", port=9000)
        cls.printer.wait_event("added")
        cls.other.wait_event("added")

    def test_all_lists_the_types_and_browses_each(self):
        browse = dl.DovexProcess(self.b, [dl.dovex(), "browse", "--all", "--json"])
        for type_ in (TCP, UDP):
            ev = browse.wait_of("type", "added", type=type_)
            self.assertEqual((ev["domain"], ev["interface"]), ("local", self.b.ifindex), ev)
        self.assertEqual(browse.wait_of("browse", "added", instance="Dot.Printer")["type"], TCP)
        self.assertEqual(browse.wait_of("browse", "added", instance="Other")["type"], UDP)
        # Each type once per interface, however many responders name it.
        self.assertEqual(len(browse.of("type", "added", type=TCP)), 1, browse.lines())
        browse.stop_cleanly("SIGINT")
        self.assertEqual(browse.of("type", "removed") + browse.of("browse", "removed"), [])

    def test_resolve_reports_host_port_txt_addresses_and_their_changes(self):
        browse = dl.DovexProcess(self.b, [dl.dovex(), "browse", "--type", TCP, "--resolve", "--json"])
        ev = dl.wait_until(lambda: resolved(browse, "Dot.Printer"), 10, "the printer resolved")[0]
        self.assertEqual((ev["state"], ev["type"], ev["domain"], ev["interface"]),
                         ("resolved", TCP, "local", self.b.ifindex), ev)
        self.assertEqual((ev["host"], ev["port"], ev["txt"]), (f"{self.a.name}.local", 8080, ["path=/x", "flag"]), ev)
        self.assertIn(self.a.ipv4, ev["addresses"])

        # New TXT data: reported again with the new items.
        self.printer.command("txt path=/y")
        ev = dl.wait_until(lambda: [e for e in resolved(browse, "Dot.Printer", "updated") if e["txt"] == ["path=/y"]],
                           10, "the new TXT data")[0]
        self.assertEqual(ev["port"], 8080)
        # A new address of the host (which the host then announces for its name): reported again.
        self.a.add_address("198.18.0.77/24")
        try:
            dl.wait_until(lambda: [e for e in resolved(browse, "Dot.Printer", "updated") if "198.18.0.77" in e["addresses"]],
                          10, "the new address")
        finally:
            self.a.del_address("198.18.0.77/24")
        browse.stop_cleanly("stop")

    def test_all_with_resolve_in_text_prints_peer_names_escaped(self):
        # A responder that names a type with control bytes in the enumeration: listed escaped,
        # not browsed, and the run goes on.
        hostile = w.message(flags=0x8400, answers=[w.record("_services._dns-sd._udp.local", w.TYPE_PTR, 4500,
                                                            w.ptr_rdata("_ev\x1b[2Jil._tcp.local"))])
        browse = self.b.popen([dl.dovex(), "browse", "--all", "--resolve"])
        browse.wait_for_output(r'resolved: instance "Dot.Printer" type _dvxall._tcp domain local interface \d+ '
                               rf'host {self.a.name}\.local port 8080 addresses .*{self.a.ipv4}.* txt "path=/.*"',
                               timeout=10)
        time.sleep(0.5)
        dl.send(self.c, [hostile])
        browse.wait_for_output(r"type added: _ev\\x1b\[2Jil\._tcp domain local", timeout=5)
        browse.wait_for_output(r'warning: service type "_ev\\x1b\[2Jil\._tcp" in domain "local" is not browsed',
                               timeout=5, stream="stderr")
        self.assertNotIn("\x1b", browse.output() + browse.errors())
        rc, out, err = browse.stop(signal.SIGTERM)
        self.assertEqual(rc, 0, err)

    def test_a_stop_prints_no_removed_lines(self):
        full = f"Dot\\.Printer.{TCP}.local"
        for how in ("stop", "SIGINT", "SIGTERM", "SIGHUP"):
            with self.subTest(how=how):
                procs = [dl.DovexProcess(self.b, [dl.dovex(), "browse", "--all", "--resolve", "--json"]),
                         dl.Browser(self.b, TCP),
                         dl.Querier(self.b, full, "SRV"),
                         dl.Querier(self.b, f"{self.a.name}.local", "A")]
                dl.wait_until(lambda: resolved(procs[0], "Dot.Printer"), 10, "the printer resolved")
                procs[1].wait_of("browse", "added", instance="Dot.Printer")
                for q in procs[2:]:
                    q.wait_of("query", "added")
                for proc in procs:
                    rc, out, err, _ = proc.stop(how)
                    self.assertEqual(rc, 0, err)
                    self.assertEqual([e for e in proc.lines() if e.get("state") == "removed"], [], out)

    def test_seconds_ends_the_run_with_0_after_what_was_found(self):
        # TMDNS_TRACE=2 (errors and warnings) stays silent on a run where nothing goes wrong:
        # a regression, the browse wrote its start's progress at that level.
        env = {"TMDNS_TRACE": "2"}
        for argv, event in (([dl.dovex(), "browse", "--type", TCP, "--seconds", "2", "--json"], "browse"),
                            ([dl.dovex(), "query", "--name", f"{self.a.name}.local", "--rrtype", "A",
                              "--seconds", "2", "--json"], "query")):
            with self.subTest(argv=argv[1]):
                started = time.monotonic()
                cp = self.b.run(argv, timeout=20, env=env)
                took = time.monotonic() - started
                self.assertEqual(cp.returncode, 0, cp.stderr)
                self.assertEqual(cp.stderr, "")
                lines = [json.loads(line) for line in cp.stdout.splitlines()]
                self.assertTrue(lines and all(e["event"] == event and e["state"] == "added" for e in lines), lines)
                self.assertGreaterEqual(took, 2.0)

    def test_a_real_goodbye_is_still_reported(self):
        gone = dl.Advertiser(self.c, TCP, name="Leaving", port=7000)
        gone.wait_event("added")
        browse = dl.DovexProcess(self.b, [dl.dovex(), "browse", "--all", "--resolve", "--json"])
        dl.wait_until(lambda: resolved(browse, "Leaving"), 10, "the leaving instance resolved")
        gone.stop_cleanly("stop")
        browse.wait_of("browse", "removed", instance="Leaving", timeout=5)
        browse.stop_cleanly("SIGINT")
        self.assertEqual([e["instance"] for e in browse.of("browse", "removed")], ["Leaving"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
