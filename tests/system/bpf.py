"""The bpf system call from user space.

The case boots the test archive and runs /bin/bpfck: the attribute record's size rules
(size 0 read as zeros, a non-zero byte past 112, more than a page, an address above user
space, unknown commands), array maps created with good and bad attributes, their element
commands, freezing and the descriptor's fdinfo text, the id walk and descriptors by id, and
the unprivileged_bpf_disabled switch, under which a caller without CAP_SYS_ADMIN gets -EPERM
even for a lookup on a map it holds. A second case runs /bin/bpfprogck: programs of the test
image's own type loaded through the call, run on a context, described by their information
record (privileged and not) and fdinfo text, found by id, and the load's refusals; a third
(`bpfprogck dump`) reads the translated instructions of a program that uses a map.
"""
from console import Failure, boot_to_shell, run_checks


def case_bpf_syscall(con):
    """/bin/bpfck passes every check and leaves the privilege switch off."""
    boot_to_shell(con)
    run_checks(con, 'bpfck', 'bpfck')
    out = con.run('cat /proc/sys/kernel/unprivileged_bpf_disabled')
    if out.strip() != '0':
        raise Failure('the switch was left at %r' % out)


def case_bpf_prog_load(con):
    """/bin/bpfprogck passes every check: load, test run, information, refusals and ids."""
    boot_to_shell(con)
    run_checks(con, 'bpfprogck', 'bpfprogck')


def case_bpf_prog_dump(con):
    """`bpfprogck dump`: the translated instructions of a program that uses a map show the
    map's id where the verifier put its address, and helper calls without their target."""
    boot_to_shell(con)
    run_checks(con, 'bpfprogck dump', 'bpfprogck')


# The program type of the tests' own is the test image's; its in-image suites are not run.
for _case in (case_bpf_prog_load, case_bpf_prog_dump):
    _case.test_image = True
    _case.bootargs = 'console=ttyS0,115200 ktest.none'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_syscall', case_bpf_syscall, None),
    ('bpf_prog_load', case_bpf_prog_load, None),
    ('bpf_prog_dump', case_bpf_prog_dump, None),
]
