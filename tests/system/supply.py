"""Power supplies and external connectors from the shell of the test image.

With "ktest.supply" the test image registers a battery TESTBAT fed by a mains adapter TESTAC
and an extcon device (parent "extcon-test") with the cables USB and USB-HOST, which may not
be attached together; debugfs "supply_test" drives them (tests/kernel/power). The battery
reports its temperature and takes a charge limit, so it is also a thermal zone and a cooling
device. The cases read and write the class files as a person would, and hear the "change"
uevents on the uevent netlink broadcast with the toolbox's `uevent`.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from tmpfs import ok, status
from toolbox_dev import background, wait_until

BAT = '/sys/class/power_supply/TESTBAT'
AC = '/sys/class/power_supply/TESTAC'
CTL = '/sys/kernel/debug/supply_test'


def counts(con):
    out = ok(con, 'cat %s/counts' % CTL).strip()
    m = re.match(r'^chain=(\d+) external=(\d+) extcon_usb=(\d+) extcon_all=(\d+)$', out)
    if not m:
        raise Failure('counts out of form: %r' % out)
    return dict(zip(('chain', 'external', 'extcon_usb', 'extcon_all'), map(int, m.groups())))


def start(con):
    boot_to_shell(con)
    ok(con, 'mount -t debugfs none /sys/kernel/debug')


def refused(con, command, message, shell_status=True):
    """The command fails, and the shell's report names the error. (A redirection the shell
    cannot open is reported, but leaves the status at 0.)"""
    st, out = status(con, command)
    if (shell_status and st == 0) or message not in out:
        raise Failure('%r: status %d, %r (wanted a failure with %r)' % (command, st, out, message))


def listen(con, name):
    """A uevent listener writing each event's environment to /tmp/NAME.SEQNUM."""
    ok(con, 'rm -f /tmp/%s.*' % name)
    pid = background(con, "uevent sh -c 'env > /tmp/%s.$SEQNUM'" % name, '/tmp/%s.out' % name)
    ok(con, 'sleep 1')
    return pid


def case_power_supply_files(con):
    """The battery's files: only its listed properties, texts for the enumerated ones, writes
    as texts or numbers, and clear errors for bad input; the uevent file carries its
    variables."""
    start(con)
    names = ok(con, 'ls %s' % BAT).split()
    for want in ('status', 'health', 'present', 'technology', 'voltage_now', 'capacity', 'capacity_level',
                 'model_name', 'manufacturer', 'temp', 'charge_control_limit', 'charge_control_limit_max', 'type',
                 'uevent', 'device', 'subsystem'):
        if want not in names:
            raise Failure('%s lacks %s: %r' % (BAT, want, names))
    for absent in ('online', 'usb_type', 'serial_number', 'temp_max'):
        if absent in names:
            raise Failure('%s shows %s, which the battery does not list' % (BAT, absent))
    expected = {'type': 'Battery', 'status': 'Discharging', 'health': 'Good', 'technology': 'Li-ion',
                'voltage_now': '3861000', 'capacity': '76', 'capacity_level': 'Normal', 'model_name': 'VT-2600',
                'manufacturer': 'Test Cells', 'temp': '298', 'charge_control_limit_max': '3'}
    for name, text in expected.items():
        expect_equal(name, ok(con, 'cat %s/%s' % (BAT, name)).strip(), text)
    expect_equal('the adapter', ok(con, 'cat %s/type %s/online' % (AC, AC)).split(), ['Mains', '0'])
    modes = ok(con, 'ls -l %s/status %s/voltage_now' % (BAT, BAT)).splitlines()
    if not modes[0].startswith('-rw-r--r--') or not modes[1].startswith('-r--r--r--'):
        raise Failure('writable and read-only modes: %r' % modes)

    # A text or its number.
    ok(con, 'echo Charging > %s/status' % BAT)
    expect_equal('status after "Charging"', ok(con, 'cat %s/status' % BAT).strip(), 'Charging')
    ok(con, 'echo 4 > %s/status' % BAT)
    expect_equal('status after "4"', ok(con, 'cat %s/status' % BAT).strip(), 'Full')
    ok(con, 'echo 55 > %s/capacity' % BAT)
    expect_equal('capacity', ok(con, 'cat %s/capacity' % BAT).strip(), '55')
    # Bad input: not a text and not a number, a value the driver refuses, a number too
    # large for the property, a read-only file.
    refused(con, 'echo charging > %s/status' % BAT, 'Invalid argument')
    refused(con, 'echo 9 > %s/status' % BAT, 'Invalid argument')
    refused(con, 'echo 12abc > %s/capacity' % BAT, 'Invalid argument')
    refused(con, 'echo 101 > %s/capacity' % BAT, 'Result not representable')
    refused(con, 'echo 99999999999 > %s/capacity' % BAT, 'Result not representable')
    refused(con, 'echo 1 > %s/voltage_now' % BAT, "can't create %s/voltage_now: Permission denied" % BAT,
            shell_status=False)
    expect_equal('status after the refusals', ok(con, 'cat %s/status' % BAT).strip(), 'Full')

    uevent = ok(con, 'cat %s/uevent' % BAT).splitlines()
    for var in ('POWER_SUPPLY_NAME=TESTBAT', 'POWER_SUPPLY_STATUS=Full', 'POWER_SUPPLY_VOLTAGE_NOW=3861000',
                'POWER_SUPPLY_CAPACITY=55', 'POWER_SUPPLY_MODEL_NAME=VT-2600',
                'POWER_SUPPLY_MANUFACTURER=Test Cells', 'POWER_SUPPLY_TECHNOLOGY=Li-ion'):
        if var not in uevent:
            raise Failure('%s/uevent lacks %s: %r' % (BAT, var, uevent))
    if any(v.startswith('POWER_SUPPLY_TYPE=') for v in uevent):
        raise Failure('the uevent names a property the battery does not list: %r' % uevent)


