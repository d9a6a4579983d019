"""What `dovex browse` and `dovex query` put on the wire: the first question about
5 ms after the browse starts and the next ones 1 s and 2 s later; later questions
carry the PTR records already known as known answers (RFC 6762 section 7.1); a
query stops asking once it is answered; an address added on the browsing host
leaves the questions' schedule alone, while its link coming back sends a
question there at once and another one a second later."""

import calendar
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as d  # noqa: E402
import lab  # noqa: E402
import mdnswire as w  # noqa: E402

TYPE = "_wire._tcp"
SERVICE = TYPE + ".local"
# Scheduler tolerance (16 ms) plus what a loaded machine adds; the protocol's own
# intervals are a second and more.
SLACK = 0.15


def trace_time(path: str, text: str) -> float:
    """Wall-clock time of the first trace line containing text (lines are stamped
    HH:MM:SS.mmm in UTC)."""
    with open(path, errors="replace") as f:
        for line in f:
            if text in line:
                m = re.match(r"(\d\d):(\d\d):(\d\d)\.(\d\d\d) ", line)
                day = time.gmtime()
                base = calendar.timegm((day.tm_year, day.tm_mon, day.tm_mday, 0, 0, 0))
                return base + int(m[1]) * 3600 + int(m[2]) * 60 + int(m[3]) + int(m[4]) / 1000
    raise lab.LabError(f"no trace line with {text!r} in {path}")


def questions(packets, src, name, qtype):
    """(time, message) of the queries from src that ask for name/qtype."""
    return [(p.ts, m) for p, m in d.parsed(packets, src=src, responses=False)
            if any(w.norm(q.name) == w.norm(name) and q.type == qtype for q in m.questions)]


def main() -> int:
    lab.skip_unless_available()
    with lab.Lab(2, machine_id=True) as net:
        a, b = net.hosts
        ad = d.Advertiser(a, TYPE, name="Wired", port=80)
        ad.wait_event("added")
        cap = net.capture(bpf="udp port 5353")
        trace = os.path.join(net.dir, "browse-trace.txt")
        browse = d.Browser(b, TYPE, env={"TMDNS_TRACE": f"5:{trace}"})
        browse.wait_of("browse", "added", instance="Wired")
        time.sleep(3.5)

        asked = questions(cap.packets(), b.ipv4, SERVICE, w.TYPE_PTR)
        assert len(asked) >= 3, asked
        started = trace_time(trace, "eachindex task")
        first, second, third = (t for t, _ in asked[:3])
        assert -0.005 <= first - started <= 0.005 + SLACK, (first, started)
        assert abs(second - first - 1.0) <= SLACK, (first, second)
        assert abs(third - second - 2.0) <= SLACK, (second, third)
        # The first question knew nothing; the later ones carry the instance found.
        assert not asked[0][1].answers, asked[0][1]
        for _, m in asked[1:3]:
            known = [rr for rr in w.find(m.answers, SERVICE, w.TYPE_PTR)
                     if w.norm(rr.data) == w.norm("Wired." + SERVICE)]
            assert known and 0 < known[0].ttl <= 4500, m.answers

        # A query asks once; answered, it is quiet on that interface.
        full = "Wired." + SERVICE
        query = d.Querier(b, full, "SRV")
        query.wait_of("query", "added")
        time.sleep(3.5)
        srv_questions = questions(cap.packets(), b.ipv4, full, w.TYPE_SRV)
        assert len(srv_questions) == 1, srv_questions

        # An address added on B, right after a scheduled question: the link stays, so the
        # next question is the schedule's, eight seconds later.
        wait_for_question = lambda n: d.wait_until(
            lambda: len(questions(cap.packets(), b.ipv4, SERVICE, w.TYPE_PTR)) >= n, 20, f"question {n}")
        wait_for_question(4)  # 7 s after the start
        t_add = time.time()
        b.add_address("198.18.0.200/24")
        time.sleep(2.5)
        later = [t for t, _ in questions(cap.packets(), b.ipv4, SERVICE, w.TYPE_PTR)
                 + questions(cap.packets(), "198.18.0.200", SERVICE, w.TYPE_PTR) if t > t_add]
        assert not later, (later, t_add)

        # B's link goes down and comes back: the browse asks there at once, and again a
        # second later.
        b.link_down()
        time.sleep(0.5)
        t_up = time.time()
        b.link_up()
        d.wait_until(lambda: [t for t, _ in questions(cap.packets(), b.ipv4, SERVICE, w.TYPE_PTR) if t > t_up],
                     5, "a question after the link came back")
        time.sleep(1.5)
        later = [t for t, _ in questions(cap.packets(), b.ipv4, SERVICE, w.TYPE_PTR) if t > t_up]
        assert later and later[0] - t_up < 0.5 + SLACK, (later, t_up)
        assert any(abs(t - later[0] - 1.0) <= SLACK for t in later[1:]), (later, t_up)
        cap.stop()
        for proc in (query, browse, ad):
            proc.stop_cleanly()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
