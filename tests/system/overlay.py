"""The overlay file system from the shell: tmpfs directories stacked with
`mount -t overlay`, read, written, removed and renamed with the toolbox's applets.

The case boots the test archive, makes the lower, upper and work directories in a tmpfs,
mounts the overlay on /mnt and checks what a user sees there and what the overlay leaves in
the upper directory: copied-up files, whiteouts (character devices 0, 0) for removed lower
names, an opaque directory made over a whiteout, and the mount table line. A second case mounts
with index=on and redirect_dir=on: hard links stay one file across copy-up and a lower
directory moves by rename. A third compares the numbers `ls -i` lists with those stat reports,
in directories read straight from their one real directory.
"""
import re

from console import Failure, boot_to_shell, expect_equal


def status(con, command, timeout=60):
    out = con.run(command + '; echo st=$?', timeout=timeout)
    m = re.search(r'(?m)^st=(\d+)\n?$', out)
    if not m:
        raise Failure('%r printed no status: %r' % (command, out))
    return int(m.group(1)), out[:m.start()]


def ok(con, command, timeout=60):
    st, out = status(con, command, timeout)
    if st != 0:
        raise Failure('%r failed with status %d: %r' % (command, st, out))
    return out


def words(con, command):
    return ok(con, command).split()


def case_overlay_of_tmpfs(con):
    """Reads come from the lower layer; writes, chmod, rm, mv and mkdir change only the
    upper layer, with whiteouts for removed lower names; the mount table shows the layers."""
    boot_to_shell(con)
    ok(con, 'mkdir /o && mount -t tmpfs tm /o && mkdir /o/l /o/l2 /o/u /o/w /mnt')
    ok(con, 'mkdir /o/l/d /o/l/gone && echo lower > /o/l/f && echo two > /o/l2/f2'
            ' && echo keep > /o/l/d/k && echo del > /o/l/d/x && echo g > /o/l/gone/g')
    ok(con, 'mount -t overlay overlay -o lowerdir=/o/l:/o/l2,upperdir=/o/u,workdir=/o/w /mnt')
    # One file system for every layer: xino falls back from its default (auto) to off.
    line = con.run("grep ' /mnt ' /proc/mounts").strip()
    if not re.fullmatch(r'overlay /mnt overlay rw(,\w+)*,lowerdir=/o/l:/o/l2,'
                        r'upperdir=/o/u,workdir=/o/w,xino=off 0 0', line):
        raise Failure('/proc/mounts line: %r' % line)
    expect_equal('the merged root', words(con, 'ls /mnt'), ['d', 'f', 'f2', 'gone'])
    expect_equal('a lower file', words(con, 'cat /mnt/f /mnt/f2'), ['lower', 'two'])
    expect_equal('nothing copied up by reading', words(con, 'ls -A /o/u'), [])
    # A write copies the file up; the lower one stays.
    ok(con, 'echo upper >> /mnt/f')
    expect_equal('the written file', words(con, 'cat /mnt/f'), ['lower', 'upper'])
    expect_equal('its upper copy', words(con, 'cat /o/u/f'), ['lower', 'upper'])
    expect_equal('the lower file', words(con, 'cat /o/l/f'), ['lower'])
    # chmod copies the parent directory and the file.
    ok(con, 'chmod 600 /mnt/d/k')
    expect_equal('the mode', words(con, 'stat -c %a /mnt/d/k /o/u/d/k'), ['600', '600'])
    expect_equal('the data of the copy', words(con, 'cat /o/u/d/k'), ['keep'])
    # rm leaves a whiteout in the upper directory.
    ok(con, 'rm /mnt/d/x')
    expect_equal('after rm', words(con, 'ls /mnt/d'), ['k'])
    expect_equal('the whiteout', words(con, 'stat -c %F:%t,%T /o/u/d/x'),
                 ['character', 'special', 'file:0,0'])
    # mv of a lower file: the new name in the upper layer, a whiteout at the old one.
    ok(con, 'mv /mnt/f2 /mnt/moved')
    expect_equal('after mv', words(con, 'ls /mnt'), ['d', 'f', 'gone', 'moved'])
    expect_equal('the moved file', words(con, 'cat /mnt/moved'), ['two'])
    expect_equal('an open file is named by its overlay path',
                 words(con, 'exec 3</mnt/moved; readlink /proc/$$/fd/3; exec 3<&-'), ['/mnt/moved'])
    expect_equal('the old name', words(con, 'stat -c %t,%T /o/u/f2'), ['0,0'])
    # A lower directory removed and made again is empty (opaque).
    ok(con, 'rm -r /mnt/gone && mkdir /mnt/gone')
    expect_equal('the new directory', words(con, 'ls -A /mnt/gone'), [])
    expect_equal('the lower one', words(con, 'ls /o/l/gone'), ['g'])
    # mv of a lower directory without redirects falls back to copying.
    ok(con, 'mv /mnt/d /mnt/d2')
    expect_equal('the copied directory', words(con, 'ls /mnt/d2; cat /mnt/d2/k'), ['k', 'keep'])
    st, _ = status(con, 'ls /mnt/d')
    if st == 0:
        raise Failure('/mnt/d is still there after mv')
    ok(con, 'umount /mnt')
    # The upper layer keeps the changes across a new mount.
    ok(con, 'mount -t overlay overlay -o lowerdir=/o/l:/o/l2,upperdir=/o/u,workdir=/o/w /mnt')
    expect_equal('after a new mount', words(con, 'ls /mnt; cat /mnt/f'),
                 ['d2', 'f', 'gone', 'moved', 'lower', 'upper'])
    st, out = status(con, 'mount -t overlay overlay -o lowerdir=/o/l,upperdir=/o/u /o/l2')
    if st == 0:
        raise Failure('a mount without workdir succeeded')
    expect_equal('the message for the missing workdir',
                 words(con, 'dmesg | grep -c "overlayfs: missing .workdir."'), ['1'])
    ok(con, 'umount /mnt && umount /o')


