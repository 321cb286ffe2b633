"""The test image's UART Ethernet link ("uartlink") with real peers.

Each case boots the test image with the link (scripts/qemu-run.sh --uartlink): the board's
second 16550 carries Ethernet frames to tests/uartlink's bridge, which listens before QEMU
starts. With the bridge in its slirp mode the peer is libslirp's restricted user-mode network
(192.0.2.0/24, gateway 192.0.2.2); in its join mode it is a second board.

ARP and an ICMP echo go through /bin/ulping on a packet socket, and what the kernel itself
learned shows in /proc/net/arp. A host program (tests/uartlink/udp_peer.py) exchanges a
datagram through the bridge's UDP forward (127.0.0.1:HPORT to the guest's port 7777), once with
the guest's answer built on a packet socket (ulping --udp-echo) and once with /bin/udpecho on
a datagram socket. TCP streams of 256 KiB go both ways with /bin/streamck in the guest and
tests/uartlink/tcp_peer.py on the host: in through libslirp's TCP host forward, out through
the bridge's guest forward (the guest's 192.0.2.100:7001 to a host listener on 127.0.0.1).
Sixteen host programs connect at once to a guest listener with a backlog of four that
accepts only once the case says so (streamck queue): each one's line comes back.

The guest runs under -icount with idle time skipped: its clock says nothing about the host's,
and a second of it may pass in a few milliseconds while the guest waits. A wait in guest time
is therefore no bound on the peer: the shell runs ulping (which sends again each second of
guest time, a few times) again until it has its answer, and the bound is the console's wait,
minutes of the host's clock. Nothing sleeps for a fixed time, but the listener of the backlog
case: that one waits on libslirp's retransmissions, which its timers time on the host's clock,
so its guest's idle time passes at the host's pace (qemu-run.sh's --idle-at-host-pace). The
others keep the skip: the link's driver polls the UART from a timer, and an idle guest that
polls at the host's pace takes a 256 KiB stream in two minutes rather than three seconds.
"""
import contextlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from console import Console, Failure, boot_to_shell, expect_equal

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BRIDGE = os.path.join(TOP, 'build', 'host', 'uartlink-bridge')
sys.path.insert(0, os.path.join(TOP, 'tests', 'uartlink'))
import tcp_peer  # noqa: E402
import udp_peer  # noqa: E402

GUEST = '192.0.2.15'
GATEWAY = '192.0.2.2'
MAC_RX = r'[0-9a-f]{2}(?::[0-9a-f]{2}){5}'
TEST_BOOT = 'console=ttyS0,115200 ktest.none'


class PortTaken(Failure):
    """The bridge could not bind a forward's port of 127.0.0.1."""


