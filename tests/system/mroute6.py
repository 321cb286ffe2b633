"""IPv6 multicast routing between three network namespaces on the test image's simeth pairs.

Host A (a0) and router R are joined by one pair, R and host B (b0) by another. In R,
`mroutectl -6 daemon` takes control of the table through a raw ICMPv6 socket and gives slot 0
to the device towards A and slot 1 to the one towards B. A sends one UDP datagram to
ff0e::101 with hop limit 8; R has no entry for it, so the daemon reads the "no entry" upcall
and answers with an entry from slot 0 to slot 1, on which the waiting datagram leaves: B's
packet socket sees it with hop limit 7. R's /proc/net/ip6_mr_vif and ip6_mr_cache show the
slots and the entry with its counts, and the daemon's exit empties the table.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, netns, sim_pair

GROUP = 'ff0e::101'
SOURCE = '2001:db8:1::1'


def wait_for_line(con, path, text, seconds=60):
    """The file's contents once it holds `text` (or after `seconds` of the guest's clock)."""
    out = con.run("for i in $(seq %d); do grep -q '%s' %s && break; sleep 1; done; cat %s"
                  % (seconds, text, path, path), timeout=240)
    if text not in out:
        raise Failure('%s never said %r: %r' % (path, text, out))
    return out


def background(con, pid, cmd, log):
    out = con.run('nsenter -t %s -n %s >%s 2>&1 & echo bg=$!' % (pid, cmd, log))
    m = re.search(r'bg=(\d+)', out)
    if not m:
        raise Failure('%s did not start: %r' % (cmd, out))
    return m.group(1)


def case_mroute6_forwarding(con):
    """A's datagram reaches B through R's daemon-resolved entry; the listings show it."""
    boot_to_shell(con)
    a, r, b = netns(con), netns(con), netns(con)
    ra = sim_pair(con, 'a0')
    rb = sim_pair(con, 'b0')
    for dev, pid in [('a0', a), (ra, r), ('b0', b), (rb, r)]:
        for cmd in ['link %s netns %s' % (dev, pid), 'link %s up' % dev]:
            where = '1' if 'netns' in cmd else pid
            out = in_ns(con, where, 'ipcfg %s; echo st=$?' % cmd)
            if 'st=0' not in out:
                raise Failure('ipcfg %s: %r' % (cmd, out))

    # A's datagram leaves from its link-local address, once DAD has made it usable (its
    # if_inet6 flags are then 80, permanent, without the tentative bit).
    for _ in range(20):
        rows = [line.split() for line in in_ns(con, a, 'cat /proc/net/if_inet6').splitlines()]
        if any(len(f) == 6 and f[5] == 'a0' and f[0].startswith('fe80') and f[4] == '80' for f in rows):
            break
        con.run('sleep 1')
    else:
        raise Failure("A's link-local address stays tentative: %r" % rows)
    background(con, b, 'mroutectl -6 listen b0 %s' % GROUP, '/tmp/listen6.out')
    wait_for_line(con, '/tmp/listen6.out', 'listening')
    daemon = background(con, r, 'mroutectl -6 daemon %s %s' % (ra, rb), '/tmp/daemon6.out')
    wait_for_line(con, '/tmp/daemon6.out', 'daemon ready')
    expect_equal('mc_forwarding in R', in_ns(con, r, 'cat /proc/sys/net/ipv6/conf/all/mc_forwarding').strip(), '1')

    out = in_ns(con, a, 'mroutectl -6 send %s %s; echo st=$?' % (SOURCE, GROUP))
    if 'mroutectl6: sent' not in out or 'st=0' not in out:
        raise Failure('send: %r' % out)
    said = wait_for_line(con, '/tmp/daemon6.out', 'entry added')
    for want in ['upcall type 1 slot 0', 'upcall source %s' % SOURCE, 'upcall group %s' % GROUP]:
        if 'mroutectl6: ' + want not in said:
            raise Failure('the daemon did not see %r: %r' % (want, said))
    heard = wait_for_line(con, '/tmp/listen6.out', 'received')
    for want in ['received hop limit 7', 'received from %s' % SOURCE]:
        if 'mroutectl6: ' + want not in heard:
            raise Failure('B did not see %r: %r' % (want, heard))

    vifs = in_ns(con, r, 'cat /proc/net/ip6_mr_vif').strip().splitlines()
    expect_equal('ip6_mr_vif heading', vifs[0], 'Interface      BytesIn  PktsIn  BytesOut PktsOut Flags')
    rows = [line.split() for line in vifs[1:]]
    expect_equal('ip6_mr_vif slots', [(f[0], f[1], f[3], f[5], f[6]) for f in rows],
                 [('0', ra, '1', '0', '00000'), ('1', rb, '0', '1', '00000')])
    cache = in_ns(con, r, 'cat /proc/net/ip6_mr_cache').strip().splitlines()
    expect_equal('ip6_mr_cache heading', cache[0],
                 'Group                            Origin                           Iif      Pkts  Bytes     Wrong  Oifs')
    expect_equal('ip6_mr_cache entry', cache[1:2] and cache[1].split(),
                 ['ff0e:0000:0000:0000:0000:0000:0000:0101', '2001:0db8:0001:0000:0000:0000:0000:0001', '0',
                  '1', '65', '0', '1:1'])

    con.run('kill %s; wait %s' % (daemon, daemon))
    expect_equal('slots after the daemon', in_ns(con, r, 'cat /proc/net/ip6_mr_vif').strip().splitlines()[1:], [])
    expect_equal('mc_forwarding after the daemon',
                 in_ns(con, r, 'cat /proc/sys/net/ipv6/conf/all/mc_forwarding').strip(), '0')


case_mroute6_forwarding.test_image = True
case_mroute6_forwarding.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('mroute6_forwarding', case_mroute6_forwarding, None),
]
