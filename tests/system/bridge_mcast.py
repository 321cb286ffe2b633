"""Multicast snooping on a bridge of three hosts (bridge_ports' br0 over A, B and C).

The hosts' IGMP and MLD messages are built here, checksums and all, and sent by hand with
l2frame; C then sends a datagram to the group and the watchers in A and B show where it goes.
The bridge is its own querier in every case: without a querier it floods all multicast, as it
cannot know that every member has reported; with one, a group nobody joined goes to the
multicast router ports only. `ipcfg mdb` lists, adds and deletes the entries.
"""
import ipaddress
import re
import struct

from bridge_ports import MAC, bridge_of_three, exchange, sh, watch_end, watch_start
from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import mac_of
from packet_bytes import csum, group_mac, icmp6_sum, ip4, ip6, ipv4_packet, ipv6_packet, with_sum

BR = '/sys/class/net/br0/bridge/'


def igmp(dst, type_, group, code=0, rest=b''):
    msg = with_sum(struct.pack('!BBH4s', type_, code, 0, ip4(group)) + rest, 2)
    return ipv4_packet('10.0.0.1', dst, 2, msg, True)


def igmp3_report(records):
    """records: (record type, group) without sources."""
    body = b''.join(struct.pack('!BBH4s', t, 0, 0, ip4(g)) for t, g in records)
    msg = with_sum(struct.pack('!BBHHH', 0x22, 0, 0, 0, len(records)) + body, 2)
    return ipv4_packet('10.0.0.1', '224.0.0.22', 2, msg, True)


HOST6 = 'fe80::a'


def mld(dst, type_, group):
    msg = icmp6_sum(HOST6, dst, struct.pack('!BBHHH16s', type_, 0, 0, 0, 0, ip6(group)))
    return ipv6_packet(HOST6, dst, 58, msg, True)


def mld2_report(records):
    body = b''.join(struct.pack('!BBH16s', t, 0, 0, ip6(g)) for t, g in records)
    msg = icmp6_sum(HOST6, 'ff02::16', struct.pack('!BBHHH', 143, 0, 0, 0, len(records)) + body)
    return ipv6_packet(HOST6, 'ff02::16', 58, msg, True)


def datagram(group):
    """A UDP datagram from C to `group`: (frame destination, EtherType, l2frame payload words)."""
    data = b'snooped'
    if ':' in group:
        udp = struct.pack('!HHHH', 4000, 4000, 8 + len(data), 0) + data
        src = 'fe80::c'
        udp = with_sum(udp, 6, ip6(src) + ip6(group) + struct.pack('!I3xB', len(udp), 17))
        return group_mac(group), '86dd', hex_words(ipv6_packet(src, group, 17, udp, False))
    udp = struct.pack('!HHHH', 4000, 4000, 8 + len(data), 0) + data
    return group_mac(group), '0800', hex_words(ipv4_packet('10.0.0.3', group, 17, udp, False))


def hex_words(packet):
    return 'hex ' + packet.hex()


def send_from_a(con, hosts, dst, packet):
    """One IGMP or MLD message from A; dst is its IP destination."""
    ethertype = '86dd' if ':' in dst else '0800'
    sh(con, hosts['a'], 'l2frame send a0 %s %s %s %s' % (group_mac(dst), MAC['a'], ethertype, hex_words(packet)))


def reach(con, hosts, group):
    """The hosts of A and B that C's datagram to `group` reaches."""
    dst, ethertype, payload = datagram(group)
    seen = exchange(con, hosts, 'c', dst, ethertype, payload=payload)
    return sorted(h for h in 'ab' if any(f[0] == dst for f in seen[h]))


def mdb_lines(con, group):
    """The `ipcfg mdb show br0` lines of `group`."""
    out = con.run('ipcfg mdb show br0')
    if not re.search(r'(?m)^ok$', out):
        raise Failure('mdb show: %r' % out)
    return re.findall(r'(?m)^mdb br0 port .* grp %s .*$' % re.escape(group), out)


def member_timer(con, group, port):
    """The timer of `port`'s temporary entry for `group` (there must be exactly one entry)."""
    lines = mdb_lines(con, group)
    m = re.match(r'mdb br0 port %s grp \S+ temp timer (\d+)$' % re.escape(port), lines[0]) if len(lines) == 1 else None
    if not m:
        raise Failure('entry of %s for %s: %r' % (port, group, lines))
    return int(m.group(1))


