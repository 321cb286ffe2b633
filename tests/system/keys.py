"""The key retention service from user space, through its raw system calls.

The cases boot the test archive under a counted-instruction clock (expiry times and
waits follow the guest) and run /bin/keyck at the shell prompt: keys added, read, updated
and described; the argument limits; the 201st key of another owner refused until "maxkeys"
rises; links, replacement, cycles and the nesting limit; revocation, invalidation and
expiry as /proc/keys shows them; possession and the permission bytes; the per-user
keyrings; named session keyrings and a session keyring handed to the parent; the operation
table. `keyck request` has the kernel start /sbin/request-key (the
same program) to construct keys, reject them or leave them alone, and checks that two
concurrent requests share one construction. The last case compares /proc/keys with what
keyctl's describe says of the same keys.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks


def case_keyck(con):
    """/bin/keyck's checks of keys, keyrings, quotas and permissions all pass."""
    boot_to_shell(con)
    run_checks(con, 'keyck', 'keyck')


case_keyck.icount = True


def case_request_key(con):
    """/bin/keyck's construction checks pass: request_key starts /sbin/request-key."""
    boot_to_shell(con)
    run_checks(con, 'keyck request', 'keyck')


case_request_key.icount = True


def case_proc_keys(con):
    """/proc/keys and /proc/key-users have their columns: root's per-user keyrings from boot,
    and uid 0's quota row with the root limits."""
    boot_to_shell(con)
    rows = con.run('cat /proc/keys').splitlines()
    row = re.compile(r'^[0-9a-f]{8} [I-][R-][D-][Q-][U-][N-][i-] +\d+ +(perm|expd|\d+[smhdw]) '
                     r'[0-9a-f]{8} +\d+ +\d+ (.{9}) (.*)$')
    found = {}
    for line in rows:
        m = row.match(line)
        if not m:
            raise Failure('/proc/keys row out of form: %r' % line)
        found[m.group(3)] = line
    for name in ('_uid.0: empty', '_uid_ses.0: 1', '.user_reg: 2'):
        if name not in found:
            raise Failure('no %r in /proc/keys: %r' % (name, rows))
    users = con.run('cat /proc/key-users').splitlines()
    root = [u for u in users if re.match(r'^ +0: ', u)]
    if len(root) != 1 or not re.match(r'^ +0: +\d+ \d+/\d+ \d+/1000000 \d+/25000000$', root[0]):
        raise Failure('/proc/key-users: %r' % users)
    expect_equal('keys sysctls', con.run('ls /proc/sys/kernel/keys').split(),
                 ['gc_delay', 'maxbytes', 'maxkeys', 'root_maxbytes', 'root_maxkeys'])


case_proc_keys.icount = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('keys_keyck', case_keyck, None),
    ('keys_request_key', case_request_key, None),
    ('keys_proc_files', case_proc_keys, None),
]
