"""LED class devices and triggers from the shell of the test image.

With "ktest.leds" the test image registers two LEDs of a parent "leds-test" that both
propose the name "status" (tests/kernel/leds): "status" (0-255, a setter that does not
sleep) and "status_1" (0-100, a sleeping setter). Debugfs "leds_test/log" lists each change
of "status" between lit and dark with the jiffy it happened at, so that blinks are timed in
the guest's virtual time (the case runs under -icount). At 250 Hz a jiffy is 4 ms; the timer
wheel may run a timer of more than 63 jiffies up to 7 jiffies late, never early.
"""
from console import Failure, boot_to_shell, expect_equal
from tmpfs import ok, status

LEDS = '/sys/class/leds'
S = LEDS + '/status'
S1 = LEDS + '/status_1'
LOG = '/sys/kernel/debug/leds_test/log'
TRIGGERS = ['timer', 'heartbeat', 'default-on', 'netdev']


def start(con):
    boot_to_shell(con)
    ok(con, 'mount -t debugfs none /sys/kernel/debug')


def refused(con, command, message):
    st, out = status(con, command)
    if st == 0 or message not in out:
        raise Failure('%r: status %d, %r (wanted a failure with %r)' % (command, st, out, message))


def trigger_line(selected):
    """The "trigger" file with `selected` in brackets (None: none)."""
    names = ['none'] + TRIGGERS
    return ''.join(('[%s] ' if n == (selected or 'none') else '%s ') % n for n in names)


def changes(con, seconds):
    """The (jiffy, lit) changes of "status" over the next `seconds` of guest time."""
    ok(con, 'echo > %s' % LOG)
    ok(con, 'sleep %d' % seconds, timeout=120)
    out = ok(con, 'cat %s' % LOG).split('\n')
    got = []
    for line in out:
        parts = line.split()
        if len(parts) == 2 and parts[0].isdigit():
            got.append((int(parts[0]), int(parts[1]) != 0))
    return got


def phases(got):
    """(lit, length) of each whole phase: between consecutive changes."""
    return [(got[i][1], got[i + 1][0] - got[i][0]) for i in range(len(got) - 1)]


def within(length, nominal):
    """A wheel timer's phase: exact below 64 jiffies, up to 7 late above."""
    return nominal <= length <= nominal + (0 if nominal < 64 else 7) + 1


def case_leds_class_files(con):
    """Names, brightness rules and the trigger file as a person at the shell sees them."""
    start(con)
    expect_equal('the class', ok(con, 'ls %s' % LEDS).split(), ['status', 'status_1'])
    expect_equal('the parent', ok(con, 'readlink -f %s' % S).strip(), '/sys/devices/leds-test/leds/status')
    for name, want in (('brightness', '-rw-r--r--'), ('max_brightness', '-r--r--r--'), ('trigger', '-rw-r--r--')):
        mode = ok(con, 'ls -l %s/%s' % (S, name)).split()[0]
        expect_equal('mode of ' + name, mode, want)
    expect_equal('max_brightness', ok(con, 'cat %s/max_brightness %s/max_brightness' % (S, S1)).split(), ['255', '100'])

    # 0, the maximum, and above it (clamped); the sleeping setter gets the value through the work.
    for led, top in ((S, 255), (S1, 100)):
        for written, shown in (('0', 0), (str(top), top), ('300', top), ('7', 7)):
            ok(con, 'echo %s > %s/brightness' % (written, led))
            expect_equal('%s after %s' % (led, written), ok(con, 'cat %s/brightness' % led).strip(), str(shown))
    expect_equal('what the drivers got', ok(con, 'cat /sys/kernel/debug/leds_test/sent').strip(),
                 'status=7 status_1=7')
    refused(con, 'echo -1 > %s/brightness' % S, 'Invalid argument')
    refused(con, 'echo bright > %s/brightness' % S, 'Invalid argument')

    expect_equal('the trigger list', ok(con, 'cat %s/trigger' % S).rstrip('\r\n'), trigger_line(None))
    ok(con, 'echo timer > %s/trigger' % S)
    expect_equal('after selecting timer', ok(con, 'cat %s/trigger' % S).rstrip('\r\n'), trigger_line('timer'))
    # The exact bytes: each name followed by one blank, then the newline.
    if ok(con, 'cat %s/trigger | od -An -tx1 | tr -d " \\n"; echo' % S).strip() != (trigger_line('timer') + '\n').encode().hex():
        raise Failure('the trigger file is not "%s" and a newline' % trigger_line('timer'))
    expect_equal('the timer files', ok(con, 'cat %s/delay_on %s/delay_off' % (S, S)).split(), ['500', '500'])
    refused(con, 'echo bogus > %s/trigger' % S, 'Invalid argument')
    expect_equal('after a bogus trigger', ok(con, 'cat %s/trigger' % S).rstrip('\r\n'), trigger_line('timer'))
    ok(con, 'echo none > %s/trigger' % S)
    expect_equal('after none', ok(con, 'cat %s/trigger %s/brightness' % (S, S)).rstrip('\r\n').split('\n'),
                 [trigger_line(None), '0'])
    st, _ = status(con, 'test -e %s/delay_on' % S)
    if st == 0:
        raise Failure('delay_on outlived the timer trigger')

    # default-on lights it fully; writing 0 detaches the trigger.
    ok(con, 'echo default-on > %s/trigger' % S1)
    expect_equal('default-on', ok(con, 'cat %s/brightness' % S1).strip(), '100')
    ok(con, 'echo 0 > %s/brightness' % S1)
    expect_equal('after 0', ok(con, 'cat %s/trigger %s/brightness' % (S1, S1)).rstrip('\r\n').split('\n'),
                 [trigger_line(None), '0'])


