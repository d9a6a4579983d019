#!/usr/bin/python3
"""Cross-check of the DNS codec against dnspython, an independent DNS library.

Usage: /usr/bin/python3 crosscheck_test.py PATH/TO/wire_inspect [unittest options]

(a) messages written by dnspython must parse, through wire_inspect, to the records
    dnspython itself reads from them;
(b) messages written by the codec (wire_inspect build) must decode with dnspython to the
    records described, each datagram of a split message on its own;
(c) malformed datagrams that dnspython refuses are refused by the codec too; where the
    codec's mDNS rules differ on purpose, both sides' behaviour is pinned down.

mDNS uses the top bit of the class field (cache-flush in answers, unicast-response in
questions, RFC 6762 sections 10.2 and 5.4). dnspython treats class 0x8001 as an unknown
class and then keeps A, AAAA and SRV rdata as opaque bytes, so these tests never give it
such a class: corpus messages are written by dnspython with class IN and the bits are set
afterwards by patching the class fields (found by a small walk of the message below); and
before dnspython decodes a datagram of ours, the bits are read and cleared the same way.

Canonical record lines are those of wire_inspect (see wire_inspect.cpp).
"""
import ipaddress
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import dns.exception
import dns.flags
import dns.message
import dns.name
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

TOOL = None
SECTIONS = ("question", "answer", "authority", "additional")
TOP_BIT = 0x8000
MAX_DATAGRAM = 1400
# The codec stores received TTLs above five hours as five hours.
MAX_TTL = 18000
PLAIN = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")


# ---- canonical text of dnspython's view -------------------------------------------------

def canon_labels(labels, fold=True):
    labels = [l for l in labels if l]
    if not labels:
        return "."
    out = []
    for label in labels:
        if fold:
            label = label.lower()  # ASCII letters only, as DNS does
        out.append("".join(chr(b) if b in PLAIN else "\\%03d" % b for b in label))
    return ".".join(out) + "."


def canon_name(name, fold=True):
    return canon_labels(name.labels, fold)


def canon_rdata(rdtype, rd, fold=True):
    if rdtype == dns.rdatatype.A:
        return rd.address
    if rdtype == dns.rdatatype.AAAA:
        return ipaddress.IPv6Address(rd.address).packed.hex()
    if rdtype == dns.rdatatype.PTR:
        return canon_name(rd.target, fold)
    if rdtype == dns.rdatatype.SRV:
        return "%d %d %d %s" % (rd.priority, rd.weight, rd.port, canon_name(rd.target, fold))
    if rdtype == dns.rdatatype.TXT:
        return " ".join('"%s"' % s.hex() for s in rd.strings)
    if rdtype == dns.rdatatype.NSEC:
        types = []
        for window, bitmap in rd.windows:
            for i, byte in enumerate(bitmap):
                types += [window * 256 + i * 8 + bit for bit in range(8) if byte & (0x80 >> bit)]
        return " ".join([canon_name(rd.next, fold)] + [str(t) for t in types])
    data = rd.to_digestable()  # uncompressed rdata of any other type
    return "\\# %d %s" % (len(data), data.hex()) if data else "\\# 0"


# ---- a minimal walk of well-formed messages: where each entry's class field is -----------

class Entry:
    def __init__(self, section, rdtype, class_offset, rdata):
        self.section, self.rdtype, self.class_offset, self.rdata = section, rdtype, class_offset, rdata


def skip_name(wire, pos):
    while True:
        b = wire[pos]
        if b == 0:
            return pos + 1
        if b & 0xC0 == 0xC0:
            return pos + 2
        pos += 1 + b


def entries(wire):
    out, pos = [], 12
    for section, count in enumerate(struct.unpack_from("!4H", wire, 4)):
        for _ in range(count):
            pos = skip_name(wire, pos)
            rdtype = struct.unpack_from("!H", wire, pos)[0]
            class_offset, pos = pos + 2, pos + 4
            rdata = None
            if section:
                rdlength = struct.unpack_from("!H", wire, pos + 4)[0]
                rdata, pos = (pos + 6, pos + 6 + rdlength), pos + 6 + rdlength
            out.append(Entry(section, rdtype, class_offset, rdata))
    return out


