#!/usr/bin/env python3
# Writes the seed corpus of fuzz_engine_state: each file a few steps of
# [selector][time][length][datagram] (see engine_state_fuzz.cpp) that reach the main paths:
# answers (multicast, unicast-response, legacy unicast, subtype), a conflict while probing, a
# peer's probe, a truncated query with its continuation, browse responses that expire and a
# goodbye, names that differ only in letter case, a response from a port other than 5353.
# Inputs that fuzzing found are kept beside them as they were found, not written here:
# deferred_answer_after_rename (a held-back answer due after the instance lost its name).
# Run from this folder: python3 make_seeds.py
import struct, os
def name(n):
    out=b''
    for l in n.rstrip('.').split('.'):
        out+=bytes([len(l)])+l.encode()
    return out+b'\0'
def header(flags, qd=0, an=0, ns=0, ar=0, id=0):
    return struct.pack('>HHHHHH', id, flags, qd, an, ns, ar)
def q(n, t, qu=False):
    return name(n)+struct.pack('>HH', t, 1 | (0x8000 if qu else 0))
def rr(n, t, rdata, ttl=120, flush=False):
    return name(n)+struct.pack('>HHIH', t, 1 | (0x8000 if flush else 0), ttl, len(rdata))+rdata
def srv(port, target): return struct.pack('>HHH',0,0,port)+name(target)
def a(ip): return bytes(int(x) for x in ip.split('.'))
def txt(*items): return b''.join(bytes([len(i)])+i.encode() for i in items)
def step(sel, time, dgram): return bytes([sel, time])+struct.pack('>H', len(dgram))+dgram
PTR,A,SRV,TXT,ANY,NSEC=12,1,33,16,255,47
inst='Printer._zel-qa._tcp.local'
seeds = {
 'ptr_query': step(0|0x10,1,header(0,1)+q('_zel-qa._tcp.local',PTR)) + step(0,50,header(0,1)+q('_zel-qa._tcp.local',PTR)),
 'legacy_unicast': step(0x08|0x10,1,header(0,1,id=0x1234)+q(inst,SRV)) + step(0x0a,5,header(0,1,id=7)+q('myhost.local',A)),
 'qu_any': step(0x02|0x10,1,header(0,1)+q(inst,ANY,qu=True)) + step(0x04,1,header(0,1)+q('_printer._sub._zel-qa._tcp.local',PTR)),
 'conflict': step(0,1,header(0x8400,0,1)+rr(inst,SRV,srv(9999,'otherhost.local'),flush=True)) + step(0x10,3,header(0,1)+q('_zel-qa._tcp.local',PTR)),
 'peer_probe': step(0|0x10,1,header(0,1,0,1)+q(inst,ANY,qu=True)+rr(inst,SRV,srv(9000,'otherhost.local'))),
 'truncated': step(0|0x10,1,header(0x0200,1,1)+q('_zel-qa._tcp.local',PTR)+rr('_zel-qa._tcp.local',PTR,name('Other._zel-qa._tcp.local'),ttl=4500))
             + step(0,20,header(0,0,1)+rr('_zel-qa._tcp.local',PTR,name(inst),ttl=4500)),
 'browse_responses': step(0,1,header(0x8400,0,2,0,2)+rr('_http._tcp.local',PTR,name('Web._http._tcp.local'),ttl=3)
                         +rr('_zel-qa._tcp.local',PTR,name('Peer._zel-qa._tcp.local'),ttl=4500)
                         +rr('Web._http._tcp.local',SRV,srv(80,'peer.local'),ttl=3,flush=True)
                         +rr('peer.local',A,a('198.18.0.2'),ttl=2,flush=True))
                   + step(0x11,5,header(0x8400,0,1)+rr('Peer._zel-qa._tcp.local',TXT,txt('a=1','b'),ttl=1))
                   + step(0x10,200,header(0x8400,0,1)+rr('_zel-qa._tcp.local',PTR,name('Peer._zel-qa._tcp.local'),ttl=0)),
 'case_variants': step(0|0x10,1,header(0x8400,0,2)+rr('_ZEL-QA._tcp.local',PTR,name('PEER._zel-qa._tcp.local'),ttl=4500)
                   +rr('_zel-qa._TCP.local',PTR,name('peer._zel-qa._tcp.local'),ttl=4500))
                + step(0,30,header(0,1,1)+q('_ZEL-QA._TCP.LOCAL',PTR)+rr('_zel-qa._tcp.local',PTR,name('printer._zel-qa._tcp.local'),ttl=4500)),
 'other_port_response': step(0x08,1,header(0x8400,0,1)+rr('peer.local',A,a('198.18.0.9'))),
}
os.makedirs('seeds', exist_ok=True)
for k,v in seeds.items():
    open(os.path.join('seeds',k),'wb').write(v)
