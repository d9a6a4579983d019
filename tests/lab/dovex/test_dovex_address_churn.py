"""A host whose IPv4 address keeps changing stays audible (a laptop on flaky Wi-Fi, DHCP
renumbering, a VPN coming up): an address is added to and removed from host A's eth0,
one change a second for 20 s, while

- host B asks for A's SRV record twice a second (legacy unicast questions, RFC 6762
  section 6.7, which a responder answers every time): every question after the first
  2 s is answered;
- host C starts browsing 8 s into the churn and lists A's instance within 5 s;
- A's own browse keeps listing B's instance: nothing reported removed;
- A never probes again (its name is its own already) and announces its changed address
  records (RFC 6762 section 8.4), settled: at most ten times a minute."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as d  # noqa: E402
import lab  # noqa: E402
import mdnswire as w  # noqa: E402

TYPE = "_churn._tcp"
SERVICE = TYPE + ".local"
CHURNER = "Churner." + SERVICE
CHURN_ADDRESS = "198.18.0.77/24"
CHURN_SECONDS = 20
ASK_GAP = 0.5

# Asks NAME's SRV record with a legacy unicast question every GAP seconds for SECONDS seconds
# (a new id each time), and prints one JSON line per question: when it was sent and after how
# long an answer with the SRV record came back (null: none within a second).
ASKER = r"""
import json, select, socket, sys, time
sys.path.insert(0, sys.argv[1])
import mdnswire as w
name, seconds, gap, src = sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
start = time.time()
sent, answered, qid, next_send = {}, {}, 1, start
def report(i):
    print(json.dumps({"id": i, "t": sent[i] - start, "latency": answered.get(i)}), flush=True)
while True:
    now = time.time()
    if now - start < seconds and now >= next_send:
        s.sendto(w.query([w.question(name, w.TYPE_SRV)], msg_id=qid), (w.MDNS_GROUP, w.MDNS_PORT))
        sent[qid] = now
        qid += 1
        next_send += gap
    for i in [i for i in sent if i not in answered and now - sent[i] > 1.0]:
        answered[i] = None
        report(i)
    if now - start >= seconds and len(answered) == len(sent):
        break
    if select.select([s], [], [], 0.01)[0]:
        data, _ = s.recvfrom(9000)
        m = w.try_parse(data)
        if m is None or m.id not in sent or m.id in answered:
            continue
        if w.is_response(m) and w.find(m.answers, name, w.TYPE_SRV):
            answered[m.id] = time.time() - sent[m.id]
            report(m.id)
"""


def main() -> int:
    lab.skip_unless_available()
    with lab.Lab(3, machine_id=True, names=["churny", "asker", "late"]) as net:
        a, b, c = net.hosts
        churner = d.Advertiser(a, TYPE, name="Churner", port=8080)
        steady = d.Advertiser(b, TYPE, name="Steady", port=8081)
        churner.wait_event("added")
        steady.wait_event("added")
        a_browse = d.Browser(a, TYPE)
        a_browse.wait_of("browse", "added", instance="Steady")

        cap = net.capture(bpf="udp port 5353")
        asker = b.popen([lab.PYTHON, "-c", ASKER, os.path.dirname(os.path.abspath(__file__)), CHURNER,
                         str(CHURN_SECONDS + 2), str(ASK_GAP), b.ipv4])
        start = time.monotonic()
        late = None
        late_started = late_listed = None
        for i in range(CHURN_SECONDS):
            if i % 2 == 0:
                a.add_address(CHURN_ADDRESS)
            else:
                a.del_address(CHURN_ADDRESS)
            if i == 8:
                late = d.Browser(c, TYPE)
                late_started = time.monotonic()
            while time.monotonic() < start + i + 1:
                if late is not None and late_listed is None and late.of("browse", "added", instance="Churner"):
                    late_listed = time.monotonic()
                time.sleep(0.05)
        rc, out, err = asker.wait(timeout=15)
        assert rc == 0, err
        packets = cap.stop()

        # Every question after the first 2 s of the churn was answered.
        asked = [json.loads(line) for line in out.splitlines() if line.strip()]
        assert len(asked) >= (CHURN_SECONDS + 2) / ASK_GAP - 2, asked
        unanswered = [q for q in asked if q["latency"] is None and q["t"] >= 2.0]
        latencies = sorted(q["latency"] for q in asked if q["latency"] is not None) or [float("nan")]
        print(f"questions: {len(asked)}, unanswered after 2 s: {len(unanswered)}, "
              f"unanswered in the first 2 s: {sum(1 for q in asked if q['latency'] is None and q['t'] < 2.0)}, "
              f"median latency {latencies[len(latencies) // 2] * 1000:.0f} ms, "
              f"longest {latencies[-1] * 1000:.0f} ms")

        # The late host listed the instance within 5 s.
        listed = "never" if late_listed is None else f"after {late_listed - late_started:.2f} s"
        print(f"late browser: started {late_started - start:.1f} s into the churn, listed Churner {listed}")
        assert not unanswered, unanswered
        assert late_listed is not None and late_listed - late_started <= 5.0, listed

        # A's view of B never flickered, and A never lost its name.
        assert a_browse.of("browse", "removed") == [], a_browse.lines()
        assert churner.events("removed") == [], churner.lines()
        assert len(churner.events("added")) == 1, churner.lines()

        # No probe again; the changed address records announced, settled and rate limited.
        sources = (a.ipv4, a.ipv6_link_local, CHURN_ADDRESS.split("/")[0])
        own = [p for p in packets if p.src in sources]
        probes = [p for src in sources for p, _ in d.probes_for(own, src, CHURNER)]
        assert probes == [], probes
        address_announcements = [p.ts for p, m in d.parsed(own, responses=True)
                                 if p.dst == w.MDNS_GROUP and m.answers
                                 and all(rr.type in (w.TYPE_A, w.TYPE_AAAA, w.TYPE_NSEC) for rr in m.answers)
                                 and any(rr.type == w.TYPE_A for rr in m.answers)]
        print(f"address announcements: {len(address_announcements)} in "
              f"{CHURN_SECONDS} s of churn and its tail")
        assert len(address_announcements) >= 2, address_announcements
        # Ten announcements a minute, each sent twice: at most 2 * (20/6 + 1) + 2 here.
        assert len(address_announcements) <= 2 * (CHURN_SECONDS // 6 + 2), address_announcements

        for proc in (late, a_browse, steady, churner):
            proc.stop_cleanly()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