def set_top_bits(wire, indexes):
    """Sets the class top bit of the entries with these indexes (in wire order)."""
    wire = bytearray(wire)
    for i, e in enumerate(entries(wire)):
        if i in indexes:
            wire[e.class_offset] |= 0x80
    return bytes(wire)


def split_top_bits(wire):
    """Returns the message with every class top bit cleared, and the bits in wire order."""
    wire, bits = bytearray(wire), []
    for e in entries(wire):
        bits.append(wire[e.class_offset] >> 7)
        wire[e.class_offset] &= 0x7F
    return bytes(wire), bits


def dnspython_view(wire, fold=True, ttl_cap=None):
    """The canonical lines of what dnspython reads from the datagram."""
    clean, bits = split_top_bits(wire)
    msg = dns.message.from_wire(clean, one_rr_per_rrset=True)
    lines, bits = ["header %d 0x%04x" % (msg.id, msg.flags)], iter(bits)
    for section, rrsets in zip(SECTIONS, msg.sections):
        for rrset in rrsets:
            head = "%s %s %d %d %d" % (section, canon_name(rrset.name, fold), rrset.rdtype, rrset.rdclass, next(bits))
            if section == "question":
                lines.append(head)
                continue
            ttl = rrset.ttl if ttl_cap is None else min(rrset.ttl, ttl_cap)
            for rd in rrset:
                lines.append("%s %d %s" % (head, ttl, canon_rdata(rrset.rdtype, rd, fold)))
    return lines


def dnspython_refuses(wire):
    try:
        dns.message.from_wire(wire)
    except (dns.exception.DNSException, ValueError, struct.error):
        return True
    return False


# ---- the codec, through wire_inspect ----------------------------------------------------

class Codec:
    def __init__(self, tmp):
        self.tmp = tmp
        self.n = 0

    def _path(self):
        self.n += 1
        return os.path.join(self.tmp, "m%d" % self.n)

    def parse(self, wire):
        """(exit status, output lines)."""
        path = self._path()
        with open(path, "wb") as f:
            f.write(wire)
        p = subprocess.run([TOOL, "parse", path], capture_output=True, text=True, timeout=30)
        if p.returncode not in (0, 3):
            raise AssertionError("wire_inspect parse failed: %s" % p.stderr)
        return p.returncode, p.stdout.splitlines()

    def build(self, description):
        """The datagrams, or the error line of a serialization error."""
        prefix = self._path()
        p = subprocess.run([TOOL, "build", prefix], input="\n".join(description) + "\n",
                           capture_output=True, text=True, timeout=30)
        if p.returncode == 3:
            return p.stdout.strip()
        if p.returncode != 0:
            raise AssertionError("wire_inspect build failed: %s" % p.stderr)
        datagrams = []
        for line in p.stdout.splitlines():
            _, path, size = line.split()
            with open(path, "rb") as f:
                datagrams.append(f.read())
            assert len(datagrams[-1]) == int(size)
        return datagrams


class CodecTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.codec = Codec(self._tmp.name)

    def tearDown(self):
        self._tmp.cleanup()

    def assertParsesLikeDnspython(self, wire):
        status, ours = self.codec.parse(wire)
        self.assertEqual(status, 0, ours)
        self.assertEqual(ours, dnspython_view(wire, ttl_cap=MAX_TTL))
        return ours


# ---- (a) dnspython writes, the codec reads ----------------------------------------------

def rr(name, ttl, rdtype, text):
    if isinstance(name, str):
        name = dns.name.from_text(name)
    return dns.rrset.from_text(name, ttl, "IN", rdtype, text)


# An instance label with a space and a dot in it (RFC 6763 section 4.3).
INSTANCE = dns.name.Name([b"Lab Printer.2", b"_ipp", b"_tcp", b"local", b""])


