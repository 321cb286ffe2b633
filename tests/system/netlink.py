"""Netlink from the shell.

The case boots the default initramfs: the boot log registers protocol family 16, /bin/nlck
resolves the controller "nlctrl" by name over a generic-netlink socket (and refuses an unknown
family), dumps the families and reads /proc/net/netlink, whose header is also read with cat,
in the initial and a new network namespace.
"""
from console import boot_to_shell, expect_equal, run_checks

HEADER = 'sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode'


def case_netlink(con):
    """Family 16 registered at boot; nlck's checks; /proc/net/netlink's header in two namespaces."""
    boot_to_shell(con)
    out = con.run('dmesg | grep -c "NET: Registered protocol family 16"')
    expect_equal('the netlink family in the boot log', out.strip(), '1')
    run_checks(con, 'nlck', 'nlck')
    for cmd in ['head -n 1 /proc/net/netlink', 'unshare -n head -n 1 /proc/net/netlink']:
        expect_equal(cmd, con.run(cmd).strip('\r\n'), HEADER)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('netlink', case_netlink, None),
]
