"""Control groups from the shell: a cgroup2 mount, groups made and removed, controllers handed
down through cgroup.subtree_control, the shell moved through cgroup.procs, its group seen in
/proc/self/cgroup, cgroup.events, cpu.stat and the pids controller's limit on forks.

Each case boots the test archive and types at the shell prompt.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks

CG = '/sys/fs/cgroup'


def mount(con):
    boot_to_shell(con)
    # Before the first mount the unified hierarchy has no line.
    expect_equal('/proc/self/cgroup before the mount', con.run('cat /proc/self/cgroup').strip(), '')
    out = con.run('mount -t cgroup2 none %s; echo st=$?' % CG)
    expect_equal('the mount', out.strip(), 'st=0')


def case_groups_and_moves(con):
    """Groups, controllers, moves and the files that show them."""
    mount(con)
    expect_equal('/proc/self/cgroup in the root', con.run('cat /proc/self/cgroup').strip(), '0::/')
    expect_equal('features', con.run('cat /sys/kernel/cgroup/features').strip(), 'nsdelegate\nmemory_localevents')
    expect_equal('delegate', con.run('cat /sys/kernel/cgroup/delegate').strip(),
                 'cgroup.procs\ncgroup.threads\ncgroup.subtree_control\nmemory.oom.group')
    expect_equal('the root controllers', con.run('cat %s/cgroup.controllers' % CG).strip(),
                 'cpu io memory pids rdma')
    con.run('mkdir %s/a %s/a/b' % (CG, CG))
    expect_equal('the files of a group', sorted(con.run('ls %s/a' % CG).split()), sorted([
        'b', 'cgroup.controllers', 'cgroup.events', 'cgroup.freeze', 'cgroup.max.depth', 'cgroup.max.descendants',
        'cgroup.procs', 'cgroup.stat', 'cgroup.subtree_control', 'cgroup.threads', 'cgroup.type',
        'cpu.stat']))
    # The last token wins; an unsigned name is refused.
    con.run('echo "+pids -pids" > %s/cgroup.subtree_control' % CG)
    expect_equal('after +pids -pids', con.run('cat %s/cgroup.subtree_control' % CG).strip(), '')
    out = con.run('echo pids > %s/cgroup.subtree_control; echo st=$?' % CG)
    if not out.strip().endswith('st=1'):
        raise Failure('an unsigned name was taken: %r' % out)
    con.run('echo +pids > %s/cgroup.subtree_control' % CG)
    expect_equal('a offered pids', con.run('cat %s/a/cgroup.controllers' % CG).strip(), 'pids')
    if 'pids.max' not in con.run('ls %s/a' % CG).split():
        raise Failure('no pids.max in a')
    # The block layer's controller, with the throttling policy's files.
    con.run('echo +io > %s/cgroup.subtree_control' % CG)
    files = con.run('ls %s/a' % CG).split()
    if 'io.stat' not in files or 'io.max' not in files:
        raise Failure('no io files in a: %r' % files)
    expect_equal('a offered io and pids', con.run('cat %s/a/cgroup.controllers' % CG).strip(), 'io pids')
    # The rdma controller's files, with no RDMA device registered: empty.
    con.run('echo +rdma > %s/cgroup.subtree_control' % CG)
    expect_equal('rdma.max and rdma.current without devices',
                 con.run('cat %s/a/rdma.max %s/a/rdma.current; echo end' % (CG, CG)), 'end\n')
    out = con.run('echo "mlx0 hca_handle=2" > %s/a/rdma.max; echo st=$?' % CG)
    if 'No such device' not in out or not out.strip().endswith('st=1'):
        raise Failure('a limit for a device that is not there: %r' % out)
    con.run('echo -rdma > %s/cgroup.subtree_control' % CG)

    expect_equal('an empty group', con.run('cat %s/a/b/cgroup.events' % CG).strip(),
                 'populated 0\nfrozen 0')
    con.run('echo 0 > %s/a/b/cgroup.procs' % CG)
    expect_equal('/proc/self/cgroup in b', con.run('cat /proc/self/cgroup').strip(), '0::/a/b')
    expect_equal('b populated', con.run('cat %s/a/b/cgroup.events' % CG).strip(), 'populated 1\nfrozen 0')
    expect_equal('a populated through b', con.run('cat %s/a/cgroup.events' % CG).strip(),
                 'populated 1\nfrozen 0')
    # The shell is listed in b, and b cannot go while it is there.
    procs = con.run('cat %s/a/b/cgroup.procs' % CG).split()
    shell = con.run('echo $$').strip()
    if shell not in procs:
        raise Failure('the shell %s is not in %r' % (shell, procs))
    out = con.run('rmdir %s/a/b; echo st=$?' % CG)
    if not out.strip().endswith('st=1'):
        raise Failure('a populated group went: %r' % out)
    stat = con.run('cat %s/a/b/cpu.stat' % CG)
    if not re.fullmatch(r'usage_usec \d+\nuser_usec \d+\nsystem_usec \d+', stat.strip()):
        raise Failure('cpu.stat reads %r' % stat)

    con.run('echo 0 > %s/cgroup.procs' % CG)
    expect_equal('back in the root', con.run('cat /proc/self/cgroup').strip(), '0::/')
    expect_equal('a stat', con.run('cat %s/a/cgroup.stat' % CG).strip(),
                 'nr_descendants 1\nnr_dying_descendants 0')
    out = con.run('rmdir %s/a/b && rmdir %s/a; echo st=$?' % (CG, CG))
    expect_equal('removal', out.strip(), 'st=0')


def case_limits_and_removed_groups(con):
    """max.depth, the pids limit on forks, and a zombie's removed group."""
    mount(con)
    con.run('mkdir %s/d; echo 0 > %s/d/cgroup.max.depth' % (CG, CG))
    out = con.run('mkdir %s/d/x; echo st=$?' % CG)
    if not out.strip().endswith('st=1'):
        raise Failure('mkdir below max.depth 0 worked: %r' % out)
    con.run('rmdir %s/d' % CG)

    # A group of at most 2 tasks: the shell and one more.
    con.run('echo +pids > %s/cgroup.subtree_control; mkdir %s/p' % (CG, CG))
    con.run('echo 2 > %s/p/pids.max; echo 0 > %s/p/cgroup.procs' % (CG, CG))
    con.run('sleep 30 &')
    out = con.run('sleep 30 &')
    if "can't fork: Resource temporarily unavailable" not in out:
        raise Failure('the third task was not refused: %r' % out)
    # The group is full: only the shell's builtins run now.
    expect_equal('pids.current', con.run('read v < %s/p/pids.current; echo $v' % CG).strip(), '2')
    expect_equal('pids.events', con.run('read v < %s/p/pids.events; echo $v' % CG).strip(), 'max 1')
    con.run('kill %1; wait; echo 0 > /sys/fs/cgroup/cgroup.procs')
    expect_equal('pids.current after', con.run('cat %s/p/pids.current' % CG).strip(), '0')

    # A zombie keeps the group it was in when the group goes.
    con.run('mkdir %s/z' % CG)
    con.run("sh -c 'sh -c \"echo 0 > %s/z/cgroup.procs\" & echo $! > /tmp/zpid; exec sleep 60' &" % CG)
    con.run('sleep 1')
    expect_equal('rmdir of the zombie group', con.run('rmdir %s/z; echo st=$?' % CG).strip(), 'st=0')
    line = con.run('cat /proc/$(cat /tmp/zpid)/cgroup').strip()
    expect_equal('the zombie line', line, '0::/z (deleted)')


