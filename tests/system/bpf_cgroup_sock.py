"""Programs attached to control groups on socket events.

The case boots the test archive and runs /bin/cgsockck: programs of the cgroup socket,
socket-address and packet types attached to a group of a cgroup2 hierarchy refuse socket
creation or set the new socket's mark and priority, rewrite and refuse binds, refuse a
post-bind port, drop a UDP send and a TCP connect on egress, and drop UDP datagrams on
ingress by the receiving socket's port, on real sockets over lo. A connect program looks the
listener up by its tuple, releases it and binds the socket to 127.0.0.2 (and refuses where no
listener is); a socket-operations program sets a connecting socket's receive buffer.
"""
from console import boot_to_shell, run_checks


def case_bpf_cgroup_sock(con):
    """/bin/cgsockck passes every check."""
    boot_to_shell(con)
    run_checks(con, 'cgsockck', 'cgsockck')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_cgroup_sock', case_bpf_cgroup_sock, None),
]
