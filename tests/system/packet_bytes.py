"""Bytes of hand-built IPv4 and IPv6 packets for the cases that send them with l2frame's
hex payload: the Internet checksum, addresses as bytes, the IP headers and the multicast MAC
address of a group."""
import ipaddress
import struct


def csum(data):
    if len(data) % 2:
        data += b'\0'
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff


def ip4(addr):
    return ipaddress.IPv4Address(addr).packed


def ip6(addr):
    return ipaddress.IPv6Address(addr).packed


def with_sum(msg, at, pseudo=b''):
    """`msg` with the checksum over `pseudo` and `msg` written at offset `at`."""
    return msg[:at] + struct.pack('!H', csum(pseudo + msg)) + msg[at + 2:]


def ipv4_packet(src, dst, proto, payload, alert):
    """TTL 1; IGMP carries the Router Alert option."""
    opts = b'\x94\x04\0\0' if alert else b''
    head = struct.pack('!BBHHHBBH4s4s', 0x45 + len(opts) // 4, 0xc0 if alert else 0, 20 + len(opts) + len(payload),
                       0, 0x4000, 1, proto, 0, ip4(src), ip4(dst)) + opts
    return with_sum(head, 10) + payload


def ipv6_packet(src, dst, nexthdr, payload, alert):
    """Hop limit 1; MLD goes behind a hop-by-hop header with Router Alert and two Pad1."""
    if alert:
        payload = struct.pack('!BB', nexthdr, 0) + b'\x05\x02\0\0\0\0' + payload
        nexthdr = 0
    return struct.pack('!IHBB16s16s', 0x60000000, len(payload), nexthdr, 1, ip6(src), ip6(dst)) + payload


def icmp6_sum(src, dst, msg):
    return with_sum(msg, 2, ip6(src) + ip6(dst) + struct.pack('!I3xB', len(msg), 58))


def group_mac(group):
    if ':' in group:
        tail = ip6(group)[12:]
        return '33:33:' + ':'.join('%02x' % b for b in tail)
    b = ip4(group)
    return '01:00:5e:%02x:%02x:%02x' % (b[1] & 0x7f, b[2], b[3])