def case_freezer(con):
    """cgroup.freeze stops a sleeping process in signal delivery: frozen 1 once it has
    stopped, frozen 0 again when thawed, and the process goes on to exit normally."""
    mount(con)
    con.run('mkdir %s/f' % CG)
    # One command line from the start to the thaw: the console's pauses between commands
    # follow the host's load, and the sleep must not end on its own before it is frozen.
    out = con.run("sh -c 'echo 0 > {f}/cgroup.procs; exec sleep 4' & sleep 1; cat {f}/cgroup.events; echo -; "
                  "echo 1 > {f}/cgroup.freeze; sleep 1; cat {f}/cgroup.events {f}/cgroup.freeze; echo -; "
                  "sleep 5; cat {f}/cgroup.events; echo -; "
                  "echo 0 > {f}/cgroup.freeze; cat {f}/cgroup.events".format(f=CG + '/f'), timeout=60)
    before, frozen, later, thawed = [part.strip() for part in out.split('\n-\n')]
    expect_equal('before', before, 'populated 1\nfrozen 0')
    expect_equal('frozen, and cgroup.freeze', frozen, 'populated 1\nfrozen 1\n1')
    # Frozen well past its own end: the sleep does not finish while frozen.
    expect_equal('still there', later, 'populated 1\nfrozen 1')
    expect_equal('thawed', thawed.split('\n')[1].strip(), 'frozen 0')
    out = con.run('wait; cat %s/f/cgroup.events; rmdir %s/f; echo st=$?' % (CG, CG))
    expect_equal('after the exit', out.strip(), 'populated 0\nfrozen 0\nst=0')


def case_namespaces(con):
    """/bin/cgns (unshare(CLONE_NEWCGROUP), then exec): the new namespace's root is the group
    the shell was in; paths outside it go through ".."; a cgroup2 mount made inside is rooted
    there."""
    mount(con)
    con.run('mkdir %s/n %s/n/m; echo 0 > %s/n/cgroup.procs' % (CG, CG, CG))
    expect_equal('in the initial namespace', con.run('cat /proc/self/cgroup').strip(), '0::/n')
    expect_equal('at the namespace root', con.run('cgns cat /proc/self/cgroup').strip(), '0::/')
    out = con.run("cgns sh -c 'echo 0 > %s/n/m/cgroup.procs; cat /proc/self/cgroup; "
                  "echo 0 > %s/cgroup.procs; cat /proc/self/cgroup'" % (CG, CG))
    expect_equal('below and outside the namespace root', out.strip(), '0::/m\n0::/..')
    out = con.run("unshare -m cgns sh -c 'mkdir -p /tmp/cg && mount -t cgroup2 none /tmp/cg && ls /tmp/cg'")
    if 'm' not in out.split() or 'n' in out.split():
        raise Failure('the mount inside the namespace is not rooted at n: %r' % out)
    con.run('echo 0 > %s/cgroup.procs' % CG)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
