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
    flash_image.py OUT --root-from CPIO
                                  the same with a squashfs root made of the archive's tree
                                  (the test archive: the toolbox, its start-up
                                  script and the check programs), xz-compressed with the
                                  PowerPC branch filter
    flash_image.py OUT --root-from CPIO --jffs2-data
                                  the same, with "rootfs_data" holding a JFFS2 image of the
                                  same tree (mkfs.jffs2, big-endian, rtime)
    flash_image.py OUT --bench    the same with the benchmark's squashfs root: /bench/data, 4 MiB
                                  of generated text, and /bench/small, its first 4 KiB (xz,
                                  128 KiB blocks)
    flash_image.py OUT --ubifs-root-from CPIO
                                  a flash whose "ubi" partition (0x040000 - 0x7f0000) holds a UBI
                                  image with one volume, "rootfs", of UBIFS made of the archive's
                                  tree (mkfs.ubifs and ubinize for 64 KiB blocks written bytewise)
    flash_image.py --partitions   prints the table for qemu-run.sh --flash-partitions
    flash_image.py OUT --ubi-root-from CPIO
                                  a layout without "rootfs": "u-boot", then "ubi"
                                  0x040000-0x7f0000 holding a UBI image (ubinize, 64 KiB
                                  PEBs, write size 1) whose static volume "rootfs" is the
                                  archive's tree as a squashfs, then "config"
    flash_image.py --ubi-partitions
                                  prints that layout's table
    flash_image.py --partitions-ubi
                                  the same (also for the UBIFS root's flash)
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


def newc_entries(data):
    """(name, mode, device major, device minor, contents) of each entry of a newc archive."""
    at = 0
    while at + 110 <= len(data):
        head = data[at:at + 110]
        if head[:6] != b'070701':
            raise ValueError('not a newc archive at offset %d' % at)
        field = [int(head[6 + 8 * k:14 + 8 * k], 16) for k in range(13)]
        mode, size, rmajor, rminor, name_size = field[1], field[6], field[9], field[10], field[11]
        name = data[at + 110:at + 110 + name_size - 1].decode()
        at = (at + 110 + name_size + 3) & ~3
        if name == 'TRAILER!!!':
            return
        yield name, mode, rmajor, rminor, data[at:at + size]
        at = (at + size + 3) & ~3


def extract_tree(cpio, root, leave_out=lambda name, kind: False):
    """Writes the archive's files, directories and links under root, but those `leave_out`
    names (given the entry's name and file type); returns its device nodes (name, 'c' or
    'b', permission bits, major, minor), which need privileges to make."""
    os.makedirs(root)
    devices = []
    for name, mode, major, minor, body in newc_entries(open(cpio, 'rb').read()):
        path = os.path.join(root, name)
        kind = mode & 0o170000
        if leave_out(name, kind):
            continue
        if kind == 0o040000:
            os.makedirs(path, exist_ok=True)
            os.chmod(path, mode & 0o7777)
        elif kind == 0o120000:
            os.symlink(body.decode(), path)
        elif kind == 0o100000:
            with open(path, 'wb') as f:
                f.write(body)
            os.chmod(path, mode & 0o7777)
        elif kind in (0o020000, 0o060000):
            devices.append((name, 'c' if kind == 0o020000 else 'b', mode & 0o7777, major, minor))
    return devices


def check_program(name, kind):
    """A program of /bin other than the toolbox: the emulator cases' own check programs."""
    return kind == 0o100000 and name.startswith('bin/') and name != 'bin/busybox'


def jffs2_root_from(cpio):
    """The archive's tree as a big-endian JFFS2 image for 64 KiB erase blocks (rtime and no
    compression, the kinds this system reads), device nodes from a mkfs.jffs2 table. It holds
    the toolbox and the start-up files, not the check programs: uncompressed beside the
    squashfs root, the whole tree no longer fits the 8 MiB flash."""
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, 'root')
        devices = extract_tree(cpio, root, leave_out=check_program)
        table = os.path.join(tmp, 'devices')
        with open(table, 'w') as f:
            for name, kind, mode, major, minor in devices:
                f.write('/%s %s %o 0 0 %d %d - - -\n' % (name.lstrip('/'), kind, mode, major, minor))
        out = os.path.join(tmp, 'root.jffs2')
        subprocess.run(['mkfs.jffs2', '-b', '-q', '-U', '-e', '0x10000', '-x', 'zlib', '-x', 'lzo', '-r', root,
                        '-D', table, '-o', out], check=True, stdout=subprocess.DEVNULL)
        return open(out, 'rb').read()


