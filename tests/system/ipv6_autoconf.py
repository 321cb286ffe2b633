"""Addresses user space configures and the duplicates DAD finds, in the booted system: `ip -6
addr add` and `del` through the toolbox on one end of a simeth pair, and the same global
address configured on the other end, which DAD finds used, logs and marks failed.
"""
from console import Failure, boot_to_shell, expect_equal
from ipv6_addr import if_inet6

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


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_addr_requests', case_ipv6_addr_requests, None),
]
