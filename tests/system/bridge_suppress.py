"""The bridge answering for the hosts behind it, and guarding a port against BPDUs.

The bridge of tests/system/bridge_ports.py (br0 in the initial namespace over the simeth pairs
to hosts A, B and C). With neigh_suppress on B's port and B's address in a neighbour table of
br0 (its MAC learned from B's traffic), an ARP request or an IPv6 neighbour solicitation from A
for B's address is answered by the bridge itself, in B's name, and never reaches B; what the
bridge does not know still floods, and address probes stay off B's port. The hosts' own stacks
then resolve B through the bridge's answers (arping, ping6). In a VLAN the answer comes from
the neighbour table of the VLAN device above br0 and is tagged unless the VLAN is the PVID of
A's port. With kernel STP and bpdu_guard on A's port, a configuration BPDU from A disables the
port with its notice; B's port, unguarded, takes B's BPDU and makes B the root.
"""
import ipaddress
import re
import struct

from bridge_ports import MAC, bridge_of_three, exchange, sh
from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns
from packet_bytes import group_mac, icmp6_sum, ip4, ip6

IP4 = {'a': '10.0.0.1', 'b': '10.0.0.2'}
IP6 = {'a': 'fd00::1', 'b': 'fd00::2'}
BCAST = 'ff:ff:ff:ff:ff:ff'


def mac_hex(mac):
    return mac.replace(':', '')


def arp_request(sender_mac, sender_ip, target_ip):
    """An Ethernet/IPv4 ARP request, as l2frame's hex payload."""
    return ('0001080006040001' + mac_hex(sender_mac) + ip4(sender_ip).hex() + '000000000000' +
            ip4(target_ip).hex())


def solicitation(src, target, options):
    """An IPv6 neighbour solicitation from `src` for `target` to the target's solicited-node
    group, with `options` (bytes) after the message; the IPv6 packet as hex and the group's
    MAC address."""
    group = str(ipaddress.IPv6Address(ip6('ff02::1:ff00:0')[:13] + ip6(target)[13:]))
    icmp = icmp6_sum(src, group, struct.pack('>BBHI', 135, 0, 0, 0) + ip6(target) + options)
    packet = struct.pack('>IHBB', 6 << 28, len(icmp), 58, 255) + ip6(src) + ip6(group) + icmp
    return packet.hex(), group_mac(group)


def hosts_only(seen):
    """The frames the hosts sent or the bridge sent in a host's name: the bridge device's own
    (router solicitations, reports, address checks) are left out."""
    macs = set(MAC.values())
    return {h: [f for f in frames if f[1] in macs] for h, frames in seen.items()}


def suppressing_bridge(con):
    """The bridge of three with neigh_suppress on B's port and B's MAC learned on it."""
    hosts, r, ports, _ = bridge_of_three(con, r='1')
    sh(con, r, 'echo 1 > /sys/class/net/%s/brport/neigh_suppress' % ports['b'])
    expect_equal('neigh_suppress', con.run('cat /sys/class/net/%s/brport/neigh_suppress' % ports['b']).strip(), '1')
    seen = exchange(con, hosts, 'b', BCAST)
    expect_equal('B announces itself', [h for h in 'ac' if seen[h]], ['a', 'c'])
    if not re.search(r'(?m)^%s dev \d+ state 0x2$' % MAC['b'], in_ns(con, r, 'ipcfg fdb show br br0')):
        raise Failure('B not learned')
    return hosts, r, ports


def case_bridge_arp_suppression(con):
    """A's ARP request for B is answered by the bridge with B's MAC and kept off B's port; C's
    port, not suppressing, still gets it. A request for an address the bridge has no entry for
    floods everywhere unanswered; A's gratuitous announcement is not answered and stays off B's
    port. arping from A then gets B's MAC from the bridge."""
    boot_to_shell(con)
    hosts, r, _ = suppressing_bridge(con)
    sh(con, r, 'ipcfg neigh add %s lladdr %s dev br0' % (IP4['b'], MAC['b']))

    def ask(target_ip, sender_ip=IP4['a']):
        payload = 'hex ' + arp_request(MAC['a'], sender_ip, target_ip)
        return hosts_only(exchange(con, hosts, 'a', BCAST, ethertype='0806', payload=payload, watch_sender=True))

    request = (BCAST, MAC['a'], '', '0806')
    reply = (MAC['a'], MAC['b'], '', '0806')
    expect_equal('request for B', ask(IP4['b']), {'a': [reply], 'b': [], 'c': [request]})
    expect_equal('request for an unknown address', ask('10.0.0.9'), {'a': [], 'b': [request], 'c': [request]})
    expect_equal('gratuitous announcement', ask(IP4['a'], IP4['a']), {'a': [], 'b': [], 'c': [request]})

    # The answer itself, read by A's own stack: only a well-formed reply for the address asked,
    # from B's MAC, satisfies arping.
    sh(con, hosts['a'], 'ipcfg addr add %s/24 dev a0' % IP4['a'])
    out = in_ns(con, hosts['a'], 'arping -c 1 -w 5 -I a0 %s' % IP4['b'], timeout=60)
    if not re.search(r'reply from %s \[%s\]' % (re.escape(IP4['b']), MAC['b']), out, re.I):
        raise Failure('arping from A: %r' % out)