def wait_gone(con, group):
    """Polls until the bridge has dropped `group` (the leave cut its membership to 2 s)."""
    for _ in range(40):
        if not mdb_lines(con, group):
            return
        con.run('sleep 0.5')
    raise Failure('%s still in the database: %r' % (group, mdb_lines(con, group)))


def igmp_query(data):
    """(group, max response code, version) of an IGMPv2 or IGMPv3 query as the bridge builds
    it: no sources, robustness 2, the 125 s query interval."""
    ip = data[:24]
    got = struct.unpack('!BBHHHBB2x4s4s4s', ip)
    msg = data[24:got[2]]
    want = (0x46, 0xc0, 24 + len(msg), 0, 0x4000, 1, 2, ip4('0.0.0.0'), ip4('224.0.0.1'), b'\x94\x04\0\0')
    if (got != want or csum(ip) or len(msg) not in (8, 12) or msg[0] != 0x11 or csum(msg)
            or msg[8:] not in (b'', b'\x02\x7d\0\0')):
        raise Failure('malformed IGMP query: %s' % data.hex())
    return str(ipaddress.IPv4Address(msg[4:8])), msg[1], 2 if len(msg) == 8 else 3


def mld_query(data):
    """(group, maximum response delay in ms, version) of an MLDv1 or MLDv2 query as the bridge
    builds it."""
    head, hop = data[:40], data[40:48]
    ver, plen, nexthdr, hops, src, dst = struct.unpack('!IHBB16s16s', head)
    msg = data[48:40 + plen]
    pseudo = src + dst + struct.pack('!I3xB', len(msg), 58)
    if ((ver, plen, nexthdr, hops, dst, hop) != (0x60000000, 8 + len(msg), 0, 1, ip6('ff02::1'),
                                                  bytes.fromhex('3a00050200000000'))
            or not ipaddress.IPv6Address(src).is_link_local or len(msg) not in (24, 28) or msg[:2] != b'\x82\0'
            or csum(pseudo + msg) or msg[24:] not in (b'', b'\x02\x7d\0\0')):
        raise Failure('malformed MLD query: %s' % data.hex())
    return str(ipaddress.IPv6Address(msg[8:24])), struct.unpack('!H', msg[4:6])[0], 1 if len(msg) == 24 else 2


def queries_seen(con, h, ethertype):
    """The (group, max response, version) of the queries from br0 that h's watcher ("data")
    saw so far."""
    out = con.run('cat /tmp/w-%s' % h)
    dst, parse = ('01:00:5e:00:00:01', igmp_query) if ethertype == '0800' else ('33:33:00:00:00:01', mld_query)
    brmac = mac_of(con, 'br0')
    return [parse(bytes.fromhex(m.group(3)))
            for m in re.finditer(r'(?m)^frame (\S+) (\S+) type %s len \d+\s*^data ([0-9a-f]*)\s*$' % ethertype, out)
            if (m.group(1), m.group(2)) == (dst, brmac)]


def wait_query(con, names, ethertype, query):
    """Polls the watchers of `names` until each has seen `query` (group, max response,
    version)."""
    for _ in range(50):
        seen = {h: queries_seen(con, h, ethertype) for h in names}
        if all(query in seen[h] for h in names):
            return
        con.run('sleep 0.1')
    raise Failure('no query %r from br0 in %s: %r' % (query, names, seen))


def querier_on(con, hosts, ethertype, version):
    """Switches the bridge's querier on while A and B watch; both must see its general query
    of that IGMP or MLD version (10 s to answer) before the watchers end. Then waits out the
    10 s the bridge gives other queriers to show themselves before it relies on its own."""
    watch_start(con, hosts, 'ab', 'data')
    sh(con, '1', 'echo 1 > %smulticast_querier' % BR)
    wait_query(con, 'ab', ethertype, ('0.0.0.0', 100, version) if ethertype == '0800' else ('::', 10000, version))
    watch_end(con, 'ab')
    con.run('sleep 11')


