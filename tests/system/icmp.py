"""ICMP's settings in the booted system: the files under /proc/sys/net/ipv4 with their defaults,
a write that takes effect and a value out of range that is refused, and a new network namespace
that starts from the defaults again.
"""
from console import Failure, boot_to_shell, expect_equal

SETTINGS = ['icmp_echo_ignore_all', 'icmp_echo_ignore_broadcasts', 'icmp_ignore_bogus_error_responses',
            'icmp_ratelimit', 'icmp_ratemask', 'icmp_errors_use_inbound_ifaddr', 'ip_default_ttl']
# icmp_ratelimit shows milliseconds; the mask is types 3, 4, 11 and 12.
DEFAULTS = ['0', '1', '1', '1000', '6168', '0', '64']


def read(con, names, prefix=''):
    return con.run("%ssh -c 'cd /proc/sys/net/ipv4 && cat %s'" % (prefix, ' '.join(names))).split()


def case_icmp_settings(con):
    """Defaults, the global bucket's two files, a write, a refusal and a fresh namespace."""
    boot_to_shell(con)
    expect_equal('namespace settings', read(con, SETTINGS), DEFAULTS)
    expect_equal('global bucket', read(con, ['icmp_msgs_per_sec', 'icmp_msgs_burst']), ['1000', '50'])
    con.run('echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all')
    expect_equal('after a write', read(con, ['icmp_echo_ignore_all']), ['1'])
    out = con.run('echo 2 > /proc/sys/net/ipv4/icmp_echo_ignore_all; echo rc=$?')
    if 'rc=0' in out:
        raise Failure('a value above the range was taken: %r' % out)
    expect_equal('after a refused write', read(con, ['icmp_echo_ignore_all']), ['1'])
    expect_equal('a new namespace', read(con, SETTINGS, 'unshare -n '), DEFAULTS)
    con.run('echo 0 > /proc/sys/net/ipv4/icmp_echo_ignore_all')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('icmp_settings', case_icmp_settings, None),
]
