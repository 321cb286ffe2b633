"""The system-call convention from user space, and stock C-library calls that lean on it.

`sysck calls` checks calls that fail by design (the old numeric sysctl call, sync_file_range
on a pipe). `sysck slots` calls every number whose table slot has a handler with arguments that can only
fail, and fails on ENOSYS; `sysck regs` checks what the registers hold after calls down each
return path (r0, r4-r12, CTR and XER cleared; r3 and CR0[SO] the result; the rest kept). The
toolbox's `id`, through the C library's user and group lookups (which try a service socket
first and must find none there, not the call missing), names root at the prompt.
"""
import re

from console import Failure, boot_to_shell, run_checks


def case_syscall_slots(con):
    """Every served slot answers something other than ENOSYS."""
    boot_to_shell(con)
    run_checks(con, 'sysck slots', 'sysck', timeout=600)


def case_syscall_registers(con):
    """The registers after the fast and slow exits, a delivered signal, a restart and fork."""
    boot_to_shell(con)
    run_checks(con, 'sysck regs', 'sysck')


def case_error_answers(con):
    """Calls that fail by design, as the booted system answers them: the old numeric sysctl
    call (its argument errors, the old length written back, ENOSYS, one log note per name
    and none for the version query) and sync_file_range on either end of a pipe (ESPIPE,
    through the C library and raw), beside a regular file that takes it."""
    boot_to_shell(con)
    out, n = run_checks(con, 'sysck calls', 'sysck')
    if n != 4:
        raise Failure('sysck calls ran %d checks: %r' % (n, out))
    # The note reaches the console log as one line, with the program's name.
    log = con.run('dmesg | grep deprecated', kernel_lines=True)
    if not re.search(r"(?m)^\[ *\d+\.\d+\] warning: process `sysck' used the deprecated sysctl "
                     r"system call with 7\.41\.9\.$", log) or '1.4.' in log:
        raise Failure('the kernel log says: %r' % log)


def case_id_at_the_prompt(con):
    """`id root` and `id` print root's user and group through the C library's lookups."""
    boot_to_shell(con)
    # By name, the groups come from the group file; the shell itself has no supplementary ones.
    for cmd, said in (('id root', 'uid=0(root) gid=0(root) groups=0(root)'), ('id', 'uid=0(root) gid=0(root)')):
        out = con.run('%s; echo st=$?' % cmd)
        if not re.search(r'(?m)^%s\nst=0$' % re.escape(said), out):
            raise Failure('%r said: %r' % (cmd, out))


def case_exec_resets_inherited_handlers(con):
    """A shell with a handler for SIGUSR2 and SIGUSR1 ignored forks a child that execs grep:
    the new program catches nothing (the handlers it inherited through the fork are reset),
    and SIGUSR1 stays ignored; the shell itself still catches SIGUSR2."""
    boot_to_shell(con)
    out = con.run("sh -c 'trap \"echo x\" USR2; trap \"\" USR1; grep -E \"^Sig(Cgt|Ign)\" /proc/$$/status; "
                  "grep -E \"^Sig(Cgt|Ign)\" /proc/self/status; true'")
    found = re.findall(r'(?m)^Sig(Ign|Cgt):\s+([0-9a-f]{16})$', out)
    if [k for k, _ in found] != ['Ign', 'Cgt', 'Ign', 'Cgt']:
        raise Failure('the status lines: %r' % out)
    (_, shell_ign), (_, shell_cgt), (_, ign), (_, cgt) = [(k, int(v, 16)) for k, v in found]
    usr1, usr2 = 1 << 9, 1 << 11
    if not shell_cgt & usr2 or not shell_ign & usr1:
        raise Failure('the shell did not set its actions: %r' % out)
    if cgt != 0 or not ign & usr1:
        raise Failure('after the exec: %r' % out)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('syscall_slots', case_syscall_slots, None),
    ('syscall_registers', case_syscall_registers, None),
    ('id_at_the_prompt', case_id_at_the_prompt, None),
    ('syscall_error_answers', case_error_answers, None),
    ('exec_resets_inherited_handlers', case_exec_resets_inherited_handlers, None),
]
