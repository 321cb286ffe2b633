"""IPv6 routes in the booted system: a route added with `ip -6 route` through the toolbox is
listed by `ip -6 route` and in /proc/net/ipv6_route (gateway-less routes with 32 zeros in the
gateway column), /proc/net/rt6_stats counts it, and a delete takes it away again; a request
without a device for its gateway is refused. Ten thousand routes added over routing netlink
are each listed once in /proc/net/ipv6_route, read whole or in small reads.

Reject routes on a router R that forwards for host A (one simeth pair): traceroute6 from A
hears of an unreachable route with "!N" (no route, code 0), of a prohibit route with "!S"
(administratively prohibited, code 1) and nothing of a blackhole, which drops silently; R
counts each packet the first two refuse in Ip6InNoRoutes and sends (and counts) one
destination-unreachable error for it, which A takes with its checksum intact. R's own sends
to those routes fail with each route's error; an echo reply of R larger than its MTU reaches
A in fragments.

Nexthop objects of family 10 (/bin/ipcfg): one made on a simeth device, listed, used by an
IPv6 route that `ip -6 route` shows and deleted with it; an IPv4 route through an IPv6 gateway.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, netns, sim_pair
from toolbox_ip6 import run, wait_dad

PREFIX_HEX = '20010db8000100000000000000000000'


def route_line(con):
    out = con.run("grep '^%s 40 ' /proc/net/ipv6_route" % PREFIX_HEX)
    return [l for l in out.splitlines() if l.startswith(PREFIX_HEX)]


def case_ipv6_route(con):
    """Add, list, count and delete a route; refusals come back as errors."""
    boot_to_shell(con)
    before = con.run('cat /proc/net/rt6_stats').split()
    if len(before) != 7:
        raise Failure('rt6_stats: %r' % before)
    out = con.run('ip -6 route add unreachable 2001:db8:1::/64 metric 77; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('ip -6 route add failed: %r' % out)
    listed = con.run('ip -6 route show')
    if 'unreachable 2001:db8:1::/64' not in listed or 'metric 77' not in listed:
        raise Failure('ip -6 route does not list the route: %r' % listed)
    lines = route_line(con)
    expect_equal('ipv6_route lines of the prefix', len(lines), 1)
    fields = lines[0].split()
    # destination, its length, source, its length, gateway, metric, references, use, flags
    expect_equal('source column', fields[2:4], ['0' * 32, '00'])
    expect_equal('gateway column', fields[4], '0' * 32)
    expect_equal('metric column', fields[5], '%08x' % 77)
    if not int(fields[8], 16) & 0x200:
        raise Failure('the reject flag is missing: %r' % fields)
    after = con.run('cat /proc/net/rt6_stats').split()
    if int(after[3], 16) != int(before[3], 16) + 1:
        raise Failure('rt6_stats route entries %r -> %r' % (before, after))
    out = con.run('ip -6 route add 2001:db8:2::/64 via fe80::1; echo rc=$?')
    if 'rc=0' in out:
        raise Failure('a link-local gateway without a device was accepted: %r' % out)
    out = con.run('ip -6 route del unreachable 2001:db8:1::/64 metric 77; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('ip -6 route del failed: %r' % out)
    expect_equal('ipv6_route after the delete', route_line(con), [])


A_ADDR, R_ADDR = '2001:db8:1::1', '2001:db8:1::254'
# Reject routes on R: kind, prefix, what traceroute6 shows at hop 1, R's own send error.
REJECTS = [
    ('unreachable', '2001:db8:71::/64', '!N', 'Host is unreachable'),
    ('prohibit', '2001:db8:72::/64', '!S', 'Permission denied'),
    ('blackhole', '2001:db8:73::/64', '*', 'Invalid argument'),
]


def snmp6(con, pid):
    out = in_ns(con, pid, 'cat /proc/net/snmp6')
    return {m.group(1): int(m.group(2)) for m in re.finditer(r'(?m)^(\w+)\s+(\d+)\s*$', out)}


def hop_one(out):
    """traceroute6 -n -q 1's first hop: what follows its number (address and time, or *)."""
    m = re.search(r'(?m)^\s*1\s+(.*)$', out)
    if not m:
        raise Failure('no first hop: %r' % out)
    return m.group(1).split()


