"""The toolbox's `ip` in a network namespace of its own.

A's a0 (192.0.2.1/24) is one end of a simeth pair; the other end stays in the initial namespace
as 192.0.2.254. `ip` reads links, addresses, routes, neighbours and rules over routing netlink
and changes them (links through the interface ioctls, the rest over netlink); what it changes is
read back through a second path where there is one: ifconfig and route through their ioctls and
/proc, arp through /proc/net/arp, and the kernel's own routes in the local table. arping asks
the peer over a packet socket.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, mac_of, netns, ok, sim_pair


def has_line(out, pattern, what):
    if not re.search(pattern, out, re.M):
        raise Failure('%s: no line like %r in %r' % (what, pattern, out))


def lacks_line(out, pattern, what):
    if re.search(pattern, out, re.M):
        raise Failure('%s: a line like %r in %r' % (what, pattern, out))


def ip(con, a, args, status=0):
    """`ip ARGS` in A; its output without the status line, after checking the status."""
    out = in_ns(con, a, 'ip %s; echo st=$?' % args)
    m = re.search(r'(?m)^st=(\d+)\s*$', out)
    if not m or int(m.group(1)) != status:
        raise Failure('ip %s: status %s, not %d: %r' % (args, m and m.group(1), status, out))
    return out[:m.start()]


def refused(con, a, args, message):
    """`ip ARGS` fails with status 2 and the kernel's answer `message`."""
    out = ip(con, a, args, status=2)
    has_line(out, r'^ip: %s$' % re.escape(message), 'ip %s' % args)


def check_link(con, a, mac):
    out = ip(con, a, 'link')
    has_line(out, r'^1: lo: <LOOPBACK> mtu 65536 ', 'ip link: lo')
    has_line(out, r'^\d+: a0: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN ', 'ip link: a0 down')
    has_line(out, r'^\s+link/ether %s brd ff:ff:ff:ff:ff:ff$' % mac, 'ip link: a0 address')

    ip(con, a, 'link set a0 up')
    ip(con, a, 'link set a0 mtu 1400')
    out = ip(con, a, 'link show a0')
    has_line(out, r'^\d+: a0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1400 qdisc fq_codel ', 'ip link: a0 up')
    if 'lo:' in out:
        raise Failure('ip link show a0 lists other links: %r' % out)
    out = in_ns(con, a, 'ifconfig a0')
    has_line(out, r'^\s+UP BROADCAST RUNNING MULTICAST\s+MTU:1400\s', 'ifconfig after ip link set')

    # A link that is up keeps its name; one that is down takes a new name and address.
    refused(con, a, 'link set a0 name lan0', 'SIOCSIFNAME: Resource busy')
    refused(con, a, 'link set nosuch up', 'SIOCGIFFLAGS: No such device')
    ip(con, a, 'link set a0 down')
    ip(con, a, 'link set a0 name lan0')
    ip(con, a, 'link set lan0 address 02:11:22:33:44:55')
    out = ip(con, a, 'link show lan0')
    has_line(out, r'^\d+: lan0: <BROADCAST,MULTICAST> mtu 1400 ', 'ip link: renamed')
    has_line(out, r'^\s+link/ether 02:11:22:33:44:55 ', 'ip link: new address')
    has_line(in_ns(con, a, 'ifconfig lan0'), r'^lan0\s+Link encap:Ethernet\s+HWaddr 02:11:22:33:44:55\s*$',
             'ifconfig of the renamed link')
    ip(con, a, 'link set lan0 name a0')
    ip(con, a, 'link set a0 address %s' % mac)
    ip(con, a, 'link set a0 up')