class Bridge:
    """uartlink-bridge in one of its modes, listening on sockets in a directory of its own
    (Unix socket paths must be short); its messages go to LOG.bridge."""

    def __init__(self, log, mode, sockets, args=(), idle_at_host_pace=False):
        if not os.path.exists(BRIDGE):
            raise Failure('no bridge at %s (the host build makes it)' % BRIDGE)
        self.dir = tempfile.mkdtemp(prefix='varnu-ul.')
        self.paths = [os.path.join(self.dir, 's%d' % i) for i in range(sockets)]
        cmd = [BRIDGE, mode, '--verbose'] + [a for p in self.paths for a in ('--listen', p)] + list(args)
        self.err = open(log + '.bridge', 'w')
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.proc.stdout.readline()
        if 'listening' not in line:
            self.close()
            with open(log + '.bridge') as f:
                said = f.read()
            if re.search(r'cannot forward (127\.0\.0\.1|\[::1\]):|udp forward: ', said):
                raise PortTaken(said.strip())
            raise Failure('the bridge did not start: %r (see %s.bridge)' % (line, log))
        self.runner_args = ['--uartlink', self.paths[0]] + (['--idle-at-host-pace'] if idle_at_host_pace else [])
        self.output = ''

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.output = self.proc.communicate(timeout=10)[0] or ''
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.output = self.proc.communicate()[0] or ''
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def free_port(kind):
    """A port of 127.0.0.1 that is free now for sockets of `kind` (SOCK_DGRAM, SOCK_STREAM)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def bridge_on_free_ports(log, kinds, args_for, idle_at_host_pace=False):
    """A slirp bridge whose forwards listen on ports of 127.0.0.1 (one of each socket kind in
    `kinds`, SOCK_STREAM or SOCK_DGRAM; `args_for(ports)` gives the bridge's arguments) that were
    free a moment before. Another program, such as a case run beside this one, may take such a
    port before the bridge binds it; the bridge then starts again on fresh ports."""
    for _ in range(5):
        ports = [free_port(kind) for kind in kinds]
        try:
            b = Bridge(log, 'slirp', 1, args_for(ports), idle_at_host_pace)
        except PortTaken:
            continue
        b.host_ports = ports
        return b
    raise Failure('the bridge found no free ports of 127.0.0.1 in five tries (see %s.bridge)' % log)


def slirp_link(log):
    return Bridge(log, 'slirp', 1)


def slirp_link_with_damage(log):
    return Bridge(log, 'slirp', 1, ['--damage-first', '2'])


def slirp_link_with_udp_forward(log):
    b = bridge_on_free_ports(log, [socket.SOCK_DGRAM], lambda p: ['--hostfwd', 'udp:127.0.0.1:%d-7777' % p[0]])
    b.host_port = b.host_ports[0]
    return b


def slirp_link_with_tcp_forward(log, extra=(), idle_at_host_pace=False):
    """libslirp's TCP host forward: 127.0.0.1:HPORT leads to the guest's port 7000."""
    b = bridge_on_free_ports(log, [socket.SOCK_STREAM],
                             lambda p: ['--hostfwd', 'tcp:127.0.0.1:%d-7000' % p[0]] + list(extra), idle_at_host_pace)
    b.host_port = b.host_ports[0]
    return b


def slirp_link_with_tcp_forward_at_host_pace(log):
    """The TCP host forward, with the guest's idle time passing at the host's pace."""
    return slirp_link_with_tcp_forward(log, idle_at_host_pace=True)


def slirp_link_with_guest_forward(log, extra=()):
    """The bridge's guest forward: the guest's 192.0.2.100:7001 leads to a host listener."""
    server = tcp_peer.Server()
    try:
        b = Bridge(log, 'slirp', 1, ['--guestfwd', 'tcp:7001-127.0.0.1:%d' % server.port] + list(extra))
    except Failure:
        server.sock.close()
        raise
    b.server = server
    return b


def join_link(log, extra=()):
    b = Bridge(log, 'join', 2, extra)
    b.runner_args += ['--uartlink-mac', '02:55:4c:00:00:0a']
    return b


def expect_ok(con, cmd):
    out = con.run(cmd)
    expect_equal(cmd, out.strip(), 'ok')


def bring_up(con, address):
    """The link bound at the second UART and up with `address`/24."""
    boot_to_shell(con)
    if not re.search(r'uartlink: eth0 at MMIO 0xe0004600, address ' + MAC_RX, con.text()):
        raise Failure('no uartlink device at the second UART in the boot log')
    if re.search(r'ttyS1 at MMIO 0xe0004600', con.text()):
        raise Failure('the serial driver claimed the link\'s UART')
    expect_ok(con, 'ipcfg link eth0 up')
    expect_ok(con, 'ipcfg addr add %s/24 dev eth0' % address)


def ulping(con, src, dst):
    """ulping's report of the exchange that answered, however many runs that took."""
    return con.run('until ulping eth0 %s %s 3 >/tmp/ulping.out; do :; done; cat /tmp/ulping.out; echo st=$?'
                   % (src, dst), timeout=300)


def arp_entries(con):
    """/proc/net/arp's lines after its heading, as (address, hardware address, device)."""
    lines = con.run('cat /proc/net/arp').strip().splitlines()[1:]
    return [(f[0], f[3], f[5]) for f in (l.split() for l in lines) if len(f) >= 6]


def stat(con, name):
    return int(con.run('cat /sys/class/net/eth0/statistics/%s' % name).strip())


def exchange_with_slirp(con):
    """ARP and an echo with the gateway; the kernel's table learns the gateway's address."""
    bring_up(con, GUEST)
    # The kernel takes an answer it did not ask for (its own IPv4 output waits for sockets).
    expect_equal('arp_accept', con.run('echo 1 > /proc/sys/net/ipv4/conf/eth0/arp_accept; echo rc=$?').strip(),
                 'rc=0')
    out = ulping(con, GUEST, GATEWAY)
    m = re.search(r'(?m)^ulping: 192\.0\.2\.2 is at (%s)$' % MAC_RX, out)
    if not m:
        raise Failure('no ARP answer from slirp: %r' % out)
    if not re.search(r'(?m)^ulping: echo reply from 192\.0\.2\.2 seq \d+ ttl \d+ \(\d+ bytes\)\nst=0$', out):
        raise Failure('no echo reply from slirp: %r' % out)
    entries = arp_entries(con)
    if (GATEWAY, m.group(1), 'eth0') not in entries:
        raise Failure('/proc/net/arp has no entry for %s at %s: %r' % (GATEWAY, m.group(1), entries))
    if stat(con, 'rx_packets') < 2 or stat(con, 'tx_packets') < 2:
        raise Failure('packet counts: rx %d tx %d' % (stat(con, 'rx_packets'), stat(con, 'tx_packets')))


def case_arp_and_echo_with_slirp(con):
    """The guest resolves the gateway over the link and slirp answers the echo request; the
    kernel's own table learns the gateway from slirp; the line is clean both ways."""
    exchange_with_slirp(con)
    for name in ('rx_errors', 'rx_crc_errors', 'rx_length_errors', 'tx_errors'):
        expect_equal(name, stat(con, name), 0)


case_arp_and_echo_with_slirp.link = slirp_link
case_arp_and_echo_with_slirp.bootargs = TEST_BOOT


def case_damaged_frames_are_counted_and_skipped(con):
    """Each of slirp's first two answers comes after a damaged copy (a length out of range,
    then a flipped data byte): the driver counts one error of each kind, finds every intact
    frame behind them and the exchange goes as on a clean line."""
    exchange_with_slirp(con)
    expect_equal('rx_length_errors', stat(con, 'rx_length_errors'), 1)
    expect_equal('rx_crc_errors', stat(con, 'rx_crc_errors'), 1)
    expect_equal('rx_errors', stat(con, 'rx_errors'), 2)


case_damaged_frames_are_counted_and_skipped.link = slirp_link_with_damage
case_damaged_frames_are_counted_and_skipped.bootargs = TEST_BOOT


def case_udp_with_a_host_program(con):
    """A host program's datagram reaches the guest's echo program on a datagram socket through
    the bridge's UDP forward (127.0.0.1 only) and comes back."""
    bring_up(con, GUEST)
    # A frame from the guest shows the bridge its hardware address, and the gateway's
    # answer gives the kernel the gateway's (what its answer is sent to).
    expect_equal('arp_accept', con.run('echo 1 > /proc/sys/net/ipv4/conf/eth0/arp_accept; echo rc=$?').strip(),
                 'rc=0')
    ulping(con, GUEST, GATEWAY)
    start = con.mark()
    con.type('udpecho 7777 1; echo st=$?\r')
    con.wait_for(r'(?m)^udpecho: (bound 7777|\w+: .+)\n', start, timeout=120, what="udpecho's start", programs=True)
    if not re.search(r'(?m)^udpecho: bound 7777$', con.text(start)):
        raise Failure('udpecho: %r' % con.text(start))
    if udp_peer.exchange(con.link.host_port, b'uartlink datagram') is None:
        raise Failure('the host program got no echo through 127.0.0.1:%d' % con.link.host_port)
    con.wait_for(r'(?m)^udpecho: echoed 1\nst=0$', start, timeout=120, what="udpecho's end", programs=True)
    con.prompt(start)


case_udp_with_a_host_program.link = slirp_link_with_udp_forward
case_udp_with_a_host_program.bootargs = TEST_BOOT


def case_udp_through_the_host_forward(con):
    """The host program's datagram crosses the bridge's host forward to the guest, and the
    guest's answer, built by hand on a packet socket, reaches the host program: the host side
    of the UDP exchange, working before the guest has datagram sockets."""
    bring_up(con, GUEST)
    # A frame from the guest shows the bridge its hardware address.
    ulping(con, GUEST, GATEWAY)
    start = con.mark()
    con.type('ulping --udp-echo eth0 %s 7777; echo st=$?\r' % GUEST)
    con.wait_for(r'(?m)^ulping: waiting on 7777$', start, timeout=120, what="ulping's start", programs=True)
    if udp_peer.exchange(con.link.host_port, b'uartlink datagram') is None:
        raise Failure('the host program got no echo through 127.0.0.1:%d' % con.link.host_port)
    con.wait_for(r'(?m)^ulping: echoed 17 bytes to 192\.0\.2\.2:\d+\nst=0$', start, timeout=120,
                 what="ulping's echo", programs=True)
    con.prompt(start)


case_udp_through_the_host_forward.link = slirp_link_with_udp_forward
case_udp_through_the_host_forward.bootargs = TEST_BOOT


STREAM = 256 << 10
# Long enough to go on through the first rounds of console lines beside it.
BUSY_STREAM = 512 << 10


def case_tcp_stream_from_the_host(con):
    """A host program connects to 127.0.0.1 and the bridge's TCP forward carries its 256 KiB
    stream to a guest listener; each side compares the length and the CRC-32."""
    bring_up(con, GUEST)
    start = con.mark()
    con.type('streamck recv 7000; echo st=$?\r')
    con.wait_for(r'(?m)^streamck: (listening on 7000|.+)\n', start, timeout=120, what="streamck's start",
                 programs=True)
    if not re.search(r'(?m)^streamck: listening on 7000$', con.text(start)):
        raise Failure('streamck: %r' % con.text(start))
    problem = tcp_peer.send(con.link.host_port, STREAM, timeout=180)
    if problem:
        raise Failure('the host program: %s' % problem)
    con.wait_for(r'(?m)^streamck: received %d bytes, the counts agree\nst=0$' % STREAM, start, timeout=180,
                 what="streamck's end", programs=True)
    con.prompt(start)


case_tcp_stream_from_the_host.link = slirp_link_with_tcp_forward
case_tcp_stream_from_the_host.bootargs = TEST_BOOT


def case_tcp_stream_to_the_host(con):
    """The guest connects to the forwarded 192.0.2.100:7001, which the bridge hands to a host
    listener on 127.0.0.1; a 256 KiB stream, compared by length and CRC-32 on both sides."""
    bring_up(con, GUEST)
    out = con.run('streamck send 192.0.2.100 7001 %d; echo st=$?' % STREAM, timeout=180)
    if not re.search(r'(?m)^streamck: sent %d bytes, the peer\'s count agrees\nst=0$' % STREAM, out):
        raise Failure('streamck: %r' % out)
    got = con.link.server.wait(timeout=60)
    expect_equal('what the host listener received', got, ('ok', STREAM))


case_tcp_stream_to_the_host.link = slirp_link_with_guest_forward
case_tcp_stream_to_the_host.bootargs = TEST_BOOT


def case_console_lines_while_the_link_is_busy(con):
    """Both UARTs share one interrupt line, and the link's UART, which its driver polls, sets
    the line to its own state whenever it receives or is read: an interrupt of the console
    that is pending then is lost. With a TCP stream coming in over the link, commands typed
    at the console are echoed and answered (the link is at its fastest while the guest
    waits), then rounds of numbered lines go to the console: every line of every round
    arrives, in order, without a key pressed in between (input would wake a stalled port);
    frames came over the link meanwhile, and the stream ends whole."""
    bring_up(con, GUEST)
    start = con.mark()
    # In a subshell: the job is not the shell's, so no notice of its end comes among the lines.
    con.type('(streamck recv 7000 >/tmp/streamck.out 2>&1 &)\r')
    con.prompt(start)
    con.run('until grep -q listening /tmp/streamck.out; do :; done', timeout=120)
    result = []
    sender = threading.Thread(target=lambda: result.append(tcp_peer.send(con.link.host_port, BUSY_STREAM)),
                              daemon=True)
    sender.start()
    # The stream is under way once a few frames are in. The guest waits idle meanwhile: the
    # link's driver polls, and a guest busy in a loop would slow the link it waits for.
    deadline = time.monotonic() + 120
    while stat(con, 'rx_packets') < 8:
        if time.monotonic() > deadline:
            raise Failure('the stream did not start: %d frames in' % stat(con, 'rx_packets'))
    before = stat(con, 'rx_packets')
    n = 400
    want = ['%d the console and the link are both busy' % i for i in range(1, n + 1)]
    for r in range(1, 101):
        lines = con.run("seq 1 %d | sed 's/$/ the console and the link are both busy/'" % n,
                        timeout=120).split('\n')
        if lines and lines[-1] == '':
            lines.pop()
        if lines != want:
            first = next((i for i, (a, b) in enumerate(zip(lines, want)) if a != b), min(len(lines), len(want)))
            raise Failure('round %d: %d lines arrived, %d expected; the first difference is at line %d: %r'
                          % (r, len(lines), n, first + 1, lines[first:first + 3]))
    if stat(con, 'rx_packets') == before:
        raise Failure('no frame came over the link while the console printed: it was not busy')
    sender.join(600)
    if not result or result[0]:
        raise Failure('the host program: %s' % (result[0] if result else 'no answer'))
    # streamck's second line is its verdict, whatever it is.
    con.run('until [ "$(wc -l </tmp/streamck.out)" -ge 2 ]; do :; done', timeout=120)
    out = con.run('cat /tmp/streamck.out', timeout=120)
    if not re.search(r'(?m)^streamck: received %d bytes, the counts agree$' % BUSY_STREAM, out):
        raise Failure('streamck: %r' % out)


case_console_lines_while_the_link_is_busy.link = slirp_link_with_tcp_forward
case_console_lines_while_the_link_is_busy.bootargs = TEST_BOOT


# Ten streams each way at once: the link's driver and the bridge carry every one of them
# without either end waiting on the other.
PARALLEL = 10
PARALLEL_STREAM = 16 << 10


def slirp_link_with_many_forwards(log, extra=()):
    """PARALLEL TCP host forwards (127.0.0.1:HPORT to the guest's 7000 + i) and PARALLEL guest
    forwards (the guest's 192.0.2.100:7100 + i to a host listener each)."""
    servers = [tcp_peer.Server() for _ in range(PARALLEL)]

    def args_for(ports):
        args = list(extra)
        for i in range(PARALLEL):
            args += ['--hostfwd', 'tcp:127.0.0.1:%d-%d' % (ports[i], 7000 + i),
                     '--guestfwd', 'tcp:%d-127.0.0.1:%d' % (7100 + i, servers[i].port)]
        return args
    try:
        b = bridge_on_free_ports(log, [socket.SOCK_STREAM] * PARALLEL, args_for)
    except Failure:
        for s in servers:
            s.sock.close()
        raise
    b.servers = servers
    return b


def keep_busy(con, lowest=True):
    """Starts a loop that keeps the guest from idling, its process id in /tmp/spin.pid: under
    -icount an idle guest's clock skips to its next timer while the host still holds frames
    for it. With `lowest` the loop runs at the lowest priority, so that it only takes the time
    the guest would have idled away."""
    start = con.mark()
    loop = 'nice -n 19 sh -c "while :; do :; done"' if lowest else 'while :; do :; done'
    con.type('( (%s) & echo $! >/tmp/spin.pid )\r' % loop)
    con.prompt(start)


def stop_busy(con):
    expect_ok(con, 'kill $(cat /tmp/spin.pid) && echo ok')


def stuck_streams(con, results):
    """What the streams of streams_both_ways had come to when they stopped: the last line of
    each guest program, the guest's TCP connections (local, remote, state, queues, timer,
    retransmits) and the host ends, so that a stall seen once can be told apart afterwards."""
    lines = []
    try:
        start = con.mark()
        con.type('\x03')
        con.prompt(start, timeout=30)
        lines.append(con.run('for f in /tmp/in.* /tmp/out.*; do echo "$f: $(tail -n 1 $f)"; done').strip())
        tcp = con.run('cat /proc/net/tcp').strip().splitlines()[1:]
        lines += [' '.join(f[1:7]) for f in (l.split() for l in tcp) if len(f) > 6 and f[3] != '0A']
        lines.append('link: ' + ' '.join('%s %s' % (n, stat(con, n)) for n in
                                         ('rx_packets', 'tx_packets', 'rx_errors', 'tx_errors', 'rx_dropped')))
    except Failure as e:
        lines.append('the guest did not answer: %s' % e)
    lines.append('host senders: %s' % ', '.join('%d %s' % (i, r or 'running') for i, r in enumerate(results)))
    lines.append('host listeners: %s' % ', '.join('%d %s' % (i, s.result or 'running')
                                                  for i, s in enumerate(con.link.servers)))
    return '\n'.join(lines)


def streams_both_ways(con, length, busy=False):
    """PARALLEL streams of `length` bytes from host programs to guest listeners and PARALLEL
    from guest programs to host listeners, all at once; each is checked by length and CRC-32
    at both ends. With `busy` the guest is kept from idling (keep_busy)."""
    bring_up(con, GUEST)
    if busy:
        keep_busy(con)
    start = con.mark()
    con.type('for i in $(seq 0 %d); do streamck recv $((7000 + i)) >/tmp/in.$i 2>&1 & done\r' % (PARALLEL - 1))
    con.prompt(start)
    con.run('until [ "$(cat /tmp/in.* | grep -c listening)" = %d ]; do :; done' % PARALLEL, timeout=120)
    results = [None] * PARALLEL
    def send(i):
        results[i] = tcp_peer.send(con.link.host_ports[i], length, timeout=300) or 'ok'
    senders = [threading.Thread(target=send, args=(i,), daemon=True) for i in range(PARALLEL)]
    for t in senders:
        t.start()
    start = con.mark()
    con.type('for i in $(seq 0 %d); do streamck send 192.0.2.100 $((7100 + i)) %d >/tmp/out.$i 2>&1 & done; '
             'wait; echo all done\r' % (PARALLEL - 1, length))
    try:
        con.wait_for(r'(?m)^all done$', start, timeout=300, what='the streams\' end', programs=True)
    except Failure as e:
        raise Failure('%s\n%s' % (e, stuck_streams(con, results)))
    con.prompt(start)
    for t in senders:
        t.join(300)
    for i in range(PARALLEL):
        expect_equal('host stream %d into the guest' % i, results[i], 'ok')
        expect_equal('guest stream %d from the host' % i, con.run('cat /tmp/in.%d' % i).strip(),
                     'streamck: listening on %d\nstreamck: received %d bytes, the counts agree' % (7000 + i, length))
        expect_equal('guest stream %d to the host' % i, con.run('cat /tmp/out.%d' % i).strip(),
                     "streamck: sent %d bytes, the peer's count agrees" % length)
        expect_equal('host listener %d' % i, con.link.servers[i].wait(timeout=60), ('ok', length))


def case_twenty_tcp_streams_at_once(con):
    """Twenty TCP connections through the bridge at once, ten each way: every one ends with
    its bytes intact, and the line is clean.

    A loop at the lowest priority keeps the guest from idling. An idle guest's clock skips
    to its next timer while the bridge still holds frames for it, so on a loaded host its
    listeners sent their SYN-ACKs again and again before the peer's ACK and first data came
    in. A loaded host slows the guest against libslirp's clock all the same, and libslirp
    sends nothing more on a connection once such a repeat reaches it after its first data: the
    bridge drops those repeats (tests/uartlink/bridge.cpp says why that loses nothing)."""
    streams_both_ways(con, PARALLEL_STREAM, busy=True)
    stop_busy(con)
    for name in ('rx_errors', 'tx_errors'):
        expect_equal(name, stat(con, name), 0)


case_twenty_tcp_streams_at_once.link = slirp_link_with_many_forwards
case_twenty_tcp_streams_at_once.bootargs = TEST_BOOT


# Connections that wait on a listener which has not accepted yet: more than its backlog
# (QUEUED against a backlog of QUEUE_BACKLOG), so some handshakes finish into the accept
# queue, some wait as requests and the rest get SYN cookies.
QUEUED, QUEUE_BACKLOG = 16, 4
# How long (seconds) the listener sleeps on once the accept queue has overflowed. Short: with
# a SYN queue this long, a request that has sent its SYN-ACK twice expires at its third
# timeout, 7 s after its SYN, and libslirp's third send of its data lands about then as well
# (it sends again after about 1, 3 and 7 s, doubling its wait). A listener that slept 5 s
# accepted only in time for that third send, and about one run in thirty a request lost the
# race and the guest reset the peer's data; accepting from about 2 s, the connections
# complete with the second send.
QUEUE_SLEEP = 1


def netstat(con):
    """The guest's /proc/net/netstat as {section: {name: value}}."""
    lines = con.run('cat /proc/net/netstat').strip().splitlines()
    table = {}
    for names, values in zip(lines[::2], lines[1::2]):
        section = names.split(':')[0]
        table[section] = dict(zip(names.split()[1:], (int(v) for v in values.split()[1:])))
    return table


def echo_once(port, i, results):
    line = b'queued connection %d\n' % i
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=300) as s:
            s.sendall(line)
            with s.makefile('rb') as f:
                answer = f.readline()
    except OSError as e:
        results[i] = 'the connection failed: %s' % e
        return
    results[i] = 'ok' if answer == line else 'the guest answered %r' % answer


