"""The XDP redirect maps through the bpf system call, from user space.

The case boots the test archive and runs /bin/xdpmapck at the shell prompt: device and
device-hash maps of interface indexes (creation checks, slot updates, a full hash map that
still takes a replacement, a bridge deleted out of both), a program that may read but not
write a looked-up device-map value, and a CPU map entry's kernel thread "cpumap/0/map:ID"
started by queue size 64 and stopped by queue size 0 and by the map's release; programs
and maps bound to a device refused (lo has no BPF offload; an index that names no device).
"""
from console import boot_to_shell, run_checks


def case_bpf_xdp_maps(con):
    """/bin/xdpmapck's checks of the device and CPU maps all pass."""
    boot_to_shell(con)
    run_checks(con, 'xdpmapck', 'xdpmapck')


case_bpf_xdp_maps.icount = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_xdp_maps', case_bpf_xdp_maps, None),
]
