"""IPv4 routing between three network namespaces on the test image's simeth pairs.

Host A (a0, 192.0.2.1/24) and router R are joined by one pair, R and host B (b0,
198.51.100.1/24) by another; R forwards. Everything is configured with /bin/ipcfg: the
addresses, B's way back through a nexthop object, R's table 100 for 203.0.113.0/24 via a
second router 192.0.2.3 on A's link (chosen by a rule, its neighbour entry set by hand).
/bin/ipv4ck in A then speaks through a packet socket with hand-built frames: ARP, echo from R
and through R, time exceeded, a redirect, record-route and timestamp options, fragmentation
needed on R's smaller link, a path MTU R learns from a report and forgets after
"mtu_expires" (600 s of the guest's clock), and a martian source that R logs.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks


def netns(con):
    """A process in a network namespace of its own, for nsenter: its pid."""
    # The pid is known at once, the namespace only once unshare has run: a device moved to
    # the pid before that lands in the shell's own namespace.
    out = con.run('unshare -n sleep 100000 </dev/null >/dev/null 2>&1 & echo pid=$!; '
                  'until [ "$(readlink /proc/$!/ns/net)" != "$(readlink /proc/self/ns/net)" ]; do :; done')
    m = re.search(r'pid=(\d+)', out)
    if not m:
        raise Failure('no namespace process: %r' % out)
    return m.group(1)


def in_ns(con, pid, cmd, timeout=60):
    return con.run('nsenter -t %s -n %s' % (pid, cmd), timeout=timeout)


def ok(con, pid, cmd):
    out = in_ns(con, pid, 'ipcfg ' + cmd + '; echo st=$?')
    if 'ok' not in out or 'st=0' not in out:
        raise Failure('ipcfg %s: %r' % (cmd, out))


def sim_pair(con, name):
    """A simeth pair in the initial namespace: `name` and the peer's name."""
    before = set(con.run('ls /sys/class/net').split())
    out = con.run('ipcfg link add %s simeth; echo st=$?' % name)
    if 'st=0' not in out:
        raise Failure('simeth pair %s: %r' % (name, out))
    new = set(con.run('ls /sys/class/net').split()) - before - {name}
    if len(new) != 1:
        raise Failure('the peer of %s: %r' % (name, sorted(new)))
    return new.pop()


def mac_of(con, dev):
    """Read in the initial namespace: /sys shows the devices of the namespace it was
    mounted in."""
    return con.run('cat /sys/class/net/%s/address' % dev).strip()


def arp_entries(con, pid):
    """R's /proc/net/arp: address -> (flags, hardware address, device)."""
    lines = in_ns(con, pid, 'cat /proc/net/arp').strip().splitlines()[1:]
    return {f[0]: (f[2], f[3], f[5]) for f in (line.split() for line in lines) if len(f) == 6}


def route_to_b(con, pid):
    """What `ipcfg route get` adds after the device for B's address: the learnt MTU, if any,
    and "expires" without its seconds left, which must lie within "mtu_expires"."""
    out = in_ns(con, pid, 'ipcfg route get 198.51.100.1')
    m = re.search(r'(?m)^198\.51\.100\.1/32 table \d+ type 1 dev \d+(.*)\nok$', out)
    if not m:
        raise Failure('route get: %r' % out)
    words = m.group(1).split()
    if 'expires' in words:
        left = words.pop(words.index('expires') + 1)
        if not 0 < int(left) <= 600:
            raise Failure('route get: %r expires in %s s' % (out, left))
    return words


def set_conf(con, pid, path, value):
    in_ns(con, pid, "sh -c 'echo %s > /proc/sys/net/ipv4/%s'" % (value, path))
    expect_equal(path, in_ns(con, pid, 'cat /proc/sys/net/ipv4/%s' % path).strip(), str(value))