def ok(con, command):
    out = con.run(command + '; echo st=$?')
    m = re.search(r'(?m)^st=(\d+)\n?$', out)
    if not m or m.group(1) != '0':
        raise Failure('%r failed: %r' % (command, out))
    return out[:m.start()]


def case_first_version_hierarchies(con):
    """First-version hierarchies beside the unified one: a mount that takes the pids
    controller over, a named one without controllers, their lines in /proc/self/cgroup and
    /proc/cgroups, the tasks and cgroup.procs lists, refused option sets, and pids back on the
    unified hierarchy once the hierarchy is gone."""
    mount(con)
    ok(con, 'mkdir -p /mnt && mount -t tmpfs t /mnt && mkdir /mnt/p /mnt/n')
    ok(con, 'mount -t cgroup -o pids cgroup /mnt/p')
    expect_equal('the unified root without pids', con.run('cat %s/cgroup.controllers' % CG).strip(),
                 'cpu io memory rdma')
    files = ok(con, 'ls /mnt/p').split()
    for name in ('cgroup.procs', 'tasks', 'notify_on_release', 'release_agent', 'cgroup.sane_behavior',
                 'cgroup.clone_children'):
        if name not in files:
            raise Failure('no %s in the hierarchy: %r' % (name, files))
    line = ok(con, 'grep /mnt/p /proc/mounts').strip()
    if not re.fullmatch(r'cgroup /mnt/p cgroup rw(,\w+)*,pids 0 0', line):
        raise Failure('the mount in /proc/mounts: %r' % line)
    stats = ok(con, 'cat /proc/cgroups').splitlines()
    if stats[0] != '#subsys_name\thierarchy\tnum_cgroups\tenabled':
        raise Failure('/proc/cgroups heading: %r' % stats[0])
    rows = {r.split('\t')[0]: r.split('\t')[1:] for r in stats[1:]}
    if rows.get('blkio') != ['0', '1', '1'] or rows.get('rdma') != ['0', '1', '1'] or rows.get('pids', ['0'])[0] == '0' or rows['pids'][1:] != ['1', '1']:
        raise Failure('/proc/cgroups rows: %r' % rows)
    # Groups and moves; tasks lists every thread, sorted.
    # The reading cat is in the group too.
    ok(con, 'mkdir /mnt/p/g && echo $$ > /mnt/p/g/tasks')
    members = {int(ok(con, 'echo $$'))}
    members.add(int(ok(con, 'sleep 300 & echo $! > /mnt/p/g/cgroup.procs; echo $!')))
    members.add(int(ok(con, 'sleep 300 & echo $! > /mnt/p/g/cgroup.procs; echo $!')))
    for name in ('tasks', 'cgroup.procs'):
        pids = [int(x) for x in ok(con, 'cat /mnt/p/g/%s' % name).split()]
        if len(pids) != 4 or pids != sorted(pids) or not members <= set(pids):
            raise Failure('%s of g: %r, members %r' % (name, pids, sorted(members)))
    own = ok(con, 'cat /proc/self/cgroup').splitlines()
    if not any(re.fullmatch(r'[1-9]\d*:pids:/g', l) for l in own) or '0::/' not in own:
        raise Failure('/proc/self/cgroup: %r' % own)
    # A named hierarchy without controllers, and option sets that are refused.
    ok(con, 'mount -t cgroup -o none,name=tracker cgroup /mnt/n')
    if not any(re.fullmatch(r'[1-9]\d*:name=tracker:/', l) for l in ok(con, 'cat /proc/self/cgroup').splitlines()):
        raise Failure('no named hierarchy line')
    for options in ('pids,rdma', 'nosuch', 'none,pids'):
        out = con.run('mount -t cgroup -o %s cgroup /mnt/n 2>&1; echo st=$?' % options)
        if out.strip().endswith('st=0'):
            raise Failure('mount -o %s succeeded: %r' % (options, out))
    # (without the stamps: the console takes stamped lines for the kernel's own)
    if "cgroup1: Unknown subsys name 'nosuch'" not in con.run("dmesg | grep cgroup1 | sed 's/^[[][^]]*[]] //'"):
        raise Failure('no message for an unknown controller')
    # The release agent runs with the group's path once its last task has left.
    ok(con, "printf '#!/bin/sh\\necho \"$1\" > /tmp/released\\n' > /tmp/agent && chmod 755 /tmp/agent")
    ok(con, 'echo /tmp/agent > /mnt/p/release_agent && mkdir /mnt/p/r && echo 1 > /mnt/p/r/notify_on_release')
    ok(con, "sh -c 'echo $$ > /mnt/p/r/tasks; true'")
    expect_equal('the release agent saw', ok(con, 'sleep 1; cat /tmp/released'), '/r\n')
    ok(con, 'rmdir /mnt/p/r')
    # Everything back: pids returns to the unified hierarchy.
    ok(con, 'kill %1 %2; wait; echo $$ > /mnt/p/tasks && rmdir /mnt/p/g')
    ok(con, 'umount /mnt/p && umount /mnt/n')
    expect_equal('pids back on the unified root', con.run('sleep 1; cat %s/cgroup.controllers' % CG).strip(),
                 'cpu io memory pids rdma')