def announcement():
    m = dns.message.Message(id=0)
    m.flags = dns.flags.QR | dns.flags.AA
    m.answer += [
        rr("_services._dns-sd._udp.local.", 4500, "PTR", "_ipp._tcp.local."),
        rr("_ipp._tcp.local.", 4500, "PTR", INSTANCE.to_text()),
        rr("_universal._sub._ipp._tcp.local.", 4500, "PTR", INSTANCE.to_text()),
        rr(INSTANCE, 120, "SRV", "0 0 631 LabHost.Local."),
        rr(INSTANCE, 4500, "TXT", '"txtvers=1" "rp=ipp/print" "" "note=Room 4\\0010" "UUID=4a7c5e10"'),
        rr("labhost.local.", 120, "A", "198.18.0.10"),
        rr("LABHOST.local.", 120, "AAAA", "fe80::21a:2bff:fe3c:4d5e"),
    ]
    m.additional += [
        rr(INSTANCE, 4500, "NSEC", INSTANCE.to_text() + " TXT SRV"),
        rr("labhost.local.", 120, "NSEC", "labhost.local. A AAAA"),
    ]
    # Cache-flush on the unique records: SRV, TXT, A, AAAA and both NSEC.
    return set_top_bits(m.to_wire(), {3, 4, 5, 6, 7, 8})


def browse_query():
    m = dns.message.Message(id=0)
    m.question.append(dns.rrset.RRset(dns.name.from_text("_ipp._tcp.local."), dns.rdataclass.IN, dns.rdatatype.PTR))
    m.question.append(dns.rrset.RRset(dns.name.from_text("_HTTP._tcp.local."), dns.rdataclass.IN, dns.rdatatype.PTR))
    for i in range(4):
        m.answer.append(rr("_ipp._tcp.local.", 4500 - i, "PTR", "Printer\\032%d._ipp._tcp.local." % i))
    return set_top_bits(m.to_wire(), {0})  # unicast response asked for the first question


def probe():
    # A probe (RFC 6762 section 8.1): question of type ANY, proposed records in authority.
    m = dns.message.Message(id=0)
    m.question.append(dns.rrset.RRset(INSTANCE, dns.rdataclass.IN, dns.rdatatype.ANY))
    m.authority += [rr(INSTANCE, 120, "SRV", "0 0 8080 labhost.local."),
                    rr(INSTANCE, 4500, "TXT", '"a=1"')]
    return m.to_wire()


def other_types():
    m = dns.message.Message(id=0x1234)
    m.flags = dns.flags.QR | dns.flags.AA
    m.answer += [
        rr("host.local.", 120, "HINFO", '"X86_64" "LINUX"'),
        rr("host.local.", 120, "TYPE65280", "\\# 5 0102030405"),
        rr("host.local.", 120, "TYPE65281", "\\# 0"),
        rr("long.local.", 7200000, "TXT", '"%s"' % ("k=" + "v" * 253)),  # TTL capped by the codec
        rr("bye.local.", 0, "PTR", "gone.local."),  # goodbye (RFC 6762 section 10.1)
        rr("\\065bc\\.d\\255.local.", 120, "A", "10.0.0.1"),  # escapes in names
    ]
    return m.to_wire()


