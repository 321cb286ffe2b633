"""Addresses user space configures and the duplicates DAD finds, in the booted system: `ip -6
addr add` and `del` through the toolbox on one end of a simeth pair, and the same global
address configured on the other end, which DAD finds used, logs and marks failed.

And addresses a router's advertisements configure: hosts A and B in namespaces of their own
joined to the router R by simeth pairs; /bin/ra6send in R advertises 2001:db8:1::/64 to A with
short lifetimes; A makes a stateless and a temporary address from it, a prefix route and a
default route through R's link-local address, reaches B through R (the toolbox's ping6), and loses all of them when
the lifetimes run out on the guest's clock.
"""
import ipaddress
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, mac_of, netns
from ipv6_addr import LINE, if_inet6

ADDR = '2001:db8:2::1'
ADDR_HEX = '20010db8000200000000000000000001'


def simeth_pair(con, name):
    before = set(con.run('ls /sys/class/net').split())
    out = con.run('ipcfg link add %s simeth; echo st=$?' % name)
    if 'st=0' not in out:
        raise Failure('simeth pair: %r' % out)
    peer = (set(con.run('ls /sys/class/net').split()) - before - {name}).pop()
    for dev in (name, peer):
        con.run('ipcfg link %s up' % dev)
    return peer


def case_ipv6_addr_requests(con):
    """ip -6 addr add/del, and a duplicate global address found by DAD on the other end."""
    boot_to_shell(con)
    peer = simeth_pair(con, 'v6r')
    con.run('sleep 3')
    out = con.run('ip -6 addr add %s/64 dev v6r; echo rc=$?' % ADDR)
    if 'rc=0' not in out:
        raise Failure('ip -6 addr add: %r' % out)
    out = con.run('ip -6 addr add %s/64 dev v6r; echo rc=$?' % ADDR)
    if 'rc=0' in out:
        raise Failure('a second add of the same address succeeded: %r' % out)
    con.run('sleep 3')
    index = '%02x' % int(con.run('cat /sys/class/net/v6r/ifindex').strip())
    # Permanent, global scope, no longer tentative.
    expect_equal('added address', if_inet6(con).get(('v6r', ADDR_HEX)), (index, '40', '00', '80'))
    out = con.run('ip -6 route show dev v6r')
    if '2001:db8:2::/64' not in out:
        raise Failure('no prefix route: %r' % out)

    # The same address on the other end: its probe meets the owner's answer.
    out = con.run('ip -6 addr add %s/64 dev %s; echo rc=$?' % (ADDR, peer))
    if 'rc=0' not in out:
        raise Failure('ip -6 addr add on %s: %r' % (peer, out))
    con.run('sleep 3')
    log = con.run("dmesg | grep -c 'IPv6: %s: IPv6 duplicate address %s used by .* detected!$'" % (peer, ADDR))
    expect_equal('duplicate-address lines', log.split(), ['1'])
    peer_index = '%02x' % int(con.run('cat /sys/class/net/%s/ifindex' % peer).strip())
    # Permanent, tentative again and DAD-failed.
    expect_equal('duplicate address', if_inet6(con).get((peer, ADDR_HEX)), (peer_index, '40', '00', 'c8'))

    for dev in ('v6r', peer):
        out = con.run('ip -6 addr del %s/64 dev %s; echo rc=$?' % (ADDR, dev))
        if 'rc=0' not in out:
            raise Failure('ip -6 addr del on %s: %r' % (dev, out))
    rows = if_inet6(con)
    if ('v6r', ADDR_HEX) in rows or (peer, ADDR_HEX) in rows:
        raise Failure('deleted address still listed: %r' % rows)
    out = con.run('ip -6 addr del %s/64 dev v6r; echo rc=$?' % ADDR)
    if 'rc=0' in out:
        raise Failure('deleting a missing address succeeded: %r' % out)


case_ipv6_addr_requests.test_image = True
case_ipv6_addr_requests.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


