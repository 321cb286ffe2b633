"""User and pid namespaces from the shell: /bin/nsck's table, and the namespace files.

Each case boots the test archive and types at the shell prompt: /bin/nsck runs its
checks (an unprivileged owner mapping itself to root in a new user namespace, map-write
refusals, a pid namespace's init and its end, reboot inside a pid namespace, setns kinds,
the user-namespace limit); /proc/self/ns lists the kinds built, the initial maps read as
the identity, and /proc/sys/user holds the nine limits.
"""
import re

from console import Failure, boot_to_shell, expect_equal


def case_nsck(con):
    """/bin/nsck's checks all pass."""
    boot_to_shell(con)
    out = con.run('nsck; echo st=$?', timeout=300)
    if not re.search(r'(?m)^nsck: all \d+ checks passed\nst=0$', out):
        raise Failure('nsck said: %r' % out)


def case_namespace_files(con):
    """The initial namespace's maps are the identity, its setgroups is allowed, /proc/self/ns
    has the kinds built, and /proc/sys/user has the nine limits of the initial namespace."""
    boot_to_shell(con)
    expect_equal('uid_map', con.run('cat /proc/self/uid_map').strip().split(),
                 ['0', '0', '4294967295'])
    expect_equal('setgroups', con.run('cat /proc/self/setgroups').strip(), 'allow')
    expect_equal('/proc/self/ns', sorted(con.run('ls /proc/self/ns').split()),
                 ['cgroup', 'ipc', 'mnt', 'net', 'pid', 'pid_for_children', 'user', 'uts'])
    link = con.run('readlink /proc/self/ns/user').strip()
    expect_equal('the initial user namespace link', link, 'user:[4026531837]')
    names = con.run('ls /proc/sys/user').split()
    expect_equal('/proc/sys/user', sorted(names), sorted([
        'max_cgroup_namespaces', 'max_inotify_instances', 'max_inotify_watches',
        'max_ipc_namespaces', 'max_mnt_namespaces', 'max_net_namespaces',
        'max_pid_namespaces', 'max_user_namespaces', 'max_uts_namespaces']))
    value = con.run('cat /proc/sys/user/max_pid_namespaces').strip()
    if not re.fullmatch(r'[1-9]\d*', value):
        raise Failure('max_pid_namespaces reads %r' % value)
    expect_equal('overflowuid', con.run('cat /proc/sys/kernel/overflowuid').strip(), '65534')
    # A value out of range is refused and changes nothing.
    con.run('echo -1 > /proc/sys/user/max_pid_namespaces')
    expect_equal('after a refused write', con.run('cat /proc/sys/user/max_pid_namespaces').strip(), value)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('namespaces_nsck', case_nsck, None),
    ('namespaces_files', case_namespace_files, None),
]
