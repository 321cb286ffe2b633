"""The toolbox's interface tools on a simeth pair (lan0 here, its peer in a namespace S
that serves DHCP).

nameif renames the device that has a given MAC address; ifup and ifdown bring it up and down
from /etc/network/interfaces, once with a static address and once through DHCP (udhcpc from
udhcpd in S, released by ifdown); ifplugd follows its carrier (set through the carrier file)
and runs its script on each change; zcip claims a link-local address over ARP and hands it to
its script; ether-wake sends one wake-up frame; udhcpc6 sends its Solicit and, with nothing
serving DHCPv6, gives up.

dhcprelay in a namespace R between two simeth pairs passes a client's DHCP exchange in C on
to udhcpd in S, which leases an address of C's network (a route back through R), so that the
client takes it from the server's address.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, netns, sim_pair
from toolbox_net import UDHCPD_CONF, background

INTERFACES = ['iface fixed inet static', '\taddress 10.1.0.1', '\tnetmask 255.255.255.0',
              'iface leased inet dhcp']


def has_line(out, pattern, what):
    if not re.search(pattern, out, re.M):
        raise Failure('%s: no line like %r in %r' % (what, pattern, out))


def wait_for_lines(con, path, lines, what):
    """Waits, up to 20 seconds of the guest's clock, until the file at PATH holds LINES
    lines; they must be LINES."""
    # The file may not be there yet at the first look (the script has not run): only a file
    # that exists is counted, so the shell prints nothing of its own into what is compared.
    out = con.run('for i in $(seq 20); do [ -f %s ] && [ "$(wc -l < %s)" -ge %d ] && break; sleep 1; done; cat %s'
                  % (path, path, len(lines), path))
    expect_equal(what, out.strip().splitlines(), lines)


def rx_packets(con, pid, dev):
    out = in_ns(con, pid, 'cat /proc/net/dev')
    m = re.search(r'^\s*%s:\s*\d+\s+(\d+)' % re.escape(dev), out, re.M)
    if not m:
        raise Failure('no row of %s in /proc/net/dev: %r' % (dev, out))
    return int(m.group(1))


def case_toolbox_interfaces(con):
    boot_to_shell(con)
    s = netns(con)
    peer = sim_pair(con, 'n0')
    mac = con.run('cat /sys/class/net/n0/address').strip()
    expect_equal('nameif', con.run('nameif lan0 %s; echo st=$?' % mac).strip(), 'st=0')
    names = con.run('ls /sys/class/net').split()
    if 'lan0' not in names or 'n0' in names:
        raise Failure('nameif did not rename n0: %r' % names)
    expect_equal('the renamed device', con.run('cat /sys/class/net/lan0/address').strip(), mac)

    con.run('ip link set %s netns %s' % (peer, s))
    in_ns(con, s, 'ip link set %s name s0' % peer)
    in_ns(con, s, "sh -c 'ip link set s0 up; ip addr add 198.51.100.1/24 dev s0'")
    con.run("printf '%s\\n' > /tmp/udhcpd.conf && touch /tmp/dhcp.leases" % '\\n'.join(UDHCPD_CONF))
    background(con, s, 'udhcpd -f /tmp/udhcpd.conf', '/tmp/udhcpd.out')
    con.run("printf '%s\\n' > /etc/network/interfaces" % '\\n'.join(INTERFACES))

    out = con.run('ifup lan0=fixed; echo st=$?')
    has_line(out, r'^st=0$', 'ifup of the static set-up: %r' % out)
    has_line(con.run('ip -4 addr show dev lan0'), r'^\s+inet 10\.1\.0\.1/24 .*lan0$', 'the static address')
    has_line(con.run('cat /var/run/ifstate'), r'^lan0=fixed$', "ifup's state")
    has_line(con.run('ifdown lan0=fixed; echo st=$?'), r'^st=0$', 'ifdown of the static set-up')
    if '10.1.0.1' in con.run('ip -4 addr show dev lan0'):
        raise Failure('ifdown left the static address')

    out = con.run('ifup lan0=leased; echo st=$?', timeout=120)
    has_line(out, r'^udhcpc: lease of 198\.51\.100\.100 obtained from 198\.51\.100\.1', 'ifup through DHCP: %r' % out)
    has_line(out, r'^st=0$', 'ifup through DHCP: status')
    has_line(con.run('ip -4 addr show dev lan0'), r'^\s+inet 198\.51\.100\.100/24 .*lan0$', 'the leased address')
    has_line(con.run('ifdown lan0=leased; echo st=$?', timeout=120), r'^st=0$', 'ifdown of the lease')
    if '198.51.100' in con.run('ip -4 addr show dev lan0'):
        raise Failure('ifdown left the lease')

    # ifplugd follows the carrier; the carrier file sets the simeth end's.
    con.run("printf '#!/bin/sh\\necho \"$1 $2\" >> /tmp/plug.log\\n' > /tmp/plug.sh && chmod +x /tmp/plug.sh")
    has_line(con.run('ifplugd -i lan0 -r /tmp/plug.sh -u0 -d0 -I; echo st=$?'), r'^st=0$', 'ifplugd')
    wait_for_lines(con, '/tmp/plug.log', ['lan0 up'], 'ifplugd at start')
    con.run('echo 0 > /sys/class/net/lan0/carrier')
    wait_for_lines(con, '/tmp/plug.log', ['lan0 up', 'lan0 down'], 'ifplugd when the carrier went')
    con.run('echo 1 > /sys/class/net/lan0/carrier')
    wait_for_lines(con, '/tmp/plug.log', ['lan0 up', 'lan0 down', 'lan0 up'], 'ifplugd when the carrier came back')
    con.run('ifplugd -k -i lan0')

    con.run("printf '#!/bin/sh\\necho \"$1 $ip\" >> /tmp/zcip.log\\n"
            "[ \"$1\" = config ] && ip addr add $ip/16 dev $interface\\nexit 0\\n' > /tmp/zcip.sh && chmod +x /tmp/zcip.sh")
    has_line(con.run('zcip -f -q lan0 /tmp/zcip.sh >/dev/null 2>&1; echo st=$?', timeout=120), r'^st=0$', 'zcip')
    out = con.run('cat /tmp/zcip.log')
    m = re.search(r'^config (169\.254\.\d+\.\d+)$', out, re.M)
    if not m:
        raise Failure("zcip's script was given no link-local address: %r" % out)
    has_line(con.run('ip -4 addr show dev lan0'), r'^\s+inet %s/16 ' % re.escape(m.group(1)), "zcip's address")

    # Without IPv6 on lan0 nothing else goes out: the peer counts ether-wake's frame alone.
    con.run('echo 1 > /proc/sys/net/ipv6/conf/lan0/disable_ipv6; ip -4 addr flush dev lan0')
    before = rx_packets(con, s, 's0')
    has_line(con.run('ether-wake -i lan0 02:00:00:00:00:42; echo st=$?'), r'^st=0$', 'ether-wake')
    con.run('for i in $(seq 10); do [ "$(nsenter -t %s -n cat /proc/net/dev | grep -c s0:)" = 1 ] && break; done' % s)
    expect_equal("the peer's frames after ether-wake", rx_packets(con, s, 's0') - before, 1)

    con.run('echo 0 > /proc/sys/net/ipv6/conf/lan0/disable_ipv6')
    out = con.run('udhcpc6 -i lan0 -n -q -t 2 -T 1; echo st=$?', timeout=120)
    expect_equal('Solicits sent', len(re.findall(r'^udhcpc6: sending discover$', out, re.M)), 2)
    has_line(out, r'^udhcpc6: no lease, failing$', 'udhcpc6 without a server')
    has_line(out, r'^st=1$', 'udhcpc6 without a server: status')


case_toolbox_interfaces.test_image = True
case_toolbox_interfaces.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

RELAY_CONF = ['interface s0', 'start 10.2.0.100', 'end 10.2.0.110', 'option subnet 255.255.255.0',
              'option router 10.2.0.1', 'option lease 600', 'lease_file /tmp/relay.leases']


def case_toolbox_dhcp_relay(con):
    boot_to_shell(con)
    c, r, s = netns(con), netns(con), netns(con)
    client_side, server_side = sim_pair(con, 'c0'), sim_pair(con, 's0')
    con.run('ip link set c0 netns %s; ip link set %s netns %s; ip link set %s netns %s; ip link set s0 netns %s'
            % (c, client_side, r, server_side, r, s))
    in_ns(con, r, "sh -c 'ip link set %s name r0; ip link set %s name r1; ip link set r0 up; ip link set r1 up; "
          "ip addr add 10.2.0.1/24 dev r0; ip addr add 198.51.100.2/24 dev r1'" % (client_side, server_side))
    in_ns(con, s, "sh -c 'ip link set s0 up; ip addr add 198.51.100.1/24 dev s0; "
          "ip route add 10.2.0.0/24 via 198.51.100.2'")
    con.run("printf '%s\n' > /tmp/relay.conf && touch /tmp/relay.leases" % '\n'.join(RELAY_CONF))
    background(con, s, 'udhcpd -f /tmp/relay.conf', '/tmp/udhcpd.out')
    background(con, r, 'dhcprelay r0 r1 198.51.100.1', '/tmp/relay.out')
    for ns in (s, r):
        con.run('for i in $(seq 20); do nsenter -t %s -n netstat -uln | grep -q ":67 " && break; sleep 1; done' % ns)
    out = in_ns(con, c, 'udhcpc -i c0 -n -q -t 4 -T 2; echo st=$?', timeout=120)
    has_line(out, r'^udhcpc: lease of 10\.2\.0\.100 obtained from 198\.51\.100\.1, lease time 600$',
             'udhcpc through the relay: %r, udhcpd: %r' % (out, con.run('cat /tmp/udhcpd.out')))
    has_line(out, r'^st=0$', 'udhcpc through the relay: status')
    has_line(in_ns(con, c, 'ip -4 addr show dev c0'), r'^\s+inet 10\.2\.0\.100/24 ', 'the relayed lease')
    has_line(con.run('cat /tmp/udhcpd.out'), r'^udhcpd: sending ACK to 10\.2\.0\.100$', "udhcpd's answer")


case_toolbox_dhcp_relay.test_image = True
case_toolbox_dhcp_relay.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('toolbox_interfaces', case_toolbox_interfaces, None),
    ('toolbox_dhcp_relay', case_toolbox_dhcp_relay, None),
]
