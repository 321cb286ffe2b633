"""The toolbox's IPv6 applets across three network namespaces.

A (2001:db8:1::1/64) reaches B (2001:db8:2::1/64) through the router R (2001:db8:1::254 and
2001:db8:2::254), which forwards between the two simeth pairs. From A: ping6 to ::1, to R and
through R to B over a raw ICMPv6 socket, traceroute6 through R, nc to B over TCP and UDP;
`ip -6` adds, shows and removes A's addresses, routes and rules and shows the neighbours the
traffic taught it, and each change is read back through a second path where there is one
(/proc/net/if_inet6, /proc/net/ipv6_route, `ip -6 route get`).
"""
import re
import time

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, mac_of, netns, sim_pair
from tcp import nc_transfer
from toolbox_ip import has_line, lacks_line
from toolbox_net import hops

A_ADDR, B_ADDR = '2001:db8:1::1', '2001:db8:2::1'
R_A, R_B = '2001:db8:1::254', '2001:db8:2::254'


def run(con, pid, cmd, status=0, timeout=60):
    """`cmd` in namespace `pid`: its output without the status line, after checking the status."""
    out = in_ns(con, pid, '%s; echo st=$?' % cmd, timeout=timeout)
    m = re.search(r'(?m)^st=(\d+)\s*$', out)
    if not m or int(m.group(1)) != status:
        raise Failure('%s: status %s, not %d: %r' % (cmd, m and m.group(1), status, out))
    return out[:m.start()]


def refused(con, pid, args, message):
    """`ip -6 ARGS` fails with status 2 and the kernel's answer `message`."""
    has_line(run(con, pid, 'ip -6 %s' % args, status=2), r'^ip: %s$' % re.escape(message), 'ip -6 %s' % args)


def background(con, cmd):
    """`cmd` in the background: its job's pid, for `wait`."""
    m = re.search(r'pid=(\d+)', con.run('%s & echo pid=$!' % cmd))
    if not m:
        raise Failure('no pid for %r' % cmd)
    return m.group(1)


def wait_dad(con, pids):
    """Duplicate address detection runs before the addresses may be used."""
    for _ in range(100):
        if not any('tentative' in in_ns(con, pid, 'ip -6 addr') for pid in pids):
            return
        time.sleep(0.2)
    raise Failure('addresses still tentative: %r' % [in_ns(con, pid, 'ip -6 addr') for pid in pids])


def three_namespaces(con):
    a, r, b = netns(con), netns(con), netns(con)
    ra = sim_pair(con, 'a0')
    rb = sim_pair(con, 'b0')
    macs = {dev: mac_of(con, dev) for dev in ['a0', ra, 'b0', rb]}
    for dev, pid in [('a0', a), (ra, r), ('b0', b), (rb, r)]:
        con.run('ipcfg link %s netns %s' % (dev, pid))
    in_ns(con, r, "sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/forwarding'")
    expect_equal('forwarding', in_ns(con, r, 'cat /proc/sys/net/ipv6/conf/all/forwarding').strip(), '1')
    for pid, dev, addr in [(a, 'a0', A_ADDR), (r, ra, R_A), (r, rb, R_B), (b, 'b0', B_ADDR)]:
        run(con, pid, 'ip link set lo up')
        run(con, pid, 'ip link set %s up' % dev)
        run(con, pid, 'ip -6 addr add %s/64 dev %s' % (addr, dev))
    run(con, a, 'ip -6 route add 2001:db8:2::/64 via %s' % R_A)
    run(con, b, 'ip -6 route add 2001:db8:1::/64 via %s' % R_B)
    wait_dad(con, [a, r, b])
    return a, r, b, ra, rb, macs


def check_ping6(con, a):
    for dest, ttl in (('::1', 64), (R_A, 64), (B_ADDR, 63)):
        out = run(con, a, 'ping6 -c 3 %s' % dest, timeout=120)
        has_line(out, r'^PING %s \(%s\): 56 data bytes$' % (dest, dest), 'ping6 %s' % dest)
        # The hop limit comes from the control message; one hop less through R.
        for seq in range(3):
            has_line(out, r'^64 bytes from %s: seq=%d ttl=%d time=' % (re.escape(dest), seq, ttl),
                     'ping6 %s reply' % dest)
        has_line(out, r'^3 packets transmitted, 3 packets received, 0% packet loss$', 'ping6 %s summary' % dest)
    # No route to the address: the send is refused, nothing is counted as received.
    out = run(con, a, 'ping6 -c 1 -w 2 2001:db8:77::1', status=1)
    has_line(out, r'^ping6: sendto: Network unreachable$', 'ping6 without a route')


def check_traceroute6(con, a):
    out = run(con, a, 'traceroute6 -n -q 1 -w 2 %s' % B_ADDR, timeout=120)
    has_line(out, r'^traceroute to %s \(%s\), 30 hops max' % (B_ADDR, B_ADDR), 'traceroute6')
    expect_equal('traceroute6 hops', hops(out), [(1, R_A), (2, B_ADDR)])


