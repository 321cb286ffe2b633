"""Netlink from the shell.

The case boots the default initramfs: the boot log registers protocol family 16, /bin/nlck
resolves the controller "nlctrl" by name over a generic-netlink socket (and refuses an unknown
family), dumps the families and reads /proc/net/netlink, whose header is also read with cat,
in the initial and a new network namespace; /bin/nlreq sends raw requests and prints the
answers and acknowledgements with their texts; /bin/tcck configures and dumps queueing
disciplines on the test image.
"""
from console import Failure, boot_to_shell, expect_equal, run_checks

HEADER = 'sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode'


def case_netlink(con):
    """Family 16 registered at boot; nlck's checks; /proc/net/netlink's header in two namespaces."""
    boot_to_shell(con)
    out = con.run('dmesg | grep -c "NET: Registered protocol family 16"')
    expect_equal('the netlink family in the boot log', out.strip(), '1')
    run_checks(con, 'nlck', 'nlck')
    for cmd in ['head -n 1 /proc/net/netlink', 'unshare -n head -n 1 /proc/net/netlink']:
        expect_equal(cmd, con.run(cmd).strip('\r\n'), HEADER)


def case_raw_requests(con):
    """/bin/nlreq: a link dump lists lo and ends; a strict dump with a bad header is refused
    with its text; an unknown request type is refused."""
    boot_to_shell(con)
    out = con.run('nlreq 0 18 0x300 00000000000000000000000000000000; echo st=$?').split('\n')
    if not any(line.startswith('type 16 flags 0x2 ') for line in out) or 'done' not in out[-3:] + out:
        raise Failure('link dump: %r' % out)
    expect_equal('link dump status', out[-1].strip() if out[-1].strip() else out[-2].strip(), 'st=0')
    out = con.run('nlreq -s 0 18 0x300 00000001000000000000000000000000; echo st=$?')
    lines = [line.strip() for line in out.strip().split('\n')]
    expect_equal('strict link dump with a bad header', lines,
                 ['done error -22', 'text: Invalid values in header for link dump request', 'st=1'])
    out = con.run('nlreq 0 108 0; echo st=$?')
    lines = [line.strip() for line in out.strip().split('\n')]
    expect_equal('unknown request type', lines, ['ack error -95', 'st=1'])


def case_tc_qdiscs(con):
    """/bin/tcck on the test image: /proc/net/psched, lo's noqueue root, a simeth end's
    fq_codel root replaced by a pfifo and back; the raw dump of qdiscs answers and ends."""
    boot_to_shell(con)
    out, _ = run_checks(con, 'tcck simeth', 'tcck')
    for want in ['psched: 000003e8 00000040 000f4240 ', 'qdisc noqueue 1 0 ffffffff', 'qdisc fq_codel ']:
        if want not in out:
            raise Failure('tcck output lacks %r: %r' % (want, out))
    out = con.run('nlreq 0 38 0x300 0000000000000000000000000000000000000000; echo st=$?').split('\n')
    if not any(line.startswith('type 36 flags 0x2 ') for line in out) or not any(l.strip() == 'done' for l in out):
        raise Failure('qdisc dump: %r' % out)
    expect_equal('psched', con.run('cat /proc/net/psched').strip()[:27], '000003e8 00000040 000f4240 ')


case_tc_qdiscs.test_image_shell = True
case_tc_qdiscs.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('netlink', case_netlink, None),
    ('netlink_raw_requests', case_raw_requests, None),
    ('netlink_tc_qdiscs', case_tc_qdiscs, None),
]
