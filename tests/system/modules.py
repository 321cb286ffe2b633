"""Loadable modules on the emulated board: /bin/modck's round trip.

The case boots the default initramfs and runs /bin/modck at the shell prompt, which loads
the test modules of /lib/modules (vmod_base from a buffer with init_module, vmod_user with
parameters and vmod_perm from files with finit_module), checks that vmod_user's
initialisation called vmod_base and was called back, the /proc/modules lines with their
users and states, the parameter files under /sys/module/vmod_user/parameters, the refusals
(a second load, unloading a used module or one without exit function) and unloads the
others, users first. Then /proc/modules still lists the permanent module alone.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks


def case_modck(con):
    """/bin/modck's checks all pass, one result line each."""
    boot_to_shell(con)
    out, total = run_checks(con, 'modck', 'modck')
    expect_equal('result lines', len(re.findall(r'(?m)^modck: ok ', out)), total)
    lines = con.run('cat /proc/modules').strip().splitlines()
    if len(lines) != 1 or not re.fullmatch(r'vmod_perm [1-9]\d* 0 \[permanent\], Live 0x00000000', lines[0]):
        raise Failure('/proc/modules after the round trip: %r' % lines)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('modules_round_trip', case_modck, None),
]