def check_nc(con, a, b):
    """A TCP stream and a UDP exchange from A to B through R; nc speaks IPv6 because the peer's
    address is one, and its listener takes IPv6 peers."""
    con.run("sh -c 'dd if=/dev/urandom of=/tmp/in bs=1024 count=64 2>/dev/null'")
    nc_transfer(con, '/tmp/in', '/tmp/tcp.out', 5300, addr=B_ADDR, sender=a, receiver=b)
    expect_equal('64 KiB through nc over TCP', con.run('md5sum </tmp/tcp.out').split()[0],
                 con.run('md5sum </tmp/in').split()[0])

    server = background(con, "nsenter -t %s -n sh -c '(sleep 4; echo hello-from-b) | nc -u -l -p 5301"
                        " >/tmp/b.out' </dev/null >/dev/null 2>&1" % b)
    con.run('sleep 1')
    client = background(con, "nsenter -t %s -n sh -c '(echo hello-from-a; sleep 8) | nc -u -p 5302 %s 5301"
                        " >/tmp/a.out' </dev/null >/dev/null 2>&1" % (a, B_ADDR))
    con.run('sleep 2')
    # The connected pair, as netstat reads it from /proc/net/udp6.
    row = r'^udp\s+0\s+0\s+%s\s+%s\s+ESTABLISHED\s*$'
    has_line(in_ns(con, b, 'netstat -un'), row % (re.escape(B_ADDR + ':5301'), re.escape(A_ADDR + ':5302')),
             'netstat in B')
    # An unconnected bound socket is listed with -l only.
    listener = background(con, 'nsenter -t %s -n nc -u -l -p 5303 </dev/null >/dev/null 2>&1' % b)
    con.run('sleep 1')
    lacks_line(in_ns(con, b, 'netstat -un'), r':5303\s', 'netstat -un of an unconnected socket')
    has_line(in_ns(con, b, 'netstat -uln'), r'^udp\s+0\s+0\s+:::5303\s+:::\*\s*$', 'netstat -uln')
    con.run('sleep 5')
    expect_equal('B got', con.run('cat /tmp/b.out').strip(), 'hello-from-a')
    expect_equal('A got', con.run('cat /tmp/a.out').strip(), 'hello-from-b')
    con.run('kill %s %s %s' % (server, client, listener))


def check_addr(con, a):
    run(con, a, 'ip -6 addr add 2001:db8:1::7/64 dev a0')
    out = run(con, a, 'ip -6 addr show dev a0')
    for addr in (A_ADDR, '2001:db8:1::7'):
        has_line(out, r'^\s+inet6 %s/64 scope global' % re.escape(addr), 'ip -6 addr: %s' % addr)
    has_line(out, r'^\s+inet6 fe80::\S+/64 scope link', 'ip -6 addr: link-local')
    lacks_line(out, r'^\s+inet ', 'ip -6 addr: no IPv4')
    # The kernel's own list of the family's addresses: address, index, length, scope, flags, name.
    row = r'^20010db8000100000000000000000007 [0-9a-f]{2} 40 00 [0-9a-f]{2}\s+a0$'
    wait_dad(con, [a])
    has_line(in_ns(con, a, 'cat /proc/net/if_inet6'), row, 'if_inet6 after add')

    refused(con, a, 'addr add 2001:db8:1::7/64 dev a0', 'RTNETLINK answers: File exists')
    refused(con, a, 'addr del 2001:db8:1::77/64 dev a0', 'RTNETLINK answers: Address not available')
    run(con, a, 'ip -6 addr del 2001:db8:1::7/64 dev a0')
    lacks_line(run(con, a, 'ip -6 addr show dev a0'), r'2001:db8:1::7/', 'ip -6 addr after del')
    lacks_line(in_ns(con, a, 'cat /proc/net/if_inet6'), r'^20010db8000100000000000000000007 ', 'if_inet6 after del')


def route_rows(con, pid, prefix_hex):
    return [l for l in in_ns(con, pid, 'cat /proc/net/ipv6_route').splitlines() if l.startswith(prefix_hex)]