def case_bridge_arp_suppression_in_a_vlan(con):
    """With VLAN filtering, B's address is looked up on the VLAN device br0.10 for a request in
    VLAN 10: the bridge's reply to A's tagged request leaves A's port tagged 10, and untagged
    once VLAN 10 is the PVID of A's port; the request reaches neither B nor C (outside VLAN 10)."""
    boot_to_shell(con)
    hosts, r, ports, _ = bridge_of_three(con, r='1')
    sh(con, r, 'echo 1 > /sys/class/net/br0/bridge/vlan_filtering')
    for h in 'ab':
        sh(con, r, 'ipcfg vlan add vid 10 dev %s' % ports[h])
    sh(con, r, 'ipcfg vlan add vid 10 dev br0 self')
    sh(con, r, 'ip link add link br0 name br0.10 type vlan id 10 && ip link set br0.10 up')
    sh(con, r, 'echo 1 > /sys/class/net/%s/brport/neigh_suppress' % ports['b'])
    seen = exchange(con, hosts, 'b', BCAST, tags='tag 8100 10 0')
    expect_equal('B announces itself in VLAN 10', seen, {'a': [(BCAST, MAC['b'], 'tag 8100 10 0', '88b5')], 'c': []})
    sh(con, r, 'ipcfg neigh add %s lladdr %s dev br0.10' % (IP4['b'], MAC['b']))

    def ask():
        payload = 'hex ' + arp_request(MAC['a'], IP4['a'], IP4['b'])
        return hosts_only(exchange(con, hosts, 'a', BCAST, ethertype='0806', payload=payload,
                                   tags='tag 8100 10 0', watch_sender=True))

    expect_equal('tagged reply', ask(), {'a': [(MAC['a'], MAC['b'], 'tag 8100 10 0', '0806')], 'b': [], 'c': []})
    sh(con, r, 'ipcfg vlan add vid 10 dev %s pvid' % ports['a'])
    expect_equal('reply in the PVID', ask(), {'a': [(MAC['a'], MAC['b'], '', '0806')], 'b': [], 'c': []})


def case_bridge_nd_suppression(con):
    """A's neighbour solicitation for B is answered by the bridge with an advertisement in B's
    name, at the MAC of the solicitation's source link-layer option, and kept off B's port. A
    solicitation whose option has length 0 gets no answer (and still stays off B's port); one
    for an address the bridge has no entry for floods everywhere. ping6 from A then resolves B
    through the bridge's advertisement."""
    boot_to_shell(con)
    hosts, r, _ = suppressing_bridge(con)
    sh(con, r, 'ipcfg neigh add %s lladdr %s dev br0' % (IP6['b'], MAC['b']))

    def solicit(target, options):
        packet, group = solicitation(IP6['a'], target, options)
        seen = exchange(con, hosts, 'a', group, ethertype='86dd', payload='hex ' + packet, watch_sender=True)
        return group, hosts_only(seen)

    own_lladdr = bytes([1, 1]) + bytes.fromhex(mac_hex(MAC['a']))
    # The option names C's MAC: the answer, sent back through A's port, is addressed there and
    # not to the frame's source.
    other_lladdr = bytes([1, 1]) + bytes.fromhex(mac_hex(MAC['c']))
    group, seen = solicit(IP6['b'], own_lladdr)
    ns = (group, MAC['a'], '', '86dd')
    expect_equal('solicitation for B', seen, {'a': [(MAC['a'], MAC['b'], '', '86dd')], 'b': [], 'c': [ns]})
    _, seen = solicit(IP6['b'], other_lladdr)
    expect_equal('answer at the option\'s address', seen,
                 {'a': [(MAC['c'], MAC['b'], '', '86dd')], 'b': [], 'c': [ns]})
    _, seen = solicit(IP6['b'], bytes([1, 0]) + bytes(6))
    expect_equal('zero-length option', seen, {'a': [], 'b': [], 'c': [ns]})
    group, seen = solicit('fd00::9', own_lladdr)
    ns9 = (group, MAC['a'], '', '86dd')
    expect_equal('solicitation for an unknown address', seen, {'a': [], 'b': [ns9], 'c': [ns9]})

    # A's own stack takes the advertisement: B's MAC in A's neighbour table.
    for name, value in [('accept_dad', 0), ('disable_ipv6', 0)]:
        sh(con, hosts['a'], 'echo %d > /proc/sys/net/ipv6/conf/a0/%s' % (value, name))
    sh(con, hosts['a'], 'ip -6 addr add %s/64 dev a0' % IP6['a'])
    in_ns(con, hosts['a'], 'ping6 -c 1 -W 2 %s' % IP6['b'], timeout=60)
    out = in_ns(con, hosts['a'], 'ip -6 neigh show dev a0')
    if not re.search(r'(?m)^%s lladdr %s ' % (re.escape(IP6['b']), MAC['b']), out):
        raise Failure('A did not resolve B: %r' % out)


