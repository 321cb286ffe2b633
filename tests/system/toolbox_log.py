"""The toolbox's system log: syslogd with its shared-memory ring (-C), logger, klogd and
logread.

syslogd binds the local datagram socket /dev/log and keeps what it takes in a System V shared
memory segment under a semaphore set; logger sends a message there as any program's
syslog(3) would; klogd reads the kernel's messages through syslog(2) and passes them on with
their priorities; logread reads the ring. A message of logger's and one of the kernel's (a line
written to /dev/kmsg at debug level, which the console does not print) both reach logread,
with their facilities and levels (a /dev/kmsg line written from user space has the user
facility), and so do the boot's lines, which klogd finds waiting.
"""
import re

from console import Failure, boot_to_shell, expect_equal


def has_line(out, pattern, what):
    if not re.search(pattern, out, re.M):
        raise Failure('%s: no line like %r in %r' % (what, pattern, out))


def wait_for_log(con, text, what):
    """Polls logread once a second of the guest's clock, up to 20, for a line holding TEXT;
    returns that line with a kernel line's time stamp put in braces (the console's reader takes
    bracketed stamps for the kernel's own console lines)."""
    out = con.run("for i in $(seq 20); do logread | grep -qF '%s' && break; sleep 1; done; "
                  "logread | grep -F '%s' | sed 's/\\[\\( *[0-9.]*\\)\\]/{\\1}/'" % (text, text))
    if text not in out:
        raise Failure('%s: %r; the ring holds %r' % (what, out, con.run("logread | tr '[]' '{}'")))
    return out


def case_toolbox_system_log(con):
    boot_to_shell(con)
    expect_equal('syslogd', con.run('syslogd -C64; echo st=$?').strip(), 'st=0')
    out = con.run('for i in $(seq 20); do [ -S /dev/log ] && break; sleep 1; done; ls -l /dev/log')
    has_line(out, r'^srw-rw-rw-\s.*\s/dev/log$', "syslogd's socket")
    has_line(con.run('ipcs -m'), r'^0x[0-9a-f]+\s+\d+\s+root\s+644\s+65536\s', "syslogd's shared ring (64 KiB)")
    has_line(con.run('ipcs -s'), r'^0x[0-9a-f]+\s+\d+\s+root\s+\d+\s+2\s*$', "syslogd's semaphore set")

    expect_equal('klogd', con.run('klogd; echo st=$?').strip(), 'st=0')
    expect_equal('logger', con.run('logger -t board -p daemon.warning from-logger; echo st=$?').strip(), 'st=0')
    # Written from user space, the kernel's record has the user facility.
    con.run("echo '<7>from-the-kernel-log' > /dev/kmsg")

    line = wait_for_log(con, 'from-logger', "logger's message")
    has_line(line, r'^\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ daemon\.warn board: from-logger$', "logger's line")
    line = wait_for_log(con, 'from-the-kernel-log', "the kernel's message")
    has_line(line, r'^\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ user\.debug kernel: \{ *\d+\.\d+\} from-the-kernel-log$',
             "the kernel's line")
    # klogd passes on the boot's lines it found waiting too (as it goes, so logger's message
    # may come among them).
    line = wait_for_log(con, 'Run /init as init process', "the boot's last line")
    has_line(line, r'^\w{3} [ \d]\d \d\d:\d\d:\d\d \S+ kern\.info kernel: \{ *\d+\.\d+\} Run /init as init process$',
             "the boot's line")
    # logger -s copies the message to its standard error as well.
    has_line(con.run('logger -s -t board to-both 2>&1'), r'^board: to-both$', 'logger -s')
    wait_for_log(con, 'to-both', "logger -s's message")


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('toolbox_system_log', case_toolbox_system_log, None),
]