def case_ipv6_route_reject(con):
    """Forwarded packets to reject routes: the ICMPv6 code of each kind, the counters, and
    the errors of the router's own sends."""
    boot_to_shell(con)
    a, r = netns(con), netns(con)
    ra = sim_pair(con, 'a0')
    for dev, pid in [('a0', a), (ra, r)]:
        con.run('ipcfg link %s netns %s' % (dev, pid))
    in_ns(con, r, "sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/forwarding'")
    for pid, dev, addr in [(a, 'a0', A_ADDR), (r, ra, R_ADDR)]:
        run(con, pid, 'ip link set lo up')
        run(con, pid, 'ip link set %s up' % dev)
        run(con, pid, 'ip -6 addr add %s/64 dev %s' % (addr, dev))
    run(con, a, 'ip -6 route add 2001:db8:70::/44 via %s' % R_ADDR)
    for kind, prefix, _, _ in REJECTS:
        run(con, r, 'ip -6 route add %s %s' % (kind, prefix))
    wait_dad(con, [a, r])

    # An echo reply larger than R's MTU (1280 while this runs) leaves R in fragments whose
    # one checksum covers every piece.
    run(con, r, 'ip link set %s mtu 1280' % ra)
    before = snmp6(con, r)
    out = run(con, a, 'ping6 -c 1 -s 1400 %s' % R_ADDR, timeout=120)
    if not re.search(r'(?m)^1408 bytes from %s: seq=0 ' % re.escape(R_ADDR), out):
        raise Failure('no 1408-byte echo reply from R: %r' % out)
    expect_equal('fragments of the echo reply', snmp6(con, r)['Ip6FragCreates'] - before['Ip6FragCreates'], 2)
    run(con, r, 'ip link set %s mtu 1500' % ra)

    for kind, prefix, shown, send_error in REJECTS:
        dest = prefix.replace('::/64', '::1')
        before, a_before = snmp6(con, r), snmp6(con, a)
        out = run(con, a, 'traceroute6 -n -q 1 -w 1 -m 2 %s' % dest, timeout=120)
        hop = hop_one(out)
        after, a_after = snmp6(con, r), snmp6(con, a)
        errors = 0 if shown == '*' else 1
        if shown == '*':
            expect_equal('%s: hop 1' % kind, hop, ['*'])
        else:
            expect_equal('%s: hop 1 answers from R with %s' % (kind, shown), (hop[0], hop[-1]), (R_ADDR, shown))
        expect_equal('%s: Ip6InNoRoutes' % kind, after['Ip6InNoRoutes'] - before['Ip6InNoRoutes'], errors)
        expect_equal('%s: Icmp6OutDestUnreachs' % kind,
                     after['Icmp6OutDestUnreachs'] - before['Icmp6OutDestUnreachs'], errors)
        # Every message sent counts once in Icmp6OutMsgs and once under its type (neighbour
        # discovery may send too while the case runs).
        by_type = sum(after[k] - before.get(k, 0) for k in after if re.match(r'Icmp6OutType\d+$', k))
        expect_equal('%s: Icmp6OutMsgs' % kind, after['Icmp6OutMsgs'] - before['Icmp6OutMsgs'], by_type)
        # A took the error: its checksum held.
        expect_equal('%s: A\'s Icmp6InDestUnreachs' % kind,
                     a_after['Icmp6InDestUnreachs'] - a_before['Icmp6InDestUnreachs'], errors)
        expect_equal('%s: A\'s Icmp6InCsumErrors' % kind, a_after['Icmp6InCsumErrors'], a_before['Icmp6InCsumErrors'])
        out = run(con, r, 'ping6 -c 1 -w 2 %s' % dest, status=1)
        if not re.search(r'(?m)^ping6: sendto: %s$' % send_error, out):
            raise Failure('%s: R\'s own send: %r' % (kind, out))


case_ipv6_route_reject.test_image = True
case_ipv6_route_reject.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


def ipcfg_lines(con, cmd):
    return [line.strip() for line in con.run('ipcfg %s; echo st=$?' % cmd).strip().split('\n') if line.strip()]


