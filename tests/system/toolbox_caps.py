"""The toolbox's capability applets against the kernel's capget, capset and capability options
of prctl.

setpriv reads its sets with capget (asking first with a data address of none and a version
that is not one, so that the kernel writes its own version back: without that answer every
read fails), changes the inheritable set with capset and the ambient set with prctl, then
runs a program: the program's /proc/self/status shows what it received across exec, and
`setpriv --dump` names the sets. The bit positions come from include/uapi's conventional
names (the record a number's bit is in, and the bit), so a capability of the second word
(37) must land there.

run-init runs as PID 1 of a new PID namespace (unshare -p -f), in a mount namespace of its
own, chrooted into a tmpfs laid out as an initramfs (an /init, the toolbox) with the new root
mounted below it. Its -d drops each named capability from the helper sets of
/proc/sys/kernel/usermodehelper, from the bounding set and from the inheritable set; it then
deletes the old root's files, moves the new root over it and runs the new /init, which finds
itself PID 1 on the new tmpfs with neither dropped capability left (root's exec takes the
permitted set from the bounding set), so that ping's raw socket is refused.
"""
import re

from console import Failure, boot_to_shell, expect_equal

FULL = 0x3fffffffff
NET_RAW, SYS_TIME, SYSLOG, LAST = 13, 25, 34, 37


def caps(out, what):
    """The Cap* lines of /proc/PID/status in OUT: label (Inh, Prm, ...) -> set."""
    got = dict((m.group(1), int(m.group(2), 16)) for m in re.finditer(r'^Cap(\w+):\t([0-9a-f]{16})$', out, re.M))
    if sorted(got) != ['Amb', 'Bnd', 'Eff', 'Inh', 'Prm']:
        raise Failure('%s: no capability lines in %r' % (what, out))
    return got


def sets(inh=0, prm=FULL, eff=FULL, bnd=FULL, amb=0):
    return {'Inh': inh, 'Prm': prm, 'Eff': eff, 'Bnd': bnd, 'Amb': amb}


def bit(*caps_):
    return sum(1 << c for c in caps_)


def dump_line(out, label, what):
    m = re.search(r'^%s: (.*)$' % re.escape(label), out, re.M)
    if not m:
        raise Failure('%s: no "%s" line in %r' % (what, label, out))
    return m.group(1)


# setpriv's options, the program it runs, and the sets that program must see.
SETPRIV_SETS = [
    ('root as it is', '', sets()),
    ('an inheritable and an ambient capability', '--inh-caps=+net_raw --ambient-caps=+net_raw',
     sets(inh=bit(NET_RAW), amb=bit(NET_RAW))),
    ('a capability of the second word', '--inh-caps=+cap_37', sets(inh=bit(LAST))),
    # A nested setpriv changes the sets its parent left.
    ('the ambient capability lowered', '--inh-caps=+net_raw --ambient-caps=+net_raw setpriv --ambient-caps=-net_raw',
     sets(inh=bit(NET_RAW))),
    ('an inheritable capability dropped takes its ambient one along',
     '--inh-caps=+net_raw,+sys_time --ambient-caps=+net_raw,+sys_time setpriv --inh-caps=-net_raw',
     sets(inh=bit(SYS_TIME), amb=bit(SYS_TIME))),
]


def case_toolbox_setpriv(con):
    boot_to_shell(con)
    for what, opts, want in SETPRIV_SETS:
        expect_equal(what, caps(con.run('setpriv %s grep Cap /proc/self/status' % opts), what), want)

    out = con.run('setpriv --dump; echo st=$?')
    expect_equal('setpriv --dump: status', out.strip().splitlines()[-1], 'st=0')
    for label, want in (('uid', '0'), ('euid', '0'), ('Inheritable capabilities', '[none]'),
                        ('Ambient capabilities', '[none]')):
        expect_equal('setpriv --dump: %s' % label, dump_line(out, label, 'setpriv --dump'), want)
    # The bounding set by name, in number order: every one of 0..37.
    bounding = dump_line(out, 'Capability bounding set', 'setpriv --dump').split(',')
    expect_equal('the bounding set: names', len(bounding), LAST + 1)
    expect_equal('the bounding set: 8, 13, 37', [bounding[8], bounding[NET_RAW], bounding[LAST]],
                 ['setpcap', 'net_raw', 'audit_read'])

    out = con.run('setpriv --inh-caps=+net_raw,+syslog --ambient-caps=+net_raw setpriv --dump')
    expect_equal('setpriv --dump after setpriv: inheritable',
                 dump_line(out, 'Inheritable capabilities', 'the nested dump'), 'net_raw,syslog')
    expect_equal('setpriv --dump after setpriv: ambient',
                 dump_line(out, 'Ambient capabilities', 'the nested dump'), 'net_raw')

    for what, cmd, message, status in (
            # An ambient capability must be inheritable (and permitted): the kernel refuses.
            ('an ambient capability not inheritable', 'setpriv --ambient-caps=+net_raw true',
             'setpriv: cap_ambient_raise: Operation not permitted', '0'),
            # The last number the interface names is 37.
            ('a number past the last', 'setpriv --inh-caps=+cap_38 true',
             "setpriv: unknown capability 'cap_38'", '1')):
        out = con.run('%s; echo st=$?' % cmd)
        expect_equal(what, out.strip().splitlines(), [message, 'st=%s' % status])


