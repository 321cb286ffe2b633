"""The array map types through the bpf system call, from user space.

The case boots the test archive and runs /bin/bpfmapck at the shell prompt: arrays,
per-CPU arrays, program arrays, cgroup arrays (cgroup2 directories stored, other directories
and removed groups refused) and arrays of maps created, looked up, updated, deleted and
walked; a frozen map refusing updates; the map ids walked and a map reopened by its id; the
fdinfo text of a map descriptor.
"""
from console import boot_to_shell, run_checks


def case_bpf_array_maps(con):
    """/bin/bpfmapck's checks of the array map types all pass."""
    boot_to_shell(con)
    run_checks(con, 'bpfmapck', 'bpfmapck')


case_bpf_array_maps.icount = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_array_maps', case_bpf_array_maps, None),
]
