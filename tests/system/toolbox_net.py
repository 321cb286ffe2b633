"""The toolbox's IPv4 applets across three network namespaces.

A (192.0.2.1/24) reaches B (198.51.100.1/24) through the router R, set up as for the routing
case (ipv4_namespaces.three_namespaces). From A: ping over a raw ICMP socket (and its refusal
for a user without the privilege), traceroute through R, an nc -u exchange with B, a tftp
download from tftpd under udpsvd in B; netstat lists the connected UDP sockets; ifconfig,
route and arp read and change A's interface, routes and neighbours through their ioctls;
udhcpd starts in B.
The toolbox's ping has no ping-socket path (raw_ping covers ping sockets with /bin/pingck).
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, netns, sim_pair, three_namespaces


def hops(out):
    """traceroute -n's hop lines: (hop number, address)."""
    return [(int(m.group(1)), m.group(2)) for m in re.finditer(r'(?m)^\s*(\d+)\s+(\S+)\s', out)]


def has_line(out, pattern, what):
    if not re.search(pattern, out, re.M):
        raise Failure('%s: no line like %r in %r' % (what, pattern, out))


def check_ping(con, a):
    out = in_ns(con, a, 'ping -c 2 198.51.100.1; echo st=$?', timeout=120)
    # Two hops' worth of TTL gone: the replies came back through R.
    for seq in (0, 1):
        has_line(out, r'^64 bytes from 198\.51\.100\.1: seq=%d ttl=63 time=' % seq, 'ping reply')
    has_line(out, r'^2 packets transmitted, 2 packets received, 0% packet loss$', 'ping summary')
    has_line(out, r'^st=0$', 'ping status')
    # Without the raw-socket privilege the toolbox's ping is refused (it has no ping-socket path).
    out = in_ns(con, a, 'chpst -u 1000:1000 ping -c 1 192.0.2.254; echo st=$?')
    has_line(out, r'^ping: permission denied \(are you root\?\)$', 'unprivileged ping')
    has_line(out, r'^st=1$', 'unprivileged ping status')


def check_traceroute(con, a):
    out = in_ns(con, a, 'traceroute -n -q 1 -w 2 198.51.100.1; echo st=$?', timeout=120)
    has_line(out, r'^traceroute to 198\.51\.100\.1 \(198\.51\.100\.1\), 30 hops max', 'traceroute')
    expect_equal('traceroute hops', hops(out), [(1, '192.0.2.254'), (2, '198.51.100.1')])
    has_line(out, r'^st=0$', 'traceroute status')


def check_nc_and_netstat(con, a, b):
    """B's nc -u -l connects to the first peer and answers it; netstat -un in both namespaces
    shows the connected pair while they run."""
    con.run("nsenter -t %s -n sh -c '(sleep 4; echo hello-from-b) | nc -u -l -p 5000 >/tmp/b.out'"
            " </dev/null >/dev/null 2>&1 &" % b)
    con.run('sleep 1')
    con.run("nsenter -t %s -n sh -c '(echo hello-from-a; sleep 8) | nc -u -p 5001 198.51.100.1 5000"
            " >/tmp/a.out' </dev/null >/dev/null 2>&1 &" % a)
    con.run('sleep 2')
    row = r'^udp\s+0\s+0\s+%s\s+%s\s+ESTABLISHED\s*$'
    # nc -l without an address opens an IPv6 socket, which takes the IPv4 peer as an
    # IPv4-mapped address.
    mapped = r'(?:::ffff:)?'
    has_line(in_ns(con, b, 'netstat -un'),
             row % (mapped + r'198\.51\.100\.1:5000', mapped + r'192\.0\.2\.1:5001'), 'netstat in B')
    has_line(in_ns(con, a, 'netstat -un'), row % (r'192\.0\.2\.1:5001', r'198\.51\.100\.1:5000'), 'netstat in A')
    # An unconnected bound socket is listed with -l, not without it.
    con.run("nsenter -t %s -n nc -u -l -p 5002 </dev/null >/dev/null 2>&1 &" % b)
    con.run('sleep 1')
    if '5002' in in_ns(con, b, 'netstat -un'):
        raise Failure('netstat -un lists an unconnected socket')
    has_line(in_ns(con, b, 'netstat -uln'), r'^udp\s+0\s+0\s+(?:0\.0\.0\.0|::):5002\s+(?:0\.0\.0\.0|::):\*\s*$',
             'netstat -uln')
    con.run('sleep 5')
    expect_equal('B got', con.run('cat /tmp/b.out').strip(), 'hello-from-a')
    expect_equal('A got', con.run('cat /tmp/a.out').strip(), 'hello-from-b')


