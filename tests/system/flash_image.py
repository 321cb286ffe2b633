#!/usr/bin/env python3
"""Builds the RAM flash image of the flash cases: an 8 MiB NOR-like flash with a RI-Raze
firmware image, laid out as the partition table that the runner writes into the tree.

    0x000000 - 0x040000  "u-boot"    (read-only; filled with 0x55)
    0x040000 - 0x7f0000  "firmware"  RI-Raze version-3 header, kernel, squashfs root
    0x7f0000 - 0x800000  "config"    (erased)

Inside "firmware": the 512-byte header (kernel offset 0x200 and kernel length 0xffe00, both
big-endian at 0x74 and 0x78; root offset 0x100000 at 0x7c; the version, 3, little-endian at
0), the kernel (filler) up to 0x100000, then a squashfs image made with mksquashfs. The split
hooks turn it into "kernel" 0x040000-0x140000, "rootfs" 0x140000-0x7f0000 and "rootfs_data"
from the erase block after the squashfs image to 0x7f0000.

    flash_image.py OUT            writes the image
    flash_image.py --partitions   prints the table for qemu-run.sh --flash-partitions
    flash_image.py --pflash OUT   writes the file behind the parallel flash (qemu-run.sh --pflash)
"""
import os
import struct
import subprocess
import sys
import tempfile

SIZE = 0x800000
PARTITIONS = [('u-boot', 0x000000, 0x040000, True), ('firmware', 0x040000, 0x7b0000, False),
              ('config', 0x7f0000, 0x010000, False)]
FIRMWARE = 0x040000
ROOT_IN_FIRMWARE = 0x100000


def squashfs_image():
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, 'root')
        os.makedirs(os.path.join(root, 'etc'))
        with open(os.path.join(root, 'etc', 'flash-root'), 'w') as f:
            f.write('varnu ram flash root\n' * 64)
        out = os.path.join(tmp, 'root.sqsh')
        subprocess.run(['mksquashfs', root, out, '-noappend', '-quiet', '-all-root', '-no-progress'],
                       check=True, stdout=subprocess.DEVNULL)
        return open(out, 'rb').read()


def build():
    img = bytearray(b'\xff' * SIZE)
    img[0:0x40000] = b'\x55' * 0x40000
    header = bytearray(512)
    struct.pack_into('<I', header, 0, 3)
    struct.pack_into('>III', header, 0x74, 0x200, ROOT_IN_FIRMWARE - 0x200, ROOT_IN_FIRMWARE)
    img[FIRMWARE:FIRMWARE + 512] = header
    img[FIRMWARE + 512:FIRMWARE + ROOT_IN_FIRMWARE] = bytes((i * 13) & 0xff for i in range(ROOT_IN_FIRMWARE - 512))
    sq = squashfs_image()
    at = FIRMWARE + ROOT_IN_FIRMWARE
    assert at + len(sq) <= 0x7f0000, 'squashfs image too large'
    img[at:at + len(sq)] = sq
    return img


def build_pflash():
    """The emulator's parallel flash: 8 MiB, a header, each later 64 KiB block starting with
    its number (big-endian)."""
    img = bytearray(b'\xff' * 0x800000)
    img[0:16] = b'VARNU PFLASH 1\n\0'
    for block in range(1, 128):
        struct.pack_into('>I', img, block << 16, block)
    return img


def main():
    if len(sys.argv) == 3 and sys.argv[1] == '--pflash':
        with open(sys.argv[2], 'wb') as f:
            f.write(build_pflash())
        return 0
    if sys.argv[1:] == ['--partitions']:
        print(' '.join('%s:%x:%x%s' % (n, o, s, ':ro' if ro else '') for n, o, s, ro in PARTITIONS))
        return 0
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], 'wb') as f:
        f.write(build())
    return 0


if __name__ == '__main__':
    sys.exit(main())
