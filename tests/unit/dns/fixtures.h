#pragma once
// Real-looking mDNS datagrams shared by the codec tests; the fuzz seed corpus holds the same bytes.
#include <cstdint>
#include <vector>

namespace tmdns::fixtures {

// Announcement of Dev1._zel-qa._tcp.local on host1.local: PTR, subtype PTR, SRV, TXT, A, AAAA, two NSEC.
inline const std::vector<uint8_t> kAnnouncement = {
    0x00, 0x00,  // 0: id
    0x84, 0x00,  // 2: flags 0x8400
    0x00, 0x00,  // 4: 0 questions
    0x00, 0x06,  // 6: 6 answers
    0x00, 0x00,  // 8: 0 authorities
    0x00, 0x02,  // 10: 2 additional
    0x07, '_', 'z', 'e', 'l', '-', 'q', 'a',  // 12: label "_zel-qa"
    0x04, '_', 't', 'c', 'p',  // 20: label "_tcp"
    0x05, 'l', 'o', 'c', 'a', 'l',  // 25: label "local"
    0x00,  // 31: root
    0x00, 0x0c,  // 32: type PTR
    0x00, 0x01,  // 34: class IN
    0x00, 0x00, 0x11, 0x94,  // 36: ttl 4500
    0x00, 0x07,  // 40: rdlength 7
    0x04, 'D', 'e', 'v', '1',  // 42: label "Dev1"
    0xc0, 0x0c,  // 47: pointer to offset 12 (_zel-qa._tcp.local)
    0x08, '_', 'p', 'r', 'i', 'n', 't', 'e', 'r',  // 49: label "_printer"
    0x04, '_', 's', 'u', 'b',  // 58: label "_sub"
    0xc0, 0x0c,  // 63: pointer to offset 12 (_zel-qa._tcp.local)
    0x00, 0x0c,  // 65: type PTR
    0x00, 0x01,  // 67: class IN
    0x00, 0x00, 0x11, 0x94,  // 69: ttl 4500
    0x00, 0x02,  // 73: rdlength 2
    0xc0, 0x2a,  // 75: pointer to offset 42 (Dev1._zel-qa._tcp.local)
    0xc0, 0x2a,  // 77: pointer to offset 42 (Dev1._zel-qa._tcp.local)
    0x00, 0x21,  // 79: type SRV
    0x80, 0x01,  // 81: class IN + cache-flush
    0x00, 0x00, 0x00, 0x78,  // 83: ttl 120
    0x00, 0x0e,  // 87: rdlength 14
    0x00, 0x00,  // 89: priority 0
    0x00, 0x00,  // 91: weight 0
    0x13, 0x88,  // 93: port 5000
    0x05, 'h', 'o', 's', 't', '1',  // 95: label "host1"
    0xc0, 0x19,  // 101: pointer to offset 25 (local)
    0xc0, 0x2a,  // 103: pointer to offset 42 (Dev1._zel-qa._tcp.local)
    0x00, 0x10,  // 105: type TXT
    0x80, 0x01,  // 107: class IN + cache-flush
    0x00, 0x00, 0x11, 0x94,  // 109: ttl 4500
    0x00, 0x11,  // 113: rdlength 17
    0x05, 'v', 'e', 'r', '=', '1',  // 115: string "ver=1"
    0x0a, 'm', 'o', 'd', 'e', 'l', '=', 'a', 'b', 'c', 'd',  // 121: string "model=abcd"
    0xc0, 0x5f,  // 132: pointer to offset 95 (host1.local)
    0x00, 0x01,  // 134: type A
    0x80, 0x01,  // 136: class IN + cache-flush
    0x00, 0x00, 0x00, 0x78,  // 138: ttl 120
    0x00, 0x04,  // 142: rdlength 4
    0xc6, 0x12, 0x00, 0x01,  // 144: 198.18.0.1
    0xc0, 0x5f,  // 148: pointer to offset 95 (host1.local)
    0x00, 0x1c,  // 150: type AAAA
    0x80, 0x01,  // 152: class IN + cache-flush
    0x00, 0x00, 0x00, 0x78,  // 154: ttl 120
    0x00, 0x10,  // 158: rdlength 16
    0xfe, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // 160: fe80::1
    0xc0, 0x2a,  // 176: pointer to offset 42 (Dev1._zel-qa._tcp.local)
    0x00, 0x2f,  // 178: type NSEC
    0x80, 0x01,  // 180: class IN + cache-flush
    0x00, 0x00, 0x11, 0x94,  // 182: ttl 4500
    0x00, 0x09,  // 186: rdlength 9
    0xc0, 0x2a,  // 188: pointer to offset 42 (Dev1._zel-qa._tcp.local)
    0x00, 0x05,  // 190: block 0, bitmap length 5
    0x00, 0x00, 0x80, 0x00, 0x40,  // 192: bitmap: TXT, SRV
    0xc0, 0x5f,  // 197: pointer to offset 95 (host1.local)
    0x00, 0x2f,  // 199: type NSEC
    0x80, 0x01,  // 201: class IN + cache-flush
    0x00, 0x00, 0x00, 0x78,  // 203: ttl 120
    0x00, 0x08,  // 207: rdlength 8
    0xc0, 0x5f,  // 209: pointer to offset 95 (host1.local)
    0x00, 0x04,  // 211: block 0, bitmap length 4
    0x40, 0x00, 0x00, 0x08,  // 213: bitmap: A, AAAA
};

// Browse query for _zel-qa._tcp.local carrying one known answer.
inline const std::vector<uint8_t> kBrowseQuery = {
    0x00, 0x00,  // 0: id
    0x00, 0x00,  // 2: flags 0x0000
    0x00, 0x01,  // 4: 1 questions
    0x00, 0x01,  // 6: 1 answers
    0x00, 0x00,  // 8: 0 authorities
    0x00, 0x00,  // 10: 0 additional
    0x07, '_', 'z', 'e', 'l', '-', 'q', 'a',  // 12: label "_zel-qa"
    0x04, '_', 't', 'c', 'p',  // 20: label "_tcp"
    0x05, 'l', 'o', 'c', 'a', 'l',  // 25: label "local"
    0x00,  // 31: root
    0x00, 0x0c,  // 32: type PTR
    0x00, 0x01,  // 34: class IN
    0xc0, 0x0c,  // 36: pointer to offset 12 (_zel-qa._tcp.local)
    0x00, 0x0c,  // 38: type PTR
    0x00, 0x01,  // 40: class IN
    0x00, 0x00, 0x0e, 0x10,  // 42: ttl 3600
    0x00, 0x07,  // 46: rdlength 7
    0x04, 'P', 'e', 'e', 'r',  // 48: label "Peer"
    0xc0, 0x0c,  // 53: pointer to offset 12 (_zel-qa._tcp.local)
};

// Probe for Dev1._zel-qa._tcp.local: ANY question (QU) and the proposed SRV record.
inline const std::vector<uint8_t> kProbe = {
    0x00, 0x00,  // 0: id
    0x00, 0x00,  // 2: flags 0x0000
    0x00, 0x01,  // 4: 1 questions
    0x00, 0x00,  // 6: 0 answers
    0x00, 0x01,  // 8: 1 authorities
    0x00, 0x00,  // 10: 0 additional
    0x04, 'D', 'e', 'v', '1',  // 12: label "Dev1"
    0x07, '_', 'z', 'e', 'l', '-', 'q', 'a',  // 17: label "_zel-qa"
    0x04, '_', 't', 'c', 'p',  // 25: label "_tcp"
    0x05, 'l', 'o', 'c', 'a', 'l',  // 30: label "local"
    0x00,  // 36: root
    0x00, 0xff,  // 37: type ANY
    0x80, 0x01,  // 39: class IN + unicast-response
    0xc0, 0x0c,  // 41: pointer to offset 12 (Dev1._zel-qa._tcp.local)
    0x00, 0x21,  // 43: type SRV
    0x00, 0x01,  // 45: class IN
    0x00, 0x00, 0x00, 0x78,  // 47: ttl 120
    0x00, 0x0e,  // 51: rdlength 14
    0x00, 0x00,  // 53: priority 0
    0x00, 0x00,  // 55: weight 0
    0x13, 0x88,  // 57: port 5000
    0x05, 'h', 'o', 's', 't', '1',  // 59: label "host1"
    0xc0, 0x1e,  // 65: pointer to offset 30 (local)
};

}  // namespace tmdns::fixtures
