"""The load of the answering benchmark, run on the querier lab host: legacy
unicast queries (source ports other than 5353, RFC 6762 section 6.7) to the
mDNS group at a fixed rate for a fixed time, spread over many sockets, asking
in turn for the PTR of the service type, the SRV and TXT of the instance and
the A record of its host.  Every answer is checked (id, question, records);
prints one JSON object: sent, correct, wrong, late, achieved send rate.

  querier.py SRC_ADDRESS RATE SECONDS SOCKETS SPEC_JSON
SPEC_JSON: {"type": "...local", "instance": "...", "host": "...", "port": N,
            "txt": ["k=v"], "address": "a.b.c.d"}"""

import json
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "lab", "dovex"))
import mdnswire as w  # noqa: E402

GRACE = 0.3  # answers arriving later than this after the last query count as late


def main():
    src, rate, seconds, nsock, spec = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), \
        json.loads(sys.argv[5])
    questions = [
        (w.question(spec["type"], w.TYPE_PTR), spec["type"], w.TYPE_PTR,
         lambda rr: w.norm(rr.data) == w.norm(spec["instance"])),
        (w.question(spec["instance"], w.TYPE_SRV), spec["instance"], w.TYPE_SRV,
         lambda rr: rr.data[2] == spec["port"] and w.norm(rr.data[3]) == w.norm(spec["host"])),
        (w.question(spec["instance"], w.TYPE_TXT), spec["instance"], w.TYPE_TXT,
         lambda rr: rr.data == [t.encode() for t in spec["txt"]]),
        (w.question(spec["host"], w.TYPE_A), spec["host"], w.TYPE_A,
         lambda rr: rr.data == spec["address"]),
    ]
    socks = []
    for _ in range(nsock):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((src, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.setblocking(False)
        socks.append(s)
    poller = select.epoll()
    for i, s in enumerate(socks):
        poller.register(s.fileno(), select.EPOLLIN)
    by_fd = {s.fileno(): i for i, s in enumerate(socks)}
    outstanding = {}  # (socket index, id) -> question index
    ids = [1] * nsock
    sent = correct = wrong = late = 0
    wrong_examples = []

    def receive(deadline_for_late):
        nonlocal correct, wrong, late
        for fd, _ in poller.poll(0):
            s = socks[by_fd[fd]]
            while True:
                try:
                    data = s.recv(9000)
                except BlockingIOError:
                    break
                m = w.try_parse(data)
                if m is None or len(data) < 12:
                    wrong += 1
                    continue
                key = (by_fd[fd], m.id)
                qi = outstanding.pop(key, None)
                if qi is None:
                    wrong += 1  # an answer nobody asked for, or a second one
                    continue
                _, owner, rtype, ok = questions[qi]
                good = [rr for rr in w.find(m.answers, owner, rtype) if ok(rr)]
                echoed = [(w.norm(q.name), q.type) for q in m.questions] == [(w.norm(owner), rtype)]
                if good and echoed:
                    if time.monotonic() > deadline_for_late:
                        late += 1
                    else:
                        correct += 1
                else:
                    wrong += 1
                    if len(wrong_examples) < 3:
                        wrong_examples.append(data.hex())

    start = time.monotonic()
    end = start + seconds
    i = 0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        due = int((now - start) * rate) + 1
        while i < due:
            si = i % nsock
            qi = i % len(questions)
            msg_id = ids[si]
            ids[si] = (ids[si] % 65535) + 1
            payload = struct.pack("!HHHHHH", msg_id, 0, 1, 0, 0, 0) + questions[qi][0]
            try:
                socks[si].sendto(payload, (w.MDNS_GROUP, w.MDNS_PORT))
                outstanding[(si, msg_id)] = qi
                sent += 1
            except BlockingIOError:
                pass
            i += 1
        receive(end + GRACE)
        next_at = start + i / rate
        wait = next_at - time.monotonic()
        if wait > 0:
            poller.poll(min(wait, 0.01))
    send_elapsed = time.monotonic() - start
    while time.monotonic() < end + GRACE + 0.2:
        receive(end + GRACE)
        poller.poll(0.01)
    print(json.dumps({"sent": sent, "correct": correct, "wrong": wrong, "late": late,
                      "lost": len(outstanding), "send_rate": sent / send_elapsed,
                      "wrong_examples": wrong_examples}))


if __name__ == "__main__":
    main()