class DnspythonWritesCodecReads(CodecTest):
    def test_corpus_reads_as_dnspython_reads_it(self):
        for name, wire in [("announcement", announcement()), ("browse query", browse_query()),
                           ("probe", probe()), ("other types", other_types())]:
            with self.subTest(name):
                self.assertParsesLikeDnspython(wire)

    def test_announcement_fields(self):
        # A few lines spelled out, so that a fault shared by both views cannot hide.
        lines = self.assertParsesLikeDnspython(announcement())
        inst = "lab\\032printer\\0462._ipp._tcp.local."
        self.assertEqual(lines[0], "header 0 0x8400")
        self.assertIn("answer %s 33 1 1 120 0 0 631 labhost.local." % inst, lines)
        self.assertIn('answer %s 16 1 1 4500 "%s" "%s" "" "%s" "%s"' % (
            inst, b"txtvers=1".hex(), b"rp=ipp/print".hex(), b"note=Room 4\x010".hex(), b"UUID=4a7c5e10".hex()), lines)
        self.assertIn("answer labhost.local. 28 1 1 120 fe80000000000000021a2bfffe3c4d5e", lines)
        self.assertIn("additional %s 47 1 1 4500 %s 16 33" % (inst, inst), lines)
        self.assertIn("additional labhost.local. 47 1 1 120 labhost.local. 1 28", lines)
        self.assertIn("answer _ipp._tcp.local. 12 1 0 4500 %s" % inst, lines)

    def test_question_unicast_bit_and_ttl_cap(self):
        lines = self.assertParsesLikeDnspython(browse_query())
        self.assertEqual(lines[1:3], ["question _ipp._tcp.local. 12 1 1", "question _http._tcp.local. 12 1 0"])
        lines = self.assertParsesLikeDnspython(other_types())
        self.assertTrue(any(l.startswith("answer long.local. 16 1 0 18000 ") for l in lines), lines)

    def test_compression_pointer_into_rdata(self):
        # The A record's owner points at the SRV target inside the SRV rdata.
        m = dns.message.Message(id=0)
        m.answer += [rr("inst._ipp._tcp.local.", 120, "SRV", "0 0 631 target.local."),
                     rr("target.local.", 120, "A", "198.18.0.1")]
        wire = m.to_wire()
        srv = entries(wire)[0]
        self.assertEqual(struct.unpack_from("!H", wire, srv.rdata[1])[0], 0xC000 | (srv.rdata[0] + 6))
        self.assertParsesLikeDnspython(wire)

    def test_empty_txt_rdata_is_one_empty_string(self):
        # Intentional difference (RFC 6763 section 6.1): rdlength 0 is read as one empty
        # string; dnspython reads no string at all.
        wire = bytes([
            0x00, 0x00, 0x84, 0x00,  # id, flags QR AA
            0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  # one answer
            0x01, 0x78, 0x05]) + b"local" + bytes([0x00,  # x.local
                                                   0x00, 0x10, 0x80, 0x01,  # TXT, cache-flush IN
                                                   0x00, 0x00, 0x11, 0x94,  # TTL 4500
                                                   0x00, 0x00])  # rdlength 0
        self.assertEqual(dnspython_view(wire)[1], "answer x.local. 16 1 1 4500 ")
        self.assertEqual(self.codec.parse(wire), (0, ["header 0 0x8400", 'answer x.local. 16 1 1 4500 ""']))


# ---- (b) the codec writes, dnspython reads ----------------------------------------------

INST = "Lab\\032Printer\\0462._ipp._tcp.local."

ANNOUNCEMENT = [
    "header 0 0x8400",
    "answer _services._dns-sd._udp.local. 12 1 0 4500 _ipp._tcp.local.",
    "answer _ipp._tcp.local. 12 1 0 4500 " + INST,
    "answer _universal._sub._ipp._tcp.local. 12 1 0 4500 " + INST,
    "answer %s 33 1 1 120 0 0 631 LabHost.local." % INST,
    'answer %s 16 1 1 4500 "%s" "" "%s"' % (INST, b"txtvers=1".hex(), b"pdl=application/pdf".hex()),
    "answer LabHost.local. 1 1 1 120 198.18.0.10",
    "answer LabHost.local. 28 1 1 120 fe80000000000000021a2bfffe3c4d5e",
    "answer LabHost.local. 13 1 1 120 \\# 7 02783603782d41",
    "additional %s 47 1 1 4500 %s 16 33" % (INST, INST),
    "additional LabHost.local. 47 1 1 120 LabHost.local. 1 28",
]


def expected(description):
    """The lines dnspython should read back: names folded, records in section order, the
    "unicast" line dropped."""
    lines = [l if l.startswith("header") else l.lower() for l in description if l != "unicast"]
    order = ("header",) + SECTIONS
    return sorted(lines, key=lambda l: order.index(l.split()[0]))


def srv_target_has_pointer(wire, entry):
    pos = entry.rdata[0] + 6
    while wire[pos] != 0:
        if wire[pos] & 0xC0:
            return True
        pos += 1 + wire[pos]
    return False


