"""The eTSEC driver on the test image's two back-to-back controllers (qemu-run.sh --sim-etsec:
register models behind trapped device windows, simulated interrupt lines).

Both interfaces appear as eth0 and eth1 with the tree's addresses; each goes into a network
namespace of its own, comes up on its fixed link, and a 1 MiB TCP stream runs from one to
the other (/bin/streamck, checked by length and CRC on both sides). /bin/etsecck then reads
the statistics (each side's register counters agree with what the other sent), sets and
reads back the ring sizes and the coalescing, is refused a frame count over the limit with
the driver's message, and reads and writes the fixed PHY's registers with the MII requests;
both interfaces then go down (refusing the MII requests there) and up again and carry one
more stream.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, netns, ok

STREAM = 1 << 20


def stats(con, pid, dev):
    out = in_ns(con, pid, 'etsecck stats %s; echo st=$?' % dev)
    if 'st=0' not in out:
        raise Failure('statistics of %s: %r' % (dev, out))
    values = dict(re.findall(r'(?m)^stat (\S+) (\d+)$', out))
    expect_equal('%s statistics count' % dev, re.search(r'(?m)^stats (\d+)$', out).group(1), '57')
    expect_equal('%s counters listed' % dev, len(values), 57)
    return {k: int(v) for k, v in values.items()}


def received(con, path):
    """The receiving streamck's report, once it has written it (it exits after answering)."""
    for _ in range(50):
        out = con.run('cat %s' % path)
        if 'streamck: received' in out or 'streamck: ' in out and 'bad' in out:
            return out
        con.run('sleep 0.2')
    return con.run('cat %s' % path)


def wait_links_up(con):
    for _ in range(50):
        if con.run("dmesg | grep -c ': Link is Up - 1Gbps/Full'").strip() == '2':
            return
        con.run('sleep 0.2')
    raise Failure('the fixed links did not come up: %r' % con.run('dmesg | grep -i link'))