def case_one_named_hierarchy_mounted_by_many(con):
    """Four processes mount and unmount one named first-version hierarchy, each at a mount
    point of its own, over and over (/bin/cgmount): a mount that finds the hierarchy on its
    way out waits for it and starts again, so every mount succeeds and no restart code
    reaches a program."""
    boot_to_shell(con)
    ok(con, 'mkdir -p /mnt && mount -t tmpfs t /mnt')
    run_checks(con, 'cgmount /mnt', 'cgmount')
    # Once all are gone the hierarchy is made anew and is empty of mounts again.
    ok(con, 'mkdir -p /mnt/n && mount -t cgroup -o none,name=shared cgroup /mnt/n && umount /mnt/n')
    if 'name=shared' in ok(con, 'cat /proc/mounts'):
        raise Failure('a mount of the shared hierarchy is left')


def case_cpu_controllers(con):
    """The scheduler's controllers: cpu's weight and bandwidth files on the unified hierarchy,
    the run time of a group's busy shell in its cpu.stat, and cpuacct's counters on a
    first-version hierarchy."""
    mount(con)
    ok(con, 'echo +cpu > %s/cgroup.subtree_control && mkdir %s/g' % (CG, CG))
    files = ok(con, 'ls %s/g' % CG).split()
    for name in ('cpu.weight', 'cpu.weight.nice', 'cpu.max', 'cpu.stat'):
        if name not in files:
            raise Failure('no %s in g: %r' % (name, files))
    ok(con, 'echo 1 > %s/g/cpu.weight' % CG)
    expect_equal('cpu.weight', ok(con, 'cat %s/g/cpu.weight' % CG), '1\n')
    out = con.run('echo 0 > %s/g/cpu.weight; echo st=$?' % CG)
    if 'Result not representable' not in out or not out.strip().endswith('st=1'):
        raise Failure('cpu.weight 0 was taken: %r' % out)
    ok(con, 'echo -20 > %s/g/cpu.weight.nice' % CG)
    expect_equal('the weight of nice -20', ok(con, 'cat %s/g/cpu.weight' % CG), '8668\n')
    ok(con, 'echo "50000 100000" > %s/g/cpu.max' % CG)
    expect_equal('cpu.max', ok(con, 'cat %s/g/cpu.max' % CG), '50000 100000\n')
    # A busy loop in the group under a 50% quota: run time and throttled periods show.
    ok(con, 'echo $$ > %s/g/cgroup.procs' % CG)
    ok(con, 'i=0; while [ $i -lt 3000 ]; do i=$((i+1)); done')
    stat = dict(l.split() for l in ok(con, 'cat %s/g/cpu.stat' % CG).splitlines())
    if int(stat['usage_usec']) <= 0 or 'nr_periods' not in stat or 'throttled_usec' not in stat:
        raise Failure('cpu.stat of g: %r' % stat)
    ok(con, 'echo $$ > %s/cgroup.procs && rmdir %s/g' % (CG, CG))
    # cpuacct lives on first-version hierarchies only.
    ok(con, 'mkdir -p /mnt && mount -t tmpfs t /mnt && mkdir /mnt/acct')
    ok(con, 'mount -t cgroup -o cpuacct cgroup /mnt/acct && mkdir /mnt/acct/a && echo $$ > /mnt/acct/a/tasks')
    ok(con, 'i=0; while [ $i -lt 2000 ]; do i=$((i+1)); done')
    usage = int(ok(con, 'cat /mnt/acct/a/cpuacct.usage'))
    if usage <= 0:
        raise Failure('cpuacct.usage of a: %d' % usage)
    out = con.run('echo 5 > /mnt/acct/a/cpuacct.usage; echo st=$?')
    if not out.strip().endswith('st=1'):
        raise Failure('cpuacct.usage took 5: %r' % out)
    lines = ok(con, 'cat /mnt/acct/a/cpuacct.stat').splitlines()
    if len(lines) != 2 or not re.fullmatch(r'user \d+', lines[0]) or not re.fullmatch(r'system \d+', lines[1]):
        raise Failure('cpuacct.stat: %r' % lines)
    ok(con, 'echo $$ > /mnt/acct/tasks && echo 0 > /mnt/acct/a/cpuacct.usage')
    expect_equal('cpuacct.usage after the reset', ok(con, 'cat /mnt/acct/a/cpuacct.usage'), '0\n')
    ok(con, 'rmdir /mnt/acct/a && umount /mnt/acct')


