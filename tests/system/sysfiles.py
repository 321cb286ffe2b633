"""The system's own files from the shell: the toolbox's ps, top, free, uptime, mount, dmesg
and sysctl read /proc, /proc/sys and the kernel log, and sysfs shows the device model.

Each case boots the test archive (whose start-up script mounts /proc and /sys), types
the commands at the shell prompt as a person would, and checks what they print against what
the kernel holds: figures that two interfaces report are compared with each other (free
against /proc/meminfo, ps against the shell's own process numbers), and texts whose form is
fixed are matched whole.
"""
import fnmatch
import os
import re

from console import Failure, boot_to_shell, expect_equal

SERVED_FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'served_files.txt')


def fields(text):
    return text.split()


def meminfo(con):
    """/proc/meminfo as a mapping of label to kB."""
    values = {}
    for line in con.run('cat /proc/meminfo').splitlines():
        m = re.match(r'^([A-Za-z0-9_()]+):\s+(\d+) kB$', line)
        if not m:
            raise Failure('a /proc/meminfo line out of form: %r' % line)
        values[m.group(1)] = int(m.group(2))
    for label in ('MemTotal', 'MemFree', 'MemAvailable', 'Buffers', 'Cached'):
        if label not in values:
            raise Failure('/proc/meminfo has no %s line' % label)
    return values


def case_ps_and_process_files(con):
    """ps lists init, the shell and itself with their numbers; the shell's own directory
    under /proc names it in stat, status and cmdline."""
    boot_to_shell(con)
    shell = con.run('echo $$').strip()
    out = con.run('ps')
    lines = out.splitlines()
    if not lines or fields(lines[0]) != ['PID', 'USER', 'TIME', 'COMMAND']:
        raise Failure("ps's heading: %r" % lines[:1])
    rows = {fields(l)[0]: l for l in lines[1:] if fields(l)}
    if '1' not in rows or not re.search(r'\binit\b', rows['1']):
        raise Failure('ps shows no init as process 1: %r' % lines)
    if shell not in rows or not re.search(r'-?/bin/sh|\bsh\b', rows[shell]):
        raise Failure('ps shows no shell as process %s: %r' % (shell, lines))
    if not any(re.search(r'\bps$', l) for l in lines[1:]):
        raise Failure('ps does not list itself: %r' % lines)
    stat = con.run('cat /proc/%s/stat' % shell).strip()
    m = re.match(r'^(\d+) \((.*)\) ([RSDTtZXIPK]) (-?\d+) ', stat)
    if not m:
        raise Failure('/proc/%s/stat out of form: %r' % (shell, stat))
    expect_equal('stat pid', m.group(1), shell)
    expect_equal('stat comm', m.group(2), 'sh')
    # The line has the fields after the command's name that the format lists (52 in all).
    expect_equal('stat field count', len(stat[stat.rindex(')') + 2:].split()) + 2, 52)
    status = con.run('cat /proc/%s/status' % shell)
    for want in (r'(?m)^Name:\tsh$', r'(?m)^Pid:\t%s$' % shell, r'(?m)^PPid:\t1$',
                 r'(?m)^Uid:\t0\t0\t0\t0$', r'(?m)^State:\t[RS] \((running|sleeping)\)$'):
        if not re.search(want, status):
            raise Failure('/proc/%s/status has no line %s: %r' % (shell, want, status))
    # exec keeps the process: /proc/self, read by readlink, names the shell that ran it.
    pair = con.run("sh -c 'echo $$; exec readlink /proc/self'").split()
    if len(pair) != 2 or pair[0] != pair[1]:
        raise Failure('/proc/self does not name its reader: %r' % pair)
    # busybox's init overwrites its own arguments with "init" (started as /init): the file
    # shows the process's argument area as it is now, not as exec left it.
    cmdline = con.run("tr '\\0' ' ' < /proc/1/cmdline; echo").strip()
    expect_equal("init's command line", cmdline, 'init')