def check_route(con, a):
    out = run(con, a, 'ip -6 route')
    has_line(out, r'^2001:db8:1::/64 dev a0 ', 'ip -6 route: the connected prefix')
    has_line(out, r'^2001:db8:2::/64 via %s dev a0 ' % R_A, 'ip -6 route: via R')
    lacks_line(out, r'^\S+\.\S+ ', 'ip -6 route: no IPv4')

    run(con, a, 'ip -6 route add 2001:db8:9::/48 via %s metric 7' % R_A)
    has_line(run(con, a, 'ip -6 route show'), r'^2001:db8:9::/48 via %s dev a0\s+metric 7\b' % R_A, 'ip -6 route: added')
    rows = route_rows(con, a, '20010db8000900000000000000000000 30 ')
    expect_equal('ipv6_route rows of the added route', len(rows), 1)
    fields = rows[0].split()
    expect_equal('gateway and metric columns', fields[4:6], ['20010db8000100000000000000000254', '%08x' % 7])
    # The answer names the source A would send from.
    expect_equal('ip -6 route get', run(con, a, 'ip -6 route get 2001:db8:9::5').strip(),
                 '2001:db8:9::5 via %s dev a0  src %s  metric 7' % (R_A, A_ADDR))
    # A table of its own: the toolbox picks IPv6 routes for a listing by type, not by table,
    # so check_rule shows where this one went by looking it up.
    run(con, a, 'ip -6 route add 2001:db8:5::/64 via %s table 100' % R_A)

    refused(con, a, 'route add 2001:db8:9::/48 via %s metric 7' % R_A, 'RTNETLINK answers: File exists')
    refused(con, a, 'route del 2001:db8:66::/64', 'RTNETLINK answers: No such process')
    run(con, a, 'ip -6 route del 2001:db8:9::/48 via %s metric 7' % R_A)
    lacks_line(run(con, a, 'ip -6 route'), r'2001:db8:9::', 'ip -6 route after del')
    expect_equal('ipv6_route after del', route_rows(con, a, '20010db8000900000000000000000000 30 '), [])


def check_neigh(con, a, r_mac):
    # ping6 above taught A its router; an entry is set by hand too.
    run(con, a, 'ping6 -c 1 %s' % R_A, timeout=120)
    out = run(con, a, 'ip -6 neigh show')
    has_line(out, r'^%s dev a0 lladdr %s router .*(REACHABLE|STALE|DELAY|PROBE)$' % (re.escape(R_A), r_mac), 'ip -6 neigh: R')
    lacks_line(out, r'^\d+\.\d+\.\d+\.\d+ ', 'ip -6 neigh: no IPv4')
    # A device's own list names no device; lo has none.
    has_line(run(con, a, 'ip -6 neigh show dev a0'), r'^%s lladdr %s router ' % (re.escape(R_A), r_mac),
             'ip -6 neigh show dev a0')
    expect_equal('ip -6 neigh show dev lo', run(con, a, 'ip -6 neigh show dev lo').strip(), '')


DEFAULT_RULES = ['0:\tfrom all lookup local', '32766:\tfrom all lookup main']


def rules(con, a):
    return [line.rstrip() for line in run(con, a, 'ip -6 rule show').strip().splitlines()]


def check_rule(con, a):
    expect_equal('ip -6 rule', rules(con, a), DEFAULT_RULES)
    refused(con, a, 'route get 2001:db8:5::9', 'RTNETLINK answers: Network unreachable')
    # check_route's table 100 serves 2001:db8:5::/64 once a rule picks it.
    run(con, a, 'ip -6 rule add to 2001:db8:5::/64 table 100 prio 50')
    run(con, a, 'ip -6 rule add from 2001:db8:1::/64 lookup 100 pref 100')
    expect_equal('ip -6 rule after add', rules(con, a), DEFAULT_RULES[:1] + [
        '50:\tfrom all to 2001:db8:5::/64 lookup 100',
        '100:\tfrom 2001:db8:1::/64 lookup 100',
    ] + DEFAULT_RULES[1:])
    expect_equal('route get by rule', run(con, a, 'ip -6 route get 2001:db8:5::9').strip(),
                 '2001:db8:5::9 via %s dev a0 table 100  src %s  metric 1024' % (R_A, A_ADDR))
    # The IPv4 rules are another list.
    lacks_line(run(con, a, 'ip -4 rule'), r'2001:db8', 'ip -4 rule')
    refused(con, a, 'rule del prio 77', 'RTNETLINK answers: No such file or directory')
    for sel in ('prio 50', 'from 2001:db8:1::/64'):
        run(con, a, 'ip -6 rule del %s' % sel)
    expect_equal('ip -6 rule after del', rules(con, a), DEFAULT_RULES)
    refused(con, a, 'route get 2001:db8:5::9', 'RTNETLINK answers: Network unreachable')


def case_toolbox_ip6(con):
    """ping6, traceroute6, nc and ip -6 addr, route, neigh and rule across A, R and B."""
    boot_to_shell(con)
    a, r, b, ra, rb, macs = three_namespaces(con)
    check_ping6(con, a)
    check_traceroute6(con, a)
    check_nc(con, a, b)
    check_neigh(con, a, macs[ra])
    check_addr(con, a)
    check_route(con, a)
    check_rule(con, a)


case_toolbox_ip6.test_image = True
case_toolbox_ip6.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('toolbox_ip6', case_toolbox_ip6, None),
]