def squashfs_root_from(cpio):
    """The archive's tree as an xz squashfs: files, directories and links on disk, device
    nodes as mksquashfs pseudo definitions (made without privileges)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, 'root')
        pseudo = []
        for name, kind, mode, major, minor in extract_tree(cpio, root):
            pseudo += ['-p', '%s %s %o 0 0 %d %d' % (name, kind, mode, major, minor)]
        out = os.path.join(tmp, 'root.sqsh')
        subprocess.run(['mksquashfs', root, out, '-noappend', '-quiet', '-all-root', '-no-progress',
                        '-comp', 'xz', '-Xbcj', 'powerpc', '-b', '131072', '-processors', '1'] + pseudo,
                       check=True, stdout=subprocess.DEVNULL)
        return open(out, 'rb').read()


UBI_PARTITIONS = [('u-boot', 0x000000, 0x040000, True), ('ubi', 0x040000, 0x7b0000, False),
                  ('config', 0x7f0000, 0x010000, False)]
UBI_PEB = 0x10000


def unpack_tree(cpio, root):
    """The archive's tree on disk; device nodes are made when the user may make them."""
    for name, kind, mode, major, minor in extract_tree(cpio, root):
        try:
            os.mknod(os.path.join(root, name), mode | (0o020000 if kind == 'c' else 0o060000),
                     os.makedev(major, minor))
        except PermissionError:
            pass


def ubi_root_from(cpio):
    """A UBI image of the "ubi" partition: volume 0, "rootfs", dynamic and growing to the
    partition, holding UBIFS of the archive's tree (LEBs of a 64 KiB block less the two UBI
    headers of a flash written bytewise)."""
    pebs = UBI_PARTITIONS[1][2] // UBI_PEB
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, 'root')
        unpack_tree(cpio, root)
        fs = os.path.join(tmp, 'root.ubifs')
        subprocess.run(['mkfs.ubifs', '-q', '-r', root, '-m', '1', '-e', str(UBI_PEB - 128), '-c', str(pebs),
                        '-x', 'lzo', '-o', fs], check=True)
        ini = os.path.join(tmp, 'ubi.ini')
        with open(ini, 'w') as f:
            f.write('[rootfs]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\n'
                    'vol_flags=autoresize\n' % fs)
        out = os.path.join(tmp, 'ubi.img')
        subprocess.run(['ubinize', '-o', out, '-p', str(UBI_PEB), '-m', '1', ini], check=True,
                       stdout=subprocess.DEVNULL)
        return open(out, 'rb').read()


def ubi_flash(ubi):
    """The flash of the UBI layout with `ubi` at the start of its "ubi" partition."""
    img = bytearray(b'\xff' * SIZE)
    img[0:0x40000] = b'\x55' * 0x40000
    start, size = UBI_PARTITIONS[1][1], UBI_PARTITIONS[1][2]
    assert len(ubi) <= size, 'UBI image too large'
    img[start:start + len(ubi)] = ubi
    return img


def build_ubi(cpio):
    return ubi_flash(ubi_root_from(cpio))


def squashfs_image():
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, 'root')
        os.makedirs(os.path.join(root, 'etc'))
        with open(os.path.join(root, 'etc', 'flash-root'), 'w') as f:
            f.write('varnu ram flash root\n' * 64)
        out = os.path.join(tmp, 'root.sqsh')
        subprocess.run(['mksquashfs', root, out, '-noappend', '-quiet', '-all-root', '-no-progress', '-comp', 'xz'],
                       check=True, stdout=subprocess.DEVNULL)
        return open(out, 'rb').read()


WORDS = ['flash', 'erase', 'block', 'squash', 'overlay', 'varnu', 'root', 'layer', 'inode', 'page', 'cache',
         'read', 'xz', 'filter']


def bench_line(n):
    """Line n of the benchmark's text, 64 bytes: the generator the in-image benchmark
    (tests/kernel/fs/squashfs_bench.cpp) checks the data against."""
    out = bytearray(b'%07u ' % n)
    state = (n * 2654435761 + 1) & 0xffffffff
    while len(out) < 63:
        state = (state * 1103515245 + 12345) & 0xffffffff
        out += WORDS[(state >> 16) % len(WORDS)].encode()[:63 - len(out)]
        if len(out) < 63:
            out += b' '
    return bytes(out) + b'\n'