class CodecWritesDnspythonReads(CodecTest):
    def build_one(self, description):
        datagrams = self.codec.build(description)
        self.assertIsInstance(datagrams, list, datagrams)
        self.assertEqual(len(datagrams), 1)
        return datagrams[0]

    def test_messages_decode_as_described(self):
        query = ["header 0 0x0000", "question _ipp._tcp.local. 12 1 1", "question LabHost.local. 255 1 0"] + [
            "answer _ipp._tcp.local. 12 1 0 4500 Printer\\032%d._ipp._tcp.local." % i for i in range(10)]
        empty_txt = ["header 7 0x8400", "answer x.local. 16 1 1 0"]
        for name, description, want in [
                ("announcement", ANNOUNCEMENT, expected(ANNOUNCEMENT)),
                ("query with known answers", query, expected(query)),
                # A TXT record with no strings goes out as one empty string (RFC 6763 6.1).
                ("empty txt", empty_txt, ["header 7 0x8400", 'answer x.local. 16 1 1 0 ""'])]:
            with self.subTest(name):
                self.assertEqual(dnspython_view(self.build_one(description)), want)

    def test_case_is_kept_and_names_are_compressed(self):
        wire = self.build_one(ANNOUNCEMENT)
        self.assertEqual(dnspython_view(wire, fold=False), ANNOUNCEMENT)
        # Every name after the first shares a suffix with an earlier one.
        self.assertLess(len(wire), 330)

    def test_unicast_reply_writes_srv_target_in_full(self):
        description = ["header 0 0x8400", "unicast",
                       "answer _ipp._tcp.local. 12 1 0 10 " + INST,
                       "answer %s 33 1 0 10 0 0 631 labhost.local." % INST,
                       "answer labhost.local. 1 1 0 10 198.18.0.10"]
        wire = self.build_one(description)
        self.assertEqual(dnspython_view(wire), expected(description))
        srv = [e for e in entries(wire) if e.rdtype == dns.rdatatype.SRV][0]
        self.assertFalse(srv_target_has_pointer(wire, srv))
        # Without "unicast" the same target is compressed.
        wire = self.build_one([l for l in description if l != "unicast"])
        srv = [e for e in entries(wire) if e.rdtype == dns.rdatatype.SRV][0]
        self.assertTrue(srv_target_has_pointer(wire, srv))

    def test_split_datagrams_decode_on_their_own(self):
        description = ["header 0 0x8400"]
        for i in range(14):
            inst = "Speaker\\032%d._airplay._tcp.local." % i
            description += [
                "answer _airplay._tcp.local. 12 1 0 4500 " + inst,
                "answer %s 33 1 1 120 0 0 %d speaker-%d.local." % (inst, 7000 + i, i),
                'answer %s 16 1 1 4500 "%s" "%s"' % (inst, b"model=AudioAccessory5,1".hex(), ("pk=" + "ab" * 20).encode().hex()),
                "additional speaker-%d.local. 1 1 1 120 198.18.1.%d" % (i, i + 1)]
        datagrams = self.codec.build(description)
        self.assertIsInstance(datagrams, list, datagrams)
        self.assertGreaterEqual(len(datagrams), 2)
        records = []
        for i, wire in enumerate(datagrams):
            self.assertLessEqual(len(wire), MAX_DATAGRAM)
            view = dnspython_view(wire)  # decodes alone: no pointer into another datagram
            last = i == len(datagrams) - 1
            self.assertEqual(view[0], "header 0 0x%04x" % (0x8400 if last else 0x8600))
            records += view[1:]
        self.assertEqual(records, expected(description)[1:])

    def test_records_that_must_not_be_sent(self):
        for srv, error in [("1 0 631 h.local.", "srv priority must be zero"),
                           ("0 1 631 h.local.", "srv weight must be zero"),
                           ("0 0 0 h.local.", "srv port must not be zero"),
                           ("0 0 631 .", "srv target name cannot be empty")]:
            with self.subTest(error):
                self.assertEqual(self.codec.build(["header 0 0x8400", "answer i.local. 33 1 1 120 " + srv]),
                                 "error: " + error)


# ---- (c) malformed datagrams ------------------------------------------------------------

def header(qd=0, an=0, ns=0, ar=0, flags=0x8400):
    return struct.pack("!6H", 0, flags, qd, an, ns, ar)


LOCAL = b"\x05local\x00"
X_LOCAL = b"\x01x" + LOCAL  # at offset 12 when it is the first name
A_HEAD = b"\x00\x01\x00\x01" + b"\x00\x00\x00\x78"  # type A, class IN, TTL 120
# Class IN without the cache-flush bit: with it, dnspython would not look into the rdata.
SRV_HEAD = b"\x00\x21\x00\x01" + b"\x00\x00\x00\x78"  # type SRV, class IN, TTL 120
TXT_HEAD = b"\x00\x10\x00\x01" + b"\x00\x00\x00\x78"  # type TXT, class IN, TTL 120
PTR_HEAD = b"\x00\x0c\x00\x01" + b"\x00\x00\x00\x78"  # type PTR, class IN, TTL 120
NSEC_HEAD = b"\x00\x2f\x00\x01" + b"\x00\x00\x00\x78"  # type NSEC, class IN, TTL 120