def config_bpdu(mac):
    """The LLC header and a configuration BPDU claiming root from `mac` (priority 0x8000,
    max age 20 s, hello 2 s, forward delay 15 s), as hex."""
    bridge_id = '8000' + mac_hex(mac)
    return '424203' + '00000000' + '00' + bridge_id + '00000000' + bridge_id + '8001' + '0000' + '1400' + '0200' + '0f00'


def case_bridge_bpdu_guard(con):
    """With kernel STP on and bpdu_guard on A's port, a configuration BPDU from A disables
    that port with the bridge's notice and changes nothing else (A's better id does not become
    the root); B's own BPDU on B's unguarded port is taken: B becomes the root through its
    still enabled port."""
    boot_to_shell(con)
    hosts, r, ports, _ = bridge_of_three(con, r='1')
    sh(con, r, 'echo 1 > /sys/class/net/br0/bridge/stp_state')
    sh(con, r, 'echo 1 > /sys/class/net/%s/brport/bpdu_guard' % ports['a'])

    def state(h):
        return con.run('cat /sys/class/net/%s/brport/state' % ports[h]).strip()

    before = {h: state(h) for h in 'ab'}
    if '0' in before.values():
        raise Failure('a port disabled before any BPDU: %r' % before)
    port_no = int(con.run('cat /sys/class/net/%s/brport/port_no' % ports['a']).strip(), 16)
    notice = 'br0: BPDU received on blocked port %d(%s)' % (port_no, ports['a'])
    bpdu = config_bpdu(MAC['a'])
    # An 802.3 frame: the length of the LLC header and the BPDU in place of a type.
    sh(con, hosts['a'], 'l2frame send a0 01:80:c2:00:00:00 %s 0026 hex %s' % (MAC['a'], bpdu))
    for _ in range(50):
        if notice in con.run('dmesg', kernel_lines=True) and state('a') == '0':
            break
        con.run('sleep 0.1')
    else:
        raise Failure('no guard on A\'s port: state %s, log %r' % (state('a'), con.run('dmesg')[-1500:]))

    # The guarded BPDU went no further: the bridge is still its own root.
    bridge = con.run('cat /sys/class/net/br0/bridge/bridge_id').strip()
    expect_equal('root after the guarded BPDU', con.run('cat /sys/class/net/br0/bridge/root_id').strip(), bridge)

    # B's port has no guard: B's better bridge id (02:00:00:00:0b:01 is below the ports'
    # addresses) makes B the root, through B's port, which stays enabled.
    sh(con, hosts['b'], 'l2frame send b0 01:80:c2:00:00:00 %s 0026 hex %s' % (MAC['b'], config_bpdu(MAC['b'])))
    b_root = '8000.' + mac_hex(MAC['b'])
    for _ in range(50):
        if con.run('cat /sys/class/net/br0/bridge/root_id').strip() == b_root:
            break
        con.run('sleep 0.1')
    else:
        raise Failure('B\'s BPDU not taken: root %r' % con.run('cat /sys/class/net/br0/bridge/root_id'))
    b_no = int(con.run('cat /sys/class/net/%s/brport/port_no' % ports['b']).strip(), 16)
    expect_equal('root port', int(con.run('cat /sys/class/net/br0/bridge/root_port').strip(), 0), b_no)
    if state('b') == '0':
        raise Failure('B\'s unguarded port was disabled')
    expect_equal('one guard notice', con.run('dmesg | grep -c "BPDU received on blocked port"').split(), ['1'])


for _case in (case_bridge_arp_suppression, case_bridge_arp_suppression_in_a_vlan, case_bridge_nd_suppression,
              case_bridge_bpdu_guard):
    _case.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'
    # The simeth pairs are the test image's.
    _case.test_image = True

CASES = [
    ('bridge_arp_suppression', case_bridge_arp_suppression, None),
    ('bridge_arp_suppression_in_a_vlan', case_bridge_arp_suppression_in_a_vlan, None),
    ('bridge_nd_suppression', case_bridge_nd_suppression, None),
    ('bridge_bpdu_guard', case_bridge_bpdu_guard, None),
]
