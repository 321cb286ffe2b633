"""Calls inside BPF programs, from user space.

The case boots the test image (which has the tests' own program type) and runs
/bin/bpfcallck: a program whose main part calls a subprogram, and one that looks up an
array map through the lookup helper and tests the result against NULL, are loaded through
the bpf system call and run on a context; programs that give a helper a number for its map,
chain three subprograms of 200 stack bytes each, or return a pointer to a subprogram's own
stack are refused with their reasons in the verifier's log.
"""
from console import boot_to_shell, run_checks


def case_bpf_calls(con):
    """/bin/bpfcallck passes every check: subprogram call, map lookup, refusals."""
    boot_to_shell(con)
    run_checks(con, 'bpfcallck', 'bpfcallck')


# The program type of the tests' own is the test image's; its in-image suites are not run.
case_bpf_calls.test_image = True
case_bpf_calls.bootargs = 'console=ttyS0,115200 ktest.none'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_calls', case_bpf_calls, None),
]
