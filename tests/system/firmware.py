"""The firmware loader on the emulated board: /bin/fwck with the test module vmod_fw.

The case boots the test archive and runs /bin/fwck at the shell prompt, which loads
vmod_fw from /lib/modules with finit_module; the module's initialisation requests
"varnu/ktest-fw.bin", which the initramfs carries under /lib/firmware, and its parameter
files show the size and whether the bytes were the file's, and that a direct request of a
missing name failed with -ENOENT without a warning. Then the module unloads.
"""
import re

from console import boot_to_shell, expect_equal, run_checks


def case_fwck(con):
    """/bin/fwck's checks all pass, one result line each."""
    boot_to_shell(con)
    out, total = run_checks(con, 'fwck', 'fwck', timeout=120)
    expect_equal('result lines', len(re.findall(r'(?m)^fwck: ok ', out)), total)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('firmware_from_the_initramfs', case_fwck, None),
]