def case_overlay_index_and_redirects(con):
    """With index=on a copied-up lower hard link stays one file under both names; with
    redirect_dir=on a lower directory moves in one rename and is found again after a new
    mount."""
    boot_to_shell(con)
    ok(con, 'mkdir /o && mount -t tmpfs tm /o && mkdir /o/l /o/u /o/w /mnt /o/l/dir')
    ok(con, 'echo one > /o/l/f && ln /o/l/f /o/l/h && echo in > /o/l/dir/x')
    opts = 'lowerdir=/o/l,upperdir=/o/u,workdir=/o/w,index=on,redirect_dir=on'
    ok(con, 'mount -t overlay overlay -o %s /mnt' % opts)
    ok(con, 'echo two >> /mnt/f')
    expect_equal('the other name', words(con, 'cat /mnt/h'), ['one', 'two'])
    inos = words(con, 'stat -c %i /mnt/f /mnt/h')
    if len(inos) != 2 or inos[0] != inos[1]:
        raise Failure('the two names have numbers %r' % inos)
    expect_equal('the link count', words(con, 'stat -c %h /mnt/f'), ['2'])
    expect_equal('one index entry', len(words(con, 'ls /o/w/index')), 1)
    ok(con, 'mv /mnt/dir /mnt/moved')
    expect_equal('the moved directory', words(con, 'ls /mnt/moved; cat /mnt/moved/x'), ['x', 'in'])
    ok(con, 'umount /mnt && mount -t overlay overlay -o %s /mnt' % opts)
    expect_equal('after a new mount', words(con, 'ls /mnt; cat /mnt/h'),
                 ['f', 'h', 'moved', 'one', 'two'])
    ok(con, 'rm /mnt/f /mnt/h')
    expect_equal('the index after the last name', words(con, 'ls -A /o/w/index'), [])
    ok(con, 'umount /mnt && umount /o')


def listed_numbers(con, command):
    """The name to number pairs that `ls -i` printed."""
    w = words(con, command)
    if len(w) % 2:
        raise Failure('%r printed %r' % (command, w))
    return {w[i + 1]: w[i] for i in range(0, len(w), 2)}


def case_overlay_entry_numbers(con):
    """Directory entries read straight from a real directory carry the numbers that stat
    reports through the overlay: a copied-up file moved into a directory of the upper layer
    alone (an impure directory), ".." of a directory whose parent is merged, and with xino=on
    a lower file of a second file system; and such a directory read by one descriptor while a
    second one made a name in it lists the new name."""
    boot_to_shell(con)
    ok(con, 'mkdir /o && mount -t tmpfs tm /o && mkdir /o/l /o/l/d /o/u /o/u/pure /o/w /mnt'
            ' && echo a > /o/l/d/f')
    ok(con, 'mount -t overlay overlay -o lowerdir=/o/l,upperdir=/o/u,workdir=/o/w /mnt')
    ok(con, 'echo b >> /mnt/d/f && mv /mnt/d/f /mnt/pure/f')
    expect_equal('the copy keeps its lower number', words(con, 'stat -c %i /mnt/pure/f'),
                 words(con, 'stat -c %i /o/l/d/f'))
    listed = listed_numbers(con, 'ls -ia /mnt/pure')
    expect_equal('the copied-up file in the impure directory', listed.get('f'),
                 words(con, 'stat -c %i /mnt/pure/f')[0])
    expect_equal('".." of a directory in the merged root', listed.get('..'),
                 words(con, 'stat -c %i /mnt')[0])
    ok(con, 'umount /mnt')
    ok(con, 'mkdir /o/x && mount -t tmpfs tx /o/x && mkdir /o/x/l /o/x/l/ld /o/u2 /o/w2'
            ' && echo c > /o/x/l/ld/g')
    ok(con, 'mount -t overlay overlay -o lowerdir=/o/x/l,upperdir=/o/u2,workdir=/o/w2,xino=on'
            ' /mnt')
    number = words(con, 'stat -c %i /mnt/ld/g')[0]
    if number == words(con, 'stat -c %i /o/x/l/ld/g')[0]:
        raise Failure('xino left the lower number %s as it was' % number)
    expect_equal('a lower entry with xino on', listed_numbers(con, 'ls -i /mnt/ld').get('g'),
                 number)
    ok(con, 'umount /mnt && umount /o/x')
    ok(con, 'mount -t overlay overlay -o lowerdir=/o/l,upperdir=/o/u,workdir=/o/w /mnt')
    # find reads /mnt/pure and keeps it open while the command makes a name and lists it.
    expect_equal('a name made while another descriptor reads the directory',
                 words(con, "find /mnt/pure -name f -exec sh -c"
                            " 'echo n > /mnt/pure/new && ls /mnt/pure' ';'"),
                 ['f', 'new'])
    ok(con, 'umount /mnt && umount /o')


CASES = [
    ('overlay_of_tmpfs', case_overlay_of_tmpfs, None),
    ('overlay_index_and_redirects', case_overlay_index_and_redirects, None),
    ('overlay_entry_numbers', case_overlay_entry_numbers, None),
]