def check_tftp(con, a, b):
    """A three-block file from tftpd (under udpsvd) in B arrives whole; a missing one is an
    error."""
    con.run('mkdir -p /tmp/srv && seq 1 400 > /tmp/srv/f.txt && wc -c < /tmp/srv/f.txt')
    con.run('nsenter -t %s -n udpsvd -E 0 69 tftpd /tmp/srv </dev/null >/dev/null 2>&1 &' % b)
    con.run('sleep 1')
    out = in_ns(con, a, 'tftp -g -r f.txt -l /tmp/got.txt 198.51.100.1; echo st=$?', timeout=120)
    has_line(out, r'^st=0$', 'tftp get: %r' % out)
    expect_equal('tftp copy', con.run('cmp /tmp/srv/f.txt /tmp/got.txt && echo same').strip(), 'same')
    out = in_ns(con, a, 'tftp -g -r nothing.txt -l /tmp/none.txt 198.51.100.1; echo st=$?', timeout=120)
    has_line(out, r"^tftp: server error: \(1\) can't open file$", 'tftp of a missing file')
    has_line(out, r'^st=1$', 'tftp of a missing file: status')


def check_udhcpd(con, b):
    """udhcpd starts on B's interface (its index, address and hardware address through the
    interface ioctls) and listens on the server port (case_toolbox_dhcp gives it udhcpc)."""
    con.run("printf 'interface b0\\nstart 198.51.100.100\\nend 198.51.100.110\\n"
            "lease_file /tmp/udhcpd.leases\\n' > /tmp/udhcpd.conf && touch /tmp/udhcpd.leases")
    con.run('nsenter -t %s -n udhcpd -f /tmp/udhcpd.conf </dev/null >/tmp/udhcpd.out 2>&1 &' % b)
    con.run('sleep 1')
    has_line(in_ns(con, b, 'netstat -uln'), r'^udp\s+0\s+0\s+0\.0\.0\.0:67\s+0\.0\.0\.0:\*\s*$',
             'udhcpd socket: %r' % con.run('cat /tmp/udhcpd.out'))


def check_route_arp_ifconfig(con, a, ra, macs):
    out = in_ns(con, a, 'route -n')
    has_line(out, r'^198\.51\.100\.0\s+192\.0\.2\.254\s+255\.255\.255\.0\s+UG\s+0\s+0\s+0\s+a0$', 'route -n')
    has_line(out, r'^192\.0\.2\.0\s+0\.0\.0\.0\s+255\.255\.255\.0\s+U\s+0\s+0\s+0\s+a0$', 'route -n')
    in_ns(con, a, 'route add -net 203.0.113.0 netmask 255.255.255.0 gw 192.0.2.254')
    added = r'^203\.0\.113\.0\s+192\.0\.2\.254\s+255\.255\.255\.0\s+UG\s'
    has_line(in_ns(con, a, 'route -n'), added, 'route add')
    in_ns(con, a, 'route del -net 203.0.113.0 netmask 255.255.255.0 gw 192.0.2.254')
    if re.search(added, in_ns(con, a, 'route -n'), re.M):
        raise Failure('route del left the route')

    # A learnt R's address from the pings.
    has_line(in_ns(con, a, 'arp -n'), r'^\? \(192\.0\.2\.254\) at %s \[ether\]\s+on a0$' % macs[ra], 'arp -n')
    in_ns(con, a, 'arp -s 192.0.2.9 02:00:00:00:00:09')
    entry = r'^\? \(192\.0\.2\.9\) at 02:00:00:00:00:09 \[ether\] PERM on a0$'
    has_line(in_ns(con, a, 'arp -n'), entry, 'arp -s')
    in_ns(con, a, 'arp -d 192.0.2.9')
    if re.search(entry, in_ns(con, a, 'arp -n'), re.M):
        raise Failure('arp -d left the entry')

    # Last: a new broadcast address re-adds the address, which takes the routes through it.
    out = in_ns(con, a, 'ifconfig a0')
    has_line(out, r'^a0\s+Link encap:Ethernet\s+HWaddr %s\s*$' % macs['a0'].upper(), 'ifconfig a0')
    # ipcfg added the address without a broadcast address.
    has_line(out, r'^\s+inet addr:192\.0\.2\.1\s+Bcast:0\.0\.0\.0\s+Mask:255\.255\.255\.0\s*$', 'ifconfig a0')
    has_line(out, r'^\s+UP BROADCAST RUNNING MULTICAST\s+MTU:1500\s+Metric:1\s*$', 'ifconfig a0')
    in_ns(con, a, 'ifconfig a0 broadcast 192.0.2.255 mtu 1400')
    out = in_ns(con, a, 'ifconfig a0')
    has_line(out, r'^\s+inet addr:192\.0\.2\.1\s+Bcast:192\.0\.2\.255\s+Mask:255\.255\.255\.0\s*$',
             'ifconfig a0 broadcast')
    has_line(out, r'\sMTU:1400\s', 'ifconfig a0 mtu 1400')


def case_toolbox_net(con):
    """The toolbox's network applets answer across A, R and B as they should."""
    boot_to_shell(con)
    a, _, b, ra, _, macs = three_namespaces(con)
    check_ping(con, a)
    check_traceroute(con, a)
    check_nc_and_netstat(con, a, b)
    check_tftp(con, a, b)
    check_udhcpd(con, b)
    check_route_arp_ifconfig(con, a, ra, macs)


