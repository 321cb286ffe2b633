"""Power cuts by ending the emulator: the test image's CFI driver programs and erases the
parallel flash (qemu-run.sh --pflash), whose file outlives QEMU, so a cut is QEMU killed
while the file systems on it write, and the next boot finds what the flash held then.

One flash file carries two partitions: "cutjffs2" (JFFS2) and "cutubi", attached at boot
("ubi.mtd=cutubi") with a UBIFS volume "cut". The first boot finds the file erased: JFFS2
takes the erased partition, UBI formats the empty device, the volume is made and UBIFS
creates its file system on it. Every boot then mounts both and checks them against the
model of the last boot's workload (below), checks statfs, that each takes and keeps a new
file and that the kernel said nothing worse than what a cut leaves; then runs the workload
(/bin/cutload) on both at once and is killed at a drawn point: right after a drawn step of
one of them said it was durable, or a drawn moment later.

The workload's steps each end with fsync, so after a cut each file system must hold the
state after some step c no earlier than the last one reported durable, with at most step
c + 1 in part: a replacement by rename either side of it, an append as a prefix of its bytes
(on UBIFS, which writes a file's new size before its data pages, with pages of zeros where the
data had not gone yet), a truncation or removal either side. Files hold exactly the steps' bytes (usr/tests/cutload.c
says how they follow from the seed; `content` is the same here).

The seed comes from VARNU_POWERCUT_SEED (a fixed one by default, so that `make check` draws
the same workload and cut points each time; the moment of a cut still moves by however far
the guest gets while the host reacts) and the number of cuts from VARNU_POWERCUT_CUTS;
VARNU_POWERCUT_OPS chooses cutload's operations. The case prints "seed N" first.

A second case boots with the flash file opened read-only by the emulator, whose chip then
reports every program as failed: the write must fail with EIO and the flash read as before.
"""
import hashlib
import os
import random
import re
import signal
import time

from console import Failure, boot_to_shell, expect_equal, without_kernel_lines
from flashroot import ok
from ubi_user import make_node

PARTITIONS = 'cutjffs2:0:400000 cutubi:400000:400000'
FLASH_SIZE = 8 << 20
BOOTARGS = 'console=ttyS0,115200 ktest.none ubi.mtd=cutubi'
FILES, LOGS, LOG_LIMIT = 6, 2, 32768
STEPS_PER_BOOT = 48
# cutload's directory and its tag on each file system.
MOUNTS = {'jffs2': '/mnt/j', 'ubifs': '/mnt/u'}
# Kernel lines that a cut may leave behind are notices of what the scan or recovery found
# and dropped; these never are.
BAD_KERNEL = re.compile(r'(?i)\berror\b|corrupt(?!ed PEBs: 0$)|cannot|can\'t|failed to|Eep|already been seen|'
                        r'run over the end|unknown block state|Cowardly|not found|inconsisten')
# The scan's and recovery's notices of a node or a block a cut interrupted.
CUT_RESIDUE = re.compile(r'CRC failed on node|Node CRC failed|Empty flash at|Magic bitmask 0x1985 not found')


def mix(x):
    x &= 0xffffffff
    x ^= x >> 16
    x = (x * 0x7feb352d) & 0xffffffff
    x ^= x >> 15
    x = (x * 0x846ca68b) & 0xffffffff
    x ^= x >> 16
    return x


def step_key(seed, step):
    return mix(seed ^ mix(step + 0x9e3779b9))


