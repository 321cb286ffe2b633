"""Segment Routing in the booted system: the start-up line; the "SEG6" generic-netlink family
answers /bin/seg6ck (tunnel source read, set, refused and restored; the unsupported commands);
and an IPv6 route with a Segment Routing encapsulation, added over rtnetlink by seg6ck, sends
a raw datagram to its prefix out of a simeth end wrapped in an outer header with the segment as its
destination and the tunnel source as its source, which a packet socket in the peer's
namespace sees.

And the local behaviours across four namespaces in a row, A - R1 - R2 - B: A's routes to B's
two addresses encapsulate, one through R1's End segment, the other through R1's End.X
segment towards R2 (R1 knowing no route to that flow's next segment), each then to an End.DT6
segment of R2 that decapsulates into table 100, the only table of R2 that reaches B. The
pings come back; packet sockets on R1's and R2's links see the header with its segments left.
Two more segments of R1 run a program loaded through the bpf system call: the one answering 0
sends the pings on, advanced, to R2's End.DT6 segment; the one answering 2 drops them.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks
from ipv4_namespaces import in_ns, mac_of, netns, sim_pair
from toolbox_ip import has_line
from toolbox_ip6 import run, wait_dad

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

A, B, B2 = '2001:db8:1::1', '2001:db8:2::1', '2001:db8:2::11'
R1_A, R1_R2, R2_R1, R2_B = '2001:db8:1::254', '2001:db8:3::1', '2001:db8:3::2', '2001:db8:2::254'
END, END_X = '2001:db8:e::1', '2001:db8:e::2'
DT6_1, DT6_2 = '2001:db8:d::6', '2001:db8:f::6'
# The program segments of R1: one whose program answers 0, one whose program answers 2; B3 is
# B's address reached through the first, B4 an address behind the second.
END_PASS, END_DROP = '2001:db8:e::3', '2001:db8:e::4'
B3, B4 = '2001:db8:2::21', '2001:db8:2::31'


def four_namespaces(con):
    """A, R1, R2 and B joined in a row by three simeth pairs, R1 and R2 forwarding. Returns
    the pids and the devices: A's a0, R1's r1a and r1b, R2's r2a and r2b, B's b0."""
    a, r1, r2, b = netns(con), netns(con), netns(con), netns(con)
    r1a = sim_pair(con, 'a0')
    r2a = sim_pair(con, 'r1b')
    r2b = sim_pair(con, 'b0')
    devs = [(a, 'a0', [A]), (r1, r1a, [R1_A]), (r1, 'r1b', [R1_R2]), (r2, r2a, [R2_R1]), (r2, r2b, [R2_B]),
            (b, 'b0', [B, B2])]
    for pid, dev, _ in devs:
        con.run('ipcfg link %s netns %s' % (dev, pid))
    for pid in (r1, r2):
        run(con, pid, "sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/forwarding'")
    for pid, dev, addrs in devs:
        run(con, pid, 'ip link set %s up' % dev)
        for addr in addrs:
            run(con, pid, 'ip -6 addr add %s/64 dev %s' % (addr, dev))
    wait_dad(con, [a, r1, r2, b])
    return a, r1, r2, b, r1a, r2a, r2b


def captures(con, where, ping):
    """Runs `ping` (pid, command) while a capture runs in each (pid, device, destination) of
    `where`: the status of the ping and what each capture printed."""
    jobs = []
    for i, (pid, dev, dst) in enumerate(where):
        out = con.run('nsenter -t %s -n seg6ck capture %s 20 %s >/tmp/srb%d.cap 2>&1 & echo job=$!' % (pid, dev, dst, i))
        m = re.search(r'job=(\d+)', out)
        if not m:
            raise Failure('capture did not start: %r' % out)
        jobs.append(m.group(1))
    con.run('sleep 1')
    out = in_ns(con, ping[0], ping[1], timeout=60)
    con.run('wait %s' % ' '.join(jobs), timeout=60)
    return out, [con.run('cat /tmp/srb%d.cap' % i).strip() for i in range(len(where))]


def case_ipv6_sr_behaviours(con):
    """End, End.X, End.DT6 and the program behaviour take A's pings to B across R1 and R2 (or
    drop them); the headers on the wire."""
    boot_to_shell(con)
    a, r1, r2, b, r1a, r2a, r2b = four_namespaces(con)
    run(con, a, 'ip -6 route add 2001:db8:e::/64 via %s' % R1_A)
    run(con, b, 'ip -6 route add 2001:db8:1::/64 via %s' % R2_B)
    run(con, r1, 'ip -6 route add 2001:db8:2::/64 via %s' % R2_R1)
    run(con, r1, 'ip -6 route add 2001:db8:d::/64 via %s' % R2_R1)
    run(con, r2, 'ip -6 route add 2001:db8:1::/64 via %s' % R1_R2)
    # B is reached from R2 through table 100 only.
    run(con, r2, 'ip -6 route add 2001:db8:2::/64 dev %s table 100' % r2b)
    run(con, r2, 'ip -6 route del 2001:db8:2::/64 dev %s' % r2b)

    for pid, cmd in [(r1, 'local %s/128 r1b end' % END),
                     (r1, 'local %s/128 r1b end.x %s' % (END_X, R2_R1)),
                     (r2, 'local %s/128 %s end.dt6 100' % (DT6_1, r2b)),
                     (r2, 'local %s/128 %s end.dt6 100' % (DT6_2, r2b)),
                     (a, 'route %s/128 a0 %s,%s' % (B, END, DT6_1)),
                     (a, 'route %s/128 a0 %s,%s' % (B2, END_X, DT6_2))]:
        expect_equal('seg6ck ' + cmd, in_ns(con, pid, 'seg6ck ' + cmd).strip(), 'ok')

    # The header A adds names the first segment with one left; R1 advances it to the last.
    for dst, first, last in [(B, END, DT6_1), (B2, END_X, DT6_2)]:
        out, caps = captures(con, [(r1, r1a, first), (r2, r2a, last)], (a, 'ping6 -c 2 %s' % dst))
        has_line(out, r'^2 packets transmitted, 2 packets received, 0% packet loss$', 'ping6 %s' % dst)
        expect_equal('the header between A and R1 towards %s' % dst, caps[0],
                     'srh dst=%s segleft=1 next=41 src=%s' % (first, A))
        expect_equal('the header between R1 and R2 towards %s' % dst, caps[1],
                     'srh dst=%s segleft=0 next=41 src=%s' % (last, A))
    # Without the End.X segment's nexthop R1 has no way to the second flow's last segment.
    out = in_ns(con, r1, 'ip -6 route get %s; echo st=$?' % DT6_2)
    if 'st=0' in out:
        raise Failure('R1 has a route to %s of its own: %r' % (DT6_2, out))

    # R1's program segments: the program seg6ck loads decides; a passed packet goes on advanced
    # to its last segment, a dropped one never comes back.
    run(con, b, 'ip -6 addr add %s/64 dev b0' % B3)
    wait_dad(con, [b])
    for pid, cmd in [(r1, 'local %s/128 r1b end.bpf pass' % END_PASS),
                     (r1, 'local %s/128 r1b end.bpf drop' % END_DROP),
                     (a, 'route %s/128 a0 %s,%s' % (B3, END_PASS, DT6_1)),
                     (a, 'route %s/128 a0 %s,%s' % (B4, END_DROP, DT6_1))]:
        expect_equal('seg6ck ' + cmd, in_ns(con, pid, 'seg6ck ' + cmd).strip(), 'ok')
    out, caps = captures(con, [(r1, r1a, END_PASS), (r2, r2a, DT6_1)], (a, 'ping6 -c 2 %s' % B3))
    has_line(out, r'^2 packets transmitted, 2 packets received, 0% packet loss$', 'ping6 %s' % B3)
    expect_equal('the header between A and R1 towards %s' % B3, caps[0],
                 'srh dst=%s segleft=1 next=41 src=%s' % (END_PASS, A))
    expect_equal('the header between R1 and R2 towards %s' % B3, caps[1],
                 'srh dst=%s segleft=0 next=41 src=%s' % (DT6_1, A))
    out = in_ns(con, a, 'ping6 -c 2 %s' % B4)
    has_line(out, r'^2 packets transmitted, 0 packets received, 100% packet loss$', 'ping6 %s' % B4)


case_ipv6_sr_behaviours.test_image = True
case_ipv6_sr_behaviours.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_sr', case_ipv6_sr, None),
    ('ipv6_sr_behaviours', case_ipv6_sr_behaviours, None),
]
