"""Loadable modules on the emulated board: /bin/modck's round trip.

The case boots the test archive and runs /bin/modck at the shell prompt, which loads
the test modules of /lib/modules (vmod_base from a buffer with init_module, vmod_user with
parameters and vmod_perm from files with finit_module), checks that vmod_user's
initialisation called vmod_base and was called back, the /proc/modules lines with their
users and states, the parameter files under /sys/module/vmod_user/parameters, the refusals
(a second load, unloading a used module or one without exit function) and unloads the
others, users first. Then /proc/modules still lists the permanent module alone.

The helper case points the kernel's "modprobe" setting and /sys/kernel/uevent_helper at
scripts on a tmpfs: a mount of an unknown file-system type runs the module loader with
"-q -- fs-TYPE", whose exit status reaches the kernel (a loader that exits 0 but loads
nothing draws the "succeeded, but still no fs?" warning, one that exits 3 does not), and a
uevent written to a device's uevent file runs the hot-plug program with the subsystem and the
event's environment.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks
from tmpfs import ok, status


def case_modck(con):
    """/bin/modck's checks all pass, one result line each."""
    boot_to_shell(con)
    out, total = run_checks(con, 'modck', 'modck')
    expect_equal('result lines', len(re.findall(r'(?m)^modck: ok ', out)), total)
    lines = con.run('cat /proc/modules').strip().splitlines()
    if len(lines) != 1 or not re.fullmatch(r'vmod_perm [1-9]\d* 0 \[permanent\], Live 0x00000000', lines[0]):
        raise Failure('/proc/modules after the round trip: %r' % lines)


def case_helpers_start_programs(con):
    """The module loader and the hot-plug program are user programs the helper starts."""
    boot_to_shell(con)
    ok(con, 'mkdir /c && mount -t tmpfs tm /c')
    ok(con, "printf '#!/bin/sh\\necho \"modprobe $*\" >> /c/log\\nexit $(cat /c/status)\\n' > /c/mp")
    ok(con, "printf '#!/bin/sh\\necho \"hotplug $1 $ACTION $DEVPATH\" >> /c/log\\n' > /c/hp")
    ok(con, 'chmod 755 /c/mp /c/hp && echo 3 > /c/status && echo /c/mp > /proc/sys/kernel/modprobe')
    start = con.mark()
    st, _ = status(con, 'mkdir /c/m && mount -t varnufs none /c/m')
    if st == 0:
        raise Failure('a mount of an unknown type succeeded')
    expect_equal('what the loader was given', con.run('cat /c/log').strip(), 'modprobe -q -- fs-varnufs')
    if 'succeeded, but still no fs' in con.text(start):
        raise Failure('the loader exited 3, but the kernel took it for a success')
    ok(con, 'echo 0 > /c/status')
    start = con.mark()
    status(con, 'mount -t otherfs none /c/m')
    if 'request_module fs-otherfs succeeded, but still no fs?' not in con.text(start):
        raise Failure('the loader exited 0, but the kernel did not take it for a success: %r' % con.text(start))

    ok(con, ': > /c/log && echo /c/hp > /sys/kernel/uevent_helper')
    ok(con, 'echo change > /sys/class/tty/ttyS0/uevent')
    # The hot-plug program runs without anybody waiting for it.
    line = ''
    for _ in range(50):
        line = con.run('cat /c/log').strip()
        if line:
            break
        con.run('sleep 0.1')
    expect_equal('what the hot-plug program was given', line,
                 'hotplug tty change /devices/platform/soc@e0000000/e0004500.serial/tty/ttyS0')
    ok(con, 'echo > /sys/kernel/uevent_helper && echo /sbin/modprobe > /proc/sys/kernel/modprobe')


# The hot-plug program's wait counts guest time, whatever the host's load.
case_helpers_start_programs.icount = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('modules_round_trip', case_modck, None),
    ('modules_helpers_start_programs', case_helpers_start_programs, None),
]
