"""UDP over IPv6 in the booted system: the toolbox's nc exchanging datagrams over ::1 and
between two network namespaces joined by a simeth pair (link-local addresses after DAD),
the sockets' lines in /proc/net/udp6 while they run, and the headings of udp6 and udplite6.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, netns, ok, sim_pair

HEADING = ('sl  local_address                         remote_address                        st tx_queue '
           'rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops')


def udp6_rows(con, pid=None):
    """/proc/net/udp6 as (local address, local port, remote address, remote port, state)."""
    cmd = 'cat /proc/net/udp6'
    out = in_ns(con, pid, cmd) if pid else con.run(cmd)
    rows = []
    for line in out.splitlines():
        m = re.match(r'^\s*\d+: ([0-9A-F]{32}):([0-9A-F]{4}) ([0-9A-F]{32}):([0-9A-F]{4}) ([0-9A-F]{2}) ', line)
        if m:
            rows.append((m.group(1), int(m.group(2), 16), m.group(3), int(m.group(4), 16), m.group(5)))
    return rows


def exchange(con, server, client, server_ns=None, client_ns=None, tag='', dest=None):
    """nc -u -l on `server` (an address and port) answers the first datagram from nc -u on
    `client`'s port, sent to `dest` (the server's address as the client names it); the
    outputs go to /tmp/s6TAG.out and /tmp/c6TAG.out."""
    def wrap(pid, cmd):
        return ("nsenter -t %s -n sh -c '%s'" % (pid, cmd)) if pid else ("sh -c '%s'" % cmd)
    saddr, sport = server
    cport = client[1]
    con.run(wrap(server_ns, '(sleep 4; echo reply%s) | nc -u -l -s %s -p %d >/tmp/s6%s.out' %
                 (tag, saddr, sport, tag)) + ' </dev/null >/dev/null 2>&1 &')
    con.run('sleep 1')
    con.run(wrap(client_ns, '(echo request%s; sleep 8) | nc -u -p %d %s %d >/tmp/c6%s.out' %
                 (tag, cport, dest or saddr, sport, tag)) + ' </dev/null >/dev/null 2>&1 &')
    con.run('sleep 2')


def case_ipv6_udp(con):
    """nc over ::1 and between namespaces; /proc/net/udp6 lists the connected pair."""
    boot_to_shell(con)
    expect_equal('udp6 heading', con.run('head -n1 /proc/net/udp6').strip(), HEADING)
    expect_equal('udplite6 heading', con.run('head -n1 /proc/net/udplite6').strip(), HEADING)

    # Over the loopback device.
    exchange(con, ('::1', 5000), ('::1', 5001), tag='lo')
    rows = udp6_rows(con)
    loop = '0' * 31 + '1'
    if (loop, 5000, loop, 5001, '01') not in rows or (loop, 5001, loop, 5000, '01') not in rows:
        raise Failure('/proc/net/udp6 lacks the connected pair over ::1: %r' % rows)
    con.run('sleep 6')
    expect_equal('server got', con.run('cat /tmp/s6lo.out').strip(), 'requestlo')
    expect_equal('client got', con.run('cat /tmp/c6lo.out').strip(), 'replylo')

    # Between two namespaces over a simeth pair, on the link-local addresses.
    a, b = netns(con), netns(con)
    peer = sim_pair(con, 'u6a')
    for dev, pid in [('u6a', a), (peer, b)]:
        ok(con, '1', 'link %s netns %s' % (dev, pid))
        ok(con, pid, 'link %s up' % dev)
    con.run('sleep 3')  # DAD
    lladdr = {}
    for dev, pid in [('u6a', a), (peer, b)]:
        m = re.search(r'inet6 (fe80::[0-9a-f:]+)/64', in_ns(con, pid, 'ip -6 addr show dev %s' % dev))
        if not m:
            raise Failure('no link-local address on %s' % dev)
        lladdr[dev] = m.group(1)
    exchange(con, ('%s%%%s' % (lladdr[peer], peer), 5002), ('', 5003), server_ns=b, client_ns=a, tag='ns',
             dest='%s%%u6a' % lladdr[peer])
    con.run('sleep 6')
    expect_equal('B got', con.run('cat /tmp/s6ns.out').strip(), 'requestns')
    expect_equal('A got', con.run('cat /tmp/c6ns.out').strip(), 'replyns')
    counters = in_ns(con, b, 'cat /proc/net/snmp6')
    m = re.search(r'(?m)^Udp6InDatagrams\s+(\d+)$', counters)
    if not m or int(m.group(1)) < 1:
        raise Failure("B's Udp6InDatagrams: %r" % counters)


case_ipv6_udp.test_image = True
case_ipv6_udp.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_udp', case_ipv6_udp, None),
]
