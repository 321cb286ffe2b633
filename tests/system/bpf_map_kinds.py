"""The prefix trie, queue, stack and reuseport socket array map types, from user space.

The case boots the test archive and runs /bin/bpfmapkindck at the shell prompt: a trie
holding 10.0.0.0/8 and 10.1.0.0/16 answering 10.1.2.3 with the /16, its get-next order (more
specific prefixes first) and a full trie refusing even a replacement; queues and stacks of
three values (the fourth push refused, or dropping the oldest with flag 2, pops in both
orders); and the socket array over UDP and TCP sockets on 127.0.0.1: bound and listening
sockets with port reuse taken, a connected or a plain listening socket and a Unix-domain
socket refused, one slot per socket, cookies read back, a closed socket leaving its slot.
"""
from console import boot_to_shell, run_checks


def case_bpf_map_kinds(con):
    """/bin/bpfmapkindck's checks of the trie, queue, stack, socket array and socket-local storage
    all pass."""
    boot_to_shell(con)
    run_checks(con, 'bpfmapkindck', 'bpfmapkindck')


case_bpf_map_kinds.icount = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_map_kinds', case_bpf_map_kinds, None),
]
