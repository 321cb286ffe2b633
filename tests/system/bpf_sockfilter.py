"""Socket-filter programs loaded through the bpf system call, from user space.

The case boots the test archive and runs /bin/sockfiltck at the shell prompt: filters
loaded with program type 1 and attached with socket option 50 to a UDP socket bound on lo keep
or drop its datagrams by their first payload byte (a packet load), by their length (a context
load, and two one-byte loads of the length word) and by payload bytes copied with the
byte-reading helper; an unprivileged user's filter; the filter's runs counted in the program's
information while the statistics switch is on; a filter replaced on a live socket and detached;
a map descriptor, a closed descriptor and a short option refused; reading a loaded filter back
refused; and a test run of a filter on a frame given to the test-run command.
"""
from console import boot_to_shell, run_checks


def case_bpf_socket_filter(con):
    """/bin/sockfiltck's checks of loaded socket filters all pass."""
    boot_to_shell(con)
    run_checks(con, 'sockfiltck', 'sockfiltck')


case_bpf_socket_filter.icount = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_socket_filter', case_bpf_socket_filter, None),
]