def case_free_and_uptime(con):
    """free's figures are the kernel's: its total is /proc/meminfo's; uptime reads the
    same clock as /proc/uptime and the load averages of /proc/loadavg."""
    boot_to_shell(con)
    mem = meminfo(con)
    out = con.run('free')
    row = next((l for l in out.splitlines() if l.startswith('Mem:')), None)
    if not row:
        raise Failure('free printed no Mem: row: %r' % out)
    expect_equal('free total (kB)', int(fields(row)[1]), mem['MemTotal'])
    if not 0 < mem['MemFree'] <= mem['MemTotal']:
        raise Failure('MemFree %d kB outside 0..MemTotal %d kB' % (mem['MemFree'], mem['MemTotal']))
    up = con.run('cat /proc/uptime').strip()
    if not re.match(r'^\d+\.\d\d \d+\.\d\d$', up):
        raise Failure('/proc/uptime out of form: %r' % up)
    load = con.run('cat /proc/loadavg').strip()
    m = re.match(r'^(\d+\.\d\d) (\d+\.\d\d) (\d+\.\d\d) (\d+)/(\d+) (\d+)$', load)
    if not m:
        raise Failure('/proc/loadavg out of form: %r' % load)
    if int(m.group(4)) < 1 or int(m.group(5)) < 3:
        raise Failure('/proc/loadavg counts %s running of %s: the shell and init exist' % (m.group(4), m.group(5)))
    out = con.run('uptime').strip()
    if not re.match(r'^\d\d:\d\d:\d\d up .*load average: \d+\.\d\d, \d+\.\d\d, \d+\.\d\d$', out):
        raise Failure('uptime printed %r' % out)


def case_top_once(con):
    """top's batch mode draws its summary from /proc/meminfo, /proc/stat and /proc/loadavg
    and its rows from the process directories."""
    boot_to_shell(con)
    out = con.run('top -b -n 1', timeout=60)
    lines = out.splitlines()
    if not lines or not re.match(r'^Mem: \d+K used, \d+K free, ', lines[0]):
        raise Failure("top's first line: %r" % lines[:1])
    if not any(re.match(r'^CPU:\s+[\d.]+% usr', l) for l in lines):
        raise Failure('top printed no CPU line: %r' % lines[:4])
    if not any(re.match(r'^Load average: \d+\.\d\d \d+\.\d\d \d+\.\d\d \d+/\d+ \d+$', l) for l in lines):
        raise Failure('top printed no load line: %r' % lines[:4])
    heading = next((i for i, l in enumerate(lines) if fields(l)[:2] == ['PID', 'PPID']), None)
    if heading is None:
        raise Failure('top printed no process heading: %r' % lines[:6])
    if not any(fields(l)[:2] == ['1', '0'] and 'init' in l for l in lines[heading + 1:]):
        raise Failure('top lists no init: %r' % lines[heading:])


def case_mount_listing(con):
    """mount lists what the start-up script mounted, from /proc/mounts; reading the
    listing a byte at a time gives the same bytes as one read."""
    boot_to_shell(con)
    out = con.run('mount')
    for want in (r'(?m)^proc on /proc type proc \(rw[,)]', r'(?m)^sysfs on /sys type sysfs \(rw[,)]',
                 r'(?m)^devpts on /dev/pts type devpts \(rw[,)]'):
        if not re.search(want, out):
            raise Failure('mount shows no line %s: %r' % (want, out))
    expect_equal('/proc/mounts is a link into the reader', con.run('readlink /proc/mounts').strip(), 'self/mounts')
    # Files whose text does not change between the two reads.
    for path in ('/proc/mounts', '/proc/cpuinfo', '/proc/version', '/proc/filesystems',
                 '/proc/sys/kernel/ostype'):
        whole = con.run('cat %s | md5sum' % path).split()[:1]
        bytewise = con.run('dd if=%s bs=1 2>/dev/null | md5sum' % path).split()[:1]
        expect_equal('%s read a byte at a time' % path, bytewise, whole)