# The benchmark image's file and creation times: the images' build date, 2026-12-30 00:00 UTC.
BENCH_TIME = '1798588800'


def squashfs_bench():
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, 'root')
        os.makedirs(os.path.join(root, 'bench'))
        text = b''.join(bench_line(n) for n in range((4 << 20) // 64))
        with open(os.path.join(root, 'bench', 'data'), 'wb') as f:
            f.write(text)
        with open(os.path.join(root, 'bench', 'small'), 'wb') as f:
            f.write(text[:4096])
        out = os.path.join(tmp, 'root.sqsh')
        # The times are fixed, so that the image is the same from run to run: the figures of the
        # boot that reads it moved with the time it was made.
        subprocess.run(['mksquashfs', root, out, '-noappend', '-quiet', '-all-root', '-no-progress', '-comp', 'xz',
                        '-b', '131072', '-processors', '1', '-mkfs-time', BENCH_TIME, '-all-time', BENCH_TIME],
                       check=True, stdout=subprocess.DEVNULL)
        return open(out, 'rb').read()


def build(root_from=None, bench=False, jffs2_data=False):
    img = bytearray(b'\xff' * SIZE)
    img[0:0x40000] = b'\x55' * 0x40000
    header = bytearray(512)
    struct.pack_into('<I', header, 0, 3)
    struct.pack_into('>III', header, 0x74, 0x200, ROOT_IN_FIRMWARE - 0x200, ROOT_IN_FIRMWARE)
    img[FIRMWARE:FIRMWARE + 512] = header
    img[FIRMWARE + 512:FIRMWARE + ROOT_IN_FIRMWARE] = bytes((i * 13) & 0xff for i in range(ROOT_IN_FIRMWARE - 512))
    sq = squashfs_bench() if bench else squashfs_root_from(root_from) if root_from else squashfs_image()
    at = FIRMWARE + ROOT_IN_FIRMWARE
    assert at + len(sq) <= 0x7f0000, 'squashfs image too large'
    img[at:at + len(sq)] = sq
    if jffs2_data:
        # "rootfs_data" starts at the erase block after the squashfs.
        data_at = (at + len(sq) + 0xffff) & ~0xffff
        jf = jffs2_root_from(root_from)
        assert data_at + len(jf) <= 0x7f0000, 'JFFS2 image too large'
        img[data_at:data_at + len(jf)] = jf
    return img


def ubi_image(volume, name):
    """A UBI image for the RAM flash (64 KiB PEBs, 1-byte writes) with one static volume."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, 'vol.bin')
        with open(src, 'wb') as f:
            f.write(volume)
        ini = os.path.join(tmp, 'ubi.ini')
        with open(ini, 'w') as f:
            f.write('[%s]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=static\nvol_name=%s\n' % (name, src, name))
        out = os.path.join(tmp, 'ubi.img')
        subprocess.run(['ubinize', '-o', out, '-p', '65536', '-m', '1', '-Q', '1234', ini], check=True,
                       stdout=subprocess.DEVNULL)
        return open(out, 'rb').read()


def build_ubi_root(root_from):
    return ubi_flash(ubi_image(squashfs_root_from(root_from), 'rootfs'))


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
    if sys.argv[1:] in (['--partitions'], ['--ubi-partitions'], ['--partitions-ubi']):
        table = PARTITIONS if sys.argv[1] == '--partitions' else UBI_PARTITIONS
        print(' '.join('%s:%x:%x%s' % (n, o, s, ':ro' if ro else '') for n, o, s, ro in table))
        return 0
    if len(sys.argv) == 4 and sys.argv[2] in ('--ubi-root-from', '--ubifs-root-from'):
        with open(sys.argv[1], 'wb') as f:
            f.write(build_ubi_root(sys.argv[3]) if sys.argv[2] == '--ubi-root-from' else build_ubi(sys.argv[3]))
        return 0
    root_from = None
    bench = False
    jffs2_data = False
    if len(sys.argv) == 5 and sys.argv[2] == '--root-from' and sys.argv[4] == '--jffs2-data':
        root_from = sys.argv[3]
        jffs2_data = True
    elif len(sys.argv) == 4 and sys.argv[2] == '--root-from':
        root_from = sys.argv[3]
    elif len(sys.argv) == 3 and sys.argv[2] == '--bench':
        bench = True
    elif len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], 'wb') as f:
        f.write(build(root_from, bench, jffs2_data))
    return 0


if __name__ == '__main__':
    sys.exit(main())