case_power_supply_files.test_image = True
case_power_supply_files.bootargs = 'console=ttyS0,115200 ktest.none ktest.supply'


def case_power_supply_change(con):
    """A change of the adapter reaches the battery it feeds and the chain's listener, and its
    "change" uevent reaches user space with the adapter's variables."""
    start(con)
    # The adapter's own notice after its registration comes first, by itself.
    wait_until(con, 'grep -qs "^chain=1 external=1 " %s/counts' % CTL,
               'no first notice of the adapter: %s' % ok(con, 'cat %s/counts' % CTL))
    before = counts(con)
    pid = listen(con, 'ps')
    ok(con, 'echo 1 > %s/ac_online' % CTL)
    wait_until(con, 'grep -qs POWER_SUPPLY_ONLINE=1 /tmp/ps.*', 'no event of the adapter: %s' % ok(con, 'cat /tmp/ps.out'))
    env = ok(con, 'cat $(grep -l POWER_SUPPLY_NAME=TESTAC /tmp/ps.*)').splitlines()
    for var in ('ACTION=change', 'SUBSYSTEM=power_supply', 'DEVPATH=/devices/supply-test/power_supply/TESTAC',
                'POWER_SUPPLY_NAME=TESTAC', 'POWER_SUPPLY_ONLINE=1'):
        if var not in env:
            raise Failure('the adapter\'s event lacks %s: %r' % (var, env))
    ok(con, 'kill %s; wait' % pid)
    after = counts(con)
    expect_equal('chain events of the adapter', after['chain'] - before['chain'], 1)
    expect_equal('external_power_changed calls of the battery', after['external'] - before['external'], 1)
    expect_equal('online', ok(con, 'cat %s/online' % AC).strip(), '1')


case_power_supply_change.test_image = True
case_power_supply_change.bootargs = 'console=ttyS0,115200 ktest.none ktest.supply'


def the_one(con, pattern, what):
    """The directory of the one class file matching PATTERN (a glob ending in /type) whose
    text is TESTBAT."""
    found = ok(con, 'grep -l "^TESTBAT$" %s' % pattern).split()
    if len(found) != 1:
        raise Failure('%s: wanted one, found %r' % (what, found))
    return found[0][:-len('/type')]


def case_power_supply_thermal(con):
    """The battery reports its temperature, so it is a thermal zone of its name whose temp is
    the battery's in millidegrees; its charge limit can be set, so it is a cooling device whose
    states are the limit's. The adapter reports neither and is neither."""
    start(con)
    zone = the_one(con, '/sys/class/thermal/thermal_zone*/type', 'zones of the battery')
    if not re.match(r'^/sys/class/thermal/thermal_zone\d+$', zone):
        raise Failure('the battery\'s zone: %r' % zone)
    expect_equal('zone temp', ok(con, 'cat %s/temp' % zone).strip(), '29800')
    for tenths, milli in (('415', '41500'), ('-52', '-5200')):
        ok(con, 'echo %s > %s/bat_temp' % (tenths, CTL))
        expect_equal('zone temp at %s' % tenths, ok(con, 'cat %s/temp' % zone).strip(), milli)
        expect_equal('battery temp at %s' % tenths, ok(con, 'cat %s/temp' % BAT).strip(), tenths)

    cdev = the_one(con, '/sys/class/thermal/cooling_device*/type', 'cooling devices of the battery')
    expect_equal('states', ok(con, 'cat %s/max_state %s/cur_state' % (cdev, cdev)).split(), ['3', '0'])
    # A cooling state is the charge limit, whichever file sets it.
    ok(con, 'echo 2 > %s/cur_state' % cdev)
    expect_equal('charge limit after cur_state 2', ok(con, 'cat %s/charge_control_limit' % BAT).strip(), '2')
    ok(con, 'echo 1 > %s/charge_control_limit' % BAT)
    expect_equal('cur_state after charge limit 1', ok(con, 'cat %s/cur_state' % cdev).strip(), '1')
    refused(con, 'echo 4 > %s/cur_state' % cdev, 'Invalid argument')
    expect_equal('cur_state after the refusal', ok(con, 'cat %s/cur_state' % cdev).strip(), '1')

    st, out = status(con, 'grep -l "^TESTAC$" /sys/class/thermal/*/type')
    if st == 0:
        raise Failure('the adapter has a thermal zone or cooling device: %r' % out)