def case_remounting_mounts(con):
    """A remount of a mount other than the root takes the options its listing line shows
    (nosuid, relatime, ...) as mount flags: the superblock's read-only state changes with a
    plain remount, only the mount's with a bind remount, and writes follow both."""
    boot_to_shell(con)

    def status(command):
        out = con.run('%s; echo status=$?' % command)
        if 'status=0' not in out:
            raise Failure('%r failed: %r' % (command, out))

    def mountinfo(where):
        line = [l for l in con.run('cat /proc/self/mountinfo').splitlines()
                if l.split()[4:5] == [where]]
        if len(line) != 1:
            raise Failure('mountinfo has no single line for %s: %r' % (where, line))
        mount_opts, sb_opts = line[0].split()[5], line[0].split()[-1]
        return mount_opts.split(',')[0], sb_opts.split(',')[0]

    def writable(path):
        out = con.run('echo x > %s; cat %s' % (path, path))
        if 'Read-only file system' in out:
            return False
        if 'x' in out.splitlines():
            return True
        raise Failure('a write to %s neither went in nor was refused: %r' % (path, out))

    status('mount -o remount /proc')
    status('mount -o remount,ro /dev/pts')
    expect_equal('/dev/pts after a read-only remount', mountinfo('/dev/pts'), ('ro', 'ro'))
    status('mkdir /m && mount -t ramfs r /m')
    steps = [
        ('mount -o remount,ro /m', ('ro', 'ro'), False),
        ('mount -o remount,rw /m', ('rw', 'rw'), True),
        ('mount -o remount,bind,ro /m', ('ro', 'rw'), False),
        ('mount -o remount,bind,rw /m', ('rw', 'rw'), True),
    ]
    for i, (command, states, can_write) in enumerate(steps):
        status(command)
        expect_equal('mount and superblock after %r' % command, mountinfo('/m'), states)
        expect_equal('a write after %r' % command, writable('/m/f%d' % i), can_write)
    status('umount /m')


def case_kernel_log(con):
    """dmesg reads the kernel log through the log call: the boot's lines are there, in the
    order they were printed; /dev/kmsg gives the same records in its own form."""
    boot_to_shell(con)
    out = con.run('dmesg', kernel_lines=True)
    version = out.find('Varnu version ')
    uart = out.find('ttyS0 at MMIO 0xe0004500')
    if version < 0 or uart < 0 or uart < version:
        raise Failure('dmesg lacks the boot lines or has them out of order: %r' % out[:400])
    if not re.search(r'(?m)^\[ *\d+\.\d{6}\] Varnu version ', out):
        raise Failure('dmesg lines lack their time stamps: %r' % out[:200])
    rec = con.run('head -n 1 /dev/kmsg')
    if not re.match(r'^\d+,\d+,\d+,[-c];.+$', rec.strip()):
        raise Failure('/dev/kmsg record out of form: %r' % rec)


STAMPED = re.compile(r'^\[ *\d+\.\d{6}\] ')


BOOT_LINES = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'boot_lines.txt')


def boot_line_patterns():
    """boot_lines.txt as one compiled pattern per line (see the file's head)."""
    marks = {'<n>': r'\d+', '<x>': r'[0-9a-f]+', '<*>': r'.*'}
    patterns = []
    with open(BOOT_LINES) as f:
        for line in f:
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            rx = ''.join(marks.get(part, re.escape(part)) for part in re.split(r'(<n>|<x>|<\*>)', line))
            patterns.append((line, re.compile(rx + '$')))
    return patterns


