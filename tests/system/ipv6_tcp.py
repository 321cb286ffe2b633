"""TCP over IPv6 in the booted system: streamck streams over ::1 (an IPv6 listener and a
dual-stack one reached over IPv4 as well), the toolbox's nc to ::1, /proc/net/tcp6 listing the
listener, and a stream between two namespaces joined by a simeth pair with 2001:db8:1::/64.
"""
import re
import time

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, netns, sim_pair
from tcp import nc_transfer

HEADER6 = ('  sl  local_address                         remote_address                        st tx_queue '
           'rx_queue tr tm->when retrnsmt   uid  timeout inode')
LISTEN6 = re.compile(r'^ *\d+: 0{32}:(?P<port>[0-9A-F]{4}) 0{32}:0000 0A ')


def stream(con, recv_ns, send_ns, addr, port, size, listen_flags='-6'):
    """streamck recv in one namespace (None: the initial one), send from another; both outputs."""
    pre_r = 'nsenter -t %s -n ' % recv_ns if recv_ns else ''
    pre_s = 'nsenter -t %s -n ' % send_ns if send_ns else ''
    out = con.run('%sstreamck %s recv %d >/tmp/recv%d.txt 2>&1 & echo pid=$!' % (pre_r, listen_flags, port, port))
    m = re.search(r'pid=(\d+)', out)
    if not m:
        raise Failure('no receiver: %r' % out)
    for _ in range(50):
        if 'listening' in con.run('cat /tmp/recv%d.txt' % port):
            break
        time.sleep(0.1)
    sent = con.run('%sstreamck send %s %d %d' % (pre_s, addr, port, size), timeout=300)
    # Only the receiver: the namespaces' processes run on in the background.
    con.run('wait %s' % m.group(1))
    return sent, con.run('cat /tmp/recv%d.txt' % port)


def check_stream(what, sent, got, size):
    if 'sent %d bytes, the peer\'s count agrees' % size not in sent:
        raise Failure('%s: the sender said %r' % (what, sent))
    if 'received %d bytes, the counts agree' % size not in got:
        raise Failure('%s: the receiver said %r' % (what, got))


def case_ipv6_tcp_lo(con):
    """Streams over ::1 and to a dual-stack listener over 127.0.0.1; nc over ::1; /proc/net/tcp6."""
    boot_to_shell(con)
    con.run('ipcfg link lo up; ipcfg addr add 127.0.0.1/8 dev lo')
    sent, got = stream(con, None, None, '::1', 5100, 1 << 20)
    check_stream('1 MiB over ::1', sent, got, 1 << 20)
    sent, got = stream(con, None, None, '127.0.0.1', 5101, 1 << 18)
    check_stream('256 KiB from IPv4 to a dual-stack listener', sent, got, 1 << 18)

    con.run('streamck -6 queue 5102 4 1 /tmp/go >/tmp/q.txt 2>&1 &')
    time.sleep(0.5)
    lines = con.run('cat /proc/net/tcp6').rstrip('\n').split('\n')
    expect_equal('the /proc/net/tcp6 heading', lines[0].rstrip(), HEADER6)
    if not any((m := LISTEN6.match(line)) and m.group('port') == '13EE' for line in lines[1:]):
        raise Failure('no LISTEN line for [::]:5102: %r' % lines)
    con.run('touch /tmp/go; echo hello | nc -w 3 ::1 5102 >/dev/null; wait')
    if 'echoed 1 connections' not in con.run('cat /tmp/q.txt'):
        raise Failure('the queued listener: %r' % con.run('cat /tmp/q.txt'))

    con.run("sh -c 'dd if=/dev/urandom of=/tmp/in bs=1024 count=512 2>/dev/null'")
    # The toolbox's nc has no -6: an IPv6 peer address is what makes it speak IPv6, and its
    # listener is dual-stack.
    nc_transfer(con, '/tmp/in', '/tmp/out', 5103, addr='::1')
    expect_equal('512 KiB through nc over ::1', con.run('md5sum </tmp/out').split()[0],
                 con.run('md5sum </tmp/in').split()[0])


def case_ipv6_tcp_namespaces(con):
    """A stream each way between two namespaces over a simeth pair."""
    boot_to_shell(con)
    a, b = netns(con), netns(con)
    end_a = 'v6t0'
    end_b = sim_pair(con, end_a)
    con.run('ipcfg link %s netns %s; ipcfg link %s netns %s' % (end_a, a, end_b, b))
    for pid, dev, addr in ((a, end_a, '2001:db8:1::1'), (b, end_b, '2001:db8:1::2')):
        in_ns(con, pid, "sh -c 'ip link set lo up; ip link set %s up'" % dev)
        in_ns(con, pid, 'ip -6 addr add %s/64 dev %s' % (addr, dev))
    # Duplicate address detection runs before the addresses may be used.
    for _ in range(60):
        if 'tentative' not in in_ns(con, a, 'ip -6 addr') + in_ns(con, b, 'ip -6 addr'):
            break
        time.sleep(0.2)
    sent, got = stream(con, b, a, '2001:db8:1::2', 5200, 1 << 20)
    check_stream('1 MiB from A to B', sent, got, 1 << 20)
    sent, got = stream(con, a, b, '2001:db8:1::1', 5201, 1 << 18)
    check_stream('256 KiB from B to A', sent, got, 1 << 18)
    lines = in_ns(con, b, 'cat /proc/net/tcp6').rstrip('\n').split('\n')
    expect_equal('the namespace\'s /proc/net/tcp6 heading', lines[0].rstrip(), HEADER6)


case_ipv6_tcp_namespaces.test_image = True
case_ipv6_tcp_namespaces.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_tcp_lo', case_ipv6_tcp_lo, None),
    ('ipv6_tcp_namespaces', case_ipv6_tcp_namespaces, None),
]
