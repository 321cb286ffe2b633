"""Netlink from the shell.

The case boots the test archive: the boot log registers protocol family 16, /bin/nlck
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
    with its text; an unknown request type is refused; namespace ids are assigned, refused a
    second time, reported and dumped."""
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
    # Namespace ids: the namespace of process 1 (this one) gets the lowest free id, once; it is
    # reported by process and dumped.
    peer = '00000000' + '00080001ffffffff' + '0008000200000001'
    for what, cmd, want in [
            ('assign', 'nlreq 0 88 5 ' + peer, ['ack error 0', 'st=0']),
            ('assign again', 'nlreq 0 88 5 ' + peer,
             ['ack error -17', 'text: Peer netns already has a nsid assigned', 'offset: 28', 'st=1']),
            ('report', 'nlreq 0 90 5 000000000008000200000001', ['type 88 flags 0x0 len 28', 'ack error 0', 'st=0']),
            ('dump', 'nlreq 0 90 0x301 00000000', ['type 88 flags 0x2 len 28', 'done', 'st=0']),
            ('missing peer', 'nlreq 0 90 5 00000000',
             ['ack error -22', 'text: Peer netns reference is missing', 'st=1'])]:
        out = con.run(cmd + '; echo st=$?')
        expect_equal('namespace id ' + what, [line.strip() for line in out.strip().split('\n')], want)


def case_sock_diag(con):
    """/bin/nlreq on protocol 4: the socket-diagnostics registry answers every namespace's
    requests; with no family handler registered, a dump of the Unix family is not found, and
    malformed requests are refused."""
    boot_to_shell(con)
    for what, req, want in [
        ('one-byte payload', 'nlreq 4 20 0 01', 'ack error -22'),
        ('family 45', 'nlreq 4 20 0 2d00', 'ack error -22'),
        ('unknown type', 'nlreq 4 22 0 0100', 'ack error -22'),
        ('Unix family without a handler', 'nlreq 4 20 0x300 0100', 'ack error -2'),
        ('destroy without a handler', 'nlreq 4 21 0 0100', 'ack error -2'),
        ('old IPv4 request', 'nlreq 4 18 0x300 0200', 'ack error -95'),
        ('in a new namespace', 'unshare -n nlreq 4 20 0 01', 'ack error -22'),
    ]:
        out = con.run(req + '; echo st=$?')
        lines = [line.strip() for line in out.strip().split('\n')]
        expect_equal(what, lines, [want, 'st=1'])


def case_neighbour_and_rule_requests(con):
    """/bin/nlreq reaches the neighbour and rule handlers: their refusals with the texts, and
    the dumps of a family that has no neighbour table and no rules."""
    boot_to_shell(con)
    rows = [
        ('neighbour add without an address',
         'nlreq 0 28 0x400 0c0000000000000100800000',
         ['ack error -22', 'text: Network address not specified', 'st=1']),
        ('neighbour add for a family without a table',
         'nlreq 0 28 0x400 0c0000000000000100800000000800010a000001',
         ['ack error -97', 'st=1']),
        ('strict neighbour dump with a device in the header',
         'nlreq -s 0 30 0x300 000000000000000100000000',
         ['done error -22', 'text: Invalid values in header for neighbor dump request', 'st=1']),
        ('neighbour table dump of a family without a table', 'nlreq 0 66 0x300 0c000000', ['done', 'st=0']),
        ('rule dump of a family without rules', 'nlreq 0 34 0x300 0c0000000000000000000000',
         ['done error -97', 'st=1']),
        ('rule add for a family without rules',
         'nlreq 0 32 0x400 0c0000000000000100000000',
         ['ack error -97', 'text: Rule family not supported', 'st=1']),
        ('strict rule dump with a table in the header',
         'nlreq -s 0 34 0x300 000000000100000000000000',
         ['done error -22', 'text: Invalid values in header for fib rule dump request', 'st=1']),
    ]
    for what, cmd, expect in rows:
        out = con.run(cmd + '; echo st=$?')
        expect_equal(what, [line.strip() for line in out.strip().split('\n')], expect)