def memory_events(con, group):
    return dict((k, int(v)) for k, v in (l.split() for l in ok(con, 'cat %s/%s/memory.events' % (CG, group)).splitlines()))


def case_memory_controller(con):
    """The memory controller on the unified hierarchy: a group's memory.current follows the
    page cache its shell fills (a tmpfs file); a program that goes past memory.max in its group
    is reclaimed, then killed by the group's OOM killer, and memory.events counts max, oom and
    oom_kill; lowering memory.max below a task's use kills it too."""
    mount(con)
    ok(con, 'echo +memory > %s/cgroup.subtree_control && mkdir %s/m' % (CG, CG))
    expect_equal('no limit', ok(con, 'cat %s/m/memory.max' % CG).strip(), 'max')
    ok(con, 'echo 16M > %s/m/memory.max' % CG)
    expect_equal('the limit', ok(con, 'cat %s/m/memory.max' % CG).strip(), '16777216')
    before = int(ok(con, 'cat %s/m/memory.current' % CG))
    ok(con, "sh -c 'echo 0 > %s/m/cgroup.procs; head -c 2097152 /dev/zero > /tmp/memcg.file'" % CG)
    grown = int(ok(con, 'cat %s/m/memory.current' % CG))
    if grown - before < 2097152:
        raise Failure('memory.current %d after a 2 MiB file, %d before' % (grown, before))
    ok(con, 'rm /tmp/memcg.file')
    freed = int(ok(con, 'cat %s/m/memory.current' % CG))
    if freed > grown - 2097152 + 256 * 1024:
        raise Failure('memory.current %d after removing the file, %d with it' % (freed, grown))
    start = con.mark()
    out = con.run("sh -c 'echo 0 > %s/m/cgroup.procs; exec oomck hog'; echo st=$?" % CG, timeout=600)
    if not re.search(r'(?m)^oomck: all \d+ checks passed\nst=0$', out):
        raise Failure('oomck hog in the group said: %r' % out)
    log = con.text(start)
    if not re.search(r'oom-kill:constraint=CONSTRAINT_MEMCG,nodemask=[^,]*,oom_memcg=/m,task_memcg=/m,task=oomck', log):
        raise Failure('no group OOM report on the console')
    if not re.search(r'Memory cgroup out of memory: Killed process \d+ \(oomck\)', log):
        raise Failure('no group OOM kill on the console')
    ev = memory_events(con, 'm')
    if ev['max'] < 1 or ev['oom'] < 1 or ev['oom_kill'] != 1:
        raise Failure('memory.events of m: %r' % ev)
    expect_equal('the shell afterwards', con.run('echo still here').strip(), 'still here')
    # A limit lowered below what a group's task holds: reclaim, then a kill; the write succeeds.
    con.run("sh -c 'echo 0 > %s/m/cgroup.procs; exec sleep 300' &" % CG)
    # The shell may report the killed job as soon as the write's prompt comes, before the wait.
    out = con.run('echo 0 > %s/m/memory.max; echo st=$?' % CG)
    if not re.search(r'(?m)^st=0$', out):
        raise Failure('memory.max 0 in m: %r' % out)
    out += con.run('wait; echo st=$?').strip()
    if not out.endswith('st=137') and 'Killed' not in out:
        raise Failure('the sleeper in m after memory.max 0: %r' % out)
    ev = memory_events(con, 'm')
    if ev['oom_kill'] != 2:
        raise Failure('memory.events of m after the second kill: %r' % ev)
    ok(con, 'rmdir %s/m' % CG)


def make_files(con, directory, count):
    ok(con, 'i=0; while [ $i -lt %d ]; do : > %s/f$i; i=$((i+1)); done' % (count, directory))


