"""Console tests: boot the test archive, type on QEMU's serial line as a person would and
read the screen back.

A `Console` runs QEMU with its serial line on a pipe pair (scripts/qemu-run.sh --stdio),
keeps every byte the guest sent, and models the terminal those bytes were drawn on
(`Screen`: the cursor movements and erasures a line editor sends), so that a case can check
both the raw stream (nothing lost, in order) and what a person would see on the screen.

Each case is a function of a booted console; it raises `Failure` with what was wrong. The
waits have generous limits and end as soon as the awaited text is there: the cases never
sleep for a fixed time and never type before the shell has shown its prompt (the prompt is
drawn after the line editor has set the terminal up).
"""
import os
import re
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUNNER = os.path.join(TOP, 'scripts', 'qemu-run.sh')

PROMPT = '/ # '
# A prompt that ends the stream after a newline: the line editor redraws a line (history,
# completion) from a carriage return, which would otherwise look like a fresh prompt while
# the rest of the line is still on its way.
PROMPT_RX = r'\n/ # $'
# Lines after which no prompt will come: the case fails at once rather than at its limit.
HOPELESS = [r"can't open /dev/ttyS0", r'Kernel panic', r'Oops', r'can\'t access tty']

UP, DOWN, RIGHT, LEFT = '\x1b[A', '\x1b[B', '\x1b[C', '\x1b[D'
CTRL_C, CTRL_D, CTRL_U, CTRL_Z, DEL = '\x03', '\x04', '\x15', '\x1a', '\x7f'


class Failure(Exception):
    pass


# A kernel message on the console: it may come in the middle of anything a program writes.
KERNEL_LINE = re.compile(r'\[ *\d+\.\d{6}\] [^\n]*\n')


# A change of colour or weight (SGR): drawing, not text.
COLOUR = re.compile(r'\x1b\[[0-9;]*m')


def without_kernel_lines(text):
    """The programs' own output: the kernel's console messages taken out."""
    return KERNEL_LINE.sub('', text)


def programs_text_of(raw, start):
    """The programs' text of raw from byte `start` on (see Console.programs_text)."""
    line = raw.rfind(b'\n', 0, start) + 1
    head = len(raw[line:start].decode('utf-8', 'replace').replace('\r', ''))
    text = raw[line:].decode('utf-8', 'replace').replace('\r', '')
    parts, cursor = [], head
    for m in KERNEL_LINE.finditer(text):
        if m.end() <= cursor:
            continue
        if m.start() > cursor:
            parts.append(text[cursor:m.start()])
        cursor = m.end()
    parts.append(text[cursor:])
    return ''.join(parts)


def echo_end(out, keys):
    """Where the shell's echo of a typed line ends in out: after the newline that follows
    the line's last character. A line longer than the terminal is wrapped by the editor
    with line breaks of its own, which are skipped; a line with editing keys is taken to
    end at the first newline."""
    if any(ord(c) < 32 for c in keys):
        return out.find('\n') + 1
    i = 0
    for ch in keys:
        while i < len(out) and out[i] != ch and out[i] in '\r\n':
            i += 1
        if i >= len(out) or out[i] != ch:
            return out.find('\n') + 1
        i += 1
    return out.find('\n', i) + 1