def check_addr(con, a):
    ip(con, a, 'addr add 192.0.2.1/24 dev a0')
    ip(con, a, 'addr add 192.0.2.7/24 brd + dev a0 label a0:1')
    out = ip(con, a, '-4 addr show dev a0')
    has_line(out, r'^\s+inet 192\.0\.2\.1/24 scope global a0$', 'ip addr: primary')
    has_line(out, r'^\s+inet 192\.0\.2\.7/24 brd 192\.0\.2\.255 scope global secondary a0:1$', 'ip addr: secondary')
    # The kernel's local routes and the address ioctls see both.
    local = ip(con, a, 'route show table local')
    for addr in ('192.0.2.1', '192.0.2.7'):
        has_line(local, r'^local %s dev a0 scope host\s+src 192\.0\.2\.1\s*$' % re.escape(addr), 'local route')
    has_line(local, r'^broadcast 192\.0\.2\.255 dev a0 scope link\s+src 192\.0\.2\.1\s*$', 'broadcast route')
    has_line(in_ns(con, a, 'ifconfig a0:1'), r'^\s+inet addr:192\.0\.2\.7\s+Bcast:192\.0\.2\.255\s+Mask:255\.255\.255\.0',
             'ifconfig of the label')

    refused(con, a, 'addr add 192.0.2.1/24 dev a0', 'RTNETLINK answers: File exists')
    refused(con, a, 'addr del 192.0.2.77/24 dev a0', 'RTNETLINK answers: Address not available')
    ip(con, a, 'addr del 192.0.2.7/24 dev a0')
    lacks_line(ip(con, a, 'addr show a0'), r'192\.0\.2\.7', 'ip addr after del')
    lacks_line(ip(con, a, 'route show table local'), r'^local 192\.0\.2\.7 ', 'local route after del')


def check_route(con, a):
    expect_equal('ip route', ip(con, a, 'route').strip(), '192.0.2.0/24 dev a0 scope link  src 192.0.2.1')
    ip(con, a, 'route add 198.51.100.0/24 via 192.0.2.254')
    ip(con, a, 'route add default via 192.0.2.254 metric 5')
    ip(con, a, 'route add 203.0.113.0/24 via 192.0.2.3 table 100')
    out = ip(con, a, 'route')
    has_line(out, r'^default via 192\.0\.2\.254 dev a0\s+metric 5\s*$', 'ip route: default')
    has_line(out, r'^198\.51\.100\.0/24 via 192\.0\.2\.254 dev a0\s*$', 'ip route: via')
    lacks_line(out, r'203\.0\.113', 'ip route: the main table')
    expect_equal('ip route show table 100', ip(con, a, 'route show table 100').strip(),
                 '203.0.113.0/24 via 192.0.2.3 dev a0')
    out = in_ns(con, a, 'route -n')
    has_line(out, r'^198\.51\.100\.0\s+192\.0\.2\.254\s+255\.255\.255\.0\s+UG\s+0\s', 'route -n: via')
    has_line(out, r'^0\.0\.0\.0\s+192\.0\.2\.254\s+0\.0\.0\.0\s+UG\s+5\s', 'route -n: default')
    expect_equal('ip route get', ip(con, a, 'route get 198.51.100.9').strip(),
                 '198.51.100.9 via 192.0.2.254 dev a0  src 192.0.2.1')

    refused(con, a, 'route add 10.0.0.0/8 via 198.18.0.1', 'RTNETLINK answers: Network unreachable')
    refused(con, a, 'route add 198.51.100.0/24 via 192.0.2.254', 'RTNETLINK answers: File exists')
    refused(con, a, 'route del 10.9.0.0/16', 'RTNETLINK answers: No such process')
    ip(con, a, 'route del 198.51.100.0/24')
    ip(con, a, 'route del default')
    expect_equal('ip route after del', ip(con, a, 'route').strip(), '192.0.2.0/24 dev a0 scope link  src 192.0.2.1')
    lacks_line(in_ns(con, a, 'route -n'), r'^198\.51\.100\.0\s', 'route -n after del')


def check_neigh(con, a, peer_mac):
    has_line(in_ns(con, a, 'ping -c 1 192.0.2.254; echo st=$?'), r'^st=0$', 'ping the peer')
    in_ns(con, a, 'arp -s 192.0.2.9 02:00:00:00:00:09')
    out = ip(con, a, 'neigh')
    has_line(out, r'^192\.0\.2\.254 dev a0 lladdr %s .*REACHABLE$' % peer_mac, 'ip neigh: learnt')
    has_line(out, r'^192\.0\.2\.9 dev a0 lladdr 02:00:00:00:00:09 .*PERMANENT$', 'ip neigh: set')
    # A flush takes what was learnt and leaves what was set by hand.
    has_line(ip(con, a, 'neigh flush dev a0'), r'^\*\*\* Flush is complete after 1 round\(s\) \*\*\*$', 'flush')
    out = ip(con, a, 'neigh')
    lacks_line(out, r'^192\.0\.2\.254 ', 'ip neigh after flush')
    has_line(out, r'^192\.0\.2\.9 dev a0 lladdr 02:00:00:00:00:09 .*PERMANENT$', 'ip neigh after flush')
    lacks_line(in_ns(con, a, 'cat /proc/net/arp'), r'^192\.0\.2\.254 ', '/proc/net/arp after flush')


