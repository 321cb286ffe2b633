"""Squashfs from user space: an xz image that mksquashfs writes at test time (128 KiB blocks
with the PowerPC branch filter, a file with a fragment tail, a multi-block file, a sparse
file, a symbolic link, a directory of many names and a character device) on the test image's
RAM disk, its node made from its sysfs number and mounted with the toolbox's mount at /mnt. Every file's checksum and size is
compared with the source tree's, the listing and the link with theirs, and writes are
refused as on any read-only file system.
"""
import hashlib
import os
import shutil
import subprocess
import tempfile

from console import Failure, boot_to_shell, expect_equal

DISK = 'rda'
DISK_BYTES = 1 << 22


def source_tree(root):
    """The source tree: name -> bytes of each regular file (the rest is made here too)."""
    files = {
        'small': b'hello from squashfs\n',
        'tail': bytes((i * 7) % 251 for i in range(131072 + 5000)),
        'big': bytes(((i * 2654435761) >> 13) & 0xff for i in range(3 * 131072 + 77)),
        'sparse': bytes(131072) + b'middle' + bytes(262144),
    }
    for name, data in files.items():
        with open(os.path.join(root, name), 'wb') as f:
            f.write(data)
    os.makedirs(os.path.join(root, 'many'))
    for i in range(400):
        with open(os.path.join(root, 'many', 'entry%03d' % i), 'wb') as f:
            f.write(b'%d\n' % i)
    os.symlink('small', os.path.join(root, 'link'))
    return files


def write_disk(path):
    work = tempfile.mkdtemp(prefix='varnu-sqsys-')
    try:
        src = os.path.join(work, 'src')
        os.makedirs(src)
        source_tree(src)
        image = os.path.join(work, 'image')
        subprocess.run(['mksquashfs', src, image, '-comp', 'xz', '-Xbcj', 'powerpc', '-b', '131072',
                        '-noappend', '-quiet', '-no-progress', '-processors', '1', '-all-root',
                        '-p', 'tty0 c 620 0 0 4 0'],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(image, 'rb') as f:
            data = f.read()
        if len(data) > DISK_BYTES:
            raise Failure('the image is larger than the disk')
        with open(path, 'wb') as f:
            f.write(data.ljust(DISK_BYTES, b'\0'))
    finally:
        shutil.rmtree(work)


def case_squashfs_mount(con):
    boot_to_shell(con)
    with tempfile.TemporaryDirectory() as src:
        files = source_tree(src)
    # The disk's node, from its number in sysfs.
    out = con.run('n=$(cat /sys/block/%s/dev); mknod /dev/%s b ${n%%%%:*} ${n#*:}; echo st=$?' % (DISK, DISK))
    expect_equal('the node of the disk', out.strip().split('\n')[-1], 'st=0')
    con.run('mkdir -p /mnt')
    out = con.run('mount -t squashfs /dev/%s /mnt; echo st=$?' % DISK)
    expect_equal('mount', out.strip().split('\n')[-1], 'st=0')
    for name, data in files.items():
        got = con.run('md5sum /mnt/%s' % name).split()
        expect_equal('md5sum of ' + name, got[0] if got else '', hashlib.md5(data).hexdigest())
        got = con.run('stat -c %%s /mnt/%s' % name).strip()
        expect_equal('size of ' + name, got, str(len(data)))
    names = con.run('ls -1 /mnt/many').split()
    expect_equal('the directory of many names', names, ['entry%03d' % i for i in range(400)])
    expect_equal('the link', con.run('readlink /mnt/link').strip(), 'small')
    expect_equal('through the link', con.run('cat /mnt/link'), 'hello from squashfs\n')
    dev = con.run('stat -c "%F %t %T" /mnt/tty0').strip()
    expect_equal('the device node', dev, 'character special file 4 0')
    out = con.run('touch /mnt/new; echo st=$?')
    if 'Read-only file system' not in out or 'st=0' in out:
        raise Failure('a write to the mount gave %r' % out)
    mounts = con.run('grep squashfs /proc/mounts')
    if '/mnt squashfs ro' not in mounts:
        raise Failure('/proc/mounts has %r' % mounts)
    expect_equal('unmount', con.run('umount /mnt; echo st=$?').strip().split('\n')[-1], 'st=0')


case_squashfs_mount.disk = write_disk
case_squashfs_mount.bootargs = 'console=ttyS0,115200 ktest.none test_ramdisk.announce'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('squashfs_mount_from_user_space', case_squashfs_mount, None),
]