def ns_ok(con, pid, cmd):
    out = in_ns(con, pid, cmd + '; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('%s: %r' % (cmd, out))
    return out


def ns_if_inet6(con, pid):
    """A namespace's /proc/net/if_inet6 as {(device, address): (index, length, scope, flags)}."""
    rows = {}
    for line in in_ns(con, pid, 'cat /proc/net/if_inet6').splitlines():
        m = LINE.match(line.strip('\r'))
        if m:
            rows[(m.group(6), m.group(1))] = (m.group(2), m.group(3), m.group(4), m.group(5))
    return rows


def slaac_rows(con, pid, dev):
    """The addresses of 2001:db8:1::/64 on `dev`: {address: flags}."""
    return {addr: int(v[3], 16) for (d, addr), v in ns_if_inet6(con, pid).items()
            if d == dev and addr.startswith('20010db800010000')}


def eui64_iid(mac):
    b = [int(x, 16) for x in mac.split(':')]
    return ''.join('%02x' % x for x in [b[0] ^ 2, b[1], b[2], 0xff, 0xfe, b[3], b[4], b[5]])


def ifindex_in(con, pid, dev):
    m = re.search(r'(?m)^(\d+): %s[:@]' % re.escape(dev), in_ns(con, pid, 'ip link show dev %s' % dev))
    if not m:
        raise Failure('no index of %s' % dev)
    return m.group(1)


def linklocal_in(con, pid, dev):
    for (d, addr), v in ns_if_inet6(con, pid).items():
        if d == dev and addr.startswith('fe80') and not int(v[3], 16) & 0x40:
            return ':'.join(addr[i:i + 4] for i in range(0, 32, 4))
    raise Failure('no usable link-local address on %s' % dev)


# The valid lifetime leaves a wide margin after the preferred one: the guest's clock leaps
# while the harness types, so the looks below poll instead of sleeping fixed guest times.
VALID, PREFERRED, ROUTER_LIFETIME = 120, 20, 30


def case_ipv6_router_advertised(con):
    """A configures itself from R's advertisements, reaches B through R, and forgets it all
    when the lifetimes end."""
    boot_to_shell(con)
    a, r, b = netns(con), netns(con), netns(con)
    ra = simeth_pair(con, 'a0')
    rb = simeth_pair(con, 'b0')
    r_mac = mac_of(con, ra)
    a_mac = mac_of(con, 'a0')
    for dev, pid in [('a0', a), (ra, r), ('b0', b), (rb, r)]:
        ns_ok(con, '1', 'ipcfg link %s netns %s' % (dev, pid))
    # R forwards; A takes advertisements and makes temporary addresses too.
    ns_ok(con, r, "sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/forwarding'")
    ns_ok(con, a, "sh -c 'echo 2 > /proc/sys/net/ipv6/conf/a0/use_tempaddr'")
    for dev, pid in [('a0', a), (ra, r), ('b0', b), (rb, r)]:
        ns_ok(con, pid, 'ip link set %s up' % dev)
    ns_ok(con, r, 'ip -6 addr add 2001:db8:1::1/64 dev %s' % ra)
    ns_ok(con, r, 'ip -6 addr add 2001:db8:2::1/64 dev %s' % rb)
    ns_ok(con, b, 'ip -6 addr add 2001:db8:2::2/64 dev b0')
    ns_ok(con, b, 'ip -6 route add 2001:db8:1::/64 via 2001:db8:2::1 dev b0')
    con.run('sleep 4')
    expect_equal('A use_tempaddr', in_ns(con, a, 'cat /proc/sys/net/ipv6/conf/a0/use_tempaddr').strip(), '2')

    r_ll = linklocal_in(con, r, ra)
    out = ns_ok(con, r, 'ra6send %s %s %s 2001:db8:1::/64 %d %d %d' % (
        ifindex_in(con, r, ra), r_ll, r_mac, VALID, PREFERRED, ROUTER_LIFETIME))
    if 'ra6send: sent 1' not in out:
        raise Failure('ra6send: %r' % out)
    con.run('sleep 3')

    rows = slaac_rows(con, a, 'a0')
    public = '20010db800010000' + eui64_iid(a_mac)
    if public not in rows:
        raise Failure('no stateless address %s in A: %r' % (public, rows))
    temporary = [addr for addr, flags in rows.items() if flags & 0x01]
    expect_equal('temporary addresses', len(temporary), 1)
    if any(flags & 0x40 for flags in rows.values()):
        raise Failure('an address is still tentative: %r' % rows)
    routes = in_ns(con, a, 'ip -6 route show')
    if '2001:db8:1::/64 dev a0' not in routes:
        raise Failure('no prefix route in A: %r' % routes)
    if 'default via %s dev a0' % ipaddress.IPv6Address(r_ll) not in routes:
        raise Failure('no default route through R in A: %r' % routes)
    out = in_ns(con, a, 'ping6 -c 2 2001:db8:2::2', timeout=60)
    if not re.search(r'(?m)^2 packets transmitted, 2 packets received, 0% packet loss$', out):
        raise Failure('A does not reach B through R: %r' % out)

    # Past the preferred lifetime the addresses are deprecated, past the others all is gone.
    for _ in range(30):
        con.run('sleep 2')
        rows = slaac_rows(con, a, 'a0')
        if not rows:
            raise Failure('addresses gone before they were seen deprecated')
        if all(flags & 0x20 for flags in rows.values()):
            break
    else:
        raise Failure('not deprecated after the preferred lifetime: %r' % rows)
    for _ in range(40):
        con.run('sleep 5')
        rows = slaac_rows(con, a, 'a0')
        if not rows:
            break
    else:
        raise Failure('addresses left after the valid lifetime: %r' % rows)
    # The expired routes go when the route tables' collector next runs (within its interval,
    # 30 s).
    for _ in range(12):
        routes = in_ns(con, a, 'ip -6 route show')
        if '2001:db8:1::/64' not in routes and 'default' not in routes:
            break
        con.run('sleep 5')
    else:
        raise Failure('routes left after the lifetimes: %r' % routes)


case_ipv6_router_advertised.test_image = True
case_ipv6_router_advertised.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_addr_requests', case_ipv6_addr_requests, None),
    ('ipv6_router_advertised', case_ipv6_router_advertised, None),
]