class Screen:
    """The terminal the guest draws on: 80 columns, rows kept for ever (the lines that a real
    screen would scroll away stay readable), a cursor, and the control sequences that the
    shell's line editor and the terminal's own echo send: CR, LF, BS, TAB, and CSI A B C D
    (moves), K (erase in line), J (erase below), H (position); colours and modes are ignored."""

    def __init__(self, width=80, height=24):
        self.width, self.height = width, height
        self.rows = [[]]
        self.row = self.col = 0
        self.wrap_pending = False

    def _line(self):
        while len(self.rows) <= self.row:
            self.rows.append([])
        line = self.rows[self.row]
        while len(line) < self.col:
            line.append(' ')
        return line

    def _put(self, ch):
        if self.wrap_pending:
            self.row, self.col, self.wrap_pending = self.row + 1, 0, False
        line = self._line()
        if self.col < len(line):
            line[self.col] = ch
        else:
            line.append(ch)
        if self.col == self.width - 1:
            self.wrap_pending = True
        else:
            self.col += 1

    def _csi(self, params, final):
        nums = [int(p) if p.isdigit() else 0 for p in params.lstrip('?').split(';')] if params else []
        n = nums[0] if nums and nums[0] else 1
        self.wrap_pending = False
        if final == 'A':
            self.row = max(self.top(), self.row - n)
        elif final == 'B':
            self.row += n
        elif final == 'C':
            self.col = min(self.width - 1, self.col + n)
        elif final == 'D':
            self.col = max(0, self.col - n)
        elif final == 'K':
            line = self._line()
            mode = nums[0] if nums else 0
            if mode == 0:
                del line[self.col:]
            elif mode == 1:
                line[:self.col + 1] = [' '] * (self.col + 1)
            else:
                line.clear()
        elif final == 'J':
            # The rows below stay, empty: erasing does not move the window.
            del self._line()[self.col:]
            for row in self.rows[self.row + 1:]:
                row.clear()
        elif final in 'Hf':
            r = (nums[0] if nums and nums[0] else 1) - 1
            c = (nums[1] if len(nums) > 1 and nums[1] else 1) - 1
            # A position beyond the window is its last row or column, as on a terminal
            # (programs ask for 999;999 to find the size).
            self.row = self.top() + min(r, self.height - 1)
            self.col = min(c, self.width - 1)

    def top(self):
        """The first row of the visible window."""
        return max(0, len(self.rows) - self.height)

    def feed(self, text):
        i = 0
        while i < len(text):
            ch = text[i]
            i += 1
            if ch == '\x1b':
                m = re.compile(r'\[([0-9;?]*)([@-~])').match(text, i)
                if m:
                    self._csi(m.group(1), m.group(2))
                    i = m.end()
                elif i < len(text):
                    i += 1  # a two-byte escape (save/restore and the like): no effect here
            elif ch == '\r':
                self.col, self.wrap_pending = 0, False
            elif ch == '\n':
                self.row, self.wrap_pending = self.row + 1, False
                self._line()
            elif ch == '\b':
                self.col, self.wrap_pending = max(0, self.col - 1), False
            elif ch == '\t':
                self.col = min(self.width - 1, (self.col // 8 + 1) * 8)
            elif ch >= ' ' and ch != '\x7f':
                self._put(ch)
            # other control characters (bell, NUL) draw nothing

    def lines(self):
        return [''.join(r).rstrip() for r in self.rows]


class Console:
    """One boot of an initramfs with the serial line on pipes."""

    def __init__(self, image, initrd, log, bootargs='console=ttyS0,115200', memory=None, extra=()):
        self.image, self.initrd, self.log_path = image, initrd, log
        self.log = open(log, 'wb')
        # The guest's clock counts its instructions (shift 0: one a nanosecond) and skips idle
        # time, so timer expiries, overruns and budgets come out the same on every run and do
        # not depend on how loaded the host is.
        self.proc = subprocess.Popen(
            ['bash', RUNNER, '--image', image] + (['--initrd', initrd] if initrd else [])
            + ['--bootargs', bootargs, '--stdio', '--icount']
            + (['--memory', str(memory)] if memory else []) + list(extra),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.raw = bytearray()
        # A case that provokes a fault report on purpose takes it off the list.
        self.hopeless = list(HOPELESS)
        self.cond = threading.Condition()
        self.eof = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            data = os.read(fd, 65536)
            with self.cond:
                if not data:
                    self.eof = True
                    self.cond.notify_all()
                    return
                self.raw += data
                self.log.write(data)
                self.log.flush()
                self.cond.notify_all()

    def text(self, start=0):
        """What the guest sent from byte `start` on, with the console's CRs taken out."""
        with self.cond:
            return bytes(self.raw[start:]).decode('utf-8', 'replace').replace('\r', '')

    def mark(self):
        with self.cond:
            return len(self.raw)

    def programs_text(self, start=0):
        """What the guest sent from byte `start` on without CRs and without the kernel's
        messages, also one that `start` falls inside (a mark taken while the kernel prints
        must not leave the rest of its line as the programs' text)."""
        with self.cond:
            line = self.raw.rfind(b'\n', 0, start) + 1
            raw = bytes(self.raw[line:])
        return programs_text_of(raw, start - line)

    def wait_for(self, pattern, since=0, timeout=60, what=None, programs=False):
        """Waits until the stream from byte `since` matches `pattern` (a regular expression
        over text without CRs; with `programs`, without the kernel's messages either);
        returns the match. Fails at once when QEMU has exited or a line that rules the wait
        out has come."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                text = bytes(self.raw[since:]).decode('utf-8', 'replace').replace('\r', '')
                m = rx.search(self.programs_text(since) if programs else text)
                if m:
                    return m
                for h in self.hopeless:
                    hm = re.search(h, text)
                    if hm:
                        line = text[text.rfind('\n', 0, hm.start()) + 1:].split('\n', 1)[0]
                        raise Failure('waiting for %s, the console said: %s' % (what or pattern, line))
                if self.eof:
                    raise Failure('QEMU exited while waiting for %s' % (what or pattern))
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = text[-300:].replace('\n', '\\n')
                    raise Failure('no %s within %ds; the console ends: %s' % (what or pattern, timeout, tail))
                self.cond.wait(min(left, 0.5))

    def type(self, keys):
        try:
            self.proc.stdin.write(keys.encode('latin-1'))
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise Failure('QEMU is gone; could not type %r' % keys)

    def prompt(self, since=0, timeout=60):
        """Waits for a shell prompt drawn after byte `since`; returns the byte count then."""
        self.wait_for(PROMPT_RX, since, timeout, 'shell prompt', programs=True)
        return self.mark()

    def run(self, keys, timeout=60, kernel_lines=False):
        """Types a command line (keys, editing included) at a prompt and Enter, waits for the
        next prompt and returns what came between the end of the line's echo (the first
        newline: the editor draws the line without one) and that prompt. The kernel's own
        console lines are taken out, unless the command prints log lines itself; so are
        colours (ls colours names on a terminal), which are how text is drawn, not text."""
        start = self.mark()
        self.type(keys + '\r')
        self.prompt(start, timeout)
        out = self.text(start) if kernel_lines else self.programs_text(start)
        out = COLOUR.sub('', out[echo_end(out, keys):])
        return out[:out.rfind(PROMPT)]

    def screen(self):
        with self.cond:
            raw = bytes(self.raw).decode('utf-8', 'replace')
        s = Screen()
        s.feed(without_kernel_lines(raw))
        return s.lines()

    def exited(self, timeout):
        """QEMU's exit status once it has exited within `timeout` seconds, else None."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(5)
        self.log.close()


def expect_equal(what, got, want):
    if got != want:
        raise Failure('%s: got %r, expected %r' % (what, got, want))


def run_checks(con, command, prog, timeout=300):
    """Runs a check program at the shell prompt, which must end with "PROG: all N checks
    passed" and status 0; returns its output and N."""
    out = con.run('%s; echo st=$?' % command, timeout=timeout)
    done = re.search(r'(?m)^%s: all (\d+) checks passed\nst=0$' % re.escape(prog), out)
    if not done:
        raise Failure('%s said: %r' % (prog, out))
    return out, int(done.group(1))


def boot_to_shell(con):
    """The boot ends at a shell prompt on ttyS0, after the start-up script's greeting."""
    con.wait_for(r'ttyS0 at MMIO 0xe0004500 \(irq = \d+, base_baud = \d+\) is a 16550A', what='the UART line')
    con.wait_for(r'Run /init as init process', what='the first program')
    con.wait_for(r"Varnu: a shell on ttyS0\.", what="the start-up script's greeting")
    return con.prompt()


# ---- the cases ----

def case_command_line_editing(con):
    """Erase, cursor moves, kill-line, history and completion, as the shell ran them and as
    the screen shows them."""
    boot_to_shell(con)
    expect_equal('erase', con.run('echo wrold' + DEL * 4 + 'orld'), 'world\n')
    expect_equal('cursor left and insert', con.run('echo abc' + LEFT * 2 + 'X'), 'aXbc\n')
    expect_equal('history', con.run(UP + UP), 'world\n')
    expect_equal('kill line', con.run('echo junk' + CTRL_U + 'echo clean'), 'clean\n')
    expect_equal('completion of a command name', con.run('ech\ttabbed'), 'tabbed\n')
    lines = con.screen()
    for shown in ('/ # echo world', '/ # echo aXbc', '/ # echo clean', '/ # echo tabbed'):
        if shown not in lines:
            raise Failure('the screen has no line %r; its last lines: %r' % (shown, lines[-12:]))
    if any('junk' in l for l in lines):
        raise Failure('the killed text is still on the screen')


def case_pipeline(con):
    """Three processes joined by pipes, and a checksum of a stream through one."""
    boot_to_shell(con)
    with_seven = sum('7' in str(i) for i in range(1, 1001))
    expect_equal('seq | grep | wc', con.run('seq 1 1000 | grep 7 | wc -l').strip(), str(with_seven))
    import hashlib
    want = hashlib.md5(''.join('%d\n' % i for i in range(1, 20001)).encode()).hexdigest()
    got = con.run('seq 1 20000 | md5sum').split()
    expect_equal('seq | md5sum', got[0] if got else '', want)


def case_first_look_around(con):
    """What a new user tries first: df shows the root file system, lo is up with its address
    (ping answers at once), and setting the address lo already has is quiet."""
    boot_to_shell(con)
    out = con.run('df /')
    if not re.search(r'(?m)^rootfs\s+\d+\s+\d+\s+\d+\s+\d+%\s+/$', out):
        raise Failure('df / shows no line for the root: %r' % out)
    if not re.search(r'(?m)^rootfs\s.*\s/$', con.run('df')):
        raise Failure('df lists no root file system')
    out = con.run('ping -c1 127.0.0.1; echo st=$?', timeout=120)
    if 'st=0' not in out:
        raise Failure('ping 127.0.0.1 after boot: %r' % out)
    # Down, then up with its address: the address is set while the device is down, so
    # bringing it up finds 127.0.0.1 already there.
    out = con.run('ifconfig lo down; ifconfig lo 127.0.0.1 up; echo st=$?', kernel_lines=True)
    if 'st=0' not in out or 'IPv4:' in out:
        raise Failure('ifconfig lo 127.0.0.1 up: %r' % out)
    out = con.run('ping -c1 127.0.0.1; echo st=$?', timeout=120)
    if 'st=0' not in out:
        raise Failure('ping 127.0.0.1 after lo came up again: %r' % out)


def case_long_output_without_loss(con):
    """Many kilobytes to the terminal at once: every line arrives, whole and in order."""
    boot_to_shell(con)
    n = 6000
    lines = con.run('seq 1 %d' % n, timeout=120).split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    want = [str(i) for i in range(1, n + 1)]
    if lines != want:
        first = next((i for i, (a, b) in enumerate(zip(lines, want)) if a != b), min(len(lines), len(want)))
        raise Failure('%d lines arrived, %d expected; the first difference is at line %d: %r'
                      % (len(lines), n, first + 1, lines[first:first + 3]))


def case_interrupt_key(con):
    """Ctrl-C stops a busy foreground command and the shell takes the line back."""
    boot_to_shell(con)
    start = con.mark()
    con.type("sh -c 'echo started; exec yes >/dev/null'\r")
    con.wait_for(r'(?m)^started$', start, what='the busy command')
    con.type(CTRL_C)
    con.prompt(start)
    expect_equal('status after Ctrl-C', con.run('echo status=$?'), 'status=130\n')


def case_stop_and_resume(con):
    """Ctrl-Z stops the foreground job, `jobs` lists it, `fg` gives it the terminal back and
    it reads the next line as before. The job says "ready" before it reads: the shell puts
    the terminal back to canonical mode (echo on) before it starts a command, so a line typed
    after that word is echoed by the terminal and then copied by cat."""
    boot_to_shell(con)
    job = "sh -c 'echo ready; exec cat'"
    start = con.mark()
    con.type(job + '\r')
    con.wait_for(r'(?m)^ready$', start, what='the job')
    con.type('hello\r')
    con.wait_for(r'(?m)^hello\nhello\n', start, what="the echo and cat's copy of the line")
    con.type(CTRL_Z)
    # The shell shows the job's command in its own quoting.
    stopped = r'\[1\]\+\s+Stopped\s+sh -c .echo ready; exec cat.'

    con.wait_for(stopped, start, what='the stopped job')
    con.prompt(start)
    jobs = con.run('jobs')
    if not re.search(stopped, jobs):
        raise Failure('jobs lists %r' % jobs)
    start = con.mark()
    con.type('fg\r')
    con.wait_for(r'(?m)^sh -c .echo ready; exec cat.\n', start, what="fg's naming of the job")
    con.type('again\r')
    con.wait_for(r'(?m)^again\nagain\n', start, what='cat reading after fg')
    con.type(CTRL_D)
    con.prompt(start)
    expect_equal('status of the resumed cat', con.run('echo status=$?'), 'status=0\n')
    expect_equal('jobs after it ended', con.run('jobs'), '')


def case_pty_pair(con):
    """A program opens pseudo-terminal pairs and checks both sides."""
    boot_to_shell(con)
    out = con.run('ptypair; echo status=$?')
    if not re.search(r'(?m)^ptypair: all \d+ checks passed\nstatus=0$', out):
        raise Failure('ptypair said: %r' % out)


def case_reboot(con):
    """`reboot` stops every process, and the machine restarts: QEMU exits by itself."""
    boot_to_shell(con)
    start = con.mark()
    con.type('reboot\r')
    con.wait_for(r'The system is going down NOW!', start, what="init's going-down line")
    con.wait_for(r'reboot: Restarting system', start, what='the restart')
    status = con.exited(60)
    if status is None:
        raise Failure('QEMU did not exit after the restart')
    expect_equal("QEMU's exit status", status, 0)


def case_poweroff(con):
    """`poweroff` takes the power-off path to its halt, where the machine stays: init stops
    every process and asks for the power-off, which without a board power-off hook (none
    here) is carried out as a halt."""
    boot_to_shell(con)
    start = con.mark()
    con.type('poweroff\r')
    con.wait_for(r'Requesting system poweroff', start, what="init's power-off request")
    con.wait_for(r'reboot: (Power down|System halted)', start, what='the power-off')
    con.wait_for(r'System Halted, OK to turn off power', start, what='the halt')
    if con.exited(2) is not None:
        raise Failure('QEMU exited: the halt did not stay halted')


def case_product_archive(con):
    """`make run`'s archive: its start-up script brings the shell up with the toolbox, and the
    test archive's check programs, test modules and check files stayed out of it."""
    boot_to_shell(con)
    expect_equal('an applet pipeline', con.run('echo one two | wc -w'), '2\n')
    expect_equal('devpts from the start-up script', con.run('grep -c devpts /proc/mounts'), '1\n')
    expect_equal('the programs', con.run('find / -xdev -type f -path "*bin/*"'), '/bin/busybox\n')
    expect_equal('the test files', con.run('for f in /lib /etc/toolbox-check; do [ -e $f ] && echo $f; done'), '')


# The product archive, not the test archive the other cases boot (run_tests.py).
case_product_archive.product = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('console_command_line_editing', case_command_line_editing, None),
    ('console_pipeline', case_pipeline, None),
    ('console_first_look_around', case_first_look_around, None),
    ('console_long_output_without_loss', case_long_output_without_loss, None),
    ('console_interrupt_key', case_interrupt_key, None),
    ('console_stop_and_resume', case_stop_and_resume, None),
    ('console_pty_pair', case_pty_pair, None),
    ('console_reboot', case_reboot, None),
    ('console_poweroff', case_poweroff, None),
    ('console_product_archive', case_product_archive, None),
]


def run_case(func, image, initrd, log, test_image=None):
    """Runs one case on a boot of its own; returns the list of problems (empty: passed).
    A case function with a `memory` attribute boots a machine with that many MiB of RAM; one
    with `bootargs` boots with that command line; one with a true `flash` attribute boots the
    test image with the RAM flash image of the flash cases (tests/system/flash_image.py), whose
    flash suite runs before /init; one with a true `flash_root` attribute boots the test image
    without an initramfs, from that flash with the initramfs's tree as its squashfs root (with
    `flash_root` 'pflash', the same image behind the emulator's parallel flash instead; with
    'ubi', a flash without "rootfs" whose "ubi" partition holds the tree as a squashfs in a UBI
    volume named "rootfs"; 'ubifs', that layout holding the tree as UBIFS in volume "rootfs";
    'jffs2', the squashfs root with a JFFS2 image of that tree in "rootfs_data"); one
    with a `disk` function boots the test image with a RAM disk over the file that the function
    writes at the path it is given; one with a true `test_image` attribute boots the test
    image as it is (with `pflash` 'readonly', behind a parallel flash that refuses writes);
    one with `runner_args` gives the runner those arguments too; one with a `link` function boots the test image with the UART Ethernet link whose host end
    that function starts (given the log's path; tests/system/uartlink.py).
    A case with a true `boots` attribute boots the test image with the initramfs as often as
    it likes: it is called with a function of (log path, bootargs, runner arguments) that
    starts each boot, and the log's path (tests/system/powercut.py)."""
    extra = []
    if getattr(func, 'boots', False):
        if not test_image:
            return ['the case needs the test image (--test-image)']
        consoles = []

        def start(path, bootargs, runner_args):
            con = Console(test_image, initrd, path, bootargs=bootargs, extra=runner_args)
            consoles.append(con)
            return con
        try:
            func(start, log)
            problems = []
        except Failure as e:
            problems = [str(e)]
        finally:
            for con in consoles:
                con.close()
        with open(log, 'w') as f:
            f.write(''.join('boot %d: %s\n' % (n, con.log_path) for n, con in enumerate(consoles)))
        for con in consoles:
            for fault in ('Kernel panic', 'Oops', 'WARNING:', 'BUG'):
                if fault in con.text():
                    problems.append('unexpected fault report in %s: %r' % (con.log_path, fault))
        return problems
    bootargs = getattr(func, 'bootargs', 'console=ttyS0,115200')
    if getattr(func, 'flash', False):
        if not test_image:
            return ['the case needs the test image (--test-image)']
        flash_image = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'flash_image.py')
        image_file = log + '.flash'
        table = subprocess.run([sys.executable, flash_image, '--partitions'], capture_output=True, text=True,
                               check=True).stdout.strip()
        subprocess.run([sys.executable, flash_image, image_file], check=True)
        subprocess.run([sys.executable, flash_image, '--pflash', image_file + '.pflash'], check=True)
        extra = ['--flash', image_file, '--flash-partitions', table, '--pflash', image_file + '.pflash']
        image = test_image
        bootargs += ' ktest.flash'
    flash_root = getattr(func, 'flash_root', False)
    if flash_root:
        if not test_image:
            return ['the case needs the test image (--test-image)']
        flash_image = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'flash_image.py')
        image_file = log + '.flash'
        if flash_root in ('ubi', 'ubifs'):
            # The root in a UBI volume: a layout whose "ubi" partition holds it, no "rootfs".
            table = subprocess.run([sys.executable, flash_image, '--ubi-partitions'], capture_output=True,
                                   text=True, check=True).stdout.strip()
            subprocess.run([sys.executable, flash_image, image_file,
                            '--ubi-root-from' if flash_root == 'ubi' else '--ubifs-root-from', initrd], check=True)
        else:
            table = subprocess.run([sys.executable, flash_image, '--partitions'], capture_output=True,
                                   text=True, check=True).stdout.strip()
            subprocess.run([sys.executable, flash_image, image_file, '--root-from', initrd] +
                           (['--jffs2-data'] if flash_root == 'jffs2' else []), check=True)
        if flash_root == 'pflash':
            extra = ['--pflash', image_file, '--pflash-partitions', table]
        else:
            extra = ['--flash', image_file, '--flash-partitions', table]
        image = test_image
        initrd = None
    if getattr(func, 'test_image', False):
        # The test image's devices without its suites ("ktest.none" in the case's bootargs).
        if not test_image:
            return ['the case needs the test image (--test-image)']
        image = test_image
        if getattr(func, 'pflash', None) == 'readonly':
            # The parallel flash's file (flash_image.py --pflash), which the emulator keeps
            # from being written.
            flash_image = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'flash_image.py')
            subprocess.run([sys.executable, flash_image, '--pflash', log + '.pflash'], check=True)
            extra += ['--pflash', log + '.pflash', '--pflash-readonly']
    # Runner options a case names for its boot (a test image device: --sim-etsec).
    extra += list(getattr(func, 'runner_args', ()))
    make_disk = getattr(func, 'disk', None)
    if make_disk:
        # The test image's RAM disk over a file the case writes (scripts/qemu-run.sh --disk).
        if not test_image:
            return ['the case needs the test image (--test-image)']
        make_disk(log + '.disk')
        extra += ['--disk', log + '.disk']
        image = test_image
    make_link = getattr(func, 'link', None)
    link = None
    if make_link:
        # The test image's UART Ethernet link, with its host end (tests/system/uartlink.py)
        # listening before QEMU starts; the case reaches it as `con.link`.
        if not test_image:
            return ['the case needs the test image (--test-image)']
        try:
            link = make_link(log)
        except Failure as e:
            return [str(e)]
        extra += link.runner_args
        image = test_image
    con = Console(image, initrd, log, bootargs=bootargs,
                  memory=getattr(func, 'memory', None), extra=extra)
    con.link = link
    try:
        func(con)
        problems = []
    except Failure as e:
        problems = [str(e)]
    finally:
        con.close()
        if link:
            link.close()
    text = con.text()
    # A case that provokes a report on purpose names it (its `faults`).
    expected = getattr(func, 'faults', ())
    for fault in ('Kernel panic', 'Oops', 'WARNING:', 'BUG'):
        if fault in text and fault not in expected:
            problems.append('unexpected fault report: %r' % fault)
    return problems
