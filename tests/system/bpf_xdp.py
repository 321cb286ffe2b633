"""Generic XDP from user space: /bin/xdpck loads XDP programs through the bpf system call and
attaches them to a simeth end through a link message in generic mode. Frames from the peer
meet each program: PASS reaches the end's packet socket, DROP does not, TX comes back out to
the peer and a redirect leaves through a second pair. The link dump shows the generic mode
and the program's id until the detach, and a packet pointer kept across bpf_xdp_adjust_head is
refused by the verifier. A program that looks a UDP socket up by its tuple drops frames while
the socket is bound and passes them before and after. Beside XDP, a classifier's test run sets
a tunnel key on its buffer and reads it back, and stream-parser, message and flow-dissector
programs load or are refused by their types' rules (a socket-map helper as a
misconfiguration); a flow dissector takes the namespace's slot once, is reported by the query,
detaches, and its test run returns its keys.
"""
from console import boot_to_shell, run_checks


def case_bpf_xdp(con):
    """/bin/xdpck's checks of generic XDP on simeth all pass."""
    boot_to_shell(con)
    run_checks(con, 'xdpck', 'xdpck')


case_bpf_xdp.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'
case_bpf_xdp.icount = True
# The simeth pairs are the test image's; its own suites are not run first.
case_bpf_xdp.test_image = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_xdp', case_bpf_xdp, None),
]
