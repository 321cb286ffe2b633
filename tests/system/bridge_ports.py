"""A learning bridge in namespace R with simeth ports to hosts A, B and C.

Each host's end (a0, b0, c0) stays in its own namespace; the peers (R's ends) are enslaved
to br0 in R with the toolbox's ip. /bin/l2frame sends hand-built frames from the hosts and
watches, through a packet socket in every host, where each frame comes out: a frame to an
unknown address is flooded to every other port, the answer goes only to the port its
destination was learned on, the learned entries show in the bridge's forwarding table (ipcfg)
and age out after 300 s of the guest's clock.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, mac_of, netns, sim_pair

MAC = {'a': '02:00:00:00:0a:01', 'b': '02:00:00:00:0b:01', 'c': '02:00:00:00:0c:01'}


def sh(con, pid, cmd, timeout=60):
    """A command in namespace `pid` that must succeed; its output."""
    out = in_ns(con, pid, "sh -c '%s; echo st=$?'" % cmd, timeout)
    if 'st=0' not in out:
        raise Failure('%s: %r' % (cmd, out))
    return out


def bridge_of_three(con, r=None):
    """br0 in R (a namespace of its own, or the initial one for r '1') over R's ends of the
    pairs to A, B and C; every device up. Returns the namespaces, R's port names and their
    hardware addresses."""
    hosts = {h: netns(con) for h in 'abc'}
    r = r or netns(con)
    # Every pair first: a peer's name is free again once it has moved.
    ports = {h: sim_pair(con, h + '0') for h in 'abc'}
    port_macs = {h: mac_of(con, ports[h]) for h in 'abc'}
    for h, pid in hosts.items():
        sh(con, '1', 'ip link set %s0 netns %s' % (h, pid))
        if r != '1':
            sh(con, '1', 'ip link set %s netns %s' % (ports[h], r))
        # Without IPv6 the hosts send only the frames the case makes, so nothing refreshes an
        # entry while it ages.
        sh(con, pid, 'echo 1 > /proc/sys/net/ipv6/conf/%s0/disable_ipv6 && ip link set %s0 address %s && '
           'ip link set %s0 up' % (h, h, MAC[h], h))
    sh(con, r, 'ip link add br0 type bridge')
    for h in 'abc':
        sh(con, r, 'ip link set %s master br0 && ip link set %s up' % (ports[h], ports[h]))
    sh(con, r, 'ip link set br0 up')
    return hosts, r, ports, port_macs


def watch_start(con, hosts, names, words=''):
    """An l2frame watcher (with l2frame's extra `words`) on the host end of each of `names`,
    writing to /tmp/w-NAME; returns once every one is watching."""
    for h in names:
        in_ns(con, hosts[h], 'l2frame watch %s0 0 %s >/tmp/w-%s 2>&1 &' % (h, words, h))
    for h in names:
        for _ in range(50):
            if 'watching' in con.run('cat /tmp/w-%s' % h):
                break
            con.run('sleep 0.1')
        else:
            raise Failure('the watcher in %s did not start' % h)


def watch_end(con, names):
    """Ends every watcher (their own time limit would not do: the guest's clock leaps while it
    waits for typing); {name: the watcher's whole output}."""
    con.run('killall -TERM l2frame')
    outs = {}
    for h in names:
        for _ in range(100):
            out = con.run('cat /tmp/w-%s' % h)
            if 'watched' in out:
                break
            con.run('sleep 0.1')
        else:
            raise Failure('the watcher in %s did not end: %r' % (h, out))
        outs[h] = out
    return outs


def frames_of(out, ethertype):
    """The (dst, src, tags, type) frames of that type in a watcher's output."""
    return [(m.group(1), m.group(2), m.group(3).strip(), m.group(4))
            for m in re.finditer(r'(?m)^frame (\S+) (\S+)((?: tag \S+ \d+ \d+)*) type (\S+) len \d+$', out)
            if m.group(4) == ethertype]


def exchange(con, hosts, sender, dst, ethertype='88b5', tags='', payload='46', watch_sender=False):
    """Watches on every host but the sender (the sender too with `watch_sender`, for what
    comes back to it) while the sender sends one frame to `dst` (under `tags`, l2frame's
    "tag TPID VID PCP" words; `payload` its LEN or "hex HEX" words); returns {host: list of
    (dst, src, tags, type) frames seen} for the frames of that type, tags as l2frame prints
    them (a watcher leaves out what its own host sent)."""
    others = [h for h in 'abc' if h != sender or watch_sender]
    watch_start(con, hosts, others)
    sh(con, hosts[sender], 'l2frame send %s0 %s %s %s %s %s' % (sender, dst, MAC[sender], ethertype, payload, tags))
    # A second of the guest's clock carries the frame through the bridge.
    con.run('sleep 1')
    outs = watch_end(con, others)
    return {h: frames_of(outs[h], ethertype) for h in others}


def case_bridge_learning_and_flooding(con):
    """Unknown destinations are flooded to every other port, learned ones go to their port
    only; the learned addresses show in the bridge's forwarding table beside the ports' own,
    and are gone after the 300 s ageing time; every port's state change is logged."""
    boot_to_shell(con)
    hosts, r, ports, port_macs = bridge_of_three(con)
    log = con.run('dmesg', kernel_lines=True)
    for h in 'abc':
        if not re.search(r'br0: port \d+\(%s\) entered forwarding state' % re.escape(ports[h]), log):
            raise Failure('no forwarding state logged for %s: %r' % (ports[h], log[-2000:]))

    frame = ('02:00:00:00:0b:01', '02:00:00:00:0a:01', '', '88b5')
    expect_equal('A to B, unknown: flooded', exchange(con, hosts, 'a', MAC['b']),
                 {'b': [frame], 'c': [frame]})
    back = ('02:00:00:00:0a:01', '02:00:00:00:0b:01', '', '88b5')
    expect_equal('B to A, learned', exchange(con, hosts, 'b', MAC['a']), {'a': [back], 'c': []})
    expect_equal('A to B, now learned', exchange(con, hosts, 'a', MAC['b']), {'b': [frame], 'c': []})
    bcast = ('ff:ff:ff:ff:ff:ff', '02:00:00:00:0c:01', '', '88b5')
    expect_equal('C broadcasts', exchange(con, hosts, 'c', 'ff:ff:ff:ff:ff:ff'),
                 {'a': [bcast], 'b': [bcast]})

    # The learned entries, and the ports' own addresses as permanent entries of the bridge.
    table = in_ns(con, r, 'ipcfg fdb show br br0')
    for h in 'abc':
        if not re.search(r'(?m)^%s dev \d+ state 0x2$' % MAC[h], table):
            raise Failure('%s not learned: %r' % (MAC[h], table))
        if not re.search(r'(?m)^%s dev \d+ (vlan \d+ )?state 0x80$' % port_macs[h], table):
            raise Failure('no entry for the port %s itself: %r' % (ports[h], table))
    # The ageing work runs on its own timer, not on the reader's: once 300 s have passed, give
    # it a few seconds of the guest's clock to take the entries out.
    con.run('sleep 300', timeout=600)
    for _ in range(20):
        con.run('sleep 1')
        table = in_ns(con, r, 'ipcfg fdb show br br0')
        if not any(MAC[h] in table for h in 'abc'):
            break
    for h in 'abc':
        if MAC[h] in table:
            raise Failure('%s still there after the ageing time: %r' % (MAC[h], table))
        if port_macs[h] not in table:
            raise Failure('the port %s lost its own entry: %r' % (ports[h], table))



case_bridge_learning_and_flooding.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


def case_bridge_vlan_filtering(con):
    """With VLAN filtering on, A's port has PVID 10 untagged, B's port carries VLAN 10 tagged
    and C's port has PVID 20 untagged: A's untagged broadcast reaches B tagged 10 and not C,
    B's frames tagged 10 reach A untagged, a VLAN no port has is dropped at B's port, and C's
    VLAN 20 stays its own."""
    boot_to_shell(con)
    hosts, r, ports, _ = bridge_of_three(con, r='1')
    sh(con, '1', 'echo 1 > /sys/class/net/br0/bridge/vlan_filtering')
    for h, vid, flags in [('a', 10, 'pvid untagged'), ('b', 10, ''), ('c', 20, 'pvid untagged')]:
        sh(con, '1', 'ipcfg vlan del vid 1 dev %s && ipcfg vlan add vid %d dev %s %s' % (ports[h], vid, ports[h], flags))
    bcast = 'ff:ff:ff:ff:ff:ff'
    expect_equal('A untagged', exchange(con, hosts, 'a', bcast),
                 {'b': [(bcast, MAC['a'], 'tag 8100 10 0', '88b5')], 'c': []})
    expect_equal('B tagged 10', exchange(con, hosts, 'b', bcast, tags='tag 8100 10 3'),
                 {'a': [(bcast, MAC['b'], '', '88b5')], 'c': []})
    expect_equal('B tagged 30', exchange(con, hosts, 'b', bcast, tags='tag 8100 30 0'), {'a': [], 'c': []})
    expect_equal('C untagged', exchange(con, hosts, 'c', bcast), {'a': [], 'b': []})


case_bridge_vlan_filtering.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


def case_bridge_refuses_a_bridge_port(con):
    """A bridge is not made a port of another bridge: the toolbox's ip is refused, and the
    request's extended acknowledgement (printed by ipcfg) gives the reason."""
    boot_to_shell(con)
    r = netns(con)
    sh(con, r, 'ip link add br0 type bridge && ip link add br1 type bridge')
    out = in_ns(con, r, 'ip link set br1 master br0; echo st=$?')
    if 'st=0' in out:
        raise Failure('a bridge enslaved to a bridge: %r' % out)
    out = in_ns(con, r, 'ipcfg link br1 master br0')
    if 'Can not enslave a bridge to a bridge' not in out:
        raise Failure('no reason given for a bridge enslaved to a bridge: %r' % out)
    if 'master' in in_ns(con, r, 'ip link show br1'):
        raise Failure('br1 has a master after the refusals')


case_bridge_refuses_a_bridge_port.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

# The simeth pairs are the test image's.
case_bridge_learning_and_flooding.test_image = True
case_bridge_refuses_a_bridge_port.test_image = True
case_bridge_vlan_filtering.test_image = True

CASES = [
    ('bridge_learning_and_flooding', case_bridge_learning_and_flooding, None),
    ('bridge_refuses_a_bridge_port', case_bridge_refuses_a_bridge_port, None),
    ('bridge_vlan_filtering', case_bridge_vlan_filtering, None),
]
