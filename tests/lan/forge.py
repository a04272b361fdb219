#!/usr/bin/env python3
"""A hostile (or just watchful) host on the test LAN: forges mDNS packets and
reports what it receives, one JSON object a line. Run inside a namespace.

  forge.py listen IFACE_ADDR
      prints every mDNS datagram seen: source, size, IP TTL, entry counts, names
  forge.py flood IFACE_ADDR TYPE COUNT
      multicasts COUNT PTR records TYPE -> flood-N.TYPE (TTL 4500), none resolvable
  forge.py goodbyes IFACE_ADDR NAME TARGET COUNT SECONDS
      multicasts COUNT goodbyes (TTL 0) of the PTR NAME -> TARGET over SECONDS,
      counts the responses that carry that PTR meanwhile and one second after
  forge.py unicast-goodbye IFACE_ADDR TO NAME TARGET
      sends one goodbye of the PTR NAME -> TARGET to TO:5353 alone
  forge.py announce IFACE_ADDR TYPE INSTANCE HOST ADDR PORT [TTL]
      multicasts a complete service (PTR, SRV, TXT, A); TTL 0 says goodbye
  forge.py legacy-query TO NAME TYPE
      asks TO:5353 from an ephemeral port, prints the reply's IP TTL and answers
"""
import json
import socket
import struct
import sys
import time

GROUP = '224.0.0.251'
PORT = 5353
TYPES = {'A': 1, 'PTR': 12, 'TXT': 16, 'SRV': 33, 'ANY': 255}
NAMES = {v: k for k, v in TYPES.items()}
IP_RECVTTL = getattr(socket, 'IP_RECVTTL', 12)
IP_TTL_CMSG = 2


def out(obj):
    sys.stdout.write(json.dumps(obj) + '\n')
    sys.stdout.flush()


def encode_name(name):
    data = b''
    for label in name.rstrip('.').split('.'):
        raw = label.encode()
        data += bytes([len(raw)]) + raw
    return data + b'\0'


def record(name, rtype, ttl, rdata, flush=False):
    cls = 1 | (0x8000 if flush else 0)
    return encode_name(name) + struct.pack('!HHIH', TYPES[rtype], cls, ttl, len(rdata)) + rdata


def message(flags=0x8400, questions=(), answers=(), ident=0):
    head = struct.pack('!HHHHHH', ident, flags, len(questions), len(answers), 0, 0)
    return head + b''.join(questions) + b''.join(answers)


def question(name, qtype):
    return encode_name(name) + struct.pack('!HH', TYPES[qtype], 1)


def read_name(data, pos, hops=0):
    labels = []
    while True:
        n = data[pos]
        if n & 0xC0 == 0xC0:
            if hops > 16:
                raise ValueError('loop')
            ptr = struct.unpack('!H', data[pos:pos + 2])[0] & 0x3FFF
            rest, _ = read_name(data, ptr, hops + 1)
            return '.'.join(labels + ([rest] if rest else [])), pos + 2
        pos += 1
        if n == 0:
            return '.'.join(labels), pos
        labels.append(data[pos:pos + n].decode('utf-8', 'replace'))
        pos += n


def parse(data):
    ident, flags, qd, an, ns, ar = struct.unpack('!HHHHHH', data[:12])
    pos = 12
    questions, records = [], []
    for _ in range(qd):
        name, pos = read_name(data, pos)
        qtype, _ = struct.unpack('!HH', data[pos:pos + 4])
        pos += 4
        questions.append({'name': name, 'type': NAMES.get(qtype, qtype)})
    for section in range(an + ns + ar):
        name, pos = read_name(data, pos)
        rtype, _, ttl, length = struct.unpack('!HHIH', data[pos:pos + 10])
        pos += 10
        rdata = data[pos:pos + length]
        value = None
        if rtype == 1 and length == 4:
            value = socket.inet_ntoa(rdata)
        elif rtype == 12:
            value = read_name(data, pos)[0]
        elif rtype == 33:
            value = read_name(data, pos + 6)[0]
        records.append({'name': name, 'type': NAMES.get(rtype, rtype), 'ttl': ttl, 'data': value,
                        'section': 'an' if section < an else 'ns' if section < an + ns else 'ar'})
        pos += length
    return {'response': bool(flags & 0x8000), 'tc': bool(flags & 0x0200), 'entries': qd + an + ns + ar,
            'questions': questions, 'records': records}


