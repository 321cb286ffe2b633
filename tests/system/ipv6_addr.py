"""IPv6 addresses in the booted system: ::1 on the loopback device, a link-local address on
each end of a simeth pair once duplicate address detection is over, the "link becomes ready"
line, /proc/net/if_inet6 in its format, and `ip -6 addr` through the toolbox.
"""
import re

from console import Failure, boot_to_shell, expect_equal

# "%pi6 %02x %02x %02x %02x %8s": address, index, prefix length, scope, flags, device.
LINE = re.compile(r'^([0-9a-f]{32}) ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) ([0-9a-f]{2}) +(\S+)$')


def if_inet6(con):
    """The file's lines as {(device, address): (index, prefix length, scope, flags)}."""
    rows = {}
    for line in con.run('cat /proc/net/if_inet6').splitlines():
        m = LINE.match(line.strip('\r'))
        if m:
            rows[(m.group(6), m.group(1))] = (m.group(2), m.group(3), m.group(4), m.group(5))
    return rows


def eui64_linklocal(mac):
    """fe80::/64 with the identifier from an Ethernet address, as the file shows it."""
    b = [int(x, 16) for x in mac.split(':')]
    iid = [b[0] ^ 2, b[1], b[2], 0xff, 0xfe, b[3], b[4], b[5]]
    return 'fe80000000000000' + ''.join('%02x' % x for x in iid)


def case_ipv6_addresses(con):
    """::1 on lo, link-local addresses after DAD on a simeth pair, if_inet6 and ip -6 addr."""
    boot_to_shell(con)
    rows = if_inet6(con)
    lo = rows.get(('lo', '0' * 31 + '1'))
    if not lo:
        raise Failure('no ::1 on lo in if_inet6: %r' % rows)
    expect_equal('::1 fields', lo[1:], ('80', '10', '80'))

    before = set(con.run('ls /sys/class/net').split())
    out = con.run('ipcfg link add v6a simeth; echo st=$?')
    if 'st=0' not in out:
        raise Failure('simeth pair: %r' % out)
    peer = (set(con.run('ls /sys/class/net').split()) - before - {'v6a'}).pop()
    for dev in ('v6a', peer):
        con.run('ipcfg link %s up' % dev)
    # DAD sends one probe after a random delay below a second and succeeds a second later.
    con.run('sleep 3')
    rows = if_inet6(con)
    for dev in ('v6a', peer):
        mac = con.run('cat /sys/class/net/%s/address' % dev).strip()
        index = '%02x' % int(con.run('cat /sys/class/net/%s/ifindex' % dev).strip())
        got = rows.get((dev, eui64_linklocal(mac)))
        if not got:
            raise Failure('no link-local address on %s: %r' % (dev, rows))
        # Permanent, no longer tentative.
        expect_equal('%s link-local fields' % dev, got, (index, '40', '20', '80'))
    out = con.run('ip -6 addr show dev v6a; echo rc=$?')
    if 'rc=0' not in out or 'fe80::' not in out or 'scope link' not in out:
        raise Failure('ip -6 addr: %r' % out)


case_ipv6_addresses.test_image = True
case_ipv6_addresses.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


def simeth_end_up(con, name):
    """A simeth pair whose end `name` is up, past its duplicate address detection."""
    out = con.run('ipcfg link add %s simeth; echo st=$?' % name)
    if 'st=0' not in out:
        raise Failure('simeth pair: %r' % out)
    con.run('ipcfg link %s up' % name)
    con.run('sleep 3')


def nlreq_lines(con, cmd):
    """The answers of one nlreq call and its exit status, one stripped line each."""
    return [line.strip() for line in con.run(cmd + '; echo st=$?').strip().split('\n') if line.strip()]


def link_block_request(index, inner):
    """A link request's header for the device and the IPv6 block (family 10) around `inner`."""
    block = '%04x000a' % (4 + len(inner) // 2) + inner
    return '00000000' + '%08x' % index + '0' * 16 + '%04x001a' % (4 + len(block) // 2) + block


def case_ipv6_memberships(con):
    """Multicast groups and anycast records dumped as message types 58 and 62; the IPv6 block of
    a link request sets the generation mode and the token (refused on the loopback device)."""
    boot_to_shell(con)
    simeth_end_up(con, 'v6m')
    index = int(con.run('cat /sys/class/net/v6m/ifindex').strip())
    lines = nlreq_lines(con, 'nlreq 0 58 0x300 0a00000000000000')
    groups = [line for line in lines if line.startswith('type 58 flags 0x2 ')]
    # At least all-nodes on lo and v6m, and v6m's solicited-node group.
    if len(groups) < 3 or lines[-2:] != ['done', 'st=0']:
        raise Failure('multicast dump: %r' % lines)

    mode = link_block_request(index, '0005000801000000')
    expect_equal('generation mode request', nlreq_lines(con, 'nlreq 0 19 0 ' + mode), ['ack error 0', 'st=0'])
    expect_equal('generation mode', con.run('cat /proc/sys/net/ipv6/conf/v6m/addr_gen_mode').strip(), '1')
    token = '00140007' + '0' * 30 + '42'
    expect_equal('token on v6m', nlreq_lines(con, 'nlreq 0 19 0 ' + link_block_request(index, token)),
                 ['ack error 0', 'st=0'])
    expect_equal('token on lo', nlreq_lines(con, 'nlreq 0 19 0 ' + link_block_request(1, token)),
                 ['ack error -22', 'st=1'])

    # Forwarding joins the subnet-router anycast address of the link-local prefix.
    con.run('echo 1 > /proc/sys/net/ipv6/conf/v6m/forwarding')
    lines = nlreq_lines(con, 'nlreq 0 62 0x300 0a00000000000000')
    if not any(line.startswith('type 62 flags 0x2 ') for line in lines) or lines[-2:] != ['done', 'st=0']:
        raise Failure('anycast dump: %r' % lines)


case_ipv6_memberships.test_image = True
case_ipv6_memberships.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


def case_ipv6_disable_switch(con):
    """disable_ipv6 takes a device's IPv6 down (its addresses go) and, set back, up again: the
    link-local address of a simeth end and ::1 on lo come back."""
    boot_to_shell(con)
    simeth_end_up(con, 'v6d')
    mac = con.run('cat /sys/class/net/v6d/address').strip()
    ll = ('v6d', eui64_linklocal(mac))
    loopback = ('lo', '0' * 31 + '1')
    rows = if_inet6(con)
    if ll not in rows or loopback not in rows:
        raise Failure('before: %r' % rows)
    for dev in ('v6d', 'lo'):
        con.run('echo 1 > /proc/sys/net/ipv6/conf/%s/disable_ipv6' % dev)
    rows = if_inet6(con)
    expect_equal('addresses of the disabled devices', sorted(k for k in rows if k[0] in ('v6d', 'lo')), [])
    for dev in ('v6d', 'lo'):
        con.run('echo 0 > /proc/sys/net/ipv6/conf/%s/disable_ipv6' % dev)
    con.run('sleep 3')
    rows = if_inet6(con)
    if ll not in rows or loopback not in rows:
        raise Failure('after: %r' % rows)
    expect_equal('link-local fields', rows[ll][1:], ('40', '20', '80'))


case_ipv6_disable_switch.test_image = True
case_ipv6_disable_switch.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_addresses', case_ipv6_addresses, None),
    ('ipv6_memberships', case_ipv6_memberships, None),
    ('ipv6_disable_switch', case_ipv6_disable_switch, None),
]