case_leds_class_files.test_image = True
case_leds_class_files.bootargs = 'console=ttyS0,115200 ktest.none ktest.leds'


def case_leds_blink_timing(con):
    """The timer trigger's delays and the heartbeat's four phases, in the guest's time."""
    start(con)
    ok(con, 'echo timer > %s/trigger' % S)
    ok(con, 'echo 100 > %s/delay_on' % S)
    ok(con, 'echo 900 > %s/delay_off' % S)
    got = phases(changes(con, 4))
    if len(got) < 4:
        raise Failure('too few blink phases: %r' % got)
    for lit, length in got:
        nominal = 25 if lit else 225  # 100 ms and 900 ms
        if not within(length, nominal):
            raise Failure('a %s phase of %d jiffies (wanted %d): %r' % ('lit' if lit else 'dark', length, nominal, got))
    ok(con, 'echo 0 > %s/delay_on' % S)
    expect_equal('delay_on 0', ok(con, 'cat %s/brightness' % S).strip(), '0')

    # Heartbeat at the load of an idle shell: 1260 ms a beat, or shorter under load; its beats are
    # lit for 18 jiffies (70 ms) and the first pause is a quarter of the period less a beat.
    ok(con, 'echo heartbeat > %s/trigger' % S)
    got = phases(changes(con, 4))
    if len(got) < 8:
        raise Failure('too few heartbeat phases: %r' % got)
    for i in range(len(got) - 3):
        if got[i][0] and got[i + 2][0] and got[i + 1][1] < got[i + 3][1]:
            beat = got[i:i + 4]
            break
    else:
        raise Failure('no beat found: %r' % got)
    (_, on1), (_, off1), (_, on2), (_, off2) = beat
    # The beats are below 64 jiffies, so the wheel runs them on time; the long pause may be late.
    if on1 not in (18, 19) or on2 not in (18, 19):
        raise Failure('the beats last %d and %d jiffies (wanted 18): %r' % (on1, on2, got))
    period = on1 + off1 + on2 + off2
    if not 75 <= period <= 315 + 8 or abs(off1 - (period // 4 - 18)) > 3:
        raise Failure('a beat of %r in %r' % (beat, got))

    ok(con, 'echo 1 > %s/invert' % S)
    got = phases(changes(con, 3))
    lit_short = [length for lit, length in got if lit and length < 30]
    if lit_short:
        raise Failure('inverted, the beats are dark, but lit phases of %r showed: %r' % (lit_short, got))
    ok(con, 'echo none > %s/trigger' % S)
    expect_equal('after the heartbeat', ok(con, 'cat %s/brightness' % S).strip(), '0')


case_leds_blink_timing.test_image = True
case_leds_blink_timing.bootargs = 'console=ttyS0,115200 ktest.none ktest.leds'


def case_leds_class_at_start_up(con):
    """The product image makes the class "leds" at start-up, with no LED in it: the boards
    have no LED driver."""
    boot_to_shell(con)
    expect_equal('the class', ok(con, 'ls -d %s' % LEDS).strip(), LEDS)
    expect_equal('its devices', ok(con, 'ls %s | wc -w' % LEDS).strip(), '0')


def case_leds_supply_triggers(con):
    """A supply's triggers are listed with the built-in ones, and the adapter's "online"
    trigger follows the adapter (test image with both "ktest.leds" and "ktest.supply")."""
    start(con)
    names = ok(con, 'cat %s/trigger' % S).split()
    for want in ('TESTBAT-charging-or-full', 'TESTBAT-charging', 'TESTBAT-full', 'TESTBAT-charging-blink-full-solid',
                 'TESTAC-online'):
        if want not in names:
            raise Failure('the trigger list lacks %s: %r' % (want, names))
    if 'TESTAC-charging' in names or 'TESTBAT-online' in names:
        raise Failure('a battery trigger for the adapter or the other way round: %r' % names)
    ok(con, 'echo TESTAC-online > %s/trigger' % S)
    for online, shown in (('1', '255'), ('0', '0'), ('1', '255')):
        ok(con, 'echo %s > /sys/kernel/debug/supply_test/ac_online' % online)
        ok(con, 'sleep 1')  # the change work runs the trigger
        expect_equal('brightness with the adapter at %s' % online, ok(con, 'cat %s/brightness' % S).strip(), shown)


case_leds_supply_triggers.test_image = True
case_leds_supply_triggers.bootargs = 'console=ttyS0,115200 ktest.none ktest.leds ktest.supply'


CASES = [
    ('leds_class_at_start_up', case_leds_class_at_start_up, None),
    ('leds_class_files', case_leds_class_files, None),
    ('leds_blink_timing', case_leds_blink_timing, None),
    ('leds_supply_triggers', case_leds_supply_triggers, None),
]
