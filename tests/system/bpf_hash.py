"""The hash map types through the bpf system call, from user space.

The case boots the test image (whose program type of the tests' own looks keys up) and runs
/bin/bpfhashck: creation checks; the hash and per-CPU hash, preallocated or not, refusing a
new key when full while replacing still works; update flags and delete; per-CPU values in
8-byte slots; LRU hashes that never fill and evict keys a program did not look up; LRU and
zero-seed maps refused without CAP_SYS_ADMIN; one walk order from two zero-seed maps; a
hash of maps storing an inner map by descriptor; updates and deletes from a program.
"""
from console import boot_to_shell, run_checks


def case_bpf_hash_maps(con):
    """/bin/bpfhashck's checks of the hash map types all pass."""
    boot_to_shell(con)
    run_checks(con, 'bpfhashck', 'bpfhashck')


case_bpf_hash_maps.icount = True
case_bpf_hash_maps.test_image = True
case_bpf_hash_maps.bootargs = 'console=ttyS0,115200 ktest.none'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_hash_maps', case_bpf_hash_maps, None),
]
