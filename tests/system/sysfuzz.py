#!/usr/bin/env python3
"""The system-call fuzzer (/bin/sysfuzz, usr/tests/sysfuzz.c) on the test image.

Each case boots the test image with the fuzzer as its first program (rdinit=/bin/sysfuzz),
a fixed seed and a fixed span of the guest's clock, with the devices the fuzzer's tables
name: the RAM flash and the parallel flash (MTD, mtdblock, UBI), a RAM disk (block), the
CMOS clock behind the PCI-to-ISA bridge (RTC, PCI files) on the cases that take the board
tree variant. The guest's clock counts instructions, so one seed makes the same calls with
the same answers on every run. A case passes when the fuzzer says "no faults" and restarts
the machine, and the console shows no oops, BUG, WARNING or panic.

Every call goes, before it is made, to the machine's second UART (qemu-run.sh --log-serial),
one line "WORKER.BATCH.INDEX NR ARG0 ... ARG5" in hex; on a failure the case prints the last
calls of each worker from that file with their names, and the command that describes them
again (`sysfuzz replay SEED WORKER BATCH FIRST LAST`, as the test image's first program:
rdinit=/bin/sysfuzz -- replay ...). A worker's calls do not depend on the other workers', so
`run --only W:B-C` (that worker's batches B to C alone) and `--skip B:I-J` (those calls left
out) narrow a fault down to the calls it needs.

Run as a program, it is `make fuzz`'s system-call part: one boot per job for FUZZ_SECONDS
of wall time (default 60) with a fresh seed unless VARNU_SYSFUZZ_SEED gives one:

    tests/system/sysfuzz.py --image build/image/varnu-test --initramfs build/usr/initramfs-test.cpio \\
        [--seconds N] [--seed N] [--jobs N] [--hold unspec6,dstopts,bigring] [--logs DIR]
"""
import argparse
import os
import random
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console import Console, Failure  # noqa: E402

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FLASH_IMAGE = os.path.join(TOP, 'tests', 'system', 'flash_image.py')
SLOTS = os.path.join(TOP, 'arch', 'powerpc', 'kernel', 'syscall_table.cpp')
CMOS_TREE = os.path.join(TOP, 'boards', 'qemu-p1010rdb-cmos.dts')

# Faults whose mends are on their way: the calls that reach them are held back (sysfuzz
# --hold) until they land, so that the seeds fuzz the rest meanwhile.
HOLD = ''
# Guest seconds of a case: 10 to 20 seconds of wall time (the guest idles while batches wait).
CASE_SECONDS = 20


def call_names():
    names = {}
    for m in re.finditer(r'^\s*(?:CALL|ARCH|NONE|LATER)\((\d+), ([a-z0-9_]+)', open(SLOTS).read(), re.M):
        names[int(m.group(1))] = m.group(2)
    return names


def last_calls(uart_log, seed, per_worker=12):
    """The last calls of each worker in the UART log, named, with the replay command."""
    if not os.path.exists(uart_log):
        return ['no call log at %s' % uart_log]
    names = call_names()
    tail = {}
    with open(uart_log, 'rb') as f:
        f.seek(max(0, os.path.getsize(uart_log) - (4 << 20)))
        for raw in f.read().decode('ascii', 'replace').splitlines():
            m = re.fullmatch(r'([0-9a-f]+)\.([0-9a-f]+)\.([0-9a-f]+) ([0-9a-f]+)((?: [0-9a-f]+){6})', raw.strip())
            if not m:
                continue
            w, b, i, nr = (int(m.group(k), 16) for k in range(1, 5))
            tail.setdefault(w, []).append((b, i, nr, m.group(5).split()))
    out = []
    for w in sorted(tail):
        calls = tail[w][-per_worker:]
        b0, i0 = calls[0][0], calls[0][1]
        out.append('worker %d, last calls (replay: sysfuzz replay %d %d %d %d %d):'
                   % (w, seed, w, calls[-1][0], i0 if b0 == calls[-1][0] else 0, calls[-1][1]))
        for b, i, nr, args in calls:
            out.append('  %d.%d.%d %s(%s)' % (w, b, i, names.get(nr, 'slot %d' % nr), ', '.join('0x' + a for a in args)))
    return out


def hardware(log, cmos):
    """The runner's arguments for the case's devices, and the boot arguments they need."""
    image_file = log + '.flash'
    table = subprocess.run([sys.executable, FLASH_IMAGE, '--partitions'], capture_output=True, text=True,
                           check=True).stdout.strip()
    subprocess.run([sys.executable, FLASH_IMAGE, image_file], check=True)
    subprocess.run([sys.executable, FLASH_IMAGE, '--pflash', image_file + '.pflash'], check=True)
    disk = log + '.disk'
    with open(disk, 'wb') as f:
        f.write(bytes(1 << 20))
    args = ['--flash', image_file, '--flash-partitions', table, '--pflash', image_file + '.pflash', '--disk', disk]
    if cmos:
        args = ['--dtb', CMOS_TREE] + args + ['--', '-device', 'i82378,addr=0x12', '-device', 'mc146818rtc,base_year=2000',
                                              '-rtc', 'base=2026-12-30T10:20:30,clock=vm']
    return args


