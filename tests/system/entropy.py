"""The random generator on a board whose only event source at rest is the serial line.

Booted to the shell, the generator is fast-loaded but not seeded: the start-up's few hundred
UART interrupts credit a bit or two. Pointers (%pK in /proc/net/netlink and /proc/net/unix)
are hashed all the same, with the key the pool gave at start-up, so that the toolbox's
netstat reads the Unix sockets of an idle board, and the seeding does not change their
hashes. A getrandom() without GRND_NONBLOCK then has to seed it: after a second's wait
the timing-jitter loop credits one bit for each expiry of a one-jiffy timer, and 205 such
credits take the empty input pool to the 128 bits of readiness. The case checks that the
wait returns, that "crng init done" comes within those bounds (measured on the guest's own
clock, which counts instructions), and that the pointers are hashed afterwards. A second
case has the check program, as the first program, wait the same way, on a boot that no typing
disturbs: the path to each of the loop's attempts, and so where in the time base's slow count
each attempt falls, is the same on every run.
"""
import re

from console import Failure, boot_to_shell

HZ = 250
# One-bit credits from an empty pool until it holds 128 bits: each fills 3/4 of a bit's
# share of what is missing, 5 eighths of a bit while the pool is nearly empty.
CREDITS_TO_READY = 205
# The loop's timer fires within two ticks of being armed: the wheel never runs a timer early.
# Up to 0.15 s more for the shell's fork and exec of the program after it read the clock,
# /proc/uptime's hundredths and where in its tick the call came.
LATEST = 1.0 + CREDITS_TO_READY * 2.0 / HZ + 0.15
EARLIEST = 1.0

DONE_RX = r'(?m)^\[\s*(\d+\.\d+)\] random: crng init done$'


def seeded_after(con, called):
    """ "crng init done" must come once, within the wait's bounds of `called` (guest time, in
    seconds since boot)."""
    done = re.findall(DONE_RX, con.text())
    if len(done) != 1:
        raise Failure('"crng init done" came %d times: %r' % (len(done), done))
    took = float(done[0]) - called
    if not EARLIEST <= took <= LATEST:
        raise Failure('the generator was seeded %.3f s after the call, not within %.2f to %.2f s'
                      % (took, EARLIEST, LATEST))


def netlink_pointers(con):
    rows = con.run('cat /proc/net/netlink').splitlines()[1:]
    if not rows:
        raise Failure('/proc/net/netlink lists no sockets')
    return [r.split()[0] for r in rows]


def case_a_blocking_getrandom_seeds_the_generator(con):
    """getrandom() without GRND_NONBLOCK returns on a board that has no other source, and
    seeds the generator one second plus the jitter loop's credits after the call."""
    boot_to_shell(con)
    if re.search(DONE_RX, con.text()):
        raise Failure('the generator was ready before anything waited for it')
    before = netlink_pointers(con)
    if not all(re.fullmatch(r'[0-9a-f]{8}', p) for p in before):
        raise Failure('pointers are not hashed before the generator is seeded: %r' % before)

    out = con.run('cat /proc/uptime; /sbin/checks direct getrandom; echo st=$?', timeout=120,
                  kernel_lines=True)
    if not re.search(r'(?m)^init: ok getrandom\nst=0$', out):
        raise Failure('the getrandom check said: %r' % out)
    seeded_after(con, float(out.split()[0]))

    after = netlink_pointers(con)
    if after[:len(before)] != before:
        raise Failure('the seeding changed the pointers\' hashes: %r, then %r' % (before, after))


def case_netstat_lists_unix_sockets_on_an_idle_board(con):
    """With the generator not ready, netstat -xa lists a listening Unix socket, and every
    line of /proc/net/unix has its fields (a hashed address first)."""
    boot_to_shell(con)
    # The listener's output goes to a file, so that its "ready" line can never land after the
    # shell's prompt and hide it from the console; the command returns once it is ready.
    out = con.run('unixck listen /tmp/idle.sock > /tmp/idle.out 2>&1 & '
                  'i=0; while ! grep -q "unixck: ready" /tmp/idle.out && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; '
                  'cat /tmp/idle.out', timeout=120)
    if 'unixck: ready' not in out:
        raise Failure('the listener did not become ready: %r' % out)
    if re.search(DONE_RX, con.text()):
        raise Failure('the generator became ready: the case needs an idle one')
    out = con.run('netstat -xa; echo st=$?')
    if 'bogus' in out or not re.search(r'(?m)^st=0$', out):
        raise Failure('netstat -xa: %r' % out)
    if not re.search(r'(?m)^unix\s+\d+\s+\[ ACC \]\s+STREAM\s+LISTENING\s+\d+\s+/tmp/idle\.sock$', out):
        raise Failure('netstat -xa does not list the listener: %r' % out)
    rows = con.run('cat /proc/net/unix').rstrip('\n').split('\n')[1:]
    if not any(r.endswith(' /tmp/idle.sock') for r in rows):
        raise Failure('/proc/net/unix lacks the listener: %r' % rows)
    for row in rows:
        if not re.match(r'^[0-9a-f]{8}: [0-9A-F]{8} 00000000 000[01]0000 000[125] 0[1-4] [ \d]{5}\d*( \S+)?$', row):
            raise Failure('a /proc/net/unix line out of form: %r' % row)
    con.run('kill %1; wait')


def case_the_first_program_waits_for_the_generator(con):
    """The check program, started as PID 1 with only its getrandom check, waits in
    getrandom() right after start-up; the generator is seeded within the same bounds."""
    con.hopeless.remove(r'Kernel panic')  # the first program's exit ends the boot
    started = con.wait_for(r'(?m)^\[\s*(\d+\.\d+)\] Run /sbin/checks as init process$',
                           what='the first program')
    con.wait_for(r'(?m)^init: all 1 checks passed$', timeout=120, what="the check's result")
    seeded_after(con, float(started.group(1)))


case_the_first_program_waits_for_the_generator.bootargs = (
    'console=ttyS0,115200 rdinit=/sbin/checks -- only getrandom')
case_the_first_program_waits_for_the_generator.faults = ('Kernel panic',)


def case_poll_on_dev_random_wakes(con):
    """A descriptor of /dev/random in asynchronous mode gets SIGIO when a credit makes the
    generator ready; poll() and select() on it, with the pool's count cleared and the readers'
    threshold raised, sleep until a credit of entropy makes the device readable, and wake
    then (/bin/randpollck)."""
    boot_to_shell(con)
    out = con.run('randpollck; echo status=$?', timeout=120)
    if not re.search(r'(?m)^randpollck: all \d+ checks passed\nstatus=0$', out):
        raise Failure('randpollck said: %r' % out)


CASES = [
    ('entropy_blocking_getrandom_seeds', case_a_blocking_getrandom_seeds_the_generator, None),
    ('entropy_first_program_waits', case_the_first_program_waits_for_the_generator, None),
    ('entropy_netstat_lists_unix_sockets', case_netstat_lists_unix_sockets_on_an_idle_board, None),
    ('entropy_poll_wakes', case_poll_on_dev_random_wakes, None),
]
