"""The "bpf" file system.

The case boots the test archive and runs /bin/bpffsck: mounts of the file system with
their options shown in /proc/mounts (mode=700 shown, mode=1777 and unknown options not), maps
and programs pinned and taken back by path, the refusals (outside a bpf mount, an existing
name, a dotted name, both file flags, a read-only get without read permission), open(2) of a
pinned object, and a map that outlives its unlinked entry and the unmount. A second case
(`bpffsck btf`) reads a pinned array whose key and value BTF describes as text.
"""
from console import boot_to_shell, run_checks


def case_bpf_fs(con):
    """/bin/bpffsck passes every check."""
    boot_to_shell(con)
    run_checks(con, 'bpffsck', 'bpffsck')


def case_bpf_fs_map_text(con):
    """`bpffsck btf`: a pinned typed array reads as the header lines and its elements."""
    boot_to_shell(con)
    run_checks(con, 'bpffsck btf', 'bpffsck')


CASES = [
    ('bpf_fs', case_bpf_fs, None),
    ('bpf_fs_map_text', case_bpf_fs_map_text, None),
]