def tcp_out_resets(con):
    """The guest's Tcp "OutRsts": the resets it has sent."""
    lines = [l.split() for l in con.run('grep ^Tcp: /proc/net/snmp').strip().splitlines()]
    return int(dict(zip(lines[0][1:], lines[1][1:]))['OutRsts'])


def case_tcp_connects_beyond_the_backlog(con):
    """QUEUED host programs connect at once through the TCP forward to a guest listener with
    a backlog of QUEUE_BACKLOG that sleeps before it accepts. With tcp_abort_on_overflow 0 the
    ACKs that find the accept queue full are dropped and counted (ListenOverflows,
    ListenDrops), never answered with RST: the handshakes that wait as requests send their
    SYN-ACKs again; those past the request queue's QUEUE_BACKLOG got SYN cookies, and a
    cookie whose ACK finds the accept queue full is kept as such a request (libslirp, which
    holds the connection established, would otherwise send again only on its own backoff,
    once its data had been refused several times, and by then meet a full queue again or
    a stale cookie); once the listener accepts, libslirp's answer to a SYN-ACK or its data
    sent again completes each. Every connection is taken and carries its line both ways,
    and the guest sends no reset at all.

    The listener's sleep is the guest's idle time, which passes at the host's pace as
    libslirp's timers do (the link's --idle-at-host-pace): skipped, as it is with a board for
    peer, a few seconds of the host's were minutes of the guest's, the requests ran out their
    SYN-ACKs and the cookies went stale before libslirp sent again, and all eleven
    connections past the accept queue were reset."""
    bring_up(con, GUEST)
    expect_equal('abort_on_overflow', con.run('cat /proc/sys/net/ipv4/tcp_abort_on_overflow').strip(), '0')
    resets = tcp_out_resets(con)
    start = con.mark()
    con.type('(streamck queue 7000 %d %d /tmp/go >/tmp/queue.out 2>&1 &)\r' % (QUEUE_BACKLOG, QUEUED))
    con.prompt(start)
    con.run('until grep -q listening /tmp/queue.out; do :; done', timeout=120)
    results = [None] * QUEUED
    clients = [threading.Thread(target=echo_once, args=(con.link.host_port, i, results), daemon=True)
               for i in range(QUEUED)]
    for t in clients:
        t.start()
    # Every connection beyond what the accept queue holds (its backlog and one) has had an
    # ACK refused at least once before the listener starts to accept.
    want = QUEUED - QUEUE_BACKLOG - 1
    deadline = time.monotonic() + 120
    while netstat(con)['TcpExt']['ListenOverflows'] < want:
        if time.monotonic() > deadline:
            raise Failure('the accept queue did not overflow: %r' % netstat(con)['TcpExt'])
    # The listener sleeps on a while: SYN-ACKs go again, libslirp sends its data again, all
    # of it refused.
    con.run('sleep %d; touch /tmp/go' % QUEUE_SLEEP, timeout=120)
    for t in clients:
        t.join(300)
    counts = netstat(con)['TcpExt']
    shown = {k: counts[k] for k in ('ListenOverflows', 'ListenDrops', 'SyncookiesSent', 'SyncookiesRecv',
                                    'SyncookiesFailed', 'EmbryonicRsts')}
    failed = [(i, r) for i, r in enumerate(results) if r != 'ok']
    if failed:
        raise Failure('%d of %d queued connections failed (%r, %d resets sent): %r'
                      % (len(failed), QUEUED, shown, tcp_out_resets(con) - resets, failed))
    con.run('until [ "$(wc -l </tmp/queue.out)" -ge 2 ]; do :; done', timeout=120)
    expect_equal('streamck', con.run('cat /tmp/queue.out').strip(),
                 'streamck: listening on 7000 with backlog %d\nstreamck: echoed %d connections'
                 % (QUEUE_BACKLOG, QUEUED))
    if counts['ListenDrops'] < want:
        raise Failure('the refused ACKs were not counted as drops: %r' % shown)
    expect_equal('resets the guest sent', tcp_out_resets(con) - resets, 0)