def three_namespaces(con):
    """A and B, each on a simeth pair to the router R that forwards between them: A's
    192.0.2.1/24 reaches B's 198.51.100.1/24 through R (192.0.2.254 and 198.51.100.254).
    Returns the namespaces' pids, R's two devices and every device's hardware address."""
    a, r, b = netns(con), netns(con), netns(con)
    ra = sim_pair(con, 'a0')
    rb = sim_pair(con, 'b0')
    macs = {dev: mac_of(con, dev) for dev in ['a0', ra, 'b0', rb]}
    for dev, pid in [('a0', a), (ra, r), ('b0', b), (rb, r)]:
        ok(con, '1', 'link %s netns %s' % (dev, pid))
        ok(con, pid, 'link %s up' % dev)
    ok(con, a, 'addr add 192.0.2.1/24 dev a0')
    ok(con, r, 'addr add 192.0.2.254/24 dev %s' % ra)
    ok(con, r, 'addr add 198.51.100.254/24 dev %s' % rb)
    ok(con, b, 'addr add 198.51.100.1/24 dev b0')
    ok(con, b, 'nexthop add id 1 via 198.51.100.254 dev b0')
    ok(con, b, 'route add 192.0.2.0/24 nhid 1')
    ok(con, a, 'route add 198.51.100.0/24 via 192.0.2.254 dev a0')
    set_conf(con, r, 'ip_forward', 1)
    return a, r, b, ra, rb, macs


def topology(con):
    """The three namespaces, and in R table 100 for 203.0.113.0/24 through a second router on
    A's link, chosen by a rule."""
    a, r, b, ra, rb, macs = three_namespaces(con)
    ok(con, r, 'neigh add 192.0.2.3 lladdr 02:00:00:00:00:03 dev %s' % ra)
    ok(con, r, 'route add 203.0.113.0/24 via 192.0.2.3 dev %s table 100' % ra)
    ok(con, r, 'rule add prio 100 to 203.0.113.0/24 table 100')
    return a, r, b, ra, rb, macs


def case_ipv4_three_namespaces(con):
    """ipv4ck's phases in A pass; R's ARP table holds what the traffic taught it; R logs the
    martian source; the learnt path MTU is gone after mtu_expires."""
    boot_to_shell(con)
    a, r, b, ra, rb, macs = topology(con)

    out, _ = run_checks(con, 'nsenter -t %s -n ipv4ck a0 basic' % a, 'ipv4ck')
    r_mac = macs[ra]
    if 'ipv4ck: ARP: 192.0.2.254 is-at %s' % r_mac not in out:
        raise Failure("the ARP reply is not R's address %s: %r" % (r_mac, out))

    # R learnt A from its request and B by resolving it: both valid (0x2); the hand-set
    # neighbour is permanent (0x6).
    entries = arp_entries(con, r)
    expect_equal('R: A', entries.get('192.0.2.1'), ('0x2', macs['a0'], ra))
    expect_equal('R: B', entries.get('198.51.100.1'), ('0x2', macs['b0'], rb))
    expect_equal('R: second router', entries.get('192.0.2.3'), ('0x6', '02:00:00:00:00:03', ra))

    ok(con, r, 'link %s mtu 552' % rb)
    run_checks(con, 'nsenter -t %s -n ipv4ck a0 toobig' % a, 'ipv4ck')
    ok(con, r, 'link %s mtu 1500' % rb)

    expect_equal('mtu_expires', con.run('cat /proc/sys/net/ipv4/route/mtu_expires').strip(), '600')
    expect_equal('the route to B before', route_to_b(con, r), [])
    run_checks(con, 'nsenter -t %s -n ipv4ck a0 pmtu' % a, 'ipv4ck')
    # The report of 300 is below min_pmtu: the exception holds 552, locked.
    expect_equal('the route to B with the exception', route_to_b(con, r), ['mtu', '552', 'lock', 'expires'])
    # The guest's clock counts instructions and skips idle time: 600 s pass in little host time.
    con.run('sleep 605', timeout=240)
    expect_equal('the route to B after mtu_expires', route_to_b(con, r), [])
    run_checks(con, 'nsenter -t %s -n ipv4ck a0 expired' % a, 'ipv4ck')

    set_conf(con, r, 'conf/all/log_martians', 1)
    run_checks(con, 'nsenter -t %s -n ipv4ck a0 martian' % a, 'ipv4ck')
    log = con.run('dmesg | grep "martian source"', kernel_lines=True)
    want = 'IPv4: martian source 192.0.2.254 from 127.0.0.1, on dev %s' % ra
    if want not in log:
        raise Failure('no %r in the log: %r' % (want, log))


case_ipv4_three_namespaces.test_image = True
case_ipv4_three_namespaces.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv4_three_namespaces', case_ipv4_three_namespaces, None),
]
