"""The block layer from user space: the test image's RAM disk with a partition table that
sfdisk writes at test time (an MBR with an extended chain, or a GPT with partition names).

Each case boots the test image (no in-kernel cases, the disk announced as "rda") with the
test archive and types at
the shell: /proc/partitions lists the table's partitions in its header and row formats;
each partition's attributes under /sys/block give its start, size and number and its uevent
its number (and, on a GPT, its name); /proc/diskstats has a row for each. Then /bin/blkck
runs its checks on the disk (sizes, the read-only flag, BLKPG adds, resizes, deletes and
their refusals, BLKRRPART, BLKDISCARD and BLKZEROOUT with their ranges, the I/O priority
calls), and the table is listed as before.
"""
import re
import subprocess

from console import Failure, boot_to_shell, expect_equal, run_checks

DISK = 'rda'
DISK_BYTES = 1 << 20
# Sixteen sectors of bytes outside every partition, which blkck's zeroing checks clear.
PATTERN_SECTOR = 1900

# name: (sfdisk script, [(number, start, sectors, GPT name or None)]). An MBR's extended
# partition is listed with the two sectors of its record.
TABLES = {
    'mbr': ('label: dos\nunit: sectors\n\n'
            'start=64, size=256, type=83\nstart=320, size=128, type=83\nstart=512, size=1024, type=5\n'
            'start=640, size=128, type=83\nstart=896, size=256, type=82\n',
            [(1, 64, 256, None), (2, 320, 128, None), (3, 512, 2, None), (5, 640, 128, None),
             (6, 896, 256, None)]),
    'gpt': ('label: gpt\nunit: sectors\nfirst-lba: 34\n\n'
            'start=64, size=256, name="alpha"\nstart=320, size=128, name="beta"\n'
            'start=512, size=512, name="gamma"\n',
            [(1, 64, 256, 'alpha'), (2, 320, 128, 'beta'), (3, 512, 512, 'gamma')]),
}


def disk_writer(table):
    def write(path):
        with open(path, 'wb') as f:
            f.write(bytes(DISK_BYTES))
        subprocess.run(['sfdisk', '-q', path], input=TABLES[table][0].encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path, 'r+b') as f:
            f.seek(PATTERN_SECTOR * 512)
            f.write(bytes((i % 251) + 1 for i in range(16 * 512)))
    return write


def partition_rows(con):
    """The disk's rows of /proc/partitions as (major, minor, blocks, name), each checked
    against the row format; the header and the blank line after it are checked too."""
    text = con.run('cat /proc/partitions')
    if not text.startswith('major minor  #blocks  name\n\n'):
        raise Failure('/proc/partitions begins %r' % text[:60])
    rows = []
    for line in text.split('\n')[2:]:
        if not line:
            continue
        m = re.match(r'^ *(\d+) +(\d+) +(\d+) (\S+)$', line)
        if not m:
            raise Failure('a /proc/partitions row out of form: %r' % line)
        major, minor, blocks, name = int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4)
        if '%4d  %7d %10d %s' % (major, minor, blocks, name) != line:
            raise Failure('a /proc/partitions row not in its format: %r' % line)
        if name.startswith(DISK):
            rows.append((major, minor, blocks, name))
    return rows


def diskstat_reads(con):
    """The disk's rows of /proc/diskstats: name -> reads completed; each row has its 18 fields."""
    reads = {}
    for line in con.run('cat /proc/diskstats').splitlines():
        fields = line.split()
        if len(fields) != 18:
            raise Failure('a /proc/diskstats row with %d fields: %r' % (len(fields), line))
        if fields[2].startswith(DISK):
            reads[fields[2]] = int(fields[3])
    return reads


def check_table(con, table):
    parts = TABLES[table][1]
    rows = partition_rows(con)
    if not rows or rows[0][3] != DISK:
        raise Failure('no %s row first in /proc/partitions: %r' % (DISK, rows))
    major, minor = rows[0][0], rows[0][1]
    want = [(major, minor, DISK_BYTES // 1024, DISK)]
    want += [(major, minor + n, size // 2, '%s%d' % (DISK, n)) for n, _, size, _ in parts]
    expect_equal('the rows of /proc/partitions', rows, want)
    return rows


def case_table(table):
    def case(con):
        boot_to_shell(con)
        rows = check_table(con, table)
        for n, start, size, name in TABLES[table][1]:
            part = '%s%d' % (DISK, n)
            base = '/sys/block/%s/%s' % (DISK, part)
            got = con.run('cat %s/start %s/size %s/partition' % (base, base, base)).split()
            expect_equal(part + "'s start, size and number", got, [str(start), str(size), str(n)])
            uevent = con.run('cat %s/uevent' % base).splitlines()
            for line in ('DEVTYPE=partition', 'PARTN=%d' % n, 'DEVNAME=%s' % part):
                if line not in uevent:
                    raise Failure('%s/uevent has no %s: %r' % (base, line, uevent))
            names = [l for l in uevent if l.startswith('PARTNAME=')]
            expect_equal(part + "'s PARTNAME", names, ['PARTNAME=' + name] if name else [])
        before = diskstat_reads(con)
        expect_equal('the /proc/diskstats rows', sorted(before), sorted(r[3] for r in rows))
        run_checks(con, 'blkck %s %d' % (DISK, PATTERN_SECTOR), 'blkck', timeout=300)
        # The checks leave the table as it was and read the disk.
        check_table(con, table)
        after = diskstat_reads(con)
        if after[DISK] <= before[DISK]:
            raise Failure('%s reads completed %d before blkck, %d after' % (DISK, before[DISK], after[DISK]))
    case.__doc__ = ('The %s table from user space: /proc/partitions, the partitions\' attributes and '
                    'uevents, /proc/diskstats, and blkck\'s checks.' % table.upper())
    case.disk = disk_writer(table)
    case.bootargs = 'console=ttyS0,115200 ktest.none test_ramdisk.announce'
    return case


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('block_mbr_from_user_space', case_table('mbr'), None),
    ('block_gpt_from_user_space', case_table('gpt'), None),
]