case_tcp_connects_beyond_the_backlog.link = slirp_link_with_tcp_forward_at_host_pace
case_tcp_connects_beyond_the_backlog.bootargs = TEST_BOOT


@contextlib.contextmanager
def second_board(con):
    """Board b at the join link's other end, booted beside board a (`con`); its transcript
    must show no fault when the case is over."""
    second = Console(con.image, con.initrd, con.log_path + '.b', bootargs=TEST_BOOT,
                     extra=['--uartlink', con.link.paths[1], '--uartlink-mac', '02:55:4c:00:00:0b'])
    try:
        # Board b's driver empties its line when it binds, and frames from a that reach b's
        # UART before then would leave its receiver starting inside one (one loss of sync
        # counted): b has booted before the case brings a's link up.
        boot_to_shell(second)
        yield second
    finally:
        second.close()
        text = second.text()
        for fault in ('Kernel panic', 'Oops', 'WARNING:', 'BUG'):
            if fault in text:
                raise Failure('board b: unexpected fault report: %r' % fault)


def case_two_boards_joined(con):
    """Two boards joined UART to UART: each resolves the other and the other's kernel answers
    its echo request; the answering board's table learns the asker from its request."""
    with second_board(con) as second:
        bring_up(con, '192.0.2.10')
        bring_up(second, '192.0.2.11')
        out = ulping(con, '192.0.2.10', '192.0.2.11')
        if not re.search(r'(?m)^ulping: 192\.0\.2\.11 is at 02:55:4c:00:00:0b\n'
                         r'ulping: echo reply from 192\.0\.2\.11 seq \d+ ttl 64 \(\d+ bytes\)\nst=0$', out):
            raise Failure('board a: no ARP answer or echo reply from board b: %r' % out)
        entries = arp_entries(second)
        if ('192.0.2.10', '02:55:4c:00:00:0a', 'eth0') not in entries:
            raise Failure('board b has no entry for board a: %r' % entries)
        out = ulping(second, '192.0.2.11', '192.0.2.10')
        if not re.search(r'(?m)^ulping: 192\.0\.2\.10 is at 02:55:4c:00:00:0a\n'
                         r'ulping: echo reply from 192\.0\.2\.10 seq \d+ ttl 64 \(\d+ bytes\)\nst=0$', out):
            raise Failure('board b: no ARP answer or echo reply from board a: %r' % out)
        for c, board in ((con, 'a'), (second, 'b')):
            for name in ('rx_errors', 'tx_errors'):
                expect_equal('board %s %s' % (board, name), stat(c, name), 0)


