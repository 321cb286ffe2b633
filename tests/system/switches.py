"""The switch configuration framework from user space.

The case boots the test image with "switch_test", whose in-image switch "ktest-switch" (5
ports, 4 VLANs) is registered with the framework: /bin/switchck resolves the family
"switch", enumerates the switches, lists the attributes of the three levels, writes and reads
global, port and VLAN attributes, and checks the refusals (unknown switch, bad attribute, bad
value, ports and VLANs past the counts, and a write without the administration right).
The second boots it with "ar8327_test", whose model-backed AR8327 the switch driver binds
through its PHY: switchck configures a VLAN and reads it back, and the chip model's log shows
the table entry that apply loaded. The board data of that AR8327 names two LEDs, which the
case drives through /sys/class/leds while the model logs each write of an LED control register.
"""
from console import Failure, boot_to_shell, expect_equal, run_checks
from tmpfs import ok, status


def case_switch_family(con):
    """The test switch in the boot log and through the family: switchck's checks, and the
    lists it printed."""
    boot_to_shell(con)
    out = con.run('dmesg | sed -n "s/.*ktest: test switch \\(switch[0-9]*\\) id \\([0-9]*\\) with 5 ports$/\\1 \\2/p"')
    fields = out.strip().split()
    expect_equal('the test switch in the boot log', len(fields), 2)
    out, _ = run_checks(con, 'switchck', 'switchck')
    if 'switchck: %s id %s alias ktest-sw' % (fields[0], fields[1]) not in out:
        raise Failure('the enumeration does not match the boot log: %r' % out)
    for line in ['switchck: global mtu:0 label:1 apply:1000 reset:1001',
                 'switchck: port counter:0 pvid:1000 link:1001',
                 'switchck: vlan fid:0 ports:1000']:
        if line not in out:
            raise Failure('missing %r in %r' % (line, out))
    # The apply request reached the driver once.
    expect_equal('apply in the log', con.run('dmesg | grep -c "ktest: switch applied 1$"').strip(), '1')


case_switch_family.test_image = True
case_switch_family.bootargs = 'console=ttyS0,115200 ktest.none switch_test'


def case_switch_ar8327(con):
    """The AR8327 of the test image through the family: switchck's checks, and the VLAN
    table entry that apply loaded into the chip (VLAN 10: port 0 tagged, ports 1 and 2
    untagged, ports 3 to 6 not members); then its board LEDs."""
    boot_to_shell(con)
    expect_equal('the switch in the boot log',
                 con.run('dmesg | grep -c "ktest: AR8327 switch[0-9]* with 7 ports$"').strip(), '1')
    run_checks(con, 'switchck ar8327', 'switchck')
    expect_equal('the VLAN loaded into the chip',
                 con.run('dmesg | grep -c "ktest: ar8327 vtu load vid 10 data 001bfd60$"').strip(), '1')
    ar8327_board_leds(con)


LEDS = '/sys/class/leds'
LAN = LEDS + '/ar8327:green:lan'  # LED 3: LED control 3, bits 8-9; default trigger default-on
WAN = LEDS + '/ar8327:amber:wan'  # LED 12: LED control 0, bits 30-31; the chip's rule


def led_ctrl(con, reg, want):
    """Waits (the LED's work writes the chip after the file write returns) until the last
    logged write of LED control `reg` is `want`."""
    command = 'dmesg | sed -n "s/.*ktest: ar8327 led ctrl %d value \\([0-9a-f]*\\)$/\\1/p" | tail -1' % reg
    got = None
    for _ in range(10):
        got = con.run(command).strip()
        if got == want:
            return
        ok(con, 'sleep 1')
    raise Failure('LED control %d: last written %r, wanted %r' % (reg, got, want))


def ar8327_board_leds(con):
    """The board's two LEDs as class devices of the switch's PHY: the default trigger's LED lit
    at bring-up, the other under the chip's rule with "enable_hw_mode"; brightness and the
    hardware mode reach their two bits of the LED control registers, a bad mode is refused."""
    names = con.run('ls %s' % LEDS).split()
    for name in ('ar8327:green:lan', 'ar8327:amber:wan'):
        if name not in names:
            raise Failure('%s missing from %s: %r' % (name, LEDS, names))
    if 'ktest-ar8327:00/' not in ok(con, 'readlink -f %s' % LAN):
        raise Failure('the LED is not the switch PHY\'s')
    if '[default-on]' not in ok(con, 'cat %s/trigger' % LAN):
        raise Failure('the board\'s default trigger is not attached')
    expect_equal('lit by its trigger', ok(con, 'cat %s/brightness' % LAN).strip(), '255')
    expect_equal('no hardware mode file', status(con, 'test -e %s/enable_hw_mode' % LAN)[0], 1)
    expect_equal('hardware mode', ok(con, 'cat %s/enable_hw_mode' % WAN).strip(), '1')
    # Board values 0x0000c000 and 0x00ffff00, then the first patterns: LED 12 the rule (3),
    # LED 3 on (2).
    led_ctrl(con, 0, 'c000c000')
    led_ctrl(con, 3, '00fffe00')

    ok(con, 'echo 0 > %s/brightness' % LAN)
    led_ctrl(con, 3, '00fffc00')
    ok(con, 'echo 0 > %s/enable_hw_mode' % WAN)
    expect_equal('hardware mode left', ok(con, 'cat %s/enable_hw_mode' % WAN).strip(), '0')
    led_ctrl(con, 0, '0000c000')
    st, out = status(con, 'echo 256 > %s/enable_hw_mode' % WAN)
    if st == 0 or 'Invalid argument' not in out:
        raise Failure('mode 256: status %d, %r' % (st, out))
    ok(con, 'echo 1 > %s/enable_hw_mode' % WAN)
    led_ctrl(con, 0, 'c000c000')
    ok(con, 'echo 1 > %s/brightness' % WAN)
    led_ctrl(con, 0, '8000c000')
    expect_equal('brightness leaves hardware mode', ok(con, 'cat %s/enable_hw_mode' % WAN).strip(), '0')


case_switch_ar8327.test_image = True
case_switch_ar8327.bootargs = 'console=ttyS0,115200 ktest.none ar8327_test'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('switch_family', case_switch_family, None),
    ('switch_ar8327', case_switch_ar8327, None),
]