def boot(start, log, seed, seconds, hold, cmos, extra_args=''):
    uart = log + '.calls'
    if os.path.exists(uart):
        os.remove(uart)
    bootargs = ('console=ttyS0,115200 ktest.none rdinit=/bin/sysfuzz -- run --seed %d --seconds %d%s%s'
                % (seed, seconds, ' --hold ' + hold if hold else '', extra_args))
    con = start(log + '.console', bootargs, ['--log-serial', uart] + hardware(log, cmos))
    return con, uart


def finish(con, uart, seed, timeout):
    """Waits for the fuzzer's end: its summary, "no faults" and the machine's restart."""
    try:
        con.wait_for(r'sysfuzz: seed \d+: \d+ calls in \d+ batches', timeout=timeout, what="the fuzzer's summary")
        con.wait_for(r'sysfuzz: no faults\n', timeout=30, what='"sysfuzz: no faults"')
        if con.exited(120) is None:
            raise Failure('the machine did not restart after the run')
        check_slab(con.text())
    except Failure as e:
        faults = re.findall(r'(?m)^sysfuzz: FAULT: .*$', con.text())
        raise Failure('\n'.join([str(e)] + faults[:8] + last_calls(uart, seed)))


# How far the unreclaimable slab may stand above its first reading once the run is over: the
# workers' namespaces, files and sockets are gone by then (a namespace whose cleanup stalled
# kept everything made after it, megabytes in a run).
SLAB_GROWTH_KB = 3072


def check_slab(text):
    first = re.search(r'(?m)^sysfuzz: \d+ s: .*?, (\d+) kB of unreclaimable slab', text)
    end = re.search(r'(?m)^sysfuzz: at the end \d+ kB free, (\d+) kB of unreclaimable slab', text)
    if not first or not end:
        raise Failure("the fuzzer's memory lines are missing")
    if int(end.group(1)) > int(first.group(1)) + SLAB_GROWTH_KB:
        raise Failure('unreclaimable slab grew from %s kB to %s kB over the run'
                      % (first.group(1), end.group(1)))


def make_case(seed, cmos):
    def case(start, log):
        con, uart = boot(start, log, seed, CASE_SECONDS, HOLD, cmos)
        finish(con, uart, seed, timeout=600)
    case.boots = True
    return case


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass). The boots run side by side in `make check`.
CASES = [
    ('sysfuzz_seed_1', make_case(1, cmos=False), None),
    ('sysfuzz_seed_2', make_case(2, cmos=True), None),
    ('sysfuzz_seed_3', make_case(3, cmos=True), None),
    ('sysfuzz_seed_4', make_case(4, cmos=False), None),
    ('sysfuzz_seed_5', make_case(5, cmos=False), None),
]


def fuzz_one(args, n, seed):
    """One boot of `make fuzz`: runs until the wall-clock span is over, then asks the fuzzer
    to stop (a line on the console) and waits for its summary."""
    log = os.path.join(args.logs, 'sysfuzz-%d' % n)
    cons = []

    def start(path, bootargs, runner_args):
        con = Console(args.image, args.initramfs, path, bootargs=bootargs, extra=runner_args)
        cons.append(con)
        return con
    con, uart = boot(start, log, seed, 1 << 30, args.hold, cmos=n % 2 == 1)
    try:
        con.wait_for(r'sysfuzz: seed \d+: \d+ workers', timeout=300, what='the fuzzer')
        deadline = time.monotonic() + args.seconds
        while time.monotonic() < deadline and not con.eof:
            if re.search(r'(?m)^sysfuzz: FAULT|Kernel panic|Oops', con.text()):
                break
            time.sleep(1)
        con.type('stop\n')
        finish(con, uart, seed, timeout=300)
        summary = re.findall(r'(?m)^sysfuzz: seed .*$', con.text())
        return 'ok', summary[-1] if summary else ''
    except Failure as e:
        return 'FAIL', '%s\n    console: %s\n    calls: %s' % (str(e).replace('\n', '\n    '), log + '.console', uart)
    finally:
        for c in cons:
            c.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--image', default=os.path.join(TOP, 'build', 'image', 'varnu-test'))
    ap.add_argument('--initramfs', default=os.path.join(TOP, 'build', 'usr', 'initramfs-test.cpio'))
    ap.add_argument('--seconds', type=int, default=int(os.environ.get('FUZZ_SECONDS', '60')))
    ap.add_argument('--seed', type=int, default=int(os.environ['VARNU_SYSFUZZ_SEED'])
                    if os.environ.get('VARNU_SYSFUZZ_SEED') else None)
    ap.add_argument('--jobs', type=int, default=1)
    ap.add_argument('--hold', default=os.environ.get('VARNU_SYSFUZZ_HOLD', HOLD))
    ap.add_argument('--logs', default=os.path.join(TOP, 'build', 'system-logs', 'sysfuzz'))
    args = ap.parse_args()
    os.makedirs(args.logs, exist_ok=True)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 1 << 31)
    print('sysfuzz: seed %d, %d job%s of %d s' % (seed, args.jobs, 's' if args.jobs > 1 else '', args.seconds))
    sys.stdout.flush()
    results = [None] * args.jobs

    def job(n):
        results[n] = fuzz_one(args, n, seed + n)
    threads = [threading.Thread(target=job, args=(n,)) for n in range(args.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = 0
    for n, (outcome, text) in enumerate(results):
        print('sysfuzz %-4s seed %d: %s' % (outcome, seed + n, text))
        failed += outcome != 'ok'
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