def content(key, limit):
    n = 1 + mix(key ^ 0x27d4eb2f) % limit
    words = b''.join(mix(key + j + 1).to_bytes(4, 'big') for j in range((n + 3) // 4))
    return words[:n]


def play(seed, ops, step, files):
    """Applies cutload's step to files (name -> bytes); returns the states the step's file
    may show if the power went while it ran: (name, None for absent, or bytes of which any
    prefix no shorter than the third value is as good)."""
    key = step_key(seed, step)
    r = mix(key ^ 0x5bd1e995)
    op = ops[r % len(ops)]
    if op == 'r':
        name = 'f%d' % ((r >> 8) % FILES)
        files[name] = content(key, 12000)
        return []
    if op == 'u':
        files.pop('f%d' % ((r >> 8) % FILES), None)
        return []
    name = 'l%d' % ((r >> 8) % LOGS)
    if op == 't':
        if name in files:
            files[name] = files[name][:len(files[name]) // 2]
        return []
    old = files.get(name)
    chunk = content(key, 3000)
    if old is not None and len(old) >= LOG_LIMIT:
        files[name] = chunk
        return [(name, None, 0), (name, chunk, 0)]
    files[name] = (old or b'') + chunk
    return [(name, files[name], len(old or b''))]


def md5(data):
    return hashlib.md5(data).hexdigest()


def filled(data, shortest, size):
    """The contents an append cut short may leave at size on a file system that writes a
    file's new size before its data pages (UBIFS does, by design): data up to shortest, then
    each 4 KiB page of the rest either written or a hole of zeros."""
    edges = [shortest] + list(range((shortest // 4096 + 1) * 4096, size, 4096)) + [size]
    pieces = [(a, b) for a, b in zip(edges, edges[1:]) if a < b]
    for holes in range(1 << len(pieces)):
        yield data[:shortest] + b''.join(bytes(b - a) if holes >> i & 1 else data[a:b]
                                         for i, (a, b) in enumerate(pieces))


def matches(seen, want, partial=None, holes=False):
    """Whether seen (name -> (size, md5)) is want (name -> bytes), but for the file of a
    partial state (play's), which may show that instead (with holes for the pages an append
    had not written yet)."""
    skip = partial[0] if partial else None
    for name in set(seen) | set(want):
        if name == skip:
            continue
        if name not in seen or name not in want or seen[name] != (len(want[name]), md5(want[name])):
            return False
    if partial:
        name, data, shortest = partial
        if data is None:
            return name not in seen
        if name not in seen:
            return False
        size, digest = seen[name]
        if not shortest <= size <= len(data):
            return False
        if not holes:
            return digest == md5(data[:size])
        return any(digest == md5(c) for c in filled(data, shortest, size))
    return True


def settle(seed, ops, base, start, durable, seen, holes):
    """The state the cut left: the state after some step c no earlier than the last durable
    one, with step c + 1 in part; that state (the next boot's base), or None."""
    files = dict(base)
    prev_step, prev = start - 1, dict(base)
    for step in range(start, start + STEPS_PER_BOOT):
        partial = play(seed, ops, step, files)
        if prev_step >= durable:
            if matches(seen, prev):
                return prev
            for p in partial:
                if matches(seen, prev, p, holes):
                    after = dict(prev)
                    if p[1] is None:
                        after.pop(p[0], None)
                    else:
                        size = seen[p[0]][0]
                        after[p[0]] = next(c for c in filled(p[1], p[2], size) if md5(c) == seen[p[0]][1]) \
                            if holes else p[1][:size]
                    return after
        prev_step, prev = step, dict(files)
    if prev_step >= durable and matches(seen, prev):
        return prev
    return None


def qemu_pid(con):
    """The emulator's process: the runner's only child in --stdio mode."""
    path = '/proc/%d/task/%d/children' % (con.proc.pid, con.proc.pid)
    for _ in range(50):
        try:
            kids = open(path).read().split()
        except OSError:
            kids = []
        if kids:
            return int(kids[0])
        time.sleep(0.1)
    raise Failure('no emulator process under the runner')


def read_state(con, directory):
    """name -> (size, md5) of the workload's files, as the mounted file system has them."""
    names = ok(con, 'ls -a %s' % directory).split()
    names = sorted(n for n in names if n not in ('.', '..', '.tmp'))
    seen = {}
    if not names:
        return seen
    paths = ' '.join('%s/%s' % (directory, n) for n in names)
    sizes = ok(con, 'stat -c "%%n %%s" %s' % paths).split('\n')
    sums = ok(con, 'md5sum %s' % paths).split('\n')
    size_of = dict((l.rsplit(' ', 1)[0].rsplit('/', 1)[1], int(l.rsplit(' ', 1)[1])) for l in sizes if l.strip())
    sum_of = dict((l.split()[1].rsplit('/', 1)[1], l.split()[0]) for l in sums if l.strip())
    for n in names:
        if n not in size_of or n not in sum_of:
            raise Failure('%s/%s is listed but cannot be read: %r %r' % (directory, n, sizes, sums))
        seen[n] = (size_of[n], sum_of[n])
    return seen


def statfs(con, mount):
    blocks, free, avail, bsize = (int(v) for v in ok(con, 'stat -f -c "%%b %%f %%a %%S" %s' % mount).split())
    if not (0 <= avail <= free <= blocks):
        raise Failure('statfs of %s: %d blocks, %d free, %d available' % (mount, blocks, free, avail))
    return (blocks - free) * bsize


def takes_writes(con, mount):
    out = con.run('head -c 60000 /bin/busybox > %s/probe; sync; head -c 60000 /bin/busybox | cmp - %s/probe '
                  '&& echo same; rm %s/probe; sync' % (mount, mount, mount), timeout=120)
    if 'same' not in out.split():
        raise Failure('%s did not keep a new file: %r' % (mount, out))


def check_kernel_lines(text, boot):
    for line in text.split('\n'):
        m = re.match(r'\[ *\d+\.\d{6}\] (.*)', line)
        if m and BAD_KERNEL.search(m.group(1)) and not CUT_RESIDUE.search(m.group(1)):
            raise Failure('boot %d: the kernel said: %s' % (boot, m.group(1)))


def mount_both(con, first):
    con.wait_for(r'ubi0: attached mtd\d+ \(name "cutubi", size 4 MiB\)', what='the attach of "cutubi"')
    ok(con, 'mkdir -p /mnt/j /mnt/u')
    ok(con, 'mount -t jffs2 mtd:cutjffs2 /mnt/j', timeout=120)
    if first:
        make_node(con, '/dev/ubi0', '/sys/class/ubi/ubi0/dev')
        ok(con, 'ubimkvol /dev/ubi0 -N cut -m')
    ok(con, 'mount -t ubifs ubi0:cut /mnt/u', timeout=120)
    if first:
        ok(con, 'mkdir /mnt/j/w /mnt/u/w && sync')


def run_cuts(start_console, log):
    seed = int(os.environ.get('VARNU_POWERCUT_SEED', '20261230'))
    cuts = int(os.environ.get('VARNU_POWERCUT_CUTS', '6'))
    ops = os.environ.get('VARNU_POWERCUT_OPS', 'rrraaatu')
    print('seed %d (VARNU_POWERCUT_SEED replays it), %d cuts, operations %s' % (seed, cuts, ops), flush=True)
    rng = random.Random(seed)
    flash = log + '.pflash'
    with open(flash, 'wb') as f:
        f.write(b'\xff' * FLASH_SIZE)
    seeds = {'jffs2': seed, 'ubifs': mix(seed ^ 0x55555555)}
    base = {'jffs2': {}, 'ubifs': {}}
    durable = {'jffs2': -1, 'ubifs': -1}
    start = 0
    fresh = {}
    for boot in range(cuts + 1):
        con = start_console(log + '.%d' % boot, BOOTARGS, ['--pflash', flash, '--pflash-partitions', PARTITIONS])
        boot_to_shell(con)
        mount_both(con, boot == 0)
        for fs, mount in MOUNTS.items():
            seen = read_state(con, mount + '/w')
            if boot:
                after = settle(seeds[fs], ops, base[fs], start - STEPS_PER_BOOT, durable[fs], seen, fs == 'ubifs')
                if after is None:
                    want = dict(base[fs])
                    for step in range(start - STEPS_PER_BOOT, durable[fs] + 1):
                        play(seeds[fs], ops, step, want)
                    diff = sorted(n for n in set(seen) | set(want)
                                  if seen.get(n) != ((len(want[n]), md5(want[n])) if n in want else None))
                    raise Failure('boot %d: %s holds no state the cut could leave (steps %d-%d, step %d '
                                  'durable); differing from the durable state: %s; seen %r' %
                                  (boot, fs, start - STEPS_PER_BOOT, start - 1, durable[fs],
                                   ', '.join(diff), seen))
                base[fs] = after
            used = statfs(con, mount)
            data = sum(len(v) for v in base[fs].values())
            if boot == 0:
                fresh[fs] = used
            elif used > fresh[fs] + 2 * data + (512 << 10):
                raise Failure('boot %d: %s uses %d bytes for %d bytes of files (%d when new)' %
                              (boot, fs, used, data, fresh[fs]))
            takes_writes(con, mount)
        check_kernel_lines(con.text(), boot)
        if boot == cuts:
            ok(con, 'umount /mnt/j && umount /mnt/u')
            con.close()
            return
        # The workload, and the cut.
        victim = rng.choice(sorted(MOUNTS))
        at_step = start + rng.randrange(1, STEPS_PER_BOOT - 8)
        delay = rng.choice([0, 0, rng.uniform(0, 0.08)])
        mark = con.mark()
        con.type('cutload /mnt/j/w %d %d %d %s jffs2 & cutload /mnt/u/w %d %d %d %s ubifs & wait\r' %
                 (seeds['jffs2'], start, STEPS_PER_BOOT, ops, seeds['ubifs'], start, STEPS_PER_BOOT, ops))
        con.wait_for(r'(?m)^(%s durable %d|%s error .*)$' % (victim, at_step, victim), mark, timeout=300,
                     what='step %d of %s' % (at_step, victim), programs=True)
        if delay:
            time.sleep(delay)
        os.kill(qemu_pid(con), signal.SIGKILL)
        con.exited(30)
        con.close()
        check_kernel_lines(con.text(mark), boot)
        out = without_kernel_lines(con.text(mark))
        errors = re.findall(r'(?m)^(jffs2|ubifs) error (.*)$', out)
        if errors:
            raise Failure('boot %d: the workload failed: %r' % (boot, errors))
        for fs in MOUNTS:
            steps = [int(s) for s in re.findall(r'(?m)^%s durable (\d+)$' % fs, out)]
            durable[fs] = max(steps) if steps else start - 1
        start += STEPS_PER_BOOT


def case_power_cuts_on_nor(start_console, log):
    run_cuts(start_console, log)


case_power_cuts_on_nor.boots = True


def case_refused_programs_fail_cleanly(con):
    """A chip that refuses to program (the emulator's flash file opened read-only): each
    refusal shows in the chip's status, the write fails with EIO and names the word, and the
    chip reads its array as before, unchanged."""
    boot_to_shell(con)
    number = re.search(r'(?m)^mtd(\d+): 00800000 00010000 "pflash"$', con.run('cat /proc/mtd'))
    if not number:
        raise Failure('no "pflash" in /proc/mtd')
    node = '/dev/mtd%s' % number.group(1)
    expect_equal('the flash before', ok(con, 'head -c 15 %s' % node), 'VARNU PFLASH 1\n')
    out = con.run('echo changed > %s' % node, kernel_lines=True)
    if 'write error: I/O error' not in out or 'pflash: program at 0x00000000 failed, status 0x90' not in out:
        raise Failure('a refused program gave %r' % out)
    expect_equal('the flash after', ok(con, 'head -c 15 %s' % node), 'VARNU PFLASH 1\n')


case_refused_programs_fail_cleanly.test_image = True
case_refused_programs_fail_cleanly.bootargs = 'console=ttyS0,115200 ktest.none'
case_refused_programs_fail_cleanly.pflash = 'readonly'

CASES = [
    ('power_cuts_on_nor', case_power_cuts_on_nor, None),
    ('refused_programs_fail_cleanly', case_refused_programs_fail_cleanly, None),
]