def case_kernel_memory_first_version(con):
    """Kernel memory on a first-version memory hierarchy: the files a group's shell creates
    charge the slab of the dentry cache's child for the group ("dentry(N:g)", in the dentry
    cache's "cgroup" directory with slub_memcg_sysfs=1) to memory.kmem.usage_in_bytes; a group
    can go while objects of its children live, and its children leave /sys/kernel/slab with it."""
    boot_to_shell(con)
    ok(con, 'mkdir -p /mnt && mount -t tmpfs t /mnt && mkdir /mnt/m /mnt/f /mnt/k')
    ok(con, 'mount -t cgroup -o memory cgroup /mnt/m && mkdir /mnt/m/g /mnt/m/r')
    before = int(ok(con, 'cat /mnt/m/g/memory.kmem.usage_in_bytes'))
    ok(con, 'echo $$ > /mnt/m/g/tasks')
    make_files(con, '/mnt/f', 300)
    grown = int(ok(con, 'cat /mnt/m/g/memory.kmem.usage_in_bytes'))
    if grown < before + 4096:
        raise Failure('memory.kmem.usage_in_bytes %d after 300 files, %d before' % (grown, before))
    usage = int(ok(con, 'cat /mnt/m/g/memory.usage_in_bytes'))
    if usage < grown:
        raise Failure('memory.usage_in_bytes %d below the kernel memory %d' % (usage, grown))
    caches = ok(con, 'ls /sys/kernel/slab/dentry/cgroup | cat').split()
    if not any(re.fullmatch(r'dentry\(\d+:g\)', c) for c in caches):
        raise Failure('no child of the dentry cache for g: %r' % caches)
    # A group with files left behind goes; its child caches wait for their objects.
    ok(con, 'echo $$ > /mnt/m/r/tasks')
    make_files(con, '/mnt/k', 50)
    if not any(c.endswith(':r)') for c in ok(con, 'ls /sys/kernel/slab/*/cgroup | cat').split()):
        raise Failure('no child caches for r')
    ok(con, 'echo $$ > /mnt/m/tasks && rmdir /mnt/m/r')
    left = [c for c in ok(con, 'sleep 1; ls /sys/kernel/slab/*/cgroup | cat').split() if c.endswith(':r)')]
    if left:
        raise Failure('children of the removed group still in /sys/kernel/slab: %r' % left)
    ok(con, 'rm -r /mnt/k /mnt/f')
    expect_equal('the shell afterwards', con.run('echo still here').strip(), 'still here')


def case_kernel_memory_unified(con):
    """Kernel memory on the unified hierarchy: a group's files move the slab lines of its
    memory.stat; without slub_memcg_sysfs its child caches have no directories."""
    mount(con)
    ok(con, 'mkdir -p /mnt && mount -t tmpfs t /mnt && mkdir /mnt/f')
    ok(con, 'echo +memory > %s/cgroup.subtree_control && mkdir %s/m' % (CG, CG))
    ok(con, 'echo 0 > %s/m/cgroup.procs' % CG)
    make_files(con, '/mnt/f', 1500)
    stat = dict(l.split() for l in ok(con, 'cat %s/m/memory.stat' % CG).splitlines())
    if int(stat['slab']) <= 0 or int(stat['slab_reclaimable']) <= 0:
        raise Failure('memory.stat of m after 1500 files: slab %s, slab_reclaimable %s' %
                      (stat['slab'], stat['slab_reclaimable']))
    if int(stat['slab']) != int(stat['slab_reclaimable']) + int(stat['slab_unreclaimable']):
        raise Failure('memory.stat slab lines disagree: %r' % stat)
    shown = [c for c in ok(con, 'ls /sys/kernel/slab /sys/kernel/slab/dentry | cat').split() if '(' in c]
    if shown:
        raise Failure('child caches shown without slub_memcg_sysfs: %r' % shown)
    ok(con, 'echo 0 > %s/cgroup.procs && rm -r /mnt/f && rmdir %s/m' % (CG, CG))


def case_memory_notifications(con):
    """The first version's notifications (memevck, on a hierarchy of its own with the memory
    controller): a usage threshold signalled through an eventfd when a group's use crosses it
    up and down, cgroup.event_control's refusals, OOM and pressure registrations."""
    boot_to_shell(con)
    run_checks(con, 'memevck', 'memevck')
    expect_equal('the hierarchy is gone again', con.run('grep -c " /cgm " /proc/mounts').strip(), '0')


# The test image's RAM disk for the block controller's cases: 4 MiB of zeros, no table, so
# that the boot's scan reads only its first pages.
DISK = 'rda'


def write_blank_disk(path):
    with open(path, 'wb') as f:
        f.write(bytes(4 << 20))


def disk_node(con):
    """The disk's number ("major:minor"), with a node for it at /dev/rda."""
    devno = ok(con, 'cat /sys/block/%s/dev' % DISK).strip()
    ok(con, 'mknod /dev/%s b %s' % (DISK, devno.replace(':', ' ')))
    return devno


def uptime(con):
    return float(ok(con, 'cat /proc/uptime').split()[0])


def timed_in_group(con, group, command):
    """The guest seconds a command takes in a shell of the group (the test image counts
    instructions: guest time does not depend on the host)."""
    out = ok(con, "sh -c 'echo 0 > %s/%s/cgroup.procs; read a x < /proc/uptime; %s; "
                  "read b x < /proc/uptime; echo $a $b'" % (CG, group, command))
    a, b = out.split()[-2:]
    return float(b) - float(a)


def io_stat(con, group, devno):
    """The group's io.stat counts for the disk (empty before it did any I/O there)."""
    for line in ok(con, 'cat %s/%s/io.stat' % (CG, group)).splitlines():
        name, *fields = line.split()
        if name == devno:
            return dict((k, int(v)) for k, v in (f.split('=') for f in fields))
    return {}