case_two_boards_joined.link = join_link
case_two_boards_joined.bootargs = TEST_BOOT

# The lossy line's knobs: every LOSE_EVERY-th frame to a board lost, every DAMAGE_EVERY-th
# sent damaged in its place.
LOSE_EVERY, DAMAGE_EVERY = 9, 7
LOSSY = ['--lose-every', str(LOSE_EVERY), '--damage-every', str(DAMAGE_EVERY)]
LOSSY_STREAM = 64 << 10


def patient_neighbours(con):
    """Over the lossy line a board asks for its neighbour's address up to LOSE_EVERY times, not
    the usual three: which frames the line spoils depends on how the boards' start-up traffic
    (IPv6's solicitations and reports) interleaves, and three requests or their replies can all
    fall on spoiled frames (one damaged, the next's reply damaged, the third lost), which ends
    the connect with "Host is unreachable" before any TCP segment is sent."""
    expect_equal('the solicitations asked for',
                 con.run('echo %d > /proc/sys/net/ipv4/neigh/eth0/mcast_solicit; '
                         'cat /proc/sys/net/ipv4/neigh/eth0/mcast_solicit' % LOSE_EVERY).strip(), str(LOSE_EVERY))


def slirp_link_lossy(log):
    """The bridge's guest forward (the guest's 192.0.2.100:7001 to a host listener) over the
    lossy line."""
    return slirp_link_with_guest_forward(log, LOSSY)


def join_link_lossy(log):
    return join_link(log, LOSSY)


def knob_trace(link, board, what):
    """The numbers of the frames to `board` the bridge has traced as `what` ("lost",
    "damaged") so far."""
    with open(link.err.name) as f:
        return [int(k) for k in re.findall(r'(?m)^uartlink-bridge: frame (\d+) to %s %s on purpose$' % (board, what),
                                           f.read())]


