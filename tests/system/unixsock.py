"""Unix-domain sockets from the shell.

The boot log names the family's registration; /bin/unixck runs its checks in the booted
system (pairs of the three types, a path listener that another process connects to, a
descriptor passed from one process to another with the 253-descriptor limit, a closed
descriptor refused and no reference lost, credentials, automatic and abstract names in
/proc/net/unix, and a socket held only by its own queue collected); /proc/net/unix keeps
its header.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks

HEADER = 'Num       RefCount Protocol Flags    Type St Inode Path'


def case_unixck(con):
    """The family is registered at boot and every check of /bin/unixck passes."""
    boot_to_shell(con)
    con.wait_for(r'NET: Registered protocol family 1\n', what='the Unix family registration')
    run_checks(con, 'unixck', 'unixck', timeout=600)
    lines = con.run('cat /proc/net/unix').rstrip('\n').split('\n')
    expect_equal('the /proc/net/unix header', lines[0], HEADER)
    for line in lines[1:]:
        if not re.match(r'^\S+: [0-9A-F]{8} 00000000 000[01]0000 000[125] 0[1-4] [ \d]{5}\d*( \S+)?$', line):
            raise Failure('a /proc/net/unix line out of form: %r' % line)
    # "max_dgram_qlen" per namespace; nothing of net/unix in a namespace a user owns.
    out = con.run('unshare -n sh -c "echo 20 > /proc/sys/net/unix/max_dgram_qlen; '
                  'cat /proc/sys/net/unix/max_dgram_qlen"; cat /proc/sys/net/unix/max_dgram_qlen')
    expect_equal('max_dgram_qlen per namespace', out.split(), ['20', '10'])
    out = con.run('unshare -U -r -n ls /proc/sys/net/unix | wc -l')
    expect_equal('net/unix of a user-owned namespace', out.strip(), '0')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('unix_sockets', case_unixck, None),
]