def case_io_throttling(con):
    """The io controller's limits on the RAM disk: io.max takes a read and a write rate for
    the disk and shows them back; direct reads and writes of 512 KiB at 128 KiB/s take about
    four seconds of guest time in the group, against a fraction of a second outside it, and
    io.stat counts them; bad limits are refused."""
    mount(con)
    ok(con, 'echo "+io +memory" > %s/cgroup.subtree_control && mkdir %s/t' % (CG, CG))
    devno = disk_node(con)
    for bad, error in (('riops=0', 'Result not representable'), ('rbps', 'Invalid argument'),
                       ('idle=5', 'Invalid argument')):
        out = con.run('echo "%s %s" > %s/t/io.max; echo st=$?' % (devno, bad, CG))
        if error not in out or not out.strip().endswith('st=1'):
            raise Failure('io.max took %r: %r' % (bad, out))
    expect_equal('io.max without limits', ok(con, 'cat %s/t/io.max' % CG), '')
    ok(con, 'echo "%s rbps=131072 wbps=131072" > %s/t/io.max' % (devno, CG))
    expect_equal('io.max', ok(con, 'cat %s/t/io.max' % CG).strip(),
                 '%s rbps=131072 wbps=131072 riops=max wiops=max' % devno)

    read = 'dd if=/dev/%s of=/dev/null bs=4096 count=128 iflag=direct 2>/dev/null' % DISK
    write = 'dd if=/dev/zero of=/dev/%s bs=4096 count=128 seek=256 oflag=direct 2>/dev/null' % DISK
    free_read = timed_in_group(con, '', read)
    free_write = timed_in_group(con, '', write)
    if free_read > 1 or free_write > 1:
        raise Failure('512 KiB outside the group took %.2f s to read, %.2f s to write' % (free_read, free_write))
    slow_read = timed_in_group(con, 't', read)
    slow_write = timed_in_group(con, 't', write)
    for what, took in (('reads', slow_read), ('writes', slow_write)):
        if not 3.3 <= took <= 4.7:
            raise Failure('512 KiB of %s at 128 KiB/s took %.2f s' % (what, took))
    stat = io_stat(con, 't', devno)
    if stat.get('rbytes') != 524288 or stat.get('wbytes') != 524288 or stat.get('rios') != 128 \
            or stat.get('wios') != 128:
        raise Failure('io.stat of t: %r' % stat)
    # Without a limit the group reads at the disk's pace again.
    ok(con, 'echo "%s rbps=max wbps=max" > %s/t/io.max' % (devno, CG))
    expect_equal('io.max lifted', ok(con, 'cat %s/t/io.max' % CG), '')
    if timed_in_group(con, 't', read) > 1:
        raise Failure('reads in t stay slow once the limit is lifted')
    ok(con, 'rmdir %s/t' % CG)


case_io_throttling.disk = write_blank_disk
case_io_throttling.bootargs = 'console=ttyS0,115200 ktest.none test_ramdisk.announce'


def memory_stat(con, group):
    return dict((k, int(v)) for k, v in (l.split() for l in ok(con, 'cat %s/%s/memory.stat' % (CG, group)).splitlines()))


def case_writeback_of_a_group(con):
    """Buffered writes of a process in a memory and io group: the disk's pages it dirties
    count as the group's dirty file memory, and the flusher writes them back under the group's
    writeback context, so the group's io.stat counts the bytes and its io.max holds them back
    although no task of the group does the I/O; a group beside it sees none of it."""
    mount(con)
    ok(con, 'echo "+io +memory" > %s/cgroup.subtree_control && mkdir %s/w %s/other' % (CG, CG, CG))
    devno = disk_node(con)
    # The shell holds the disk open: the writer's close is not the last, which would write
    # the pages back itself and drop them. Dirty pages are old after a second, and the
    # flusher looks for old ones every 0.2 s.
    ok(con, 'exec 3</dev/%s' % DISK)
    ok(con, 'echo 100 > /proc/sys/vm/dirty_expire_centisecs && echo 20 > /proc/sys/vm/dirty_writeback_centisecs')
    ok(con, 'echo "%s wbps=262144" > %s/w/io.max' % (devno, CG))
    # 1 MiB from the disk's second MiB, which nothing has read or written since the boot. The
    # figures before the writeback are read in the same command: between two commands the guest
    # idles while the console's far end answers, and idle guest time runs on to the next timer,
    # so the pages could grow old and go before a second command read them.
    out = ok(con, "sh -c 'echo 0 > %s/w/cgroup.procs; dd if=/dev/zero of=/dev/%s bs=65536 count=16 seek=16 "
                  "2>/dev/null; cat /proc/uptime; grep \"^file_dirty \" %s/w/memory.stat; "
                  "grep -c \"^%s \" %s/w/io.stat || :'" % (CG, DISK, CG, devno, CG))
    lines = out.splitlines()[-3:]
    written = float(lines[0].split()[0])
    # The group's figures are folded into its totals 32 pages at a time.
    slack = 32 * 4096
    dirty = int(lines[1].split()[1])
    if not (1 << 20) - slack <= dirty <= 1 << 20:
        raise Failure('file_dirty of w is %d after 1 MiB of buffered writes' % dirty)
    if lines[2].strip() != '0':
        raise Failure('io.stat of w counted I/O on the disk before the writeback: %r' % out)
    out = ok(con, 'i=0; until grep -q "wbytes=1048576 " %s/w/io.stat || [ $i -ge 200 ]; do sleep 0.1; '
                  'i=$((i+1)); done; cat /proc/uptime' % CG)
    took = float(out.split()[-2]) - written
    expect_equal('io.stat of w after the writeback', io_stat(con, 'w', devno),
                 {'rbytes': 0, 'wbytes': 1 << 20, 'rios': 0, 'wios': 256, 'dbytes': 0, 'dios': 0})
    # A second for the pages to grow old, then about four at 256 KiB/s (the first slice's
    # budget goes at once); without the limit it ends soon after that first second.
    if not 3 <= took <= 6.5:
        raise Failure('the writeback of 1 MiB at 256 KiB/s ended %.2f s after the write' % took)
    dirty = memory_stat(con, 'w')['file_dirty']
    if dirty > slack:
        raise Failure('file_dirty of w is %d after the writeback' % dirty)
    expect_equal('io.stat of the other group', io_stat(con, 'other', devno), {})
    ok(con, 'exec 3<&-; rmdir %s/w %s/other' % (CG, CG))


