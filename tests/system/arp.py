"""ARP in the booted system: /proc/net/arp and the table's default settings.

The case boots the test archive and reads at the shell prompt: /proc/net/arp holds its
heading alone (no IPv4 device has resolved anything), in the initial and in a new network
namespace, the packet handler of EtherType 0x0806 is listed in /proc/net/ptype, and
/proc/sys/net/ipv4/neigh/default shows the table's default parameters.
"""
from console import Failure, boot_to_shell, expect_equal

HEADING = 'IP address       HW type     Flags       HW address            Mask     Device'


def case_proc_net_arp(con):
    """The file of each namespace, and the default parameters' directory."""
    boot_to_shell(con)
    for cmd in ['cat /proc/net/arp', 'unshare -n cat /proc/net/arp']:
        lines = [line.rstrip('\r') for line in con.run(cmd).strip().splitlines()]
        expect_equal(cmd, lines, [HEADING])
    out = con.run('ls -l /proc/net/arp')
    if not out.strip().startswith('-r--r--r--'):
        raise Failure('/proc/net/arp mode: %r' % out)
    ptype = [line.split() for line in con.run('cat /proc/net/ptype').strip().splitlines()[1:]]
    if not any(f and f[0] == '0806' for f in ptype):
        raise Failure('no handler of EtherType 0806 in /proc/net/ptype: %r' % ptype)
    d = '/proc/sys/net/ipv4/neigh/default/'
    values = con.run('(cd %s && cat ucast_solicit mcast_solicit app_solicit proxy_qlen gc_thresh1 '
                     'gc_thresh2 gc_thresh3 unres_qlen_bytes)' % d).split()
    expect_equal('default parameters', values, ['3', '3', '0', '64', '128', '512', '1024', '180224'])


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('arp_proc_net', case_proc_net_arp, None),
]