case_toolbox_net.test_image = True
case_toolbox_net.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


UDHCPD_CONF = ['interface s0', 'start 198.51.100.100', 'end 198.51.100.110', 'option subnet 255.255.255.0',
               'option broadcast 198.51.100.255', 'option router 198.51.100.1', 'option dns 198.51.100.53', 'option domain lan',
               'option lease 600', 'lease_file /tmp/dhcp.leases']


def background(con, pid, cmd, out):
    """`cmd` in the namespace of `pid`, in the background with its output in `out`: its pid."""
    got = con.run('nsenter -t %s -n %s </dev/null >%s 2>&1 & echo bg=$!' % (pid, cmd, out))
    m = re.search(r'bg=(\d+)', got)
    if not m:
        raise Failure('%s: no pid in %r' % (cmd, got))
    return m.group(1)


def case_toolbox_dhcp(con):
    """udhcpc in C takes a lease from udhcpd in S over a simeth pair: the archive's script
    puts the address, the default route and the name server in place and keeps the lease;
    udhcpd records it (dumpleases); a release takes the address away again, and without a
    server udhcpc gives up."""
    boot_to_shell(con)
    s, c = netns(con), netns(con)
    peer = sim_pair(con, 's0')
    con.run('ip link set s0 netns %s; ip link set %s netns %s' % (s, peer, c))
    in_ns(con, c, 'ip link set %s name c0' % peer)
    in_ns(con, s, 'ip link set s0 up')
    in_ns(con, s, 'ip addr add 198.51.100.1/24 dev s0')
    out = in_ns(con, c, 'ip link show c0')
    m = re.search(r'link/ether (\S+)', out)
    if not m:
        raise Failure('no address of c0: %r' % out)
    mac = m.group(1)
    con.run("printf '%s\\n' > /tmp/udhcpd.conf && touch /tmp/dhcp.leases" % '\\n'.join(UDHCPD_CONF))
    server = background(con, s, 'udhcpd -f /tmp/udhcpd.conf', '/tmp/udhcpd.out')
    con.run('sleep 1')

    # udhcpc stays (-f) and releases its lease when it is told to end (-R).
    client = background(con, c, 'udhcpc -i c0 -f -R -t 5 -T 2 -A 1', '/tmp/udhcpc.out')
    # udhcpc prints "obtained" before it runs the script; the kept lease is the script's last step.
    con.run('for i in $(seq 30); do grep -qs serverid= /var/run/udhcpc.c0 && break; sleep 1; done')
    out = con.run('cat /tmp/udhcpc.out')
    has_line(out, r'^udhcpc: lease of 198\.51\.100\.100 obtained from 198\.51\.100\.1, lease time 600$',
             'udhcpc: %r, udhcpd: %r' % (out, con.run('cat /tmp/udhcpd.out')))
    has_line(in_ns(con, c, 'ip -4 addr show dev c0'),
             r'^\s+inet 198\.51\.100\.100/24 brd 198\.51\.100\.255 scope global c0$', 'leased address')
    has_line(in_ns(con, c, 'ip route'), r'^default via 198\.51\.100\.1 dev c0\s*$', 'default route')
    expect_equal('resolv.conf', con.run('cat /etc/resolv.conf').strip().splitlines(),
                 ['search lan', 'nameserver 198.51.100.53'])
    kept = con.run('cat /var/run/udhcpc.c0').strip().splitlines()
    for line in ('ip=198.51.100.100', 'mask=24', 'router=198.51.100.1', 'lease=600', 'serverid=198.51.100.1'):
        if line not in kept:
            raise Failure('kept lease: no %r in %r' % (line, kept))
    has_line(in_ns(con, c, 'ping -c 1 198.51.100.1; echo st=$?', timeout=120), r'^st=0$', 'ping the server')
    has_line(con.run('dumpleases -f /tmp/dhcp.leases'), r'^%s\s+198\.51\.100\.100\s' % re.escape(mac), 'dumpleases')

    con.run('kill %s; wait %s' % (client, client))
    has_line(con.run('cat /tmp/udhcpc.out'),
             r'^udhcpc: unicasting a release of 198\.51\.100\.100 to 198\.51\.100\.1$', 'release')
    out = in_ns(con, c, "sh -c 'ip -4 addr show dev c0; ip route; ls /var/run'")
    if '198.51.100' in out or 'udhcpc.c0' in out:
        raise Failure('the release left the lease in place: %r' % out)

    # No server: udhcpc gives up after its tries with status 1.
    con.run('kill %s; wait %s' % (server, server))
    out = in_ns(con, c, 'udhcpc -i c0 -n -q -t 2 -T 1 -A 1; echo st=$?', timeout=120)
    has_line(out, r'^udhcpc: no lease, failing$', 'udhcpc without a server')
    has_line(out, r'^st=1$', 'udhcpc without a server: status')


case_toolbox_dhcp.test_image = True
case_toolbox_dhcp.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('toolbox_net', case_toolbox_net, None),
    ('toolbox_dhcp', case_toolbox_dhcp, None),
]
