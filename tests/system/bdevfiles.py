"""A block device's node as a file from user space: the test image's RAM disk ("rda", 2 MiB,
no partition table) is driven by /bin/bdevck through its node (buffered, direct and mapped
I/O over a table of offsets and lengths, the device's end, exclusive opens, fallocate, write
errors injected by the RAM disk reaching fsync once per opener, and the sync calls). Its last
check writes a known pattern over the whole device; after the run the case drops the caches
and compares the node's contents, read by md5sum, with that pattern byte for byte (and a
sector of it with od, so that a mismatch shows).
"""
import hashlib
import re

from console import Failure, boot_to_shell, expect_equal, run_checks

DISK = 'rda'
DISK_BYTES = 2 << 20


def final_pattern():
    """What bdevck's last check leaves on the device: byte i = (i * 131 + (i >> 9) * 7 + 0x5a)."""
    return bytes(((i * 131 + (i >> 9) * 7 + 0x5a) & 0xff) for i in range(DISK_BYTES))


def write_disk(path):
    # Bytes that differ from the final pattern everywhere a check might leave them alone.
    with open(path, 'wb') as f:
        f.write(bytes(((i * 7 + (i >> 12)) % 251 + 1) for i in range(DISK_BYTES)))


def case_node_agrees_with_the_disk(con):
    boot_to_shell(con)
    run_checks(con, 'bdevck %s' % DISK, 'bdevck', timeout=600)
    rows = [l.split() for l in con.run('cat /proc/partitions').splitlines()[2:] if l.strip()]
    row = [r for r in rows if len(r) == 4 and r[3] == DISK]
    if not row:
        raise Failure('no %s row in /proc/partitions: %r' % (DISK, rows))
    con.run('mknod /tmp/%s-node b %s %s' % (DISK, row[0][0], row[0][1]))
    con.run('echo 3 > /proc/sys/vm/drop_caches')
    want = final_pattern()
    out = con.run('md5sum /tmp/%s-node' % DISK, timeout=120)
    m = re.search(r'\b([0-9a-f]{32})\b', out)
    if not m:
        raise Failure('md5sum said %r' % out)
    if m.group(1) != hashlib.md5(want).hexdigest():
        # Which sector differs: the first of every 64 KiB, read back as hexadecimal.
        for at in range(0, DISK_BYTES, 65536):
            text = con.run('od -A n -t x1 -v -j %d -N 16 /tmp/%s-node' % (at, DISK))
            got = bytes(int(x, 16) for x in text.split())
            if got != want[at:at + 16]:
                raise Failure('the node at %d holds %s, not %s' % (at, got.hex(), want[at:at + 16].hex()))
        raise Failure('the node\'s md5 is %s, not that of the pattern' % m.group(1))
    # Spot checks of single bytes across sector and page boundaries.
    for at in (0, 511, 512, 4095, 4096, DISK_BYTES - 1):
        text = con.run('od -A n -t x1 -v -j %d -N 1 /tmp/%s-node' % (at, DISK)).split()
        expect_equal('the byte at %d' % at, text, ['%02x' % want[at]])


case_node_agrees_with_the_disk.disk = write_disk
case_node_agrees_with_the_disk.bootargs = 'console=ttyS0,115200 ktest.none test_ramdisk.announce'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bdev_node_agrees_with_the_disk', case_node_agrees_with_the_disk, None),
]