def case_boot_log(con):
    """The boot as ttyS0 shows it: every line boot_lines.txt holds, in its order and as often
    as it stands there, and no other; each one a kernel log record with its time stamp,
    except the board's set-up progress text, which goes straight to the UART through the
    early debug output. The boot console (udbg0) and ttyS0 drive the same UART, so a record
    shown by both would come twice; ttyS0 is set up once, by the device-tree driver. The
    log (dmesg) holds the same records in the same order."""
    boot_to_shell(con)
    wire = con.text(0)
    end = wire.index('Run /init as init process')
    lines = [l for l in wire[:wire.index('\n', end)].split('\n') if l.strip()]
    unstamped = [l for l in lines if not STAMPED.match(l)]
    expect_equal('lines without a time stamp', unstamped, ['red_15w_rev1_setup_arch()'])

    texts = [STAMPED.sub('', l) for l in lines]
    patterns = boot_line_patterns()
    for n, (text, (want, rx)) in enumerate(zip(texts, patterns)):
        if not rx.match(text):
            raise Failure('boot line %d is %r, expected %r; the lines before it: %r'
                          % (n + 1, text, want, texts[max(0, n - 3):n]))
    if len(texts) != len(patterns):
        more = texts[len(patterns):] if len(texts) > len(patterns) else [w for w, _ in patterns[len(texts):]]
        raise Failure('%d boot lines, expected %d; %s: %r' % (len(texts), len(patterns),
                      'the extra ones' if len(texts) > len(patterns) else 'missing', more[:5]))

    # In log order, each record at most once: a replay of older records would fall out of it.
    log = con.run('dmesg', kernel_lines=True).split('\n')
    records = iter(log)
    for line in lines:
        if STAMPED.match(line) and not any(r == line for r in records):
            raise Failure('on the console but not in the log, or out of its order: %r' % line)


def case_sysctl(con):
    """sysctl reads and writes /proc/sys; a value that does not parse is refused and
    changes nothing."""
    boot_to_shell(con)
    expect_equal('kernel.ostype', con.run('sysctl kernel.ostype').strip(), 'kernel.ostype = Varnu')
    expect_equal('write hostname', con.run('sysctl -w kernel.hostname=board').strip(), 'kernel.hostname = board')
    expect_equal('hostname read back', con.run('cat /proc/sys/kernel/hostname').strip(), 'board')
    before = con.run('cat /proc/sys/kernel/panic').strip()
    if not re.match(r'^\d+$', before):
        raise Failure('kernel.panic reads %r' % before)
    out = con.run('echo notanumber > /proc/sys/kernel/panic; echo status=$?')
    if 'status=0' in out:
        raise Failure('a write of text to an integer was taken: %r' % out)
    expect_equal('value after the refused write', con.run('cat /proc/sys/kernel/panic').strip(), before)
    # The kernel's message rate limit: the interval in seconds, then the burst.
    expect_equal('printk rate limit', con.run('cat /proc/sys/kernel/printk_ratelimit '
                                              '/proc/sys/kernel/printk_ratelimit_burst').split(), ['5', '10'])
    listing = con.run('sysctl -a 2>/dev/null | wc -l').strip()
    if not listing.isdigit() or int(listing) < 20:
        raise Failure('sysctl -a lists %r entries' % listing)


def case_sysfs_devices(con):
    """sysfs shows the board's devices with their drivers, the terminal classes, uevent files
    whose text is the device's event environment, and the interrupt lines; /proc/iomem the
    board's RAM and registers."""
    boot_to_shell(con)
    out = con.run('ls /sys')
    for d in ('bus', 'class', 'dev', 'devices', 'kernel', 'module'):
        if d not in fields(out):
            raise Failure('/sys has no %s: %r' % (d, out))
    out = con.run('ls /sys/bus/platform/devices')
    if 'e0004500.serial' not in fields(out):
        raise Failure('the UART is not a platform device in sysfs: %r' % out)
    expect_equal('the UART driver link', con.run('readlink /sys/bus/platform/devices/e0004500.serial/driver').strip()
                 .split('/')[-1], 'of_serial')
    out = con.run('cat /sys/class/tty/ttyS0/uevent')
    for want in ('MAJOR=4', 'MINOR=64', 'DEVNAME=ttyS0'):
        if want not in out.split():
            raise Failure('ttyS0 uevent lacks %s: %r' % (want, out))
    expect_equal('ttyS0 dev', con.run('cat /sys/class/tty/ttyS0/dev').strip(), '4:64')
    # The UART's interrupt line in /sys/kernel/irq: its action, number in the controller and trigger.
    expect_equal('the UART line', con.run('cd /sys/kernel/irq/42 && cat actions hwirq type; cd /').split(),
                 ['ttyS0', '42', 'level'])
    if 'null' not in fields(con.run('ls /sys/class/mem')):
        raise Failure('/sys/class/mem has no null')
    expect_equal('online CPUs', con.run('cat /sys/devices/system/cpu/online').strip(), '0')
    # The I/O-memory tree: the board's 256 MB of RAM, the PCI host bridge's memory window with
    # the network function's ROM and memory BARs inside it, the UART's registers and the host
    # bridge's own registers.
    expect_equal('/proc/iomem', con.run('cat /proc/iomem').splitlines(),
                 ['00000000-0fffffff : System RAM', 'c0000000-dfffffff : pci@e0008000',
                  '  c0000000-c003ffff : 8000:00:11.0', '  c0040000-c0043fff : 8000:00:11.0',
                  '  c0044000-c0044fff : 8000:00:11.0', 'e0004500-e00045ff : serial',
                  'e0008000-e0008fff : pci@e0008000'])