HELPER_SETS = '/proc/sys/kernel/usermodehelper/bset /proc/sys/kernel/usermodehelper/inheritable'
# The new root's /init: it reports its pid, sets, root directory and mount, and tries ping and
# an inheritable capability the bounding set no longer holds.
NEW_INIT = [
    '#!/bin/busybox sh',
    '/bin/busybox mount -t proc proc /proc',
    'echo pid=$$',
    '/bin/busybox grep Cap /proc/self/status',
    'echo root: $(/bin/busybox ls /)',
    '/bin/busybox grep " / / " /proc/self/mountinfo',
    '/bin/busybox ping -c 1 127.0.0.1 2>&1 | /bin/busybox grep denied; echo ping=$?',
    '/bin/busybox setpriv --inh-caps=+net_raw /bin/busybox true; echo inh=$?',
]


def case_toolbox_run_init(con):
    boot_to_shell(con)
    expect_equal('the helper sets at boot', con.run('cat %s' % HELPER_SETS).split(), ['4294967295', '63'] * 2)
    # The old root: a tmpfs with /init, the toolbox and /proc (the helper sets' files); the new
    # root: a tmpfs mounted on its new/.
    out = con.run('mkdir -p /tmp/ri && mount -t tmpfs tmpfs /tmp/ri && mkdir /tmp/ri/bin /tmp/ri/new /tmp/ri/proc'
                  ' && cp /bin/busybox /tmp/ri/bin/ && echo old > /tmp/ri/init && mount -t proc proc /tmp/ri/proc'
                  ' && mount -t tmpfs tmpfs /tmp/ri/new && mkdir /tmp/ri/new/bin /tmp/ri/new/proc'
                  ' && cp /bin/busybox /tmp/ri/new/bin/ && touch /tmp/ri/new/marker; echo st=$?')
    expect_equal('the two roots', out.strip(), 'st=0')
    con.run("printf '%s\\n' > /tmp/ri/new/init && chmod +x /tmp/ri/new/init" % '\\n'.join(NEW_INIT))

    out = con.run('unshare -m -p -f chroot /tmp/ri /bin/busybox setpriv --inh-caps=+net_raw,+sys_time'
                  ' --ambient-caps=+sys_time /bin/busybox run-init -d net_raw,syslog /new /init; echo st=$?',
                  timeout=120)
    lines = out.strip().splitlines()
    for line in ('run-init: dropped capability: net_raw', 'run-init: dropped capability: syslog', 'pid=1',
                 'root: bin init marker proc', 'ping: permission denied (are you root?)', 'ping=0', 'inh=1',
                 'setpriv: capset: Operation not permitted', 'st=0'):
        if line not in lines:
            raise Failure('run-init: no line %r in %r' % (line, out))
    left = FULL & ~bit(NET_RAW, SYSLOG)
    expect_equal("the new init's sets", caps(out, 'the new init'),
                 sets(inh=bit(SYS_TIME), prm=left, eff=left, bnd=left, amb=bit(SYS_TIME)))
    if not re.search(r'^\d+ \d+ \d+:\d+ / / \S+ .*- tmpfs ', out, re.M):
        raise Failure('the new root is not a tmpfs at /: %r' % out)

    # Outside: the old root's files are gone (its directories stay, as the tool leaves them),
    # the helper sets lost both capabilities (bit 13 of the low word, bit 2 of the high one),
    # and this shell's own sets are untouched.
    expect_equal('the old root after run-init', con.run('ls -A /tmp/ri; ls -A /tmp/ri/bin').split(),
                 ['bin', 'new', 'proc'])
    expect_equal('the helper sets after run-init', con.run('cat %s' % HELPER_SETS).split(),
                 [str(0xffffffff & ~bit(NET_RAW)), str(63 & ~bit(SYSLOG - 32))] * 2)
    expect_equal('the shell after run-init', caps(con.run('grep Cap /proc/self/status'), 'the shell'), sets())
    out = con.run('ping -c 1 127.0.0.1 >/dev/null; echo st=$?')
    expect_equal('ping from the shell', out.strip(), 'st=0')


CASES = [
    ('toolbox_setpriv', case_toolbox_setpriv, None),
    ('toolbox_run_init', case_toolbox_run_init, None),
]