def mdns_socket(iface):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(('0.0.0.0', PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(iface))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    return s


def receive(s, timeout):
    s.settimeout(timeout)
    try:
        data, anc, _, src = s.recvmsg(65535, 64)
    except socket.timeout:
        return None
    ttl = None
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_TTL_CMSG:
            ttl = struct.unpack('i', value[:4])[0]
    return data, src, ttl


def summary(data, src, ttl):
    info = {'from': src[0], 'port': src[1], 'size': len(data), 'ipTtl': ttl}
    try:
        info.update(parse(data))
    except (ValueError, IndexError, struct.error):
        info['bad'] = True
    return info


def main(argv):
    mode = argv[0]
    if mode == 'listen':
        s = mdns_socket(argv[1])
        out({'ready': True})
        while True:
            got = receive(s, None)
            if got:
                out(summary(*got))
    elif mode == 'flood':
        iface, rtype, count = argv[1], argv[2], int(argv[3])
        s = mdns_socket(iface)
        per_packet = 40
        for first in range(0, count, per_packet):
            answers = [record(rtype, 'PTR', 4500, encode_name(f'flood-{i}.{rtype}'))
                       for i in range(first, min(count, first + per_packet))]
            s.sendto(message(answers=answers), (GROUP, PORT))
        out({'flooded': count})
    elif mode == 'goodbyes':
        iface, name, target, count, seconds = argv[1], argv[2], argv[3], int(argv[4]), float(argv[5])
        s = mdns_socket(iface)
        bye = message(answers=[record(name, 'PTR', 0, encode_name(target))])
        start = time.monotonic()
        end = start + seconds + 1
        sent, seen = 0, 0
        while time.monotonic() < end:
            due = start + sent * seconds / count
            if sent < count and time.monotonic() >= due:
                s.sendto(bye, (GROUP, PORT))
                sent += 1
                continue
            got = receive(s, max(0.001, min(end, due if sent < count else end) - time.monotonic()))
            if not got:
                continue
            info = summary(*got)
            if info.get('response') and any(r['type'] == 'PTR' and r['data'] == target and r['ttl'] > 0
                                            for r in info['records']):
                seen += 1
        out({'sent': sent, 'responses': seen})
    elif mode == 'unicast-goodbye':
        iface, to, name, target = argv[1:5]
        s = mdns_socket(iface)
        s.sendto(message(answers=[record(name, 'PTR', 0, encode_name(target))]), (to, PORT))
        out({'sent': 1})
    elif mode == 'announce':
        iface, rtype, instance, host, addr, port = argv[1:7]
        ttl = int(argv[7]) if len(argv) > 7 else 120
        s = mdns_socket(iface)
        full = f'{instance}.{rtype}'
        entry = ('name=' + instance).encode()
        txt = bytes([len(entry)]) + entry
        answers = [record(rtype, 'PTR', ttl, encode_name(full)),
                   record(full, 'SRV', ttl, struct.pack('!HHH', 0, 0, int(port)) + encode_name(host), ttl > 0),
                   record(full, 'TXT', ttl, txt, ttl > 0),
                   record(host, 'A', ttl, socket.inet_aton(addr), ttl > 0)]
        s.sendto(message(answers=answers), (GROUP, PORT))
        out({'announced': full, 'ttl': ttl})
    elif mode == 'legacy-query':
        to, name, qtype = argv[1:4]
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
        s.bind(('0.0.0.0', 0))
        for _ in range(5):
            s.sendto(message(flags=0, questions=[question(name, qtype)], ident=0x4242), (to, PORT))
            got = receive(s, 1.0)
            if got:
                out(summary(*got))
                return
        out({'noReply': True})
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv[1:])
