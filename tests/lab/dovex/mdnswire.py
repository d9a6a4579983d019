"""DNS messages for the dovex lab and interop tests: a small builder of queries
(with known answers and authority records) and a strict parser of responses.

Written from RFC 1035 section 4 and RFC 6762 sections 5.4 (QU bit), 10.2
(cache-flush bit) and 18.  Standard library only (Debian's /usr/bin/python3)."""

from __future__ import annotations

import collections
import ipaddress
import struct

TYPE_A, TYPE_PTR, TYPE_TXT, TYPE_AAAA, TYPE_SRV, TYPE_NSEC, TYPE_ANY = 1, 12, 16, 28, 33, 47, 255
CLASS_IN = 1
QU_BIT = 0x8000      # question: unicast response wanted (RFC 6762 section 5.4)
FLUSH_BIT = 0x8000   # record: cache-flush (RFC 6762 section 10.2)
MDNS_GROUP = "224.0.0.251"
MDNS_PORT = 5353

Question = collections.namedtuple("Question", "name type qclass qu")
Record = collections.namedtuple("Record", "name type rclass flush ttl rdata data")
Message = collections.namedtuple("Message", "id flags questions answers authority additional")


def norm(name: str) -> str:
    """A name for comparison: lower case, without the trailing dot."""
    return name.rstrip(".").lower()


# ---------------------------------------------------------------------------
# Building


def encode_name(name: str) -> bytes:
    """Uncompressed wire form of a dotted name ("a.b.local" or "a.b.local.").
    A label may hold dots when written as "\\." (RFC 6763 section 4.3)."""
    labels, cur, i = [], "", 0
    name = name[:-1] if name.endswith(".") and not name.endswith("\\.") else name
    while i < len(name):
        c = name[i]
        if c == "\\" and i + 1 < len(name):
            cur += name[i + 1]
            i += 2
            continue
        if c == ".":
            labels.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    if cur or labels:
        labels.append(cur)
    out = b""
    for label in labels:
        raw = label.encode()
        if not 0 < len(raw) < 64:
            raise ValueError(f"bad label {label!r}")
        out += bytes([len(raw)]) + raw
    return out + b"\x00"


def question(name: str, qtype: int, qu: bool = False, qclass: int = CLASS_IN) -> bytes:
    return encode_name(name) + struct.pack("!HH", qtype, qclass | (QU_BIT if qu else 0))


def record(name: str, rtype: int, ttl: int, rdata: bytes, rclass: int = CLASS_IN,
           flush: bool = False) -> bytes:
    return encode_name(name) + struct.pack("!HHIH", rtype, rclass | (FLUSH_BIT if flush else 0),
                                           ttl, len(rdata)) + rdata


def ptr_rdata(target: str) -> bytes:
    return encode_name(target)


def srv_rdata(port: int, target: str, priority: int = 0, weight: int = 0) -> bytes:
    return struct.pack("!HHH", priority, weight, port) + encode_name(target)


def txt_rdata(items: list[bytes]) -> bytes:
    return b"".join(bytes([len(i)]) + i for i in items) or b"\x00"


def message(msg_id: int = 0, flags: int = 0, questions=(), answers=(), authority=(),
            additional=()) -> bytes:
    """A message from already encoded questions and records."""
    head = struct.pack("!HHHHHH", msg_id, flags, len(questions), len(answers), len(authority),
                       len(additional))
    return head + b"".join(questions) + b"".join(answers) + b"".join(authority) + \
        b"".join(additional)


def query(questions, answers=(), authority=(), msg_id: int = 0) -> bytes:
    return message(msg_id, 0, questions, answers, authority)


# ---------------------------------------------------------------------------
# Parsing


class _Reader:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise ValueError(f"message cut at {self.pos}: {n} bytes wanted")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u16(self) -> int:
        return struct.unpack("!H", self.take(2))[0]

    def u32(self) -> int:
        return struct.unpack("!I", self.take(4))[0]

    def name(self) -> str:
        labels, pos, jumped, barrier, total = [], self.pos, False, self.pos, 0
        while True:
            if pos >= len(self.data):
                raise ValueError("name runs past the end")
            n = self.data[pos]
            if n & 0xC0 == 0xC0:
                if pos + 1 >= len(self.data):
                    raise ValueError("cut pointer")
                target = ((n & 0x3F) << 8) | self.data[pos + 1]
                if target >= barrier:
                    raise ValueError("pointer does not point backwards")
                if not jumped:
                    self.pos = pos + 2
                    jumped = True
                barrier = target
                pos = target
                continue
            if n & 0xC0:
                raise ValueError("bad label type")
            if n == 0:
                if not jumped:
                    self.pos = pos + 1
                return ".".join(labels)
            label = self.data[pos + 1:pos + 1 + n]
            if len(label) != n:
                raise ValueError("label runs past the end")
            total += n + 1
            if total > 255:
                raise ValueError("name longer than 255 bytes")
            labels.append(label.decode("utf-8", "replace").replace(".", "\\."))
            pos += 1 + n

    def question(self) -> Question:
        name = self.name()
        qtype, qclass = self.u16(), self.u16()
        return Question(name, qtype, qclass & 0x7FFF, bool(qclass & QU_BIT))

    def record(self) -> Record:
        name = self.name()
        rtype, rclass, ttl, rdlen = self.u16(), self.u16(), self.u32(), self.u16()
        start = self.pos
        rdata = self.take(rdlen)
        data = _rdata(self, rtype, start, rdlen)
        return Record(name, rtype, rclass & 0x7FFF, bool(rclass & FLUSH_BIT), ttl, rdata, data)


def _rdata(r: _Reader, rtype: int, start: int, rdlen: int):
    """The record data in a readable form (names decompressed)."""
    sub = _Reader(r.data)
    sub.pos = start
    end = start + rdlen
    if rtype == TYPE_A and rdlen == 4:
        return str(ipaddress.IPv4Address(r.data[start:end]))
    if rtype == TYPE_AAAA and rdlen == 16:
        return str(ipaddress.IPv6Address(r.data[start:end]))
    if rtype == TYPE_PTR:
        return sub.name()
    if rtype == TYPE_SRV:
        prio, weight, port = sub.u16(), sub.u16(), sub.u16()
        return (prio, weight, port, sub.name())
    if rtype == TYPE_TXT:
        items, pos = [], start
        while pos < end:
            n = r.data[pos]
            items.append(bytes(r.data[pos + 1:pos + 1 + n]))
            pos += 1 + n
        if pos != end:
            raise ValueError("TXT items run past the record")
        return items
    if rtype == TYPE_NSEC:
        return sub.name()
    return None


def parse(data: bytes) -> Message:
    """Parses a whole message; ValueError if it is malformed or has trailing bytes."""
    r = _Reader(data)
    msg_id, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", r.take(12))
    qs = [r.question() for _ in range(qd)]
    sections = [[r.record() for _ in range(n)] for n in (an, ns, ar)]
    if r.pos != len(data):
        raise ValueError(f"{len(data) - r.pos} bytes after the last record")
    return Message(msg_id, flags, qs, *sections)


def try_parse(data: bytes):
    try:
        return parse(data)
    except (ValueError, struct.error):
        return None


def is_response(m: Message) -> bool:
    return bool(m.flags & 0x8000)


def records(m: Message):
    """Every record of the answer, authority and additional sections."""
    return m.answers + m.authority + m.additional


def find(rrs, name: str, rtype: int):
    return [rr for rr in rrs if rr.type == rtype and norm(rr.name) == norm(name)]
