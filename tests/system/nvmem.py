"""NVMEM and the RAS count from the shell of the test image.

The test image registers two providers over RAM at the late level (tests/kernel/nvmem):
"ktest-nvmem", read-write, whose bytes 0x10 and 0x11 are 0xAB 0xCD, and "ktest-nvmem-ro",
read-only, holding "Varnu". The case reads their files on the bus "nvmem" as a user would,
writes the read-write one and reads the write back; then it mounts debugfs and checks
"ras/daemon_active" (0400, reads empty, opens while held).
"""
from console import Failure, boot_to_shell, expect_equal


def case_nvmem_bus_files(con):
    """The providers' directories on the bus, their "nvmem" files' modes, sizes and bytes,
    their "type" files, a write through "nvmem" read back, and debugfs "ras/daemon_active"."""
    boot_to_shell(con)
    bus = '/sys/bus/nvmem/devices'
    out = con.run('ls %s' % bus)
    names = out.split()
    for name in ('ktest-nvmem', 'ktest-nvmem-ro'):
        if name not in names:
            raise Failure('%s is not on the bus: %r' % (name, out))
    out = con.run('stat -L -c "%%a %%s" %s/ktest-nvmem/nvmem %s/ktest-nvmem-ro/nvmem' % (bus, bus))
    expect_equal('modes and sizes', out.split(), ['644', '0', '444', '0'])
    out = con.run('cat %s/ktest-nvmem/type %s/ktest-nvmem-ro/type' % (bus, bus))
    expect_equal('types', out.strip().splitlines(), ['EEPROM', 'OTP'])
    out = con.run('od -An -tx1 -j16 -N2 %s/ktest-nvmem/nvmem' % bus)
    expect_equal('bytes 0x10 and 0x11', out.split(), ['ab', 'cd'])
    out = con.run('wc -c < %s/ktest-nvmem/nvmem; head -c 5 %s/ktest-nvmem-ro/nvmem; echo' % (bus, bus))
    expect_equal('the whole file, the read-only text', out.split(), ['64', 'Varnu'])
    out = con.run('printf "\\132\\171" | dd of=%s/ktest-nvmem/nvmem bs=1 seek=40 conv=notrunc 2>/dev/null; '
                  'echo st=$?; od -An -tx1 -j40 -N2 %s/ktest-nvmem/nvmem' % (bus, bus))
    expect_equal('a write read back', out.split(), ['st=0', '5a', '79'])

    out = con.run('mount -t debugfs debugfs /sys/kernel/debug; echo st=$?')
    if 'st=0' not in out:
        raise Failure('debugfs does not mount: %r' % out)
    ras = '/sys/kernel/debug/ras/daemon_active'
    out = con.run('stat -c "%%a %%F" %s; wc -c < %s' % (ras, ras))
    expect_equal('daemon_active', out.split(), ['400', 'regular', 'empty', 'file', '0'])
    out = con.run('exec 3<%s; echo held=$?; wc -c <&3; exec 3<&-; echo closed=$?' % ras)
    expect_equal('a held handle', out.split(), ['held=0', '0', 'closed=0'])


case_nvmem_bus_files.test_image = True
case_nvmem_bus_files.bootargs = 'console=ttyS0,115200 ktest.none'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('nvmem_bus_files', case_nvmem_bus_files, None),
]