case_power_supply_thermal.test_image = True
case_power_supply_thermal.bootargs = 'console=ttyS0,115200 ktest.none ktest.supply'


def case_extcon_state(con):
    """The extcon device's files, its cables' states as they change, the refusal of mutually
    exclusive cables, and the NAME and STATE of its "change" uevents."""
    start(con)
    dev = ok(con, 'grep -l "^extcon-test$" /sys/class/extcon/*/name').strip()
    if not re.match(r'^/sys/class/extcon/extcon\d+/name$', dev):
        raise Failure('no extcon device named extcon-test: %r' % dev)
    top = dev[:-len('/name')]
    expect_equal('state', ok(con, 'cat %s/state' % top), 'USB=0\nUSB-HOST=0\n')
    expect_equal('cable names', ok(con, 'cat %s/cable.0/name %s/cable.1/name' % (top, top)).split(),
                 ['USB', 'USB-HOST'])
    expect_equal('masks', ok(con, 'ls %s/mutually_exclusive' % top).split(), ['0x3'])
    st, _ = status(con, 'cat %s/mutually_exclusive/0x3' % top)
    if st == 0:
        raise Failure('a mask file could be read')

    before = counts(con)
    pid = listen(con, 'ex')
    ok(con, 'echo 1 > %s/extcon_usb' % CTL)
    wait_until(con, 'grep -qs ^NAME=extcon-test /tmp/ex.*', 'no extcon event: %s' % ok(con, 'cat /tmp/ex.out'))
    expect_equal('state with USB', ok(con, 'cat %s/state' % top), 'USB=1\nUSB-HOST=0\n')
    expect_equal('cable.0/state', ok(con, 'cat %s/cable.0/state' % top).strip(), '1')
    # The host cable may not join USB: the writer hears why, and nothing changes.
    refused(con, 'echo 1 > %s/extcon_usb_host' % CTL, 'Operation not permitted')
    expect_equal('state after the refusal', ok(con, 'cat %s/state' % top), 'USB=1\nUSB-HOST=0\n')
    # Attaching USB again changes nothing and tells nobody.
    ok(con, 'echo 1 > %s/extcon_usb' % CTL)
    ok(con, 'sleep 1')
    ok(con, 'kill %s; wait' % pid)
    files = ok(con, 'grep -l ^NAME=extcon-test /tmp/ex.*').split()
    expect_equal('extcon events', len(files), 1)
    env = ok(con, 'cat %s' % files[0])
    for line in ('ACTION=change', 'SUBSYSTEM=extcon', 'NAME=extcon-test', 'STATE=USB=1'):
        if not re.search(r'(?m)^%s$' % re.escape(line), env):
            raise Failure('the extcon event lacks %s: %r' % (line, env))
    # The state variable holds both lines: the second follows the first in the environment.
    if not re.search(r'(?m)^STATE=USB=1\nUSB-HOST=0$', env):
        raise Failure('the STATE variable is not the two state lines: %r' % env)
    after = counts(con)
    expect_equal('USB chain calls', after['extcon_usb'] - before['extcon_usb'], 1)
    expect_equal('all-cable chain calls', after['extcon_all'] - before['extcon_all'], 1)

    ok(con, 'echo 0 > %s/extcon_usb' % CTL)
    ok(con, 'echo 1 > %s/extcon_usb_host' % CTL)
    expect_equal('state with USB-HOST', ok(con, 'cat %s/state' % top), 'USB=0\nUSB-HOST=1\n')


case_extcon_state.test_image = True
case_extcon_state.bootargs = 'console=ttyS0,115200 ktest.none ktest.supply'


def case_classes_at_start_up(con):
    """The product image makes both classes at start-up, with no device in them: the boards
    have no power supply or connector driver."""
    boot_to_shell(con)
    expect_equal('the classes', ok(con, 'ls -d /sys/class/power_supply /sys/class/extcon').split(),
                 ['/sys/class/extcon', '/sys/class/power_supply'])
    expect_equal('their devices', ok(con, 'ls /sys/class/power_supply /sys/class/extcon | grep -v :$ | wc -w').strip(),
                 '0')


CASES = [
    ('supply_classes_at_start_up', case_classes_at_start_up, None),
    ('power_supply_files', case_power_supply_files, None),
    ('power_supply_change', case_power_supply_change, None),
    ('power_supply_thermal', case_power_supply_thermal, None),
    ('extcon_state', case_extcon_state, None),
]