def case_etsec_stream_between_namespaces(con):
    """eth0 and eth1 carry a TCP stream between two namespaces; ethtool and MII requests."""
    boot_to_shell(con)
    expect_equal('/sys/class/net', sorted(con.run('ls /sys/class/net').split()), ['eth0', 'eth1', 'lo'])
    for dev, mac in [('eth0', '02:00:5e:00:00:01'), ('eth1', '02:00:5e:00:00:02')]:
        expect_equal(dev + ' address', con.run('cat /sys/class/net/%s/address' % dev).strip(), mac)
    a, b = netns(con), netns(con)
    ok(con, '1', 'link eth0 netns %s' % a)
    ok(con, '1', 'link eth1 netns %s' % b)
    expect_equal('/sys/class/net after the moves', con.run('ls /sys/class/net').split(), ['lo'])
    # The counters below agree frame for frame only if every frame passes the other
    # controller's address filter. IPv6 on its own sends to groups the peer never joins
    # (listener reports, router and neighbour solicitations), which its controller drops:
    # it stays off on both interfaces.
    for pid, dev in [(a, 'eth0'), (b, 'eth1')]:
        path = '/proc/sys/net/ipv6/conf/%s/disable_ipv6' % dev
        expect_equal('IPv6 off on ' + dev, in_ns(con, pid, 'sh -c "echo 1 > %s; cat %s"' % (path, path)).strip(), '1')
    ok(con, a, 'link eth0 up')
    ok(con, b, 'link eth1 up')
    ok(con, a, 'addr add 192.0.2.1/24 dev eth0')
    ok(con, b, 'addr add 192.0.2.2/24 dev eth1')
    wait_links_up(con)

    con.run('nsenter -t %s -n streamck recv 5001 >/tmp/recv.txt 2>&1 &' % b)
    con.run('sleep 0.5')
    out = in_ns(con, a, 'streamck send 192.0.2.2 5001 %d; echo st=$?' % STREAM, timeout=300)
    if "streamck: sent %d bytes, the peer's count agrees" % STREAM not in out or 'st=0' not in out:
        raise Failure('the stream over eth0: %r' % out)
    recv = received(con, '/tmp/recv.txt')
    if 'streamck: received %d bytes, the counts agree' % STREAM not in recv:
        raise Failure('the receiving side: %r' % recv)

    # The controllers' counters: what eth0 sent eth1 received, frame for frame, and back. The
    # two ends are read one after the other, and a frame of the connection's end may cross
    # between the reads: they are read again until the link is quiet.
    for _ in range(5):
        sa, sb = stats(con, a, 'eth0'), stats(con, b, 'eth1')
        if (sb['rx-packets'], sa['rx-packets']) == (sa['tx-packets'], sb['tx-packets']):
            break
        con.run('sleep 1')
    if sa['tx-packets'] < STREAM // 1500:
        raise Failure('eth0 sent %d frames for %d bytes' % (sa['tx-packets'], STREAM))
    expect_equal('busy errors', (sa['rx-busy-errors'], sb['rx-busy-errors']), (0, 0))
    expect_equal('frames eth0 to eth1', sb['rx-packets'], sa['tx-packets'])
    expect_equal('bytes eth0 to eth1', sb['rx-bytes'], sa['tx-byte-counter'])
    expect_equal('frames eth1 to eth0', sa['rx-packets'], sb['tx-packets'])
    expect_equal('size classes', sum(sa[k] for k in sa if k.startswith('tx-rx-') and k.endswith('-frames')),
                 sa['tx-packets'] + sa['rx-packets'])

    # Rings: the maxima, a new size taken while running, a size that is no power of two refused.
    expect_equal('rings', in_ns(con, a, 'etsecck rings eth0').strip(), 'rings max 256 256 now 256 256')
    expect_equal('rings set', in_ns(con, a, 'etsecck rings eth0 64 128').strip(), 'rings max 256 256 now 64 128')
    out = in_ns(con, a, 'etsecck rings eth0 100 128').strip()
    expect_equal('rings refused', out.splitlines(), ['set: error 22', 'rings max 256 256 now 64 128'])

    # Coalescing: the default (receive count 0, transmit 16 frames, 21 ticks each), a new setting read back in the tick's steps, the frame limit.
    expect_equal('coalescing', in_ns(con, a, 'etsecck coalesce eth0').strip(), 'coalesce rx 10 0 tx 10 16')
    expect_equal('coalescing set', in_ns(con, a, 'etsecck coalesce eth0 100 32 200 64').strip(),
                 'coalesce rx 100 32 tx 200 64')
    out = in_ns(con, a, 'etsecck coalesce eth0 100 256 200 64').strip()
    expect_equal('coalescing over the limit', out.splitlines(), ['set: error 22', 'coalesce rx 100 32 tx 200 64'])
    expect_equal('the refusal in the log',
                 con.run("dmesg | grep -c 'eth0: Coalescing is limited to 255 frames'").strip(), '1')

    # The stream still runs after the rings and coalescing changed under it.
    con.run('nsenter -t %s -n streamck recv 5002 >/tmp/recv2.txt 2>&1 &' % a)
    con.run('sleep 0.5')
    out = in_ns(con, b, 'streamck send 192.0.2.1 5002 %d; echo st=$?' % (STREAM // 4), timeout=300)
    if "the peer's count agrees" not in out or 'st=0' not in out:
        raise Failure('the stream back over eth1: %r' % out)
    if 'the counts agree' not in received(con, '/tmp/recv2.txt'):
        raise Failure('the receiving side of the stream back: %r' % con.run('cat /tmp/recv2.txt'))

    # MII requests on the fixed PHY: its status shows the link and autonegotiation done, its
    # identifier registers read, and a write to the control register is taken.
    bmsr = re.search(r'mii phy (\d+) reg 1 = 0x([0-9a-f]{4})', in_ns(con, a, 'etsecck mii eth0 1'))
    if not bmsr:
        raise Failure('MII status: %r' % in_ns(con, a, 'etsecck mii eth0 1'))
    if int(bmsr.group(2), 16) & 0x24 != 0x24:
        raise Failure('MII status 0x%s: no link or autonegotiation not complete' % bmsr.group(2))
    out = in_ns(con, a, 'etsecck mii eth0 0 0x1140; echo st=$?')
    if 'st=0' not in out or not re.search(r'mii phy \d+ reg 0 = 0x[0-9a-f]{4}', out):
        raise Failure('MII control write: %r' % out)

    # Down and up again: the interrupts are given back and taken again, the rings rebuilt,
    # and the next stream runs.
    ups = int(con.run("dmesg | grep -c ': Link is Up'").strip())
    for pid, dev in [(a, 'eth0'), (b, 'eth1')]:
        ok(con, pid, 'link %s down' % dev)
        # A device that is not running refuses the MII requests.
        expect_equal('MII on %s while down' % dev, in_ns(con, pid, 'etsecck mii %s 1' % dev).strip(), 'get: error 22')
        ok(con, pid, 'link %s up' % dev)
    for _ in range(50):
        if int(con.run("dmesg | grep -c ': Link is Up'").strip()) >= ups + 2:
            break
        con.run('sleep 0.2')
    con.run('nsenter -t %s -n streamck recv 5003 >/tmp/recv3.txt 2>&1 &' % b)
    con.run('sleep 0.5')
    out = in_ns(con, a, 'streamck send 192.0.2.2 5003 65536; echo st=$?', timeout=300)
    if "the peer's count agrees" not in out or 'st=0' not in out:
        raise Failure('the stream after down and up: %r' % out)


case_etsec_stream_between_namespaces.test_image = True
case_etsec_stream_between_namespaces.bootargs = 'console=ttyS0,115200 ktest.none'
case_etsec_stream_between_namespaces.runner_args = ['--sim-etsec']

CASES = [
    ('etsec_stream_between_namespaces', case_etsec_stream_between_namespaces, None),
]