def snooped_group(con, hosts, ports, group, join, leave):
    """A's join sends C's datagram to A alone and lists A's port; A's leave brings a
    group-specific query (1 s to answer) to A and takes the entry out 2 s later, and the datagram to a group
    without members goes to the router ports only (there are none)."""
    send_from_a(con, hosts, *join)
    timer = member_timer(con, group, ports['a'])
    if not 0 < timer <= 26000:
        raise Failure('membership timer of %s: %d' % (group, timer))
    expect_equal('%s after the join' % group, reach(con, hosts, group), ['a'])
    watch_start(con, hosts, 'a', 'data')
    send_from_a(con, hosts, *leave)
    ethertype = '86dd' if ':' in group else '0800'
    version = int(con.run('cat %smulticast_%s_version' % (BR, 'mld' if ':' in group else 'igmp')))
    wait_query(con, 'a', ethertype, (group, 10, version) if ethertype == '0800' else (group, 1000, version))
    watch_end(con, 'a')
    wait_gone(con, group)
    expect_equal('%s after the leave' % group, reach(con, hosts, group), [])


def case_bridge_mcast_igmp(con):
    """IGMPv2 and IGMPv3 joins and leaves from A with the bridge as querier; snooping switched
    off floods the group, on again uses the kept entry; with VLAN filtering a join is learned
    on the frame's VLAN; a query from A makes A's port a router port of the listing; every
    change is announced to the MDB group."""
    boot_to_shell(con)
    hosts, _, ports, _ = bridge_of_three(con, r='1')
    expect_equal('snooping on at creation', con.run('cat %smulticast_snooping' % BR).strip(), '1')
    monitor = re.search(r'pid=(\d+)', con.run('ipcfg mdb monitor >/tmp/mon 2>&1 & echo pid=$!')).group(1)
    for _ in range(50):
        if 'monitoring' in con.run('cat /tmp/mon'):
            break
        con.run('sleep 0.1')
    else:
        raise Failure('the MDB monitor did not start: %r' % con.run('cat /tmp/mon'))
    expect_equal('before any join', reach(con, hosts, '239.1.1.1'), ['a', 'b'])
    querier_on(con, hosts, '0800', 2)
    expect_equal('a group nobody joined', reach(con, hosts, '239.1.1.9'), [])

    send_from_a(con, hosts, '239.1.1.1', igmp('239.1.1.1', 0x16, '239.1.1.1'))
    expect_equal('v2 join', reach(con, hosts, '239.1.1.1'), ['a'])
    sh(con, '1', 'echo 0 > %smulticast_snooping' % BR)
    expect_equal('snooping off', reach(con, hosts, '239.1.1.1'), ['a', 'b'])
    expect_equal('no groups listed with snooping off', mdb_lines(con, '239.1.1.1'), [])
    sh(con, '1', 'echo 1 > %smulticast_snooping' % BR)
    expect_equal('snooping on again', reach(con, hosts, '239.1.1.1'), ['a'])
    snooped_group(con, hosts, ports, '239.1.1.1', ('239.1.1.1', igmp('239.1.1.1', 0x16, '239.1.1.1')),
                  ('224.0.0.2', igmp('224.0.0.2', 0x17, '239.1.1.1')))

    # Version 3: change to exclude {} joins, change to include {} leaves.
    snooped_group(con, hosts, ports, '239.1.1.2', ('224.0.0.22', igmp3_report([(4, '239.1.1.2')])),
                  ('224.0.0.22', igmp3_report([(3, '239.1.1.2')])))

    # With VLAN filtering on, memberships are learned per VLAN: the ports' default PVID 1.
    sh(con, '1', 'echo 1 > %svlan_filtering' % BR)
    send_from_a(con, hosts, '239.1.1.5', igmp('239.1.1.5', 0x16, '239.1.1.5'))
    lines = [re.sub(r'timer \d+', 'timer T', line) for line in mdb_lines(con, '239.1.1.5')]
    expect_equal('learned on VLAN 1', lines, ['mdb br0 port %s grp 239.1.1.5 temp vid 1 timer T' % ports['a']])
    expect_equal('VLAN 1 join', reach(con, hosts, '239.1.1.5'), ['a'])

    # A general query from A (code 100: 10 s) beats the bridge's own: A's port becomes a
    # router port, listed with its mode and timer.
    send_from_a(con, hosts, '224.0.0.1', igmp('224.0.0.1', 0x11, '0.0.0.0', code=100))
    out = con.run('ipcfg mdb show br0')
    m = re.search(r'(?m)^router br0 port %s mode 1 timer (\d+)$' % re.escape(ports['a']), out)
    if not m or not 0 < int(m.group(1)) <= 25500:
        raise Failure('A\'s port not listed as router port: %r' % out)

    # Every change was announced: the learned entry's coming and going, A's router port.
    con.run('kill %s; wait %s' % (monitor, monitor))
    events = con.run('cat /tmp/mon')
    entry = 'mdb br0 port %s grp 239.1.1.1 temp' % ports['a']
    expect_equal('notifications of 239.1.1.1', re.findall(r'(?m)^(?:new|del) mdb .* grp 239\.1\.1\.1 .*$', events),
                 ['new ' + entry, 'del ' + entry])
    if not re.search(r'(?m)^new router br0 port %s$' % re.escape(ports['a']), events):
        raise Failure('no notification of A\'s router port: %r' % events)


