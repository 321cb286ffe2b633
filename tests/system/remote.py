"""Another process's memory from the shell: /bin/remoteck's table.

The case boots the test archive and runs /bin/remoteck at the shell prompt: its own
memory through /proc/self/mem, root reading and writing a child's, a process that gave up
root refused another user's memory with EACCES, and mremap requests with a wrapping old range
or an old length that rounds to 0 refused with the target mapping intact; and the memory
layout settings of /proc/sys/vm.
"""
import re

from console import Failure, boot_to_shell, expect_equal


def case_remoteck(con):
    """/bin/remoteck's checks all pass."""
    boot_to_shell(con)
    out = con.run('remoteck; echo st=$?', timeout=300)
    if not re.search(r'(?m)^remoteck: all \d+ checks passed\nst=0$', out):
        raise Failure('remoteck said: %r' % out)


def case_layout_settings(con):
    """/proc/sys/vm has the layout settings: legacy_va_layout off, mmap_rnd_bits 11, which
    takes 11 to 17 and refuses anything else without changing."""
    boot_to_shell(con)
    expect_equal('legacy_va_layout', con.run('cat /proc/sys/vm/legacy_va_layout').strip(), '0')
    expect_equal('mmap_rnd_bits', con.run('cat /proc/sys/vm/mmap_rnd_bits').strip(), '11')
    con.run('echo 18 > /proc/sys/vm/mmap_rnd_bits')
    con.run('echo 10 > /proc/sys/vm/mmap_rnd_bits')
    expect_equal('after refused writes', con.run('cat /proc/sys/vm/mmap_rnd_bits').strip(), '11')
    con.run('echo 17 > /proc/sys/vm/mmap_rnd_bits')
    expect_equal('after a write of 17', con.run('cat /proc/sys/vm/mmap_rnd_bits').strip(), '17')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('remote_access_remoteck', case_remoteck, None),
    ('remote_access_layout_settings', case_layout_settings, None),
]
