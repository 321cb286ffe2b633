"""Netlink from the shell.

The case boots the default initramfs: the boot log registers protocol family 16, /bin/nlck
resolves the controller "nlctrl" by name over a generic-netlink socket (and refuses an unknown
family), dumps the families and reads /proc/net/netlink, whose header is also read with cat,
in the initial and a new network namespace; /bin/nlreq sends raw requests and prints the
answers and acknowledgements with their texts.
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


def case_devlink(con):
    """The test image's simeth instance through the family "devlink": devlinkck resolves the
    family, dumps the instance and its two ports and gets the e-switch."""
    boot_to_shell(con)
    out = con.run('dmesg | grep -c "simeth: devlink instance platform/simeth.0 with ports"')
    expect_equal('the instance in the boot log', out.strip(), '1')
    run_checks(con, 'devlinkck', 'devlinkck')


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


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('netlink', case_netlink, None),
    ('netlink_raw_requests', case_raw_requests, None),
    ('netlink_devlink', case_devlink, None),
    ('netlink_devlink_objects', case_devlink_objects, None),
]
