"""IPv4 datagram sockets from user space, over the loopback device.

The case boots the test archive and runs /bin/inetck: the boot log's registration of
family 2, then IP_TOS and IP_TTL set, read back and carried to a receiver that asked for
them, packet information received (interface and both addresses) and sent (a short
packet-info message refused), and a port-unreachable error read from the error queue of a
socket with IP_RECVERR, with its extended error, offender and address.

The checks need a datagram transport (UDP) behind the family; until it is in the tree the
case runs only when asked for by name (--only inet_sockets).
"""
from console import boot_to_shell, run_checks


def case_inet_sockets(con):
    """/bin/inetck passes every check; the family was registered at boot."""
    con.wait_for(r'NET: Registered protocol family 2\b', what='the IPv4 family')
    boot_to_shell(con)
    run_checks(con, 'inetck', 'inetck')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('inet_sockets', case_inet_sockets, None),
]