case_bridge_mcast_igmp.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'
case_bridge_mcast_igmp.test_image = True


def case_bridge_mcast_mld(con):
    """MLDv1 and MLDv2 joins and leaves from A, with the bridge as MLDv2 querier over its
    link-local address."""
    boot_to_shell(con)
    hosts, _, ports, _ = bridge_of_three(con, r='1')
    # The bridge's MLD queries need a usable link-local address as their source.
    for _ in range(60):
        out = con.run('ip -6 addr show dev br0')
        if 'fe80::' in out and 'tentative' not in out:
            break
        con.run('sleep 0.5')
    else:
        raise Failure('br0 has no usable link-local address: %r' % out)
    sh(con, '1', 'echo 2 > %smulticast_mld_version' % BR)
    querier_on(con, hosts, '86dd', 2)
    group = 'ff0e::1:1'
    expect_equal('before any join', reach(con, hosts, group), [])
    snooped_group(con, hosts, ports, group, (group, mld(group, 131, group)), ('ff02::2', mld('ff02::2', 132, group)))
    group = 'ff0e::1:2'
    snooped_group(con, hosts, ports, group, ('ff02::16', mld2_report([(4, group)])),
                  ('ff02::16', mld2_report([(3, group)])))


case_bridge_mcast_mld.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'
case_bridge_mcast_mld.test_image = True


