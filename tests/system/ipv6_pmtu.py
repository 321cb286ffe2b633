"""IPv6 path MTU across three network namespaces on the test image's simeth pairs.

A (2001:db8:1::1) reaches B (2001:db8:2::1) through the router R, whose link to B has MTU
1280 (and B's end of it too). A's first 1448-byte echo request is too big for that link: R
answers Packet Too Big with 1280 (counted as sent, and as a failed fragmentation), and A's route to B gains an exception with that MTU, which
`ipcfg route get` shows (and the toolbox's `ip -6 route get` marks as cached). A's next requests leave in fragments that B
reassembles, B's replies leave in fragments that A reassembles, and the snmp6 counters of
every namespace move by what that traffic did.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns
from toolbox_ip import has_line
from toolbox_ip6 import A_ADDR, B_ADDR, R_A, run, three_namespaces

COUNTERS = ['Ip6InTooBigErrors', 'Ip6FragOKs', 'Ip6FragFails', 'Ip6FragCreates', 'Ip6ReasmReqds', 'Ip6ReasmOKs',
            'Icmp6InPktTooBigs', 'Icmp6OutPktTooBigs']


def snmp6(con, pid):
    values = {}
    for line in in_ns(con, pid, 'cat /proc/net/snmp6').splitlines():
        f = line.split()
        if len(f) == 2 and f[0] in COUNTERS:
            values[f[0]] = int(f[1])
    if set(values) != set(COUNTERS):
        raise Failure('snmp6 lacks %r' % sorted(set(COUNTERS) - set(values)))
    return values


def moved(before, after):
    """The counters that changed, by how much."""
    return {k: after[k] - before[k] for k in COUNTERS if after[k] != before[k]}


def case_ipv6_packet_too_big(con):
    """A Packet Too Big from R makes A's exception; fragments then go both ways."""
    boot_to_shell(con)
    a, r, b, ra, rb, macs = three_namespaces(con)
    run(con, r, 'ip link set %s mtu 1280' % rb)
    run(con, b, 'ip link set b0 mtu 1280')
    # Plain traffic first: the neighbours are known and the routes set before the counting.
    has_line(run(con, a, 'ping6 -c 1 %s' % B_ADDR, timeout=60),
             r'^1 packets transmitted, 1 packets received, 0% packet loss$', 'a small ping6')
    expect_equal('A route get before', run(con, a, 'ip -6 route get %s' % B_ADDR).strip(),
                 '%s via %s dev a0  src %s  metric 1024' % (B_ADDR, R_A, A_ADDR))
    if not re.search(r'(?m)^%s/128 table \d+ type 1 via %s dev \d+$' % (re.escape(B_ADDR), re.escape(R_A)),
                     run(con, a, 'ipcfg route get %s' % B_ADDR)):
        raise Failure('ipcfg route get before the report: %r' % run(con, a, 'ipcfg route get %s' % B_ADDR))
    before = {pid: snmp6(con, pid) for pid in (a, r, b)}

    # 1400 bytes of data, 1448 with the headers: more than R's link to B carries.
    out = run(con, a, 'ping6 -c 1 -w 3 -s 1400 %s' % B_ADDR, status=1, timeout=60)
    has_line(out, r'^1 packets transmitted, 0 packets received, 100% packet loss$', 'the too-big ping6')
    mid = {pid: snmp6(con, pid) for pid in (a, r, b)}
    expect_equal('A after the report', moved(before[a], mid[a]), {'Icmp6InPktTooBigs': 1})
    expect_equal('R after the report', moved(before[r], mid[r]), {'Ip6InTooBigErrors': 1, 'Ip6FragFails': 1, 'Icmp6OutPktTooBigs': 1})
    expect_equal('B after the report', moved(before[b], mid[b]), {})

    # The exception carries the reported MTU and expires after "mtu_expires" (600 s).
    m = re.search(r'(?m)^%s/128 table \d+ type 1 via %s dev \d+ mtu 1280 cache expires (\d+)$'
                  % (re.escape(B_ADDR), re.escape(R_A)), run(con, a, 'ipcfg route get %s' % B_ADDR))
    if not m or not 540 <= int(m.group(1)) <= 600:
        raise Failure('no exception with mtu 1280 in route get: %r' % (m and m.group(0)))
    # The toolbox's answer marks it as a cached route too.
    has_line(run(con, a, 'ip -6 route get %s' % B_ADDR), r'^\s+cache\b', 'ip -6 route get after the report')

    out = in_ns(con, a, 'ping6 -c 2 -s 1400 %s' % B_ADDR, timeout=60)
    after = {pid: snmp6(con, pid) for pid in (a, r, b)}
    # 1408 bytes of ICMPv6 in 1280-byte packets: two fragments each way per echo.
    both = {'Ip6FragOKs': 2, 'Ip6FragCreates': 4, 'Ip6ReasmReqds': 4, 'Ip6ReasmOKs': 2}
    expect_equal('A fragments and reassembles', moved(mid[a], after[a]), both)
    expect_equal('B reassembles and fragments', moved(mid[b], after[b]), both)
    expect_equal('R only forwards', moved(mid[r], after[r]), {})
    for seq in range(2):
        has_line(out, r'^1408 bytes from %s: seq=%d ttl=63 ' % (re.escape(B_ADDR), seq), 'fragmented reply')
    has_line(out, r'^2 packets transmitted, 2 packets received, 0% packet loss$', 'the fragmented ping6')


case_ipv6_packet_too_big.test_image = True
case_ipv6_packet_too_big.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_packet_too_big', case_ipv6_packet_too_big, None),
]
