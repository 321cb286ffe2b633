"""Segment Routing in the booted system: the start-up line; the "SEG6" generic-netlink family
answers /bin/seg6ck (tunnel source read, set, refused and restored; the unsupported commands);
and an IPv6 route with a Segment Routing encapsulation, added over rtnetlink by seg6ck, sends
a raw datagram to its prefix out of a simeth end wrapped in an outer header with the segment as its
destination and the tunnel source as its source, which a packet socket in the peer's
namespace sees.
"""
from console import Failure, boot_to_shell, expect_equal, run_checks
from ipv4_namespaces import in_ns, mac_of, netns, sim_pair

SRC = '2001:db8:5::1'
SEGMENT = '2001:db8:5::2'


def shell_ok(con, cmd):
    out = con.run(cmd + '; echo st=$?')
    if 'st=0' not in out:
        raise Failure('%s: %r' % (cmd, out))
    return out


def case_ipv6_sr(con):
    """The SEG6 family's requests, and an encapsulated packet seen by the peer."""
    boot_to_shell(con)
    log = con.run('dmesg | grep "Segment Routing with IPv6"', kernel_lines=True)
    if 'Segment Routing with IPv6' not in log:
        raise Failure('no start-up line: %r' % log)
    run_checks(con, 'seg6ck family', 'seg6ck')

    peer = sim_pair(con, 'v6s')
    peer_mac = mac_of(con, peer)
    b = netns(con)
    shell_ok(con, 'ipcfg link %s netns %s' % (peer, b))
    shell_ok(con, 'ipcfg link v6s up')
    in_ns(con, b, 'ipcfg link %s up' % peer)
    con.run('sleep 3')  # duplicate address detection of the link-local addresses
    # The segment is reached on the link, its neighbour entry set by hand: the peer holds
    # no address that would answer a solicitation.
    shell_ok(con, 'ip -6 route add 2001:db8:5::/64 dev v6s')
    shell_ok(con, 'ipcfg neigh add %s lladdr %s dev v6s' % (SEGMENT, peer_mac))
    shell_ok(con, 'seg6ck tunsrc %s' % SRC)
    shell_ok(con, 'seg6ck route 2001:db8:9::/64 v6s %s' % SEGMENT)
    con.run('nsenter -t %s -n seg6ck capture %s 15 >/tmp/sr.cap 2>&1 &' % (b, peer))
    con.run('sleep 1')
    shell_ok(con, 'seg6ck send 2001:db8:9::1')
    con.run('sleep 2')
    cap = con.run('cat /tmp/sr.cap').strip()
    expect_equal('the captured frame', cap, 'srh dst=%s segleft=0 next=41 src=%s' % (SEGMENT, SRC))


case_ipv6_sr.test_image = True
case_ipv6_sr.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_sr', case_ipv6_sr, None),
]