def case_ipv6_nexthops(con):
    """An IPv6 nexthop object made with /bin/ipcfg is listed, carries an IPv6 route that
    `ip -6 route` shows through its gateway, and takes the route with it when deleted; a
    gateway no route reaches is refused with IPv6's answer. An IPv4 route through an IPv6
    gateway is taken and shown with it."""
    boot_to_shell(con)
    peer = sim_pair(con, 'n0')
    for dev in ['n0', peer]:
        expect_equal('%s up' % dev, ipcfg_lines(con, 'link %s up' % dev), ['ok', 'st=0'])
    index = con.run('cat /sys/class/net/n0/ifindex').strip()

    expect_equal('IPv6 object', ipcfg_lines(con, 'nexthop add id 6 via fe80::1 dev n0'), ['ok', 'st=0'])
    expect_equal('objects listed', ipcfg_lines(con, 'nexthop show'),
                 ['id 6 family 10 via fe80::1 dev %s' % index, 'ok', 'st=0'])
    expect_equal('IPv6 route on it', ipcfg_lines(con, 'route add 2001:db8:66::/64 nhid 6'), ['ok', 'st=0'])
    listed = con.run('ip -6 route show')
    if not re.search(r'(?m)^2001:db8:66::/64 via fe80::1 dev n0 ', listed):
        raise Failure('ip -6 route does not show the route through the object: %r' % listed)

    expect_equal('IPv4 route through an IPv6 gateway',
                 ipcfg_lines(con, 'route add 192.0.2.0/24 via inet6 fe80::1 dev n0'), ['ok', 'st=0'])
    shown = [line for line in ipcfg_lines(con, 'route show') if line.startswith('192.0.2.0/24 ')]
    expect_equal('the IPv4 route shown back', shown, ['192.0.2.0/24 table 254 type 1 via inet6 fe80::1 dev %s' % index])
    expect_equal('IPv4 route deleted', ipcfg_lines(con, 'route del 192.0.2.0/24 via inet6 fe80::1 dev n0'),
                 ['ok', 'st=0'])

    expect_equal('unreachable gateway', ipcfg_lines(con, 'nexthop add id 7 via 2001:db8:99::1 dev n0'),
                 ['error -113', 'text: Nexthop has invalid gateway', 'st=1'])
    expect_equal('object deleted', ipcfg_lines(con, 'nexthop del id 6'), ['ok', 'st=0'])
    expect_equal('no object left', ipcfg_lines(con, 'nexthop show'), ['ok', 'st=0'])
    listed = con.run('ip -6 route show')
    if '2001:db8:66::' in listed:
        raise Failure('the route outlived its object: %r' % listed)


case_ipv6_nexthops.test_image = True
case_ipv6_nexthops.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


def case_ipv6_route_many(con):
    """Ten thousand routes: /proc/net/ipv6_route lists each of them once, read whole and read
    in reads smaller than a line; deleted, none is left."""
    boot_to_shell(con)
    expect_equal('routes added', con.run('ipcfg route fill6 add 10000', timeout=600).split(), ['ok', '10000'])
    count = "grep '^20010db8' | cut -c1-35 | sort -u | wc -l"
    expect_equal('distinct lines, read whole', con.run('cat /proc/net/ipv6_route | %s' % count, timeout=600).split(),
                 ['10000'])
    expect_equal('lines, read whole', con.run("grep -c '^20010db8' /proc/net/ipv6_route", timeout=600).split(),
                 ['10000'])
    expect_equal('distinct lines, read 100 bytes at a time',
                 con.run('dd if=/proc/net/ipv6_route bs=100 2>/dev/null | %s' % count, timeout=600).split(), ['10000'])
    expect_equal('routes deleted', con.run('ipcfg route fill6 del 10000', timeout=600).split(), ['ok', '10000'])
    expect_equal('lines after the delete', con.run("grep -c '^20010db8' /proc/net/ipv6_route", timeout=600).split(),
                 ['0'])


case_ipv6_route_many.test_image = True
case_ipv6_route_many.bootargs = 'console=ttyS0,115200 ktest.none'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_route', case_ipv6_route, None),
    ('ipv6_route_reject', case_ipv6_route_reject, None),
    ('ipv6_nexthops', case_ipv6_nexthops, None),
    ('ipv6_route_many', case_ipv6_route_many, None),
]
