"""Path MTU against a real peer: a narrower hop behind libslirp's gateway, over the UART link.

The bridge's narrow hop (tests/uartlink/bridge.cpp, --narrow-hop MTU@BYTES) stands for a hop
beyond the gateway that carries packets of at most MTU bytes once the guest's stream has sent
BYTES bytes: it drops each longer packet of the guest's and answers it from the gateway, as a
router does, with "fragmentation needed" (IPv4, DF set) or "packet too big" (IPv6) quoting the
segment it dropped, the stream's latest. The guest reaches the peer through the gateway. Its
256 KiB stream to a host program must come through whole: the connection lowers its segments
to the reported MTU (no further), sends again what the hop dropped in segments that fit, and
the route to the peer holds the learnt MTU with its expiry. A connection that kept its segment
size would lose every full-sized segment at the hop, and its stream would stop there; a resend
still sized for the old MTU meets the new one on the guest's own way out and is refused there
(counted as a failed fragmentation, with a report to itself). The guest counts each report.
"""
import re
import socket

import tcp_peer
from console import Failure, expect_equal
from uartlink import (GATEWAY, GUEST, TEST_BOOT, bridge_on_free_ports, bring_up, slirp_link_with_guest_forward,
                      stat)

STREAM = 256 << 10
# The hop's MTU from a byte of the stream on: narrower and narrower, so that each report
# lowers what the route knows.
HOP4 = [(1200, 64 << 10), (576, 128 << 10)]
HOP6 = [(1280, 64 << 10)]
PEER4 = '192.0.2.100'
GUEST6, PEER6, GATEWAY6 = '2001:db8::15', '2001:db8::2', 'fe80::2'


def narrow_hop(hops):
    return [a for mtu, after in hops for a in ('--narrow-hop', '%d@%d' % (mtu, after))]


def slirp_link_with_a_narrow_hop(log):
    """The guest forward (the guest's 192.0.2.100:7001 to a host listener) behind the IPv4
    narrow hop."""
    return slirp_link_with_guest_forward(log, narrow_hop(HOP4))


def slirp_link_ipv6_with_a_narrow_hop(log):
    """libslirp with IPv6: a host forward ([::1]:HPORT to the guest's [2001:db8::15]:7000)
    behind the IPv6 narrow hop."""
    b = bridge_on_free_ports(log, [socket.SOCK_STREAM],
                             lambda p: ['--ipv6', '--hostfwd', 'tcp6:[::1]:%d-7000' % p[0]] + narrow_hop(HOP6))
    b.host_port = b.host_ports[0]
    return b


def snmp(con, group):
    """The counters of one group of /proc/net/snmp (a line of names, a line of values) or, for
    an IPv6 group ("Ip6", "Icmp6"), of /proc/net/snmp6 (a name and a value a line), by name."""
    if group.endswith('6'):
        lines = con.run('cat /proc/net/snmp6').splitlines()
        return {f[0]: int(f[1]) for f in (l.split() for l in lines) if len(f) == 2 and f[0].startswith(group)}
    rows = [l.split()[1:] for l in con.run('cat /proc/net/snmp').splitlines() if l.startswith(group + ':')]
    return dict(zip(rows[0], (int(v) for v in rows[1])))


def counted(con, groups):
    """The counters of each of `groups`, by group and name."""
    return {g: snmp(con, g) for g in groups}


def refused_none(before, after, names):
    """The guest refused none of its own packets as too big: each counter of `names` (group,
    name) that its output counts for a packet longer than the route's MTU stayed where it was.
    A resend that kept a segment sized for the old MTU would meet the new one on its way out."""
    for g, n in names:
        expect_equal('%s %s while the stream ran' % (g, n), after[g].get(n, 0) - before[g].get(n, 0), 0)


class Trace:
    """What the bridge's log says of the guest's packets at the narrow hop: each MTU the hop
    took on, with the answers it sent at that MTU and the IP lengths of the guest's packets of
    the family that passed it."""

    def __init__(self, link, ethertype):
        with open(link.err.name) as f:
            text = f.read()
        self.steps = []  # [mtu, answers, [IP length...]]
        for line in text.splitlines():
            m = re.match(r'uartlink-bridge: narrow hop: mtu (\d+) after \d+ bytes$', line)
            if m:
                self.steps.append([int(m.group(1)), 0, []])
            elif not self.steps:
                continue
            elif re.match(r'uartlink-bridge: narrow hop: IPv[46] packet of \d+ bytes too big for \d+, answered$', line):
                # The answer follows the trace of the packet it drops.
                self.steps[-1][1] += 1
                self.steps[-1][2].pop()
            else:
                m = re.match(r'uartlink-bridge: from guest type %s len (\d+)' % ethertype, line)
                if m:
                    self.steps[-1][2].append(int(m.group(1)) - 14)
        self.answered = sum(s[1] for s in self.steps)


def check_the_hop(trace, hops):
    """Each MTU of the hop was reported at least once, and the guest's segments then filled
    it: the connection took on the reported MTU, no less."""
    expect_equal("the hop's MTUs", [s[0] for s in trace.steps], [mtu for mtu, _ in hops])
    for mtu, answers, passed in trace.steps:
        if not answers:
            raise Failure('the hop of %d dropped nothing: no longer segment reached it' % mtu)
        expect_equal('the longest packet through the hop of %d' % mtu, max(passed, default=0), mtu)


