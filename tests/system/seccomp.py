"""Seccomp from the shell: /bin/seccomp's table of filters, and the settings files.

Each case boots the test archive and types at the shell prompt: /bin/seccomp runs its
checks (allow, errno, trap with its SIGSYS record, kill thread and kill process, strict mode,
trap over errno, refused programs with nothing installed, a user-space supervisor answering
and then closing its descriptor, trace results with and without a tracer); the settings under /proc/sys/kernel/seccomp list the
actions, read back what was written to actions_logged, refuse allow, and a shell that never
attached a filter shows mode 0 in its status file. /bin/seccompjit runs a table of filters
compiled to machine code and converted for the interpreter (net.core.bpf_jit_enable 1 and
0), which must give the same verdicts, division by a zero X killing the caller.
"""
import re

from console import Failure, boot_to_shell, expect_equal

SETTINGS = '/proc/sys/kernel/seccomp'


def case_seccomp_program(con):
    """/bin/seccomp passes every check and exits with status 0."""
    boot_to_shell(con)
    out = con.run('seccomp; echo st=$?', timeout=120)
    if not re.search(r'(?m)^seccomp: all \d+ checks passed\nst=0$', out):
        raise Failure('seccomp said: %r' % out)


def case_seccomp_settings(con):
    """actions_avail lists the eight actions; actions_logged starts with every action but
    allow, reads back a written set in table order and refuses allow without a change."""
    boot_to_shell(con)
    expect_equal('actions_avail', con.run('cat %s/actions_avail' % SETTINGS).strip(),
                 'kill_process kill_thread trap errno user_notif trace log allow')
    expect_equal('actions_logged at boot', con.run('cat %s/actions_logged' % SETTINGS).strip(),
                 'kill_process kill_thread trap errno user_notif trace log')
    con.run('echo "errno trap" > %s/actions_logged' % SETTINGS)
    expect_equal('actions_logged after a write', con.run('cat %s/actions_logged' % SETTINGS).strip(),
                 'trap errno')
    out = con.run('echo allow > %s/actions_logged; echo st=$?' % SETTINGS)
    if not re.search(r'(?m)^st=1$', out):
        raise Failure('writing allow: %r' % out)
    expect_equal('actions_logged after the refusal', con.run('cat %s/actions_logged' % SETTINGS).strip(),
                 'trap errno')
    expect_equal('the shell\'s mode', con.run("grep '^Seccomp:' /proc/self/status").split(),
                 ['Seccomp:', '0'])


def case_seccomp_compiled_filters(con):
    """/bin/seccompjit: every filter gives its verdict compiled and converted, and the
    compiler's switch is back at 0 afterwards."""
    boot_to_shell(con)
    out = con.run('seccompjit; echo st=$?', timeout=120)
    if not re.search(r'(?m)^seccompjit: all \d+ checks passed\nst=0$', out):
        raise Failure('seccompjit said: %r' % out)
    expect_equal('bpf_jit_enable afterwards', con.run('cat /proc/sys/net/core/bpf_jit_enable').strip(), '0')


CASES = [
    ('seccomp_program', case_seccomp_program, None),
    ('seccomp_settings', case_seccomp_settings, None),
    ('seccomp_compiled_filters', case_seccomp_compiled_filters, None),
]