def case_devlink(con):
    """The test image's simeth instance through the family "devlink": devlinkck resolves the
    family, dumps the instance and its two ports and gets the e-switch; each end's
    phys_port_name is its devlink port's name."""
    boot_to_shell(con)
    out = con.run('dmesg | grep -c "simeth: devlink instance platform/simeth.0 with ports"')
    expect_equal('the instance in the boot log', out.strip(), '1')
    run_checks(con, 'devlinkck', 'devlinkck')
    # The ports' names reach the devices' sysfs files through their devlink ports.
    out = con.run('dmesg | sed -n "s/.*with ports \\([^ ]*\\) and \\([^ ]*\\)$/\\1 \\2/p"')
    ends = out.strip().split()
    expect_equal('the two ends', len(ends), 2)
    for number, end in enumerate(ends):
        out = con.run('cat /sys/class/net/%s/phys_port_name' % end)
        expect_equal('phys_port_name of ' + end, out.strip(), 'p%d' % number)


case_devlink.test_image = True
case_devlink.bootargs = 'console=ttyS0,115200 ktest.none simeth.devlink'


def case_devlink_objects(con):
    """The simeth instance's parameter, health reporter and region through the family
    "devlink": dlobjck sets and reads max_macs, diagnoses and dumps the reporter "wire", and
    reads and deletes the snapshot of the region "wire-config"."""
    boot_to_shell(con)
    run_checks(con, 'dlobjck', 'dlobjck')


case_devlink_objects.test_image = True
case_devlink_objects.bootargs = 'console=ttyS0,115200 ktest.none simeth.devlink'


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


case_tc_qdiscs.test_image = True
case_tc_qdiscs.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


def case_tc_filters(con):
    """/bin/tcfck on the test image: a "testmark" filter on a simeth end's fq_codel root drops
    frames by their mark and, replaced, passes them; get, dump, delete, chains and the texts of
    refused requests; a bound "tact" action drops and mirrors, counted in the action dump; an
    extended-match tree selects frames by a payload byte; fq_codel's flow classes dumped with
    their queue counters on a stalled end, and the class requests it refuses."""
    boot_to_shell(con)
    out, _ = run_checks(con, 'tcfck', 'tcfck')
    dev = [line.split()[1] for line in out.split('\n') if line.startswith('dev ')]
    if not dev:
        raise Failure('tcfck named no device: %r' % out)
    # The guest idles past the transmit watchdog's period: no end may be left with a queue
    # that stands stopped (its report would be a fault report).
    con.run('sleep 12')


case_tc_filters.test_image = True
case_tc_filters.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


def case_netfilter_hooks(con):
    """/bin/nfhck on the test image: netfilter hooks placed from user space through the test
    image's socket-option range count, drop in priority order and log UDP datagrams over lo."""
    boot_to_shell(con)
    run_checks(con, 'nfhck', 'nfhck')


case_netfilter_hooks.test_image = True
case_netfilter_hooks.bootargs = 'console=ttyS0,115200 ktest.none'


def case_nexthop_requests(con):
    """/bin/nlreq reaches the nexthop messages: groups with a weight byte of 255 or one id twice
    are refused with their texts, deleting an id without object answers -ENOENT, and a dump of
    an empty tree ends at once."""
    boot_to_shell(con)
    grp = '0000000000000000'  # family 0, scope 0, protocol 0, reserved 0, flags 0
    for what, cmd, want in [
            ('weight 255', 'nlreq 0 104 0x405 ' + grp + '000c0002' + '00000001ff000000',
             ['ack error -22', 'text: Invalid value for weight', 'st=1']),
            ('one id twice', 'nlreq 0 104 0x405 ' + grp + '00140002' + '0000000100000000' + '0000000101000000',
             ['ack error -22', 'text: Nexthop id can not be used twice in a group', 'st=1']),
            ('delete a missing id', 'nlreq 0 105 5 ' + grp + '000800010000002a', ['ack error -2', 'st=1']),
            ('dump', 'nlreq 0 106 0x301 ' + grp, ['done', 'st=0'])]:
        out = con.run(cmd + '; echo st=$?')
        expect_equal('nexthop ' + what, [line.strip() for line in out.strip().split('\n')], want)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('netlink', case_netlink, None),
    ('netlink_raw_requests', case_raw_requests, None),
    ('sock_diag_requests', case_sock_diag, None),
    ('netlink_neighbour_and_rule_requests', case_neighbour_and_rule_requests, None),
    ('netlink_devlink', case_devlink, None),
    ('netlink_devlink_objects', case_devlink_objects, None),
    ('netlink_tc_qdiscs', case_tc_qdiscs, None),
    ('netlink_nexthop_requests', case_nexthop_requests, None),
    ('netlink_tc_filters', case_tc_filters, None),
    ('netfilter_hooks', case_netfilter_hooks, None),
]
