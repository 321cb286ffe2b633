"""802.1Q and 802.1ad VLAN devices over a simeth pair.

v0 stays in the initial namespace, its peer goes to namespace B. vconfig makes v0.5 (the
ioctl, named by the default name type) with an egress map 0 -> 5 and an ingress map 3 -> 6;
`ip link add ... type vlan` makes B's VLAN 5 on the peer and an 802.1ad VLAN 100 on both
ends. Pings cross both VLANs (the receive side steers the tagged frames to its VLAN devices),
and a packet socket on the peer sees the frames v0's VLAN devices send: tagged with the
802.1Q id and the mapped priority, and with the 802.1ad protocol. /proc/net/vlan shows the
devices and their maps and counters; each VLAN device's uevent gives DEVTYPE=vlan.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, netns, sim_pair


def sh(con, cmd, pid=None):
    """A command that must succeed (in B when `pid` is given); its output."""
    out = (in_ns(con, pid, cmd + '; echo st=$?') if pid else con.run(cmd + '; echo st=$?'))
    m = re.search(r'(?m)^st=(\d+)\s*$', out)
    if not m or m.group(1) != '0':
        raise Failure('%s: %r' % (cmd, out))
    return out[:m.start()]


def sniffed(con, b, peer, traffic):
    """The tagged frames the peer receives while `traffic` runs (and a second of the guest's
    clock after it): (tpid, tci, type) each, the outermost tag as the receive path reports it."""
    con.run('nsenter -t %s -n l2frame watch %s 0 > /tmp/sniff 2>&1 &' % (b, peer))
    con.run('until grep -q watching /tmp/sniff; do sleep 1; done', timeout=60)
    traffic()
    con.run('sleep 1; killall -TERM l2frame')
    con.run("until grep -q '^watched' /tmp/sniff; do sleep 1; done", timeout=120)
    out = con.run('cat /tmp/sniff')
    return [(tpid, '%04x' % (int(pcp) << 13 | int(vid)), etype)
            for tpid, vid, pcp, etype in re.findall(r'(?m)^frame \S+ \S+ tag (\w+) (\d+) (\d+)(?: tag \S+ \S+ \S+)* '
                                                   r'type (\w+) len \d+$', out)]


def case_vlan(con):
    """VLAN devices by vconfig and by ip link, tagged frames with the egress priority on the
    wire, both VLANs carrying pings, an 802.1ad device, and /proc/net/vlan."""
    boot_to_shell(con)
    log = con.run('dmesg | grep 8021q', kernel_lines=True)
    if '8021q: 802.1Q VLAN Support v1.8' not in log:
        raise Failure('no start-up line: %r' % log)
    b = netns(con)
    peer = sim_pair(con, 'v0')
    sh(con, 'ipcfg link %s netns %s' % (peer, b))
    sh(con, 'ip link set v0 up')
    sh(con, 'ip link set %s up' % peer, b)

    # IPv6 stays off on the VLAN devices: its own frames would take the sniffer's places.
    sh(con, 'echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6')
    sh(con, "sh -c 'echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'", b)
    sh(con, 'vconfig add v0 5')
    sh(con, 'vconfig set_egress_map v0.5 0 5')
    sh(con, 'vconfig set_ingress_map v0.5 6 3')
    sh(con, 'ip addr add 192.0.2.1/24 dev v0.5')
    sh(con, 'ip link set v0.5 up')
    sh(con, 'ip link add link %s name p.5 type vlan id 5' % peer, b)
    sh(con, 'ip addr add 192.0.2.2/24 dev p.5', b)
    sh(con, 'ip link set p.5 up', b)

    sh(con, 'ip link add link v0 name v0.ad type vlan proto 802.1ad id 100')
    sh(con, 'ip addr add 198.51.100.1/24 dev v0.ad')
    sh(con, 'ip link set v0.ad up')
    sh(con, 'ip link add link %s name p.ad type vlan proto 802.1ad id 100' % peer, b)
    sh(con, 'ip addr add 198.51.100.2/24 dev p.ad', b)
    sh(con, 'ip link set p.ad up', b)

    # Both kinds of VLAN device say what they are in their uevent; the simeth end does not.
    for name in ('v0.5', 'v0.ad'):
        if 'DEVTYPE=vlan' not in sh(con, 'cat /sys/class/net/%s/uevent' % name).splitlines():
            raise Failure('no DEVTYPE=vlan for %s: %r' % (name, sh(con, 'cat /sys/class/net/%s/uevent' % name)))
    if 'DEVTYPE=' in sh(con, 'cat /sys/class/net/v0/uevent'):
        raise Failure('a device type for v0: %r' % sh(con, 'cat /sys/class/net/v0/uevent'))

    frames = sniffed(con, b, peer, lambda: sh(con, 'ping -c 3 192.0.2.2'))
    sent = [f for f in frames if f[0] == '8100' and f[1] == 'a005']
    if not any(f[2] == '0806' for f in sent) or not any(f[2] == '0800' for f in sent):
        raise Failure('no ARP and IPv4 frames with id 5 and priority 5 from v0.5: %r' % frames)
    if any(f[0] == '8100' and int(f[1], 16) & 0xfff != 5 for f in frames):
        raise Failure('a frame of another id: %r' % frames)

    frames = sniffed(con, b, peer, lambda: sh(con, 'ping -c 2 198.51.100.2'))
    if ('88a8', '0064', '0800') not in frames:
        raise Failure('no 802.1ad frame of id 100: %r' % frames)

    config = sh(con, 'cat /proc/net/vlan/config')
    expect_equal('config', config.splitlines(), [
        'VLAN Dev name\t | VLAN ID',
        'Name-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD',
        'v0.5           | 5  | v0',
        'v0.ad          | 100  | v0',
    ])
    b_config = sh(con, 'cat /proc/net/vlan/config', b)
    if 'p.5            | 5  | %s' % peer not in b_config.splitlines():
        raise Failure("B's config: %r" % b_config)

    dev = sh(con, 'cat /proc/net/vlan/v0.5')
    if not re.match(r'v0\.5  VID: 5\t REORDER_HDR: 1  dev->priv_flags: [0-9a-f]+\n', dev):
        raise Failure('the first line: %r' % dev)
    m = re.search(r'(?m)^ +total frames transmitted +(\d+)$', dev)
    if not m or int(m.group(1)) < 4:
        raise Failure('frames transmitted: %r' % dev)
    m = re.search(r'(?m)^ +total frames received +(\d+)$', dev)
    if not m or int(m.group(1)) < 3:
        raise Failure('frames received: %r' % dev)
    for line in ['Device: v0',
                 'INGRESS priority mappings: 0:0  1:0  2:0  3:6  4:0  5:0  6:0 7:0',
                 ' EGRESS priority mappings: 0:5 ']:
        if line not in dev.splitlines():
            raise Failure('no line %r in %r' % (line, dev))

    sh(con, 'vconfig rem v0.5')
    sh(con, 'ip link del v0.ad')
    expect_equal('config after removal', sh(con, 'cat /proc/net/vlan/config').splitlines()[2:], [])
    if sh(con, 'ls /proc/net/vlan').split() != ['config']:
        raise Failure('device files left: %r' % sh(con, 'ls /proc/net/vlan'))


case_vlan.test_image = True
case_vlan.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('vlan', case_vlan, None),
]
