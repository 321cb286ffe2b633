"""Neighbour discovery and ICMPv6 in the booted system: the IPv6 neighbour table's default
settings under /proc/sys/net/ipv6/neigh/default, the ICMPv6 settings under
/proc/sys/net/ipv6/icmp with their defaults (again in a new network namespace), a write of a
deprecated tick-valued name that warns, the ICMPv6 lines of /proc/net/snmp6, and the table as
`ip -6 neigh` lists it.
"""
from console import Failure, boot_to_shell, expect_equal

NEIGH = ['mcast_solicit', 'ucast_solicit', 'app_solicit', 'retrans_time_ms', 'base_reachable_time_ms',
         'delay_first_probe_time', 'gc_stale_time', 'proxy_qlen', 'gc_interval', 'gc_thresh1', 'gc_thresh2',
         'gc_thresh3']
NEIGH_DEFAULTS = ['3', '3', '0', '1000', '30000', '5', '60', '64', '30', '128', '512', '1024']
ICMP = ['ratelimit', 'echo_ignore_all', 'echo_ignore_multicast', 'echo_ignore_anycast', 'ratemask']
# The mask: every error type but packet too big.
ICMP_DEFAULTS = ['1000', '0', '0', '0', '0-1,3-127']


def read(con, directory, names, prefix=''):
    return con.run("%ssh -c 'cd %s && cat %s'" % (prefix, directory, ' '.join(names))).split()


def case_ipv6_nd_settings(con):
    """The table's and ICMPv6's settings, per namespace, and the counters ICMPv6 keeps."""
    boot_to_shell(con)
    expect_equal('neighbour defaults', read(con, '/proc/sys/net/ipv6/neigh/default', NEIGH), NEIGH_DEFAULTS)
    expect_equal('ICMPv6 settings', read(con, '/proc/sys/net/ipv6/icmp', ICMP), ICMP_DEFAULTS)
    expect_equal('ICMPv6 settings of a new namespace', read(con, '/proc/sys/net/ipv6/icmp', ICMP, 'unshare -n '),
                 ICMP_DEFAULTS)
    # The tick-valued name reads as it is and warns (once per process name: the log has it).
    expect_equal('retrans_time', con.run('cat /proc/sys/net/ipv6/neigh/default/retrans_time').split()[-1:], ['250'])
    warned = con.run('dmesg | grep -c "neigh.default.retrans_time - use net.ipv6.neigh.default.retrans_time_ms"')
    if not warned.split() or warned.split()[-1] == '0':
        raise Failure('no deprecation warning for retrans_time: %r' % warned)
    con.run('echo 2000 > /proc/sys/net/ipv6/neigh/default/retrans_time_ms')
    expect_equal('after a write', read(con, '/proc/sys/net/ipv6/neigh/default', ['retrans_time_ms']), ['2000'])
    con.run('echo 1000 > /proc/sys/net/ipv6/neigh/default/retrans_time_ms')
    snmp6 = con.run("grep -E '^Icmp6(InMsgs|InErrors|OutMsgs|OutErrors|InCsumErrors)' /proc/net/snmp6 | wc -l")
    expect_equal('ICMPv6 counters in snmp6', snmp6.split()[-1:], ['5'])
    out = con.run('ip -6 neigh; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('ip -6 neigh failed: %r' % out)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_nd_settings', case_ipv6_nd_settings, None),
]