def case_qe_ic_without_an_engine(con):
    """The board has no QUICC Engine: its interrupt controller's system subsystem "qe_ic"
    and device qe_ic0 are there all the same, and nothing of the engine's code (the
    interrupt controller, the port banks) shows on the console; the log holds only the
    registration's debug record."""
    boot_to_shell(con)
    wire = con.text(0)
    shown = [l for l in wire[:wire.index('Run /init as init process')].split('\n')
             if re.search(r'qe_ic|QE_IC|QEIC|par_io|pio-|pario', l)]
    expect_equal('engine lines on the console', shown, [])
    expect_equal('/sys/devices/system/qe_ic', fields(con.run('ls /sys/devices/system/qe_ic')), ['qe_ic0', 'uevent'])
    expect_equal('qe_ic0 subsystem', con.run('readlink -f /sys/devices/system/qe_ic/qe_ic0/subsystem').strip(),
                 '/sys/bus/qe_ic')
    # The records with their levels, the time stamps taken out on the board (a stamped line
    # would read as the kernel's own console output).
    out = con.run("dmesg -r | grep -E 'qe_ic|QE_IC|QEIC|par_io|pio-|pario' | sed 's/^<\\([0-7]\\)>\\[[^]]*\\] /level \\1: /'")
    expect_equal('engine records in the log', out.strip().split('\n'), ['level 7: Registering qe_ic with sysfs...'])


KINDS = {'d': 'dir', '-': 'file', 'l': 'link', 'c': 'char', 'b': 'block', 'p': 'fifo', 's': 'socket'}
# One line of `ls -ld`: type and permission letters, links, owner, group, size (or the
# device's numbers), the date, then the name (and " -> target" for a link).
LS_LINE = re.compile(r'^([-dlcbps])([-rwxsStT]{9})\s+\d+\s+\S+\s+\S+\s+(?:\d+,\s*)?\d+\s+'
                     r'\w{3}\s+\d+\s+(?:\d+:\d+|\d{4})\s(.+?)(?: -> .*)?$')


def served_files():
    """served_files.txt as a list of (pattern, mode, kind, read): the pattern is a shell
    glob, <pid> and <tid> being init's numbers and every other <...> any name."""
    entries = []
    for n, line in enumerate(open(SERVED_FILES), 1):
        fields = line.split()
        if not fields or fields[0].startswith('#'):
            continue
        if len(fields) not in (3, 4) or fields[2] not in KINDS.values() or fields[3:] not in ([], ['noread']) \
                or not re.fullmatch(r'[0-7]{4}', fields[1]):
            raise Failure('served_files.txt line %d out of form: %r' % (n, line))
        pattern = re.sub(r'<(pid|tid)>', '1', fields[0])
        pattern = re.sub(r'<[^>]+>', '*', pattern)
        mode = int(fields[1], 8)
        entries.append((pattern, mode, fields[2], fields[2] in ('file', 'char') and not fields[3:] and mode & 0o444))
    return entries


