"""The thermal class from user space.

The cases boot the test image, whose thermal provider registers the zone "ktest-events"
(booted with "thermal_test.events"): /bin/thermck joins the "thermal_event" family's group,
moves the zone across its hot trip through the provider's debugfs file and checks the
message the crossing broadcast; the zone's class files are read with cat. A product boot
has no zone and prints nothing of the class beyond its governor's registration.
"""
from console import Failure, boot_to_shell, expect_equal, run_checks


def case_thermal_event(con):
    """A trip crossing of the test zone reaches a listener on "thermal_event" with the zone's
    id and the trip's type; the zone's files read as the provider set them."""
    boot_to_shell(con)
    out = con.run('dmesg | sed -n "s/.*ktest: thermal event zone thermal_zone\\([0-9]*\\)$/\\1/p"')
    zone = out.strip()
    if not zone.isdigit():
        raise Failure('the event zone in the boot log: %r' % out)
    out, _ = run_checks(con, 'thermck', 'thermck')
    expect_equal('the message thermck printed', 'origin %s event 2' % zone in out, True)
    base = '/sys/class/thermal/thermal_zone%s/' % zone
    for name, want in [('type', 'ktest-events'), ('trip_point_0_type', 'hot'), ('trip_point_0_temp', '70000'),
                       ('temp', '75000'), ('policy', 'step_wise'), ('mode', 'enabled')]:
        expect_equal(name, con.run('cat ' + base + name).strip(), want)


case_thermal_event.test_image = True
case_thermal_event.bootargs = 'console=ttyS0,115200 ktest.none thermal_test.events'


def case_thermal_quiet_boot(con):
    """Without zones the class says only that its governor registered; the class directory
    is there and empty."""
    boot_to_shell(con)
    out = con.run('dmesg | grep -i thermal | sed "s/^\\[[^]]*\\] //"')
    expect_equal('the thermal lines of the boot log', out.strip().split('\n'),
                 ["thermal_sys: Registered thermal governor 'step_wise'"])
    expect_equal('/sys/class/thermal', con.run('ls /sys/class/thermal | wc -l').strip(), '0')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('thermal_event', case_thermal_event, None),
    ('thermal_quiet_boot', case_thermal_quiet_boot, None),
]
