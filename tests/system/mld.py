"""MLD's files in the booted system: /proc/net/igmp6 lists the all-nodes group that every IPv6
device joins (never reported, so its flags carry 0x8 and its timer is 0), /proc/net/mcfilter6
starts with its header, and /proc/net/anycast6 is there and readable.
"""
from console import Failure, boot_to_shell

ALL_NODES = 'ff020000000000000000000000000001'
MCFILTER6_HEADER = 'Idx Device                Multicast Address                   Source Address    INC    EXC'


def case_mld_proc_files(con):
    """The three files, and the all-nodes group of the loopback device."""
    boot_to_shell(con)
    groups = con.run('cat /proc/net/igmp6').splitlines()
    lo = [line.split() for line in groups if ' lo ' in line and ALL_NODES in line]
    if not lo:
        raise Failure('no all-nodes group on lo in /proc/net/igmp6: %r' % groups)
    fields = lo[0]
    if len(fields) != 6 or int(fields[4], 16) & 0x8 == 0 or fields[5] != '0':
        raise Failure('all-nodes line not as expected: %r' % fields)
    header = con.run('head -n 1 /proc/net/mcfilter6').strip()
    if header != MCFILTER6_HEADER:
        raise Failure('mcfilter6 header: %r' % header)
    out = con.run('cat /proc/net/anycast6 > /dev/null; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('/proc/net/anycast6 not readable: %r' % out)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('mld_proc_files', case_mld_proc_files, None),
]