def ls_mode(letters):
    """The permission bits that ls's nine letters stand for."""
    mode = 0
    for i, ch in enumerate(letters):
        if ch not in '-ST':
            mode |= 1 << (8 - i)
    for i, special in ((2, 0o4000), (5, 0o2000), (8, 0o1000)):
        if letters[i] in 'sStT':
            mode |= special
    return mode


def glob_match(pattern, path):
    """Whether path is one the shell expands pattern to (a `*` stays within one name)."""
    a, b = pattern.split('/'), path.split('/')
    return len(a) == len(b) and all(fnmatch.fnmatchcase(y, x) for x, y in zip(a, b))


def batches(words, limit=600):
    """The words in groups whose joined length stays below limit (one typed line each)."""
    group, size = [], 0
    for w in words:
        if group and size + len(w) + 1 > limit:
            yield group
            group, size = [], 0
        group.append(w)
        size += len(w) + 1
    if group:
        yield group


def case_served_files(con):
    """Every file the kernel serves (served_files.txt) exists in the booted system with its
    kind and mode, a link leads somewhere, and a file that can be read gives one bounded read
    without error."""
    entries = served_files()
    boot_to_shell(con)
    out = con.run('mount -t debugfs debugfs /sys/kernel/debug; echo status=$?')
    if 'status=0' not in out:
        raise Failure('debugfs does not mount: %r' % out)
    found = {}
    for group in batches(sorted({e[0] for e in entries})):
        out = con.run('ls -ld %s 2>/dev/null; echo listed' % ' '.join(group), timeout=300)
        if not out.rstrip().endswith('listed'):
            raise Failure('ls did not finish: %r' % out[-300:])
        for line in out.splitlines()[:-1]:
            m = LS_LINE.match(line)
            if not m:
                raise Failure('an ls line out of form: %r' % line)
            found[m.group(3)] = (KINDS[m.group(1)], ls_mode(m.group(2)))
    problems = []
    present = set()
    for pattern, mode, kind, _ in entries:
        matches = sorted(p for p in found if glob_match(pattern, p))
        if not matches:
            problems.append('missing: %s' % pattern)
        else:
            present.add(pattern)
        for path in matches:
            got = found[path]
            if got != (kind, mode):
                problems.append('%s is %s %04o, not %s %04o' % (path, got[0], got[1], kind, mode))
    links = sorted({e[0] for e in entries if e[2] == 'link' and e[0] in present})
    readable = sorted({e[0] for e in entries if e[3] and e[0] in present})
    for words, test, what in ((links, '[ -e "$f" ]', 'dangling'),
                              (readable, 'dd if="$f" of=/dev/null bs=4096 count=1 2>/dev/null', 'unreadable')):
        for group in batches(words):
            out = con.run('for f in %s; do %s || echo "%s $f"; done; echo checked' % (' '.join(group), test, what),
                          timeout=300)
            if not out.rstrip().endswith('checked'):
                raise Failure('the %s check did not finish: %r' % (what, out[-300:]))
            problems += [l.strip() for l in out.splitlines() if l.startswith(what + ' ')]
    if problems:
        raise Failure('%d of the served files are wrong:\n    %s' % (len(problems), '\n    '.join(problems)))



# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('files_ps_and_process_files', case_ps_and_process_files, None),
    ('files_free_and_uptime', case_free_and_uptime, None),
    ('files_top_once', case_top_once, None),
    ('files_mount_listing', case_mount_listing, None),
    ('files_remounting_mounts', case_remounting_mounts, None),
    ('files_kernel_log', case_kernel_log, None),
    ('files_boot_log', case_boot_log, None),
    ('files_sysctl', case_sysctl, None),
    ('files_sysfs_devices', case_sysfs_devices, None),
    ('files_served_files', case_served_files, None),
    ('files_qe_ic_without_an_engine', case_qe_ic_without_an_engine, None),
]
