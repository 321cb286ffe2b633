"""IPv6 socket options and control messages from user space, over ::1.

The case boots the test archive and runs /bin/ip6optck on raw ICMPv6 sockets: options
set and read back with their range errors, an echo request to ::1 whose hop limit comes from
the send's control data and is seen again with the packet-info message naming lo, the reply
after it, the socket's own hop limit, an empty error queue, a flow label reserved and
listed in /proc/net/ip6_flowlabel (whose heading the case reads too), and datagrams of UDP,
UDP-Lite and a raw protocol carrying destination options of 8 bytes up to the largest the
socket option (2040) and a control message (2048) take, read back whole with their options,
and network namespaces whose raw sockets closed with a datagram still corked, each freed
(a user namespace's limit of one lets the next be made only then).
"""
from console import boot_to_shell, expect_equal, run_checks

FLOWLABEL_HEADING = 'Label S Owner  Users  Linger Expires  Dst                              Opt'


def case_sockopt(con):
    """/bin/ip6optck passes every check; the flow-label file shows its heading."""
    boot_to_shell(con)
    run_checks(con, 'ip6optck', 'ip6optck')
    heading = con.run('head -n1 /proc/net/ip6_flowlabel').replace('\r', '').strip('\n')
    expect_equal('/proc/net/ip6_flowlabel heading', heading, FLOWLABEL_HEADING)


CASES = [
    ('ipv6_sockopt', case_sockopt, None),
]