def learnt(con, addr, gateway):
    """What `ipcfg route get ADDR` says after the gateway and the device: the learnt MTU and
    the rest, with the seconds left before it expires as "S"."""
    out = con.run('ipcfg route get %s' % addr)
    m = re.search(r'(?m)^%s/\d+ table \d+ type 1 via %s dev \d+(.*)\nok$' % (re.escape(addr), re.escape(gateway)), out)
    if not m:
        raise Failure('route get %s: %r' % (addr, out))
    words = m.group(1).split()
    if 'expires' in words:
        i = words.index('expires') + 1
        if i == len(words) or not 0 < int(words[i]) <= 600:
            raise Failure('route get %s: %r, not an expiry within mtu_expires' % (addr, out))
        words[i] = 'S'
    return words


def case_tcp_stream_through_a_narrow_hop(con):
    """IPv4: the guest's stream to a host listener, through the gateway, meets a hop of 1200
    bytes, then one of 576: each "fragmentation needed" lowers the connection's segments to
    the MTU it reports, what the hop dropped comes again in segments that fit, the stream ends
    whole, and the route to the peer holds 576 with its expiry."""
    bring_up(con, GUEST)
    expect_equal('ip_no_pmtu_disc', con.run('cat /proc/sys/net/ipv4/ip_no_pmtu_disc').strip(), '0')
    expect_equal('the route', con.run('ipcfg route add %s/32 via %s dev eth0' % (PEER4, GATEWAY)).strip(), 'ok')
    expect_equal('the route before', learnt(con, PEER4, GATEWAY), [])
    before = counted(con, ['Ip', 'Icmp'])
    out = con.run('streamck send %s 7001 %d; echo st=$?' % (PEER4, STREAM), timeout=300)
    expect_equal('streamck', out.strip(), "streamck: sent %d bytes, the peer's count agrees\nst=0" % STREAM)
    expect_equal('what the host listener received', con.link.server.wait(timeout=60), ('ok', STREAM))
    expect_equal('the route after', learnt(con, PEER4, GATEWAY), ['mtu', '576', 'expires', 'S'])
    after = counted(con, ['Ip', 'Icmp'])
    trace = Trace(con.link, '0800')
    check_the_hop(trace, HOP4)
    refused_none(before, after, [('Ip', 'FragFails'), ('Icmp', 'OutDestUnreachs')])
    expect_equal('the reports the guest counted', after['Icmp']['InDestUnreachs'] - before['Icmp']['InDestUnreachs'],
                 trace.answered)
    expect_equal('rx_errors', stat(con, 'rx_errors'), 0)


case_tcp_stream_through_a_narrow_hop.link = slirp_link_with_a_narrow_hop
case_tcp_stream_through_a_narrow_hop.bootargs = TEST_BOOT


def case_tcp6_stream_through_a_narrow_hop(con):
    """IPv6: the guest's stream to a host program (through libslirp's host forward, the guest
    accepting), through the gateway, meets a hop of 1280 bytes: the "packet too big" lowers the
    connection's segments to 1280, what the hop dropped comes again, the stream ends whole,
    the route to the peer holds 1280 as an exception with its expiry, and Icmp6InPktTooBigs
    counts each report."""
    bring_up(con, GUEST)
    expect_equal('address', con.run('echo 0 > /proc/sys/net/ipv6/conf/eth0/accept_dad; '
                                    'ip -6 addr add %s/64 dev eth0 && '
                                    'ip -6 route add %s/128 via %s dev eth0; echo rc=$?'
                                    % (GUEST6, PEER6, GATEWAY6)).strip(), 'rc=0')
    expect_equal('the route before', learnt(con, PEER6, GATEWAY6), [])
    before = counted(con, ['Ip6', 'Icmp6'])
    start = con.mark()
    con.type('streamck -6 serve 7000 %d; echo st=$?\r' % STREAM)
    con.wait_for(r'(?m)^streamck: (listening on 7000|.+)\n', start, timeout=120, what="streamck's start",
                 programs=True)
    if not re.search(r'(?m)^streamck: listening on 7000$', con.text(start)):
        raise Failure('streamck: %r' % con.text(start))
    got = tcp_peer.receive(con.link.host_port, '::1', timeout=300)
    con.wait_for(r'(?m)^st=\d+$', start, timeout=300, what="streamck's end", programs=True)
    con.prompt(start)
    out = con.text(start)
    if not re.search(r"(?m)^streamck: sent %d bytes, the peer's count agrees\nst=0$" % STREAM, out):
        raise Failure('streamck: %r (the host program: %r)' % (out, got))
    expect_equal('what the host program received', got, ('ok', STREAM))
    expect_equal('the route after', learnt(con, PEER6, GATEWAY6), ['mtu', '1280', 'cache', 'expires', 'S'])
    after = counted(con, ['Ip6', 'Icmp6'])
    trace = Trace(con.link, '86dd')
    check_the_hop(trace, HOP6)
    refused_none(before, after, [('Ip6', 'Ip6FragFails'), ('Icmp6', 'Icmp6OutPktTooBigs')])
    expect_equal('the reports the guest counted',
                 after['Icmp6']['Icmp6InPktTooBigs'] - before['Icmp6'].get('Icmp6InPktTooBigs', 0), trace.answered)
    expect_equal('rx_errors', stat(con, 'rx_errors'), 0)


case_tcp6_stream_through_a_narrow_hop.link = slirp_link_ipv6_with_a_narrow_hop
case_tcp6_stream_through_a_narrow_hop.bootargs = TEST_BOOT

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('uartlink_tcp_stream_through_a_narrow_hop', case_tcp_stream_through_a_narrow_hop, None),
    ('uartlink_tcp6_stream_through_a_narrow_hop', case_tcp6_stream_through_a_narrow_hop, None),
]
