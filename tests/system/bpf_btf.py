"""BTF type descriptions from user space.

The case boots the test archive and runs /bin/btfck: a blob of integers, an array,
structs and a function, built in the program, is loaded through the bpf system call with the
checking log (its header and type lines), described by its descriptor's fdinfo text and its
information record (the blob copied back), found by id and in the id walk until the last
descriptor goes; bad blobs are refused with their errors and log texts (header, sections,
record checks, loops, the resolution depth, functions), and so are bad log requests; array
maps are created against the blob's types (their information names it, a spin lock counts
only where it belongs); an unprivileged caller is refused.
"""
from console import boot_to_shell, run_checks


def case_bpf_btf(con):
    """/bin/btfck passes every check: load and log, object, refusals, maps, privilege."""
    boot_to_shell(con)
    run_checks(con, 'btfck', 'btfck')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_btf', case_bpf_btf, None),
]