def check_arping(con, a, peer_mac):
    """arping asks over a packet socket: the peer answers each request, a duplicate-address
    probe finds it, and an address nobody holds gets no answer."""
    out = in_ns(con, a, 'arping -c 2 -I a0 192.0.2.254; echo st=$?', timeout=120)
    replies = re.findall(r'(?mi)^Unicast reply from 192\.0\.2\.254 \[%s\]' % re.escape(peer_mac), out)
    expect_equal('arping replies: %r' % out, len(replies), 2)
    has_line(out, r'^Received 2 response\(s\) ', 'arping summary')
    has_line(out, r'^st=0$', 'arping status')
    out = in_ns(con, a, 'arping -D -c 1 -I a0 192.0.2.254; echo st=$?', timeout=120)
    has_line(out, r'^st=1$', 'arping -D of an address in use: %r' % out)
    out = in_ns(con, a, 'arping -c 1 -w 2 -I a0 192.0.2.99; echo st=$?', timeout=120)
    has_line(out, r'^Received 0 response\(s\)', 'arping of nobody')
    has_line(out, r'^st=1$', 'arping of nobody: status')


DEFAULT_RULES = ['0:\tfrom all lookup local', '32766:\tfrom all lookup main', '32767:\tfrom all lookup default']


def rules(con, a):
    return [line.rstrip() for line in ip(con, a, 'rule').strip().splitlines()]


def check_rule(con, a):
    expect_equal('ip rule', rules(con, a), DEFAULT_RULES)
    refused(con, a, 'route get 203.0.113.5', 'RTNETLINK answers: Network unreachable')
    # Table 100 (check_route's) serves 203.0.113.0/24 once a rule picks it.
    ip(con, a, 'rule add to 203.0.113.0/24 table 100 prio 50')
    expect_equal('route get by rule', ip(con, a, 'route get 203.0.113.5').strip(),
                 '203.0.113.5 via 192.0.2.3 dev a0  src 192.0.2.1')
    ip(con, a, 'rule add from 192.0.2.0/24 lookup 100 pref 100')
    ip(con, a, 'rule add from all lookup 100 prio 200')
    expect_equal('ip rule after add', rules(con, a), DEFAULT_RULES[:1] + [
        '50:\tfrom all to 203.0.113.0/24 lookup 100',
        '100:\tfrom 192.0.2.0/24 lookup 100',
        '200:\tfrom all lookup 100',
    ] + DEFAULT_RULES[1:])
    refused(con, a, 'rule del prio 77', 'RTNETLINK answers: No such file or directory')
    for sel in ('prio 200', 'from 192.0.2.0/24', 'to 203.0.113.0/24'):
        ip(con, a, 'rule del %s' % sel)
    expect_equal('ip rule after del', rules(con, a), DEFAULT_RULES)
    refused(con, a, 'route get 203.0.113.5', 'RTNETLINK answers: Network unreachable')


def case_toolbox_ip(con):
    """ip link, addr, route, neigh and rule show and change what a namespace holds; arping."""
    boot_to_shell(con)
    a = netns(con)
    peer = sim_pair(con, 'a0')
    mac, peer_mac = mac_of(con, 'a0'), mac_of(con, peer)
    ok(con, '1', 'link a0 netns %s' % a)
    ok(con, '1', 'link %s up' % peer)
    ok(con, '1', 'addr add 192.0.2.254/24 dev %s' % peer)
    check_link(con, a, mac)
    check_addr(con, a)
    check_route(con, a)
    check_neigh(con, a, peer_mac)
    check_arping(con, a, peer_mac)
    check_rule(con, a)


case_toolbox_ip.test_image = True
case_toolbox_ip.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('toolbox_ip', case_toolbox_ip, None),
]