def long_name_via_pointers():
    # Four records whose names chain 63-byte labels by pointers: the last name is 261 bytes.
    wire, prev = header(an=4), None
    for i in range(4):
        label = bytes([63]) + bytes([0x61 + i]) * 63
        name = label + (b"\x00" if prev is None else struct.pack("!H", 0xC000 | prev))
        prev = len(wire)
        wire += name + A_HEAD + b"\x00\x04\xc6\x12\x00\x01"
    return wire


# (what, datagram, the codec's error text) -- dnspython refuses each of them too.
REFUSED_BY_BOTH = [
    ("header of 11 bytes", header()[:11], "len was too small to contain header"),
    ("label past the end", header(qd=1) + b"\x05ab", "label length exceeds buffer size"),
    ("pointer to itself", header(qd=1) + b"\xc0\x0c" + b"\x00\x01\x00\x01", "compressed label contains invalid offset"),
    ("pointer forward", header(qd=1) + b"\xc0\x10\x00\x00" + b"\x00\x01\x00\x01",
     "compressed label contains invalid offset"),
    ("pointer without second byte", header(qd=1) + b"\xc0", "no room in buffer for 2nd byte of compressed offset"),
    ("label type 01", header(qd=1) + b"\x41x\x00" + b"\x00\x01\x00\x01", "unsupported label type"),
    ("label type 10", header(qd=1) + b"\x81x\x00" + b"\x00\x01\x00\x01", "illegal label length"),
    ("question without class", header(qd=1) + X_LOCAL + b"\x00\x01", "parsing dnsrecord/class failed"),
    ("TTL cut", header(an=1) + X_LOCAL + b"\x00\x01\x00\x01\x00\x00", "buffer size to small to parse ttl"),
    ("rdlength past the end", header(an=1) + X_LOCAL + A_HEAD + b"\x00\x04\xc6\x12",
     "resource data extends beyond end of buffer"),
    ("A of 5 bytes", header(an=1) + X_LOCAL + A_HEAD + b"\x00\x05\xc6\x12\x00\x01\x00",
     "rdata not correct size for v4 address"),
    ("AAAA of 4 bytes", header(an=1) + X_LOCAL + b"\x00\x1c\x00\x01\x00\x00\x00\x78" + b"\x00\x04\xfe\x80\x00\x00",
     "rdata not correct size for v6 address"),
    ("TXT string past its rdata", header(an=1) + X_LOCAL + TXT_HEAD + b"\x00\x03\x05ab", ""),
    ("PTR target past its rdata", header(an=1) + X_LOCAL + PTR_HEAD + b"\x00\x03\x01y\xc0\x0e", ""),
    ("SRV target past its rdata", header(an=1) + X_LOCAL + SRV_HEAD + b"\x00\x08\x00\x00\x00\x00\x02\x77\x02hh"
     + b"\x00", "label length exceeds buffer size"),
    ("SRV with a byte behind its target", header(an=1) + X_LOCAL + SRV_HEAD + b"\x00\x09\x00\x00\x00\x00\x02\x77"
     + b"\xc0\x0c\x00", "rdata too long: malformed srv"),
    ("NSEC bitmap past its rdata", header(an=1) + X_LOCAL + NSEC_HEAD + b"\x00\x05\xc0\x0c\x00\x06\x40", ""),
    ("more answers counted than present", header(an=2) + X_LOCAL + A_HEAD + b"\x00\x04\xc6\x12\x00\x01", ""),
    ("name over 255 bytes through pointers", long_name_via_pointers(), "name exceeds 255 bytes"),
]

SRV_RDATA = b"\x00\x08" + b"\x00\x00" + b"\x00\x00" + b"\x02\x77" + b"\xc0\x0c"  # rdlength 8, prio, weight, port 631


