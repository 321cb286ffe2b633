"""Ping and raw ICMP sockets from user space, over the loopback device.

The case boots the test archive, brings lo up with /bin/ipcfg (which gives it
127.0.0.1/8), opens the ping group range to every group, and runs /bin/pingck (an echo round trip on a ping socket,
/proc/net/icmp's line for a bound identifier, a raw ICMP socket seeing request and reply and,
filtered, only the reply, the refused sends); then the toolbox's ping: one echo to 127.0.0.1
answered, /proc/net/raw's heading, and an unreachable address that gets no answer.
"""
from console import Failure, boot_to_shell, expect_equal, run_checks


def lines_of(con, cmd):
    return [line.strip() for line in con.run(cmd).splitlines() if line.strip()]


def case_raw_ping(con):
    """/bin/pingck passes every check; `ping -c1 127.0.0.1` gets its reply."""
    boot_to_shell(con)
    expect_equal('lo up', lines_of(con, 'ipcfg link lo up; echo st=$?'), ['ok', 'st=0'])
    # lo gets 127.0.0.1/8 when it comes up: adding it again is refused as a duplicate.
    expect_equal('127.0.0.1 on lo', lines_of(con, 'ipcfg addr add 127.0.0.1/8 dev lo; echo st=$?'),
                 ['error -17', 'st=1'])
    con.run("echo '0 2147483647' > /proc/sys/net/ipv4/ping_group_range")
    run_checks(con, 'pingck', 'pingck')
    out = con.run('ping -c1 127.0.0.1; echo st=$?', timeout=120)
    if 'st=0' not in out or '1 packets received' not in out:
        raise Failure('ping -c1 127.0.0.1 got no reply: %r' % out)
    out = con.run('ping -c3 127.0.0.1; echo st=$?', timeout=120)
    if 'st=0' not in out or '3 packets received' not in out:
        raise Failure('ping -c3 127.0.0.1 lost replies: %r' % out)
    heading = lines_of(con, 'head -n1 /proc/net/raw')
    expect_equal('/proc/net/raw heading', heading,
                 ['sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout '
                  'inode ref pointer drops'])
    out = con.run('ping -c1 -W1 10.254.254.254; echo st=$?', timeout=120)
    if 'st=0' in out:
        raise Failure('an address without a route answered: %r' % out)


def case_mroute_control(con):
    """/bin/mroutectl, a routing daemon's calls on a raw IGMP socket over lo: control and its
    refusal to a second daemon, the version, slots and /proc/net/ip_mr_vif, an entry and its
    counters, an upcall for a group without an entry, giving control up."""
    boot_to_shell(con)
    expect_equal('lo up', lines_of(con, 'ipcfg link lo up; echo st=$?'), ['ok', 'st=0'])
    run_checks(con, 'mroutectl', 'mroutectl')
    heading = lines_of(con, 'head -n1 /proc/net/ip_mr_cache')
    expect_equal('/proc/net/ip_mr_cache heading', heading,
                 ['Group    Origin   Iif     Pkts    Bytes    Wrong Oifs'])


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('raw_ping', case_raw_ping, None),
    ('mroute_control', case_mroute_control, None),
]