case_writeback_of_a_group.disk = write_blank_disk
case_writeback_of_a_group.bootargs = 'console=ttyS0,115200 ktest.none test_ramdisk.announce'



def case_dirty_limit_of_a_small_group(con):
    """A process in a memory and io group whose memory.max is 8 MiB writes the whole 4 MiB
    disk through the page cache: the system's dirty limits are far above 4 MiB, but the
    group's own (a fifth of the memory it holds and may still take) holds its dirty pages to
    under 2 MiB and has the rest written under the group's context while the writer waits
    (the group's io.stat counts them by the time the writer ends); the writer ends well,
    without a group OOM kill."""
    mount(con)
    ok(con, 'echo "+io +memory" > %s/cgroup.subtree_control && mkdir %s/s' % (CG, CG))
    devno = disk_node(con)
    # The shell holds the disk open, so that the writer's close does not write the pages.
    ok(con, 'exec 3</dev/%s' % DISK)
    ok(con, 'echo 8M > %s/s/memory.max' % CG)
    # The group's figures are read in the writer's command, before the guest idles (idle
    # guest time runs on to the next timer, and old pages would go to the flusher).
    out = ok(con, "sh -c 'echo 0 > %s/s/cgroup.procs; dd if=/dev/zero of=/dev/%s bs=65536 count=64 "
                  "2>/dev/null; echo dd=$?; grep \"^file_dirty \" %s/s/memory.stat; "
                  "grep \"^%s \" %s/s/io.stat || echo none'" % (CG, DISK, CG, devno, CG))
    lines = out.splitlines()[-3:]
    if lines[0].strip() != 'dd=0':
        raise Failure('the writer in s: %r' % out)
    dirty = int(lines[1].split()[1])
    if dirty > 2 << 20:
        raise Failure('file_dirty of s is %d after 4 MiB of buffered writes under an 8 MiB limit' % dirty)
    fields = dict(f.split('=') for f in lines[2].split()[1:])
    if int(fields.get('wbytes', 0)) < 2 << 20:
        raise Failure('io.stat of s when the writer ended: %r' % lines[2])
    ev = memory_events(con, 's')
    if ev['oom_kill'] != 0 or ev['oom'] != 0:
        raise Failure('memory.events of s: %r' % ev)
    ok(con, 'exec 3<&-; rmdir %s/s' % CG)


case_kernel_memory_first_version.bootargs = 'console=ttyS0,115200 slub_memcg_sysfs=1'

case_dirty_limit_of_a_small_group.disk = write_blank_disk
case_dirty_limit_of_a_small_group.bootargs = 'console=ttyS0,115200 ktest.none test_ramdisk.announce'


CASES = [
    ('cgroups_memory_controller', case_memory_controller, None),
    ('cgroups_groups_and_moves', case_groups_and_moves, None),
    ('cgroups_limits_and_removed_groups', case_limits_and_removed_groups, None),
    ('cgroups_freezer', case_freezer, None),
    ('cgroups_namespaces', case_namespaces, None),
    ('cgroups_first_version_hierarchies', case_first_version_hierarchies, None),
    ('cgroups_one_named_hierarchy_mounted_by_many', case_one_named_hierarchy_mounted_by_many, None),
    ('cgroups_cpu_controllers', case_cpu_controllers, None),
    ('cgroups_kernel_memory_first_version', case_kernel_memory_first_version, None),
    ('cgroups_kernel_memory_unified', case_kernel_memory_unified, None),
    ('cgroups_memory_notifications', case_memory_notifications, None),
    ('cgroups_io_throttling', case_io_throttling, None),
    ('cgroups_writeback_of_a_group', case_writeback_of_a_group, None),
    ('cgroups_dirty_limit_of_a_small_group', case_dirty_limit_of_a_small_group, None),
]
