"""TCP from the shell.

Over lo: the start-up lines of the tables and the congestion-control settings, /bin/tcpck
(the level-6 options, the connection-information record, urgent data, shutdown halves, an
abortive close, "tcp_metrics" requests), streams of 1 and 16 MiB through the toolbox's nc and
a file fetched by wget from httpd, each compared by checksum, and /proc/net/tcp as it reads
and as netstat lists it.

Between namespaces: A reaches B through the router R of the IPv4 routing case, with one
frame in 40 lost and one in 60 duplicated on R's link to B; nc and wget move files both ways
and the checksums still agree.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks
from ipv4_namespaces import in_ns, three_namespaces

HEADER = ('  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout '
          'inode')
LISTEN_LINE = re.compile(r'^ +\d+: 00000000:(?P<port>[0-9A-F]{4}) 00000000:0000 0A 00000000:00000000 00:00000000 '
                         r'00000000 +0 +0 \d+ ')


def in_ns_or_here(pid):
    """A command in the namespace of process `pid`, or as it is without one."""
    return (lambda cmd: 'nsenter -t %s -n %s' % (pid, cmd)) if pid else (lambda cmd: cmd)


def md5(con, path, pid=None):
    cmd = 'md5sum %s' % path
    out = con.run(in_ns_or_here(pid)(cmd), timeout=300)
    m = re.search(r'(?m)^([0-9a-f]{32})  %s$' % re.escape(path), out)
    if not m:
        raise Failure('md5sum %s: %r' % (path, out))
    return m.group(1)


def make_file(con, path, mib, pid=None):
    cmd = 'dd if=/dev/urandom of=%s bs=65536 count=%d 2>/dev/null; echo st=$?' % (path, mib * 16)
    out = con.run(in_ns_or_here(pid)(cmd), timeout=300)
    if 'st=0' not in out:
        raise Failure('making %s: %r' % (path, out))


def nc_transfer(con, src, dst, port, addr='127.0.0.1', sender=None, receiver=None, timeout=180):
    """src sent with nc to a listening nc that writes dst; the sender quits 3 s (of the
    guest's clock) after the end of its input, the receiver at the end of the stream."""
    listen = in_ns_or_here(receiver)('nc -l -p %d' % port)
    send = in_ns_or_here(sender)('nc -w 3 %s %d' % (addr, port))
    out = con.run("%s </dev/null >%s & l=$!; sleep 1; %s <%s; echo send=$?; wait $l; echo recv=$?"
                  % (listen, dst, send, src), timeout=timeout)
    if 'send=0' not in out or 'recv=0' not in out:
        raise Failure('nc %s -> %s: %r' % (src, dst, out))


def case_tcp_lo(con):
    """TCP's start-up lines and settings, /bin/tcpck, nc streams of 1 and 16 MiB (and of 4 MiB
    with the send-buffer cache on), wget from httpd, and the /proc/net/tcp listing over lo."""
    boot_to_shell(con)
    log = con.text()
    for pattern in (r'TCP established hash table entries: \d+ \(order: \d+, \d+ bytes, linear\)',
                    r'TCP bind hash table entries: \d+ \(order: \d+, \d+ bytes, linear\)',
                    r'TCP: Hash tables configured \(established \d+ bind \d+\)'):
        if not re.search(pattern, log):
            raise Failure('no boot line like %r' % pattern)
    expect_equal('tcp_congestion_control', con.run('cat /proc/sys/net/ipv4/tcp_congestion_control').strip(), 'cubic')
    expect_equal('tcp_available_congestion_control',
                 con.run('cat /proc/sys/net/ipv4/tcp_available_congestion_control').strip(), 'reno cubic')
    con.run('ipcfg link lo up; ipcfg addr add 127.0.0.1/8 dev lo')

    for mib in (1, 16):
        make_file(con, '/tmp/in', mib)
        nc_transfer(con, '/tmp/in', '/tmp/out', 5000 + mib)
        expect_equal('%d MiB through nc' % mib, md5(con, '/tmp/out'), md5(con, '/tmp/in'))
        con.run('rm -f /tmp/in /tmp/out')
    # With the cache switch on, acknowledged buffers come back as the next send buffers.
    con.run('echo 1 > /proc/sys/net/ipv4/tcp_tx_skb_cache')
    make_file(con, '/tmp/in', 4)
    nc_transfer(con, '/tmp/in', '/tmp/out', 5100)
    expect_equal('4 MiB through nc, send buffers reused', md5(con, '/tmp/out'), md5(con, '/tmp/in'))
    con.run('rm -f /tmp/in /tmp/out; echo 0 > /proc/sys/net/ipv4/tcp_tx_skb_cache')

    make_file(con, '/tmp/blob', 4)
    con.run('mkdir -p /tmp/www && mv /tmp/blob /tmp/www/blob')
    out = con.run('httpd -p 8080 -h /tmp/www; echo st=$?')
    if 'st=0' not in out:
        raise Failure('httpd: %r' % out)
    # The listener in /proc/net/tcp and in netstat's reading of it. httpd listens on a
    # dual-stack IPv6 socket, which /proc/net/tcp6 lists: an IPv4 listener shows here.
    con.run('streamck queue 8081 1 0 /tmp/go8081 >/dev/null 2>&1 &')
    con.run('sleep 1')
    lines = con.run('cat /proc/net/tcp').rstrip('\n').split('\n')
    expect_equal('the /proc/net/tcp heading', lines[0].rstrip(), HEADER)
    if not any((m := LISTEN_LINE.match(line)) and m.group('port') == '1F91' for line in lines[1:]):
        raise Failure('no LISTEN line for 0.0.0.0:8081: %r' % lines)
    out = con.run('netstat -tln')
    if not re.search(r'(?m)^tcp +0 +0 0\.0\.0\.0:8081 +0\.0\.0\.0:\* +LISTEN *$', out):
        raise Failure('netstat -tln: %r' % out)
    con.run('touch /tmp/go8081; wait')
    if not re.search(r'(?m)^tcp +0 +0 :::8080 +:::\* +LISTEN *$', out):
        raise Failure('netstat -tln: %r' % out)
    out = con.run('wget -q -O /tmp/got http://127.0.0.1:8080/blob; echo st=$?', timeout=180)
    if 'st=0' not in out:
        raise Failure('wget: %r' % out)
    expect_equal('4 MiB through httpd and wget', md5(con, '/tmp/got'), md5(con, '/tmp/www/blob'))
    con.run('killall httpd')
    run_checks(con, 'tcpck', 'tcpck', timeout=600)


def knob(con, dev, name, value):
    """A simeth end's debugfs knob, found by the end's name."""
    out = con.run("sh -c 'for d in /sys/kernel/debug/simeth/*-%s; do echo %d > $d/%s; done; echo st=$?'"
                  % (dev, value, name))
    if 'st=0' not in out:
        raise Failure('simeth %s %s: %r' % (dev, name, out))


def case_tcp_namespaces(con):
    """Streams between A and B through R with frames lost and duplicated on R's link to B."""
    boot_to_shell(con)
    con.run('mkdir -p /sys/kernel/debug; mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null')
    a, r, b, ra, rb, macs = three_namespaces(con)
    knob(con, rb, 'drop_every', 40)
    knob(con, rb, 'dup_every', 60)
    make_file(con, '/tmp/ab', 2)
    nc_transfer(con, '/tmp/ab', '/tmp/ab.out', 6000, addr='198.51.100.1', sender=a, receiver=b)
    expect_equal('2 MiB from A to B', md5(con, '/tmp/ab.out'), md5(con, '/tmp/ab'))
    make_file(con, '/tmp/ba', 1)
    nc_transfer(con, '/tmp/ba', '/tmp/ba.out', 6001, addr='192.0.2.1', sender=b, receiver=a)
    expect_equal('1 MiB from B to A', md5(con, '/tmp/ba.out'), md5(con, '/tmp/ba'))
    con.run('mkdir -p /tmp/www && mv /tmp/ab /tmp/www/ab')
    out = in_ns(con, b, 'httpd -p 8080 -h /tmp/www; echo st=$?')
    if 'st=0' not in out:
        raise Failure('httpd in B: %r' % out)
    out = in_ns(con, a, 'wget -q -O /tmp/ab.got http://198.51.100.1:8080/ab; echo st=$?', timeout=180)
    if 'st=0' not in out:
        raise Failure('wget in A: %r' % out)
    expect_equal('2 MiB through httpd in B', md5(con, '/tmp/ab.got'), md5(con, '/tmp/www/ab'))
    drops = con.run("sh -c 'cat /sys/kernel/debug/simeth/*-%s/wire_drops'" % rb).split()
    if not drops or not all(d.isdigit() for d in drops) or sum(map(int, drops)) == 0:
        raise Failure('no frame was lost on the way: %r' % drops)
    con.run('killall httpd')


case_tcp_namespaces.test_image = True
case_tcp_namespaces.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('tcp_lo', case_tcp_lo, None),
    ('tcp_namespaces', case_tcp_namespaces, None),
]