def srv(priority=0, weight=0, port=631):
    return (header(an=1) + X_LOCAL + SRV_HEAD + b"\x00\x08" + struct.pack("!3H", priority, weight, port)
            + b"\xc0\x0c")


# Where the codec's mDNS rules differ on purpose: (what, datagram, dnspython refuses,
# the codec's error text or None when it accepts).
INTENDED_DIFFERENCES = [
    # RFC 6763 section 5: mDNS SRV records carry priority 0 and weight 0; port 0 is useless.
    ("SRV priority 1", srv(priority=1), False, "srv priority must be zero"),
    ("SRV weight 1", srv(weight=1), False, "srv weight must be zero"),
    ("SRV port 0", srv(port=0), False, "srv port must not be zero"),
    ("PTR to the root", header(an=1) + X_LOCAL + PTR_HEAD + b"\x00\x01\x00", False, "ptr target cannot be empty"),
    # Each pointer must reach an uncompressed label; a pointer to a pointer is refused.
    ("pointer to a pointer", header(qd=2, an=1) + X_LOCAL + b"\x00\x01\x00\x01"  # x.local at 12
     + b"\x01y\xc0\x0c" + b"\x00\x01\x00\x01"  # y.x.local at 25, its pointer at 27
     + b"\xc0\x1b" + A_HEAD + b"\x00\x04\xc6\x12\x00\x01",  # owner: pointer to the pointer at 27
     False, "compressed offset must point to uncompressed label"),
    # A name that reaches the end of its rdata (or of the message) without its zero byte is
    # taken as read so far: here the SRV target "h." whose rdata ends after the label.
    ("name without its zero byte", header(an=1) + X_LOCAL + SRV_HEAD + b"\x00\x08\x00\x00\x00\x00\x02\x77\x01h",
     True, None),
    # Bytes after the last counted record are ignored (dnspython: trailing junk).
    ("bytes behind the last record", header(an=1) + X_LOCAL + A_HEAD + b"\x00\x04\xc6\x12\x00\x01" + b"\x00\x00",
     True, None),
    # Only NSEC window block 0 matters to mDNS (RFC 6762 section 6.1); the bitmap is not checked.
    ("NSEC bitmap of length 0", header(an=1) + X_LOCAL + NSEC_HEAD + b"\x00\x04\xc0\x0c\x00\x00", True, None),
    ("NSEC bitmap of 33 bytes", header(an=1) + X_LOCAL + NSEC_HEAD + b"\x00\x25\xc0\x0c\x00\x21" + b"\x40" * 33,
     True, None),
    ("NSEC windows out of order", header(an=1) + X_LOCAL + NSEC_HEAD + b"\x00\x08\xc0\x0c\x01\x01\x40\x00\x01\x40",
     True, None),
]


class MalformedInput(CodecTest):
    def test_refused_by_both(self):
        for what, wire, error in REFUSED_BY_BOTH:
            with self.subTest(what):
                self.assertTrue(dnspython_refuses(wire), "dnspython accepts it")
                status, lines = self.codec.parse(wire)
                self.assertEqual(status, 3, lines)
                self.assertTrue(lines[0].startswith("error: ") and error in lines[0], lines)

    def test_intended_differences(self):
        for what, wire, refused_by_dnspython, error in INTENDED_DIFFERENCES:
            with self.subTest(what):
                self.assertEqual(dnspython_refuses(wire), refused_by_dnspython)
                status, lines = self.codec.parse(wire)
                if error is None:
                    self.assertEqual(status, 0, lines)
                else:
                    self.assertEqual((status, lines), (3, ["error: " + error]))

    def test_nsec_reads_only_the_first_window(self):
        # A well-formed bitmap with blocks 0 (A) and 1 (type 256): the codec keeps block 0.
        wire = header(an=1) + X_LOCAL + NSEC_HEAD + b"\x00\x08\xc0\x0c\x00\x01\x40\x01\x01\x80"
        self.assertEqual(dnspython_view(wire)[1], "answer x.local. 47 1 0 120 x.local. 1 256")
        self.assertEqual(self.codec.parse(wire)[1][1], "answer x.local. 47 1 0 120 x.local. 1")


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: crosscheck_test.py PATH/TO/wire_inspect [unittest options]")
    TOOL = sys.argv.pop(1)
    unittest.main()