def case_bridge_mdb_requests(con):
    """With the bridge as IGMPv3 querier: `ipcfg mdb add` makes a permanent entry that steers
    C's datagram to B alone and outlives B's port going down, where a temporary one does not;
    a second add and entries the bridge must refuse give the kernel's errors; `mdb del` takes
    entries out, the bridge's own membership apart from its ports'; a temporary entry runs its
    membership timer; a port set as router port by hand takes the unjoined groups; a dump of
    many groups lists each once; with VLAN filtering on an add without VLAN makes one entry
    per VLAN of the port."""
    boot_to_shell(con)
    hosts, _, ports, _ = bridge_of_three(con, r='1')
    sh(con, '1', 'echo 3 > %smulticast_igmp_version' % BR)
    querier_on(con, hosts, '0800', 3)
    a, b = ports['a'], ports['b']

    def mdb(args):
        return con.run('ipcfg mdb %s; echo st=$?' % args).split()

    expect_equal('add', mdb('add br0 port %s grp 239.3.3.3 permanent' % b), ['ok', 'st=0'])
    expect_equal('listed', mdb_lines(con, '239.3.3.3'), ['mdb br0 port %s grp 239.3.3.3 permanent timer 0' % b])
    expect_equal('to B only', reach(con, hosts, '239.3.3.3'), ['b'])

    for what, args, err in [
        ('the same entry again', 'port %s grp 239.3.3.3 permanent' % b, '-17'),
        ('a link-local group', 'port %s grp 224.0.0.5' % b, '-22'),
        ('all nodes', 'port %s grp ff02::1' % b, '-22'),
        ('a device that is no port', 'port lo grp 239.3.3.4', '-22'),
        ('the bridge, permanent', 'port br0 grp 239.3.3.4 permanent', '-22'),
    ]:
        expect_equal(what, mdb('add br0 ' + args), ['error', err, 'st=1'])
    expect_equal('nothing made by the refusals', mdb_lines(con, '239.3.3.4'), [])
    if 'br_mdb_parse() with invalid entry' not in con.run('dmesg | grep PF_BRIDGE', kernel_lines=True):
        raise Failure('the invalid entry was not logged')

    # B's port down and up again: its temporary entry is gone, the permanent one stays.
    expect_equal('temporary add', mdb('add br0 port %s grp 239.3.3.6 temp' % b), ['ok', 'st=0'])
    sh(con, '1', 'ip link set %s down && ip link set %s up' % (b, b))
    expect_equal('temporary entry after port down', mdb_lines(con, '239.3.3.6'), [])
    expect_equal('permanent entry after port down', mdb_lines(con, '239.3.3.3'),
                 ['mdb br0 port %s grp 239.3.3.3 permanent timer 0' % b])

    expect_equal('del', mdb('del br0 port %s grp 239.3.3.3' % b), ['ok', 'st=0'])
    expect_equal('gone', mdb_lines(con, '239.3.3.3'), [])
    expect_equal('no member left', reach(con, hosts, '239.3.3.3'), [])
    expect_equal('a second delete', mdb('del br0 port %s grp 239.3.3.3' % b), ['error', '-22', 'st=1'])

    # The bridge's own membership beside A's; deleting it by the bridge's index leaves A's.
    for port in ('br0', a):
        expect_equal('add for %s' % port, mdb('add br0 port %s grp 239.3.3.7' % port), ['ok', 'st=0'])
    expect_equal('both listed', sorted(re.sub(r'timer \d+', 'timer T', line) for line in mdb_lines(con, '239.3.3.7')),
                 sorted('mdb br0 port %s grp 239.3.3.7 temp timer T' % port for port in ('br0', a)))
    expect_equal('del for the bridge', mdb('del br0 port br0 grp 239.3.3.7'), ['ok', 'st=0'])
    if member_timer(con, '239.3.3.7', a) <= 0:
        raise Failure('A\'s entry for 239.3.3.7 stopped')

    expect_equal('temporary IPv6 entry', mdb('add br0 port %s grp ff0e::3 temp' % a), ['ok', 'st=0'])
    timer = member_timer(con, 'ff0e::3', a)
    if not 0 < timer <= 26000:
        raise Failure('membership timer of a temporary entry: %d' % timer)

    # B's port made a router port by hand: listed without a timer, it gets the datagrams of
    # groups nobody joined; mode 4 does not exist; mode 0 takes it off the list.
    mode = '/sys/class/net/%s/brport/multicast_router' % b
    sh(con, '1', 'echo 2 > %s' % mode)
    if not re.search(r'(?m)^router br0 port %s mode 2 timer 0$' % re.escape(b), con.run('ipcfg mdb show br0')):
        raise Failure('B\'s port not listed as permanent router port')
    expect_equal('to the router port', reach(con, hosts, '239.3.3.9'), ['b'])
    expect_equal('mode 4', con.run('(echo 4 > %s) 2>/dev/null; echo st=$?; cat %s' % (mode, mode)).split(), ['st=1', '2'])
    sh(con, '1', 'echo 0 > %s' % mode)
    if 'router br0' in con.run('ipcfg mdb show br0'):
        raise Failure('a router port left after mode 0')
    expect_equal('no router port', reach(con, hosts, '239.3.3.9'), [])

    # More groups than one dump message holds: each is listed once.
    con.run('for i in $(seq 1 300); do ipcfg mdb add br0 port %s grp 239.5.$((i / 100)).$((i %% 100)) permanent '
            '>/dev/null || echo refused $i; done' % a, timeout=300)
    out = con.run('ipcfg mdb show br0 | grep -c " grp 239\\.5\\."; ipcfg mdb show br0 | grep " grp 239\\.5\\." | '
                  'sort -u | wc -l')
    expect_equal('300 groups listed once each', out.split(), ['300', '300'])

    sh(con, '1', 'echo 1 > %svlan_filtering && ipcfg vlan add vid 10 dev %s && '
       'ipcfg vlan add vid 20 dev %s' % (BR, b, b))
    expect_equal('add on every VLAN', mdb('add br0 port %s grp 239.3.3.8 permanent' % b), ['ok', 'st=0'])
    expect_equal('one entry per VLAN', sorted(mdb_lines(con, '239.3.3.8')),
                 ['mdb br0 port %s grp 239.3.3.8 permanent vid %d timer 0' % (b, vid) for vid in (1, 10, 20)])


case_bridge_mdb_requests.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'
case_bridge_mdb_requests.test_image = True

CASES = [
    ('bridge_mcast_igmp', case_bridge_mcast_igmp, None),
    ('bridge_mcast_mld', case_bridge_mcast_mld, None),
    ('bridge_mdb_requests', case_bridge_mdb_requests, None),
]
