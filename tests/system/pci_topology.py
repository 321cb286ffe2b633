"""The PCI host bridge on the emulator's machine with a richer tree behind it: a PCI-to-PCI
bridge at 00:12.0 with an "edu" and a "pci-testdev" function behind it, a PCI Express root
port at 00:13.0 (on this conventional bus its extended space aliases offset 0) with an e1000e
behind it, and an e1000 at 00:14.0 with its option ROM, beside the machine's own controller
function (00:00.0) and virtio network function (00:11.0).

The boot must print the controller's windows from its "ranges" and the subsys-level step's
lines, name every function in the controller's domain 8000 (the low half of its register
address), and number the buses behind the two bridges 01 and 02. From user space: every
function is on the bus "pci" under its name; /proc/iomem and /proc/ioports show the host
bridge's windows with the assigned BARs inside them (the functions behind the bridge inside a
bridge window, I/O above the reserved legacy ports); and the configuration system calls
answer as the check program pcick expects.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks

TOPOLOGY = ['--',
            '-device', 'pci-bridge,chassis_nr=1,id=br1,bus=pci.0,addr=0x12',
            '-device', 'edu,bus=br1,addr=0x1',
            '-device', 'pci-testdev,bus=br1,addr=0x2',
            '-device', 'pcie-root-port,id=rp1,bus=pci.0,addr=0x13,chassis=2',
            '-device', 'e1000e,bus=rp1,addr=0x0',
            '-device', 'e1000,bus=pci.0,addr=0x14']

# Name, vendor:device, header type, class: as the scan reports each function.
FUNCTIONS = [
    ('8000:00:00.0', '1957:0030', '00', '0x0b2000'),
    ('8000:00:11.0', '1af4:1000', '00', '0x020000'),
    ('8000:00:12.0', '1b36:0001', '01', '0x060400'),
    ('8000:00:13.0', '1b36:000c', '01', '0x060400'),
    ('8000:00:14.0', '8086:100e', '00', '0x020000'),
    ('8000:01:01.0', '1234:11e8', '00', '0x00ff00'),
    ('8000:01:02.0', '1b36:0005', '00', '0x00ff00'),
    ('8000:02:00.0', '8086:10d3', '00', '0x020000'),
]

BOOT_LINES = [
    r'PCI host bridge /pci@e0008000 \(primary\) ranges:$',
    r' MEM 0x00000000c0000000\.\.0x00000000dfffffff -> 0x00000000c0000000 $',
    r'  IO 0x00000000e1000000\.\.0x00000000e100ffff -> 0x0000000000000000$',
    r'PCI: Probing PCI hardware$',
]


def in_order(text, patterns, what):
    pos = 0
    for p in patterns:
        m = re.compile(p, re.M).search(text, pos)
        if not m:
            raise Failure('%s: no line matching %r after offset %d' % (what, p, pos))
        pos = m.end()


def resource_tree(text):
    """The lines of /proc/iomem or /proc/ioports as (start, end, name, ancestors' names)."""
    out, stack = [], []
    for line in text.splitlines():
        m = re.match(r'^( *)([0-9a-f]+)-([0-9a-f]+) : (.*)$', line)
        if not m:
            continue
        depth = len(m.group(1)) // 2
        del stack[depth:]
        entry = (int(m.group(2), 16), int(m.group(3), 16), m.group(4).strip(), [s[2] for s in stack])
        out.append(entry)
        stack.append(entry)
    return out


# ---- sysfs and /proc/bus/pci: the functions' files from user space ----

SYS = '/sys/bus/pci/devices/'


def bus_devfn(name):
    """'8000:01:02.0' -> (1, devfn 0x10)."""
    bus, slot_fn = name.split(':')[1:]
    slot, fn = slot_fn.split('.')
    return int(bus, 16), int(slot, 16) << 3 | int(fn)


def check_lspci(con):
    # The toolbox's lspci reads each function's uevent: its slot without the domain, the class
    # without the interface, and the identifiers.
    lines = set(con.run('lspci').splitlines())
    for name, ids, _, cls in FUNCTIONS:
        want = '%s Class %s: %s' % (name[5:], cls[2:6], ids)
        if want not in lines:
            raise Failure('lspci does not list %r: %r' % (want, sorted(lines)))


DEVICES_LINE = re.compile(r'^([0-9a-f]{2})([0-9a-f]{2})\t([0-9a-f]{4})([0-9a-f]{4})\t([0-9a-f]+)'
                          r'((?:\t[ 0-9a-f]{16}){14})\t(.*)$')


def proc_devices(con):
    """/proc/bus/pci/devices as {(bus, devfn): (ids, 7 addresses, 7 sizes, driver)}."""
    out = {}
    for line in con.run('cat /proc/bus/pci/devices').splitlines():
        m = DEVICES_LINE.match(line)
        if not m:
            raise Failure('/proc/bus/pci/devices: a line of another form: %r' % line)
        fields = [int(f, 16) for f in m.group(6).split('\t')[1:]]
        out[(int(m.group(1), 16), int(m.group(2), 16))] = (m.group(3) + ':' + m.group(4), fields[:7], fields[7:],
                                                          m.group(7))
    return out


def proc_files():
    """The /proc/bus/pci directory of each bus the functions are on, with their files."""
    files = {}
    for name, _, _, _ in FUNCTIONS:
        files.setdefault(name[5:7], []).append(name[8:])
    return {bus: sorted(names) for bus, names in files.items()}


def check_proc_bus_pci(con):
    devices = proc_devices(con)
    expect_equal('the functions of /proc/bus/pci/devices', sorted(devices),
                 sorted(bus_devfn(f[0]) for f in FUNCTIONS))
    for name, ids, _, _ in FUNCTIONS:
        got = devices[bus_devfn(name)]
        expect_equal('the identifiers of %s in /proc/bus/pci/devices' % name, got[0], ids)
        # The BARs and the ROM as sysfs "resource" gives them: start with the low flag bits,
        # and the size.
        res = con.run('cat %s%s/resource' % (SYS, name)).split()
        for i in range(7):
            start, end, flags = (int(x, 16) for x in res[3 * i:3 * i + 3])
            want = (start | (flags & 0xf), end - start + 1 if start < end else 0)
            expect_equal('%s resource %d in /proc/bus/pci/devices' % (name, i), (got[1][i], got[2][i]), want)
    # One directory per bus that has functions, one file per function in it.
    files = proc_files()
    expect_equal('/proc/bus/pci', sorted(con.run('ls /proc/bus/pci').split()), sorted(files) + ['devices'])
    for bus in sorted(files):
        expect_equal('/proc/bus/pci/' + bus, sorted(con.run('ls /proc/bus/pci/' + bus).split()), sorted(files[bus]))
    # The header for anyone, everything for an administrator; little-endian like the device.
    sizes = con.run('for f in /proc/bus/pci/00/11.0 %s8000:00:11.0/config; do '
                    'chpst -u 1000:1000 cat $f | wc -c; cat $f | wc -c; done' % SYS).split()
    expect_equal('bytes of the virtio function\'s files, unprivileged and privileged', sizes,
                 ['64', '256', '64', '256'])
    ident = con.run('od -An -tx1 -N4 /proc/bus/pci/00/11.0').split()
    expect_equal('the identifiers read from /proc/bus/pci/00/11.0', ident, ['f4', '1a', '00', '10'])


def check_sysfs_files(con):
    values = con.run('cat %s8000:00:11.0/vendor %s8000:00:11.0/device %s8000:00:11.0/class '
                     '%s8000:00:12.0/secondary_bus_number %s8000:00:12.0/subordinate_bus_number' % ((SYS,) * 5)).split()
    expect_equal('the virtio function\'s and the bridge\'s attributes', values,
                 ['0x1af4', '0x1000', '0x020000', '1', '1'])
    # Each bus's files, the legacy ones made once sysfs was up.
    bus_files = con.run('ls /sys/class/pci_bus/8000:00/ /sys/class/pci_bus/8000:01/').split()
    for f in ('legacy_io', 'legacy_mem', 'rescan', 'cpuaffinity', 'cpulistaffinity'):
        if bus_files.count(f) != 2:
            raise Failure('the buses 8000:00 and 8000:01 do not both have "%s": %r' % (f, bus_files))
    # Short and odd reads of "config" match the whole read byte for byte; past the end, nothing.
    cfg = SYS + '8000:01:01.0/config'
    whole = con.run('od -An -tx1 -v %s' % cfg).split()
    expect_equal('bytes of the edu\'s config', len(whole), 256)
    for skip, count in ((1, 3), (2, 1), (3, 6), (61, 3)):
        # One read of `count` bytes at `skip`.
        part = con.run('dd if=%s bs=%d count=1 skip=%d iflag=skip_bytes 2>/dev/null | od -An -tx1 -v'
                       % (cfg, count, skip)).split()
        expect_equal('config bytes %d..%d' % (skip, skip + count - 1), part, whole[skip:skip + count])
    expect_equal('a read past the end of config',
                 con.run('dd if=%s bs=4 skip=64 count=1 2>/dev/null | wc -c' % cfg).split(), ['0'])
    # A one-byte write at 60 changes the interrupt line and leaves the pin beside it.
    out = con.run("printf '\\132' | dd of=%s bs=1 seek=60 conv=notrunc 2>/dev/null; "
                  "dd if=%s bs=1 skip=60 count=2 2>/dev/null | od -An -tx1; "
                  "printf '\\%03o' | dd of=%s bs=1 seek=60 conv=notrunc 2>/dev/null"
                  % (cfg, cfg, int(whole[60], 16), cfg)).split()
    expect_equal('the interrupt line after a one-byte write, and the pin beside it', out, ['5a', whole[61]])
    # The virtio function's I/O BAR 0 through its file, with decoding turned on through
    # "enable" (no driver holds the function): whole port accesses only.
    virtio = SYS + '8000:00:11.0/'
    bar0 = virtio + 'resource0'
    out = con.run('cat %senable; echo 1 > %senable; cat %senable; dd if=%s bs=4 count=1 2>/dev/null | od -An -tx1; '
                  'echo 0 > %senable; cat %senable' % (virtio, virtio, virtio, bar0, virtio, virtio)).split()
    if len(out) != 7 or out[:2] != ['0', '1'] or out[-1] != '0' or out[2:6] == ['00'] * 4:
        raise Failure('"enable" and a 4-byte read of the virtio function\'s I/O BAR: %r' % out)
    expect_equal('a 3-byte read of an I/O BAR file',
                 con.run('dd if=%s bs=3 count=1 2>/dev/null | wc -c' % bar0).split(), ['0'])
    # "reset" takes only 1: a 2 is refused, whichever function can be reset.
    resettable = con.run('ls -d %s*/reset 2>/dev/null' % SYS).split()
    if not resettable:
        raise Failure('no function has a "reset" file')
    out = con.run('echo 2 > %s; echo st=$?' % resettable[0], kernel_lines=True)
    if 'st=1' not in out or 'Invalid argument' not in out:
        raise Failure('writing 2 to %s was not refused with EINVAL: %r' % (resettable[0], out))


def check_remove_and_rescan(con):
    # The edu behind the bridge goes and comes back with the resources it had.
    name = '8000:01:01.0'
    before = con.run('cat %s%s/resource' % (SYS, name))
    con.run('echo 1 > %s%s/remove' % (SYS, name))
    left = con.run('ls %s; ls /proc/bus/pci/01' % SYS).split()
    if name in left or '01.0' in left:
        raise Failure('%s is still there after "remove": %r' % (name, left))
    con.run('echo 1 > /sys/bus/pci/rescan')
    back = con.run('cat %s%s/resource' % (SYS, name))
    expect_equal('the resources of %s after the rescan' % name, back.split(), before.split())
    expect_equal('/proc/bus/pci/01 after the rescan', sorted(con.run('ls /proc/bus/pci/01').split()),
                 proc_files()['01'])


def case_pci_topology(con):
    boot_to_shell(con)
    log = con.text()
    in_order(log, BOOT_LINES, 'the host bridge\'s boot lines')
    probing = log.index('PCI: Probing PCI hardware')
    for name, ids, htype, cls in FUNCTIONS:
        rx = r'pci %s: \[%s\] type %s class %s$' % (re.escape(name), ids, htype, cls)
        if not re.search(rx, log[probing:], re.M):
            raise Failure('the scan did not report %s as [%s] type %s class %s' % (name, ids, htype, cls))
    if 'Failed to create bus for PCI domain' in log:
        raise Failure('the root bus was not created')

    names = con.run('ls /sys/bus/pci/devices').split()
    expect_equal('the functions on the bus "pci"', sorted(names), sorted(f[0] for f in FUNCTIONS))

    iomem = resource_tree(con.run('cat /proc/iomem'))
    windows = [e for e in iomem if e[2] == 'pci@e0008000' and not e[3]]
    if not windows or (windows[0][0], windows[0][1]) != (0xc0000000, 0xdfffffff):
        raise Failure('/proc/iomem has no host-bridge window c0000000-dfffffff: %r' % iomem[:20])
    below = [e for e in iomem if 'pci@e0008000' in e[3]]
    for name in ('8000:00:11.0', '8000:00:14.0', '8000:01:01.0'):
        mine = [e for e in below if e[2] == name]
        if not mine:
            raise Failure('no memory BAR of %s inside the host-bridge window: %r' % (name, below))
    # The edu's BAR lies inside the bridge's window, not beside it.
    edu = [e for e in below if e[2] == '8000:01:01.0']
    if not any(len(e[3]) >= 2 for e in edu):
        raise Failure('the edu BAR is not inside a bridge window: %r' % edu)
    for start, end, name, parents in below:
        for s2, e2, n2, p2 in below:
            if n2 != name and p2 == parents and start <= e2 and s2 <= end:
                raise Failure('%s %x-%x overlaps %s %x-%x' % (name, start, end, n2, s2, e2))

    ioports = resource_tree(con.run('cat /proc/ioports'))
    io_window = [e for e in ioports if e[2] == 'pci@e0008000' and not e[3]]
    if not io_window or (io_window[0][0], io_window[0][1]) != (0, 0xffff):
        raise Failure('/proc/ioports has no host-bridge window 0000-ffff: %r' % ioports[:20])
    if not any(e[2] == 'Legacy IO' and (e[0], e[1]) == (0, 0xfff) for e in ioports):
        raise Failure('the legacy ports 0000-0fff are not reserved: %r' % ioports)
    io_bars = [e for e in ioports if e[2].startswith('8000:')]
    if not any(e[2] == '8000:00:11.0' for e in io_bars):
        raise Failure('the virtio function has no I/O BAR in /proc/ioports: %r' % ioports)
    for start, end, name, _ in io_bars:
        if start < 0x1000:
            raise Failure('%s got I/O ports %x-%x among the legacy ones' % (name, start, end))

    # INTx: the functions with a pin are mapped through the board tree's interrupt-map onto MPIC
    # sources 1 to 4: the virtio function (slot 0x11) on 2, the bridge (0x12) on 3, the edu behind
    # it (swizzled to the bridge's INTB) and the root port (0x13) on 4, the e1000 (0x14) on 1.
    hwirqs = set()
    for line in con.run('for d in /sys/kernel/irq/*; do echo $(cat $d/chip_name $d/hwirq); done').splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == 'OpenPIC' and parts[1].isdigit() and int(parts[1]) < 16:
            hwirqs.add(int(parts[1]))
    expect_equal('the MPIC sources of the PCI interrupts', sorted(hwirqs), [1, 2, 3, 4])

    check_port_services(con)
    run_checks(con, 'pcick', 'pcick')
    check_link_power_states(con)


# ---- link power states (ASPM) ----

def check_link_power_states(con):
    """The link from the root port 00:13.0 to the e1000e at 02:00.0: both ends are PCI Express
    1.1 or later, so the scan keeps a record of it without refusing it (a refusal is logged);
    the policy parameter is a 0644 file that reads, takes and refuses words as aspmck checks.
    The emulator's Link Control is read-only: the programming itself is host-tested."""
    log = con.text()
    for refusal in ('disabling ASPM on pre-1.1 PCIe device', 'ASPM: Could not configure common clock'):
        if refusal in log:
            raise Failure('the link below 00:13.0 was refused: %r' % refusal)
    mode = con.run('ls -l /sys/module/pcie_aspm/parameters/policy').split()[:1]
    expect_equal('the mode of the policy parameter', mode, ['-rw-r--r--'])
    run_checks(con, 'aspmck', 'aspmck')


# ---- PCI Express port services ----

# The root port's services by the port driver's rules: PME (a root port, the host bridge grants
# it), hot-plug (QEMU's slot is hot-plug capable; the grant again) and bandwidth notification
# (QEMU's Link Capabilities set bit 21); no error reporting (never offered here, so no
# containment either). Service numbers of a root port are the service bits.
PORT = '8000:00:13.0'
PORT_SERVICES = [PORT + ':pcie001', PORT + ':pcie004', PORT + ':pcie010']
AER_FILES = ['aer_dev_correctable', 'aer_dev_fatal', 'aer_dev_nonfatal', 'aer_rootport_total_err_cor',
             'aer_rootport_total_err_fatal', 'aer_rootport_total_err_nonfatal']


def check_port_services(con):
    bound = con.run('ls /sys/bus/pci/drivers/pcieport').split()
    expect_equal('the functions bound to "pcieport"', sorted(n for n in bound if n.startswith('8000:')), [PORT])
    link = con.run('readlink /sys/bus/pci/devices/%s/driver' % PORT).strip()
    if not link.endswith('/pcieport'):
        raise Failure('the root port is bound to %r, not "pcieport"' % link)
    # The conventional PCI-to-PCI bridge matches the driver's class but is no PCI Express port.
    if con.run('ls /sys/bus/pci/devices/8000:00:12.0/driver 2>&1 >/dev/null; echo rc=$?').strip().endswith('rc=0'):
        raise Failure('the conventional bridge 8000:00:12.0 was bound')
    expect_equal('the service devices on the bus "pci_express"',
                 sorted(con.run('ls /sys/bus/pci_express/devices').split()), PORT_SERVICES)
    # No service driver is built in: the devices wait unbound.
    expect_equal('the drivers on the bus "pci_express"', con.run('ls /sys/bus/pci_express/drivers').split(), [])
    below = con.run('ls /sys/bus/pci/devices/%s' % PORT).split()
    expect_equal('the service devices below the root port', sorted(n for n in below if ':pcie' in n), PORT_SERVICES)
    # The plain host bridge cannot reach extended space: no error-reporting capability, no files.
    present = [f for f in AER_FILES if f in below]
    expect_equal('error-reporting files of the root port', present, [])

    # sysfs and /proc/bus/pci
    check_lspci(con)
    check_proc_bus_pci(con)
    check_sysfs_files(con)
    check_remove_and_rescan(con)
    run_checks(con, 'pciprocck', 'pciprocck')


case_pci_topology.runner_args = TOPOLOGY

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('pci_topology', case_pci_topology, None),
]