def damage_counted(con, link, board):
    """The bridge lost every LOSE_EVERY-th frame to the board and damaged every DAMAGE_EVERY-th
    (a frame both pick is lost), all through the case; the board's error counts come to what
    was damaged (each damaged frame is one loss of sync: a length out of range for the odd
    ones, a bad CRC for the even ones) once the line is quiet."""
    deadline = time.monotonic() + 60
    while True:
        damaged = len(knob_trace(link, board, 'damaged'))
        got = (stat(con, 'rx_length_errors'), stat(con, 'rx_crc_errors'), stat(con, 'rx_errors'))
        want = ((damaged + 1) // 2, damaged // 2, damaged)
        if got == want or time.monotonic() > deadline:
            break
    expect_equal('board %s (length, CRC, all) errors for %d damaged frames' % (board, damaged), got, want)
    lost, damaged = knob_trace(link, board, 'lost'), knob_trace(link, board, 'damaged')
    if len(lost) < 2 or len(damaged) < 2:
        raise Failure('the bridge lost %r and damaged %r of the frames to %s: too few' % (lost, damaged, board))
    expect_equal('the frames to %s lost' % board, lost, list(range(LOSE_EVERY, lost[-1] + 1, LOSE_EVERY)))
    expect_equal('the frames to %s damaged' % board, damaged,
                 [k for k in range(DAMAGE_EVERY, damaged[-1] + 1, DAMAGE_EVERY) if k % LOSE_EVERY])


def case_tcp_over_a_lossy_line_to_the_host(con):
    """Every 9th frame to the guest lost and every 7th damaged (libslirp's answers: its
    acknowledgements, and its SYN-ACK should that be picked): the guest's stream to a host
    listener still arrives whole, and the guest counts each damaged frame once. (This way the
    retransmissions are the guest's, timed by its clock, not libslirp's, timed by the host's.)"""
    bring_up(con, GUEST)
    patient_neighbours(con)
    out = con.run('streamck send 192.0.2.100 7001 %d; echo st=$?' % LOSSY_STREAM, timeout=300)
    expect_equal('streamck', out.strip(), "streamck: sent %d bytes, the peer's count agrees\nst=0" % LOSSY_STREAM)
    expect_equal('what the host listener received', con.link.server.wait(timeout=60), ('ok', LOSSY_STREAM))
    damage_counted(con, con.link, 'guest')


case_tcp_over_a_lossy_line_to_the_host.link = slirp_link_lossy
case_tcp_over_a_lossy_line_to_the_host.bootargs = TEST_BOOT


def case_tcp_between_boards_over_a_lossy_line(con):
    """Two joined boards over a line that loses every 9th frame each way and damages every
    7th: a stream from a to b arrives whole, and each board counts what was damaged on its
    way to it."""
    with second_board(con) as second:
        bring_up(con, '192.0.2.10')
        bring_up(second, '192.0.2.11')
        patient_neighbours(con)
        start = second.mark()
        second.type('streamck recv 7000; echo st=$?\r')
        second.wait_for(r'(?m)^streamck: listening on 7000$', start, timeout=120, what="streamck's start",
                        programs=True)
        out = con.run('streamck send 192.0.2.11 7000 %d; echo st=$?' % LOSSY_STREAM, timeout=300)
        expect_equal('board a', out.strip(), "streamck: sent %d bytes, the peer's count agrees\nst=0" % LOSSY_STREAM)
        second.wait_for(r'(?m)^streamck: received %d bytes, the counts agree\nst=0$' % LOSSY_STREAM, start,
                        timeout=120, what="streamck's end", programs=True)
        second.prompt(start)
        damage_counted(con, con.link, 'a')
        damage_counted(second, con.link, 'b')


case_tcp_between_boards_over_a_lossy_line.link = join_link_lossy
case_tcp_between_boards_over_a_lossy_line.bootargs = TEST_BOOT


def martian_column(con):
    """The in_martian_src column of /proc/net/stat/rt_cache (from 1)."""
    return con.run('head -n 1 /proc/net/stat/rt_cache').split().index('in_martian_src') + 1


def martian_sources(con):
    """The in_martian_src column of /proc/net/stat/rt_cache, summed over the CPUs' rows."""
    lines = con.run('cat /proc/net/stat/rt_cache').strip().splitlines()
    column = lines[0].split().index('in_martian_src')
    return sum(int(l.split()[column], 16) for l in lines[1:])


def counted(con, before):
    """Until the board's martian-source count has passed `before` (the console's wait is the
    bound): the other board's program ends when it has sent, which says nothing of when this
    board's UART has taken the frame."""
    total = "$(( $(awk 'NR > 1 { printf \"+0x%%s\", $%d }' /proc/net/stat/rt_cache) ))" % martian_column(con)
    con.run('until [ %s -gt %d ]; do :; done' % (total, before), timeout=120)


def icmp_counts(con):
    """The "Icmp:" counters of /proc/net/snmp by name."""
    rows = [l.split()[1:] for l in con.run('cat /proc/net/snmp').splitlines() if l.startswith('Icmp:')]
    return dict(zip(rows[0], (int(v) for v in rows[1])))


def case_martian_sources_from_a_board(con):
    """Board a writes frames with sources no host of the link can own: board b's own address
    and the subnet's broadcast, in an echo request sent straight to b's hardware address, and
    the broadcast in an ARP request. Board b answers none of them (an answer would go back to
    b itself or to the whole subnet) and counts each as a martian source."""
    with second_board(con) as second:
        bring_up(con, '192.0.2.10')
        bring_up(second, '192.0.2.11')
        out = ulping(con, '192.0.2.10', '192.0.2.11')
        if not re.search(r'(?m)^ulping: echo reply from 192\.0\.2\.11 seq \d+ ttl 64 \(\d+ bytes\)\nst=0$', out):
            raise Failure('board a: no echo reply from board b: %r' % out)
        for src in ('192.0.2.11', '192.0.2.255'):
            # A second request finds whatever the first one left cached.
            for n in (1, 2):
                before, icmp = martian_sources(second), icmp_counts(second)
                out = con.run('ulping --to 02:55:4c:00:00:0b eth0 %s 192.0.2.11 1; echo st=$?' % src, timeout=300)
                expect_equal('the echo request from %s' % src, out.strip(), 'ulping: no echo reply from 192.0.2.11\nst=1')
                counted(second, before)
                expect_equal('martian sources counted by board b for %s (request %d)' % (src, n),
                             martian_sources(second) - before, 1)
                after = icmp_counts(second)
                expect_equal('echo requests board b took from %s (request %d)' % (src, n),
                             after['InEchos'] - icmp['InEchos'], 0)
                expect_equal('ICMP messages board b sent for %s (request %d)' % (src, n),
                             after['OutMsgs'] - icmp['OutMsgs'], 0)
        before = martian_sources(second)
        out = con.run('ulping eth0 192.0.2.255 192.0.2.11 1; echo st=$?', timeout=300)
        expect_equal('the ARP request from the broadcast address', out.strip(),
                     'ulping: no ARP answer from 192.0.2.11\nst=1')
        counted(second, before)
        expect_equal('martian ARP senders counted by board b', martian_sources(second) - before, 1)
        if '192.0.2.255' in [e[0] for e in arp_entries(second)]:
            raise Failure('board b learnt the broadcast address as a neighbour: %r' % arp_entries(second))


case_martian_sources_from_a_board.link = join_link
case_martian_sources_from_a_board.bootargs = TEST_BOOT

# Datagrams larger than the link's MTU, sent in fragments: the data sizes each case sends.
LARGE = (24000, 48000, 65000)
FRAGMENT_RX = re.compile(r'(?m)^uartlink-bridge: (.+?) type (0800|86dd) len \d+ frag id (\d+) off (\d+) len (\d+)( more)?$')
FAMILY = {'ipv4': '0800', 'ipv6': '86dd'}


def bridge_trace(link):
    with open(link.err.name) as f:
        return f.read()


def datagrams_on_the_wire(link, direction, family):
    """The fragmented datagrams the bridge has passed going `direction` ("from guest", "to
    guest", "a to b", "b to a") for `family` ("ipv4", "ipv6"), in the order they came, each as
    its identification and its fragments [(offset, length, more)]. The cases send one datagram
    at a time each way, so a datagram's fragments are those in a row with its identification
    (one sender may give two datagrams the same one)."""
    datagrams = []
    for m in FRAGMENT_RX.finditer(bridge_trace(link)):
        if m.group(1) != direction or m.group(2) != FAMILY[family]:
            continue
        ident, fragment = int(m.group(3)), (int(m.group(4)), int(m.group(5)), bool(m.group(6)))
        if datagrams and datagrams[-1][0] == ident:
            datagrams[-1][1].append(fragment)
        else:
            datagrams.append((ident, [fragment]))
    return datagrams


def reassembled(fragments):
    """The length of the datagram the fragments make, or what is wrong with them: each byte
    from 0 to the end once, the last fragment the only one without "more"."""
    at, problems = 0, []
    ordered = sorted(fragments)
    for k, (offset, length, more) in enumerate(ordered):
        if offset > at:
            problems.append('missing %d-%d' % (at, offset))
        elif offset < at:
            problems.append('overlap at %d' % offset)
        if more == (k == len(ordered) - 1):
            problems.append('fragment at %d %s' % (offset, 'says more follow' if more else 'ends it early'))
        at = max(at, offset + length)
    return '; '.join(problems) if problems else at


def expect_whole_datagrams(link, direction, family, lengths):
    """The fragmented datagrams that went `direction` are whole on the wire and have
    `lengths` (transport header and data), in that order; returns how many fragments they
    took."""
    datagrams = datagrams_on_the_wire(link, direction, family)
    got = [reassembled(f) for _, f in datagrams]
    broken = ['datagram %d: %s (%d fragments)' % (ident, r, len(f)) for (ident, f), r in zip(datagrams, got)
              if isinstance(r, str)]
    if broken:
        raise Failure('%s %s on the wire: %s' % (family, direction, '; '.join(broken)))
    expect_equal('the %s datagrams %s on the wire' % (family, direction), got, list(lengths))
    return sum(len(f) for _, f in datagrams)


def frames_on_the_wire(link, direction):
    return len(re.findall(r'(?m)^uartlink-bridge: %s type ' % direction, bridge_trace(link)))


def snmp_counts(con):
    """/proc/net/snmp's IPv4 and UDP counters ("Ip.FragCreates", "Udp.SndbufErrors", ...) and
    /proc/net/snmp6's ("Ip6FragCreates", ...) by name."""
    counts = {}
    rows = [l.split() for l in con.run('cat /proc/net/snmp').splitlines() if l.startswith(('Ip:', 'Udp:'))]
    for names, values in zip(rows[::2], rows[1::2]):
        counts.update(('%s.%s' % (names[0][:-1], n), int(v)) for n, v in zip(names[1:], values[1:]))
    for line in con.run('cat /proc/net/snmp6').splitlines():
        f = line.split()
        if len(f) == 2 and f[1].isdigit():
            counts[f[0]] = int(f[1])
    return counts


def transmit_counts_agree(con, link, direction, fragments):
    """The board's counters say what the wire saw: every fragment it made (`fragments`, by
    family) was on the wire, nothing was discarded or refused for want of buffer space, no
    datagram coming in failed to reassemble, and, once the line is quiet, each frame its driver
    counted was on the wire."""
    counts = snmp_counts(con)
    expect_equal('fragments made (IPv4, IPv6)', (counts['Ip.FragCreates'], counts['Ip6FragCreates']),
                 (fragments['ipv4'], fragments['ipv6']))
    lost = {k: counts[k] for k in ('Ip.OutDiscards', 'Ip.FragFails', 'Udp.SndbufErrors', 'Ip6OutDiscards',
                                   'Ip6FragFails', 'Udp6SndbufErrors', 'Ip.ReasmFails', 'Ip6ReasmFails')}
    expect_equal('the losses the board counted', lost, dict.fromkeys(lost, 0))
    for name in ('tx_dropped', 'tx_errors'):
        expect_equal(name, stat(con, name), 0)
    deadline = time.monotonic() + 60
    while stat(con, 'tx_packets') != frames_on_the_wire(link, direction) and time.monotonic() < deadline:
        pass
    expect_equal('frames sent and frames on the wire', stat(con, 'tx_packets'), frames_on_the_wire(link, direction))


def patient_reassembly(con):
    """The board waits an hour for a datagram's fragments, not the usual half minute: while the
    board idles its clock runs far ahead of the line, and the 45 frames of 65,000 bytes can
    take longer than that to come in on it."""
    expect_equal('the reassembly times', con.run(
        'for f in ipv4/ipfrag_time ipv6/ip6frag_time; do echo 3600 >/proc/sys/net/$f; cat /proc/sys/net/$f; done'
    ).split(), ['3600', '3600'])


def large_exchange(con, cmd, size, peer, directions):
    """`cmd` (udpecho send or ping) gets its datagram of `size` bytes back from `peer`; should
    it not, the failure says what the wire saw of the last datagram each way."""
    try:
        out = con.run(cmd, timeout=300)
    except Failure as e:
        seen = ['%s %s: %s' % (d, family, reassembled(datagrams[-1][1]) if datagrams else 'none')
                for d in directions for family in FAMILY
                for datagrams in [datagrams_on_the_wire(con.link, d, family)]]
        raise Failure('%s\nthe last fragmented datagrams on the wire: %s' % (e, '; '.join(seen)))
    expect_equal(cmd, out.strip(), 'udpecho: %d bytes back from %s\nst=0' % (size, peer))


def case_large_echoes_with_slirp(con):
    """ICMP echo requests of 24,000 to 65,000 bytes to the gateway leave in fragments, every
    fragment of each reaches the wire, and libslirp's replies come back whole; the board's
    counters agree with the wire."""
    bring_up(con, GUEST)
    patient_reassembly(con)
    for size in LARGE:
        large_exchange(con, 'udpecho ping %s %d; echo st=$?' % (GATEWAY, size), size, GATEWAY,
                       ('from guest', 'to guest'))
    echoes = [size + 8 for size in LARGE]
    made = expect_whole_datagrams(con.link, 'from guest', 'ipv4', echoes)
    expect_whole_datagrams(con.link, 'to guest', 'ipv4', echoes)
    transmit_counts_agree(con, con.link, 'from guest', {'ipv4': made, 'ipv6': 0})


case_large_echoes_with_slirp.link = slirp_link
case_large_echoes_with_slirp.bootargs = TEST_BOOT


def bring_up_ipv6(con, address):
    """`address`/64 on the link, usable at once (no duplicate address detection)."""
    expect_equal('accept_dad', con.run('echo 0 > /proc/sys/net/ipv6/conf/eth0/accept_dad; echo rc=$?').strip(), 'rc=0')
    expect_equal('ip -6 addr add', con.run('ip -6 addr add %s/64 dev eth0; echo rc=$?' % address).strip(), 'rc=0')


def case_large_datagrams_between_boards(con):
    """Board a sends UDP datagrams of 24,000 to 65,000 bytes over IPv4 and IPv6 and ICMPv6
    echo requests of the same sizes to board b, whose echo program and kernel answer each one:
    every fragment of every datagram reaches the wire both ways, the replies come back whole
    (b's answer to 65,000 bytes of UDP over IPv6 as well), and each board's counters agree with
    the wire."""
    with second_board(con) as second:
        bring_up(con, '192.0.2.10')
        bring_up(second, '192.0.2.11')
        bring_up_ipv6(con, '2001:db8::10')
        bring_up_ipv6(second, '2001:db8::11')
        patient_reassembly(con)
        patient_reassembly(second)
        for port, flag in ((7777, ''), (7778, '-6 ')):
            start = second.mark()
            second.type('(udpecho %s%d %d >/tmp/udpecho.%d 2>&1 &)\r' % (flag, port, len(LARGE), port))
            second.prompt(start)
            second.run('until grep -q bound /tmp/udpecho.%d; do :; done' % port, timeout=120)
        ways = ('a to b', 'b to a')
        for size in LARGE:
            large_exchange(con, 'udpecho send 192.0.2.11 7777 %d; echo st=$?' % size, size, '192.0.2.11', ways)
            large_exchange(con, 'udpecho send 2001:db8::11 7778 %d; echo st=$?' % size, size, '2001:db8::11', ways)
            large_exchange(con, 'udpecho ping 2001:db8::11 %d; echo st=$?' % size, size, '2001:db8::11', ways)
        udp = [size + 8 for size in LARGE]
        made = {b: {'ipv4': 0, 'ipv6': 0} for b in 'ab'}
        for direction, board in (('a to b', 'a'), ('b to a', 'b')):
            made[board]['ipv4'] = expect_whole_datagrams(con.link, direction, 'ipv4', udp)
            # Each size's UDP datagram, then its echo.
            made[board]['ipv6'] = expect_whole_datagrams(con.link, direction, 'ipv6',
                                                         [n for size in udp for n in (size, size)])
        for port in (7777, 7778):
            expect_equal('board b\'s echo program on %d' % port, second.run('cat /tmp/udpecho.%d' % port).strip(),
                         'udpecho: bound %d\nudpecho: echoed %d' % (port, len(LARGE)))
        transmit_counts_agree(con, con.link, 'a to b', made['a'])
        transmit_counts_agree(second, con.link, 'b to a', made['b'])


case_large_datagrams_between_boards.link = join_link
case_large_datagrams_between_boards.bootargs = TEST_BOOT

def slirp_open_link(log):
    """The networked `make run`'s bridge: libslirp's open network, with a TCP forward from
    127.0.0.1:HPORT to the guest's port 7000."""
    b = bridge_on_free_ports(log, [socket.SOCK_STREAM],
                             lambda p: ['--open', '--hostfwd', 'tcp:127.0.0.1:%d-7000' % p[0]], True)
    b.host_port = b.host_ports[0]
    return b


class OnePage:
    """A host HTTP server on 127.0.0.1 that answers one GET with BODY and closes."""

    BODY = 'a page of the host\n'

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(1)
        self.sock.settimeout(300)
        self.port = self.sock.getsockname()[1]
        self.request = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            c, _ = self.sock.accept()
        except OSError:
            return
        with c:
            c.settimeout(120)
            got = b''
            try:
                while b'\r\n\r\n' not in got:
                    more = c.recv(4096)
                    if not more:
                        break
                    got += more
                self.request = got.decode('latin-1')
                c.sendall(('HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s'
                           % (len(self.BODY), self.BODY)).encode())
            except OSError:
                pass

    def close(self):
        self.sock.close()


class TlsPages:
    """The host's TLS server (openssl s_server) on 127.0.0.1, serving the files of a directory
    of its own: `secure` holds BODY. The toolbox's TLS offers no signature algorithms, which
    leaves a TLS 1.2 server the SHA-1 ones: the server allows them."""

    BODY = 'a page of the host over TLS\n'

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix='varnu-tls.')
        cert, key = os.path.join(self.dir, 'cert.pem'), os.path.join(self.dir, 'key.pem')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
                        '-subj', '/CN=192.0.2.2', '-keyout', key, '-out', cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(self.dir, 'secure'), 'w') as f:
            f.write(self.BODY)
        self.port = free_port(socket.SOCK_STREAM)
        self.log = open(os.path.join(self.dir, 'server.log'), 'w')
        self.proc = subprocess.Popen(['openssl', 's_server', '-accept', '127.0.0.1:%d' % self.port, '-cert', cert,
                                      '-key', key, '-tls1_2', '-cipher', 'ALL:@SECLEVEL=0',
                                      '-sigalgs', 'RSA+SHA1:RSA+SHA256', '-WWW'],
                                     cwd=self.dir, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(100):
            try:
                socket.create_connection(('127.0.0.1', self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        self.close()
        raise Failure('openssl s_server did not listen on %d' % self.port)

    def said(self):
        self.log.flush()
        with open(os.path.join(self.dir, 'server.log')) as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def host_reads(port, timeout=120):
    """What a host program connecting to 127.0.0.1:PORT reads until the far end closes."""
    with socket.create_connection(('127.0.0.1', port), timeout=timeout) as c:
        got = b''
        while True:
            more = c.recv(4096)
            if not more:
                return got.decode('latin-1')
            got += more


def case_board_on_the_user_network(con):
    """What `make run-net` offers at the prompt: udhcpc leases the guest's address from
    libslirp's DHCP server with the gateway as default route, ping and wget (over HTTP, and
    over HTTPS with the toolbox's TLS) reach the host through the gateway's address, and a
    host program reads a board's server through the TCP forward."""
    boot_to_shell(con)
    out = con.run('udhcpc -i eth0 -n -q -t 5; echo st=$?', timeout=180)
    if not re.search(r'(?m)^st=0$', out) or GUEST not in out:
        raise Failure('udhcpc: %r' % out)
    if not re.search(r'inet %s/24 ' % re.escape(GUEST), con.run('ip -4 addr show dev eth0')):
        raise Failure('eth0 has no leased address: %r' % con.run('ip addr show dev eth0'))
    if not re.search(r'(?m)^default via %s dev eth0' % re.escape(GATEWAY), con.run('ip route')):
        raise Failure('no default route through the gateway: %r' % con.run('ip route'))
    out = con.run('ping -c 2 %s; echo st=$?' % GATEWAY, timeout=120)
    if not re.search(r'(?m)^st=0$', out) or '2 packets received' not in out:
        raise Failure('ping to the gateway: %r' % out)
    page = OnePage()
    try:
        out = con.run('wget -q -O - http://%s:%d/hello; echo st=$?' % (GATEWAY, page.port), timeout=180)
        page.thread.join(60)
    finally:
        page.close()
    if not page.request or not page.request.startswith('GET /hello HTTP/1.'):
        raise Failure('the host server saw %r' % page.request)
    if OnePage.BODY.strip() not in out or not re.search(r'(?m)^st=0$', out):
        raise Failure('wget from the host: %r' % out)
    # The same over HTTPS, with the toolbox's own TLS (it does not check the certificate).
    tls = TlsPages()
    try:
        out = con.run('wget -q -O - https://%s:%d/secure; echo st=$?' % (GATEWAY, tls.port), timeout=300)
        said = tls.said()
    finally:
        tls.close()
    if TlsPages.BODY.strip() not in out or not re.search(r'(?m)^st=0$', out):
        raise Failure('wget over HTTPS: %r; the server said %r' % (out, said))

    con.run('nc -l -p 7000 -e echo from-the-board </dev/null >/dev/null 2>&1 &')
    out = con.run('i=0; until netstat -tln | grep -q ":7000 "; do [ $i -ge 60 ] && break; i=$((i+1)); '
                  'sleep 1; done; netstat -tln | grep -c ":7000 "', timeout=180)
    expect_equal('the board listens on 7000', out.strip().splitlines()[-1], '1')
    expect_equal('what the host read through the forward', host_reads(con.link.host_port).strip(), 'from-the-board')


case_board_on_the_user_network.link = slirp_open_link
case_board_on_the_user_network.bootargs = TEST_BOOT

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('uartlink_arp_and_echo_with_slirp', case_arp_and_echo_with_slirp, None),
    ('uartlink_damaged_frames', case_damaged_frames_are_counted_and_skipped, None),
    ('uartlink_udp_through_the_host_forward', case_udp_through_the_host_forward, None),
    ('uartlink_udp_with_a_host_program', case_udp_with_a_host_program, None),
    ('uartlink_two_boards_joined', case_two_boards_joined, None),
    ('uartlink_martian_sources_from_a_board', case_martian_sources_from_a_board, None),
    ('uartlink_large_echoes_with_slirp', case_large_echoes_with_slirp, None),
    ('uartlink_large_datagrams_between_boards', case_large_datagrams_between_boards, None),
    ('uartlink_tcp_stream_from_the_host', case_tcp_stream_from_the_host, None),
    ('uartlink_tcp_stream_to_the_host', case_tcp_stream_to_the_host, None),
    ('uartlink_console_lines_while_the_link_is_busy', case_console_lines_while_the_link_is_busy, None),
    ('uartlink_twenty_tcp_streams_at_once', case_twenty_tcp_streams_at_once, None),
    ('uartlink_tcp_connects_beyond_the_backlog', case_tcp_connects_beyond_the_backlog, None),
    ('uartlink_tcp_over_a_lossy_line_to_the_host', case_tcp_over_a_lossy_line_to_the_host, None),
    ('uartlink_tcp_between_boards_over_a_lossy_line', case_tcp_between_boards_over_a_lossy_line, None),
    ('uartlink_board_on_the_user_network', case_board_on_the_user_network, None),
]
