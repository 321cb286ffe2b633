"""The MC146818 CMOS clock behind the emulator's PCI-to-ISA bridge: the board tree variant
boards/qemu-p1010rdb-cmos.dts with an i82378 at 00:12.0 and the clock on its ISA bus, the
clock's time starting at BASE and following the guest's virtual time.

The board code makes the "rtc_cmos" device of the tree's clock without an interrupt, so the
driver registers it without alarms and says so; at the late level the system clock is set
from it. From the shell: /proc/driver/rtc shows the class's lines and the driver's own,
sysfs names the driver, /proc/ioports shows its claim of the two ports, and busybox hwclock
reads the clock, writes the system time into it and sets the system time from it.
"""
import calendar
import os
import re

from console import Failure, boot_to_shell, expect_equal
from tmpfs import ok

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BASE = '2026-12-30T10:20:30'
# The clock's year register counts from 2000 (QEMU's default base of 1980 would make the
# driver's 2026 read as 2046).
RUNNER_ARGS = ['--dtb', os.path.join(TOP, 'boards', 'qemu-p1010rdb-cmos.dts'), '--',
               '-device', 'i82378,addr=0x12',
               '-device', 'mc146818rtc,base_year=2000',
               '-rtc', 'base=%s,clock=vm' % BASE]

# The driver's lines of /proc/driver/rtc for this clock: BCD, 24-hour, no events enabled,
# the frequency the probe programs, a good battery.
DRIVER_LINES = [
    'periodic_IRQ\t: no', 'update_IRQ\t: no', 'HPET_emulated\t: no', 'BCD\t\t: yes',
    'DST_enable\t: no', 'periodic_freq\t: 1024', 'batt_status\t: okay',
]


def proc_rtc(con):
    # Tabs survive the serial line; carriage returns do not belong to the file.
    return ok(con, 'cat /proc/driver/rtc').replace('\r', '').split('\n')


def case_rtc_cmos(con):
    boot_to_shell(con)
    log = con.text()
    if not re.search(r'rtc_cmos rtc_cmos: no alarms, 114 bytes nvram$', log, re.M):
        raise Failure('the CMOS clock did not register without alarms')
    m = re.search(r'rtc_cmos rtc_cmos: setting system clock to '
                  r'(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d) UTC \((\d+)\)$', log, re.M)
    if not m:
        raise Failure('the system clock was not set from the CMOS clock')
    fields = [int(g) for g in m.groups()]
    if fields[:4] != [2026, 12, 30, 10]:
        raise Failure('the boot read %s from a clock started at %s' % (m.group(0), BASE))
    expect_equal('the seconds of the time the boot read', fields[6], calendar.timegm(tuple(fields[:6])))

    expect_equal('the system date', ok(con, 'date -u +%Y-%m-%d').strip(), '2026-12-30')
    expect_equal('the clock\'s name', ok(con, 'cat /sys/class/rtc/rtc0/name').strip(), 'rtc_cmos rtc_cmos')
    expect_equal('the clock\'s date in sysfs', ok(con, 'cat /sys/class/rtc/rtc0/date').strip(), '2026-12-30')

    # The driver's claim of the two ports, renamed for the class device.
    ports = ok(con, 'cat /proc/ioports').replace('\r', '')
    if not re.search(r'^ *0*70-0*71 : rtc0$', ports, re.M):
        raise Failure('/proc/ioports shows no claim of ports 0x70-0x71 by rtc0: %r' % ports)

    lines = proc_rtc(con)
    for want in ['rtc_date\t: 2026-12-30', '24hr\t\t: yes'] + DRIVER_LINES:
        if want not in lines:
            raise Failure('/proc/driver/rtc has no line %r: %r' % (want, lines))
    if not any(re.match(r'rtc_time\t: 10:\d\d:\d\d$', line) for line in lines):
        raise Failure('/proc/driver/rtc has no time of the clock: %r' % lines)
    if any(line.startswith('alrm_') for line in lines):
        raise Failure('a clock without alarms shows alarm lines: %r' % lines)

    # The class's device number, dynamic, as sysfs gives it (the initramfs may hold the node).
    ok(con, '[ -e /dev/rtc0 ] || mknod /dev/rtc0 c $(tr : " " < /sys/class/rtc/rtc0/dev)')
    out = ok(con, 'hwclock -r -u')
    if not re.search(r'Dec 30 10:\d\d:\d\d 2026', out):
        raise Failure('hwclock -r read %r' % out)

    # The system time written into the clock, read back by hwclock and the class.
    ok(con, 'date -u -s "2027-03-04 05:06:07"')
    ok(con, 'hwclock -w -u')
    out = ok(con, 'hwclock -r -u')
    if not re.search(r'Mar  4 05:0\d:\d\d 2027', out):
        raise Failure('after hwclock -w, hwclock -r read %r' % out)
    if 'rtc_date\t: 2027-03-04' not in proc_rtc(con):
        raise Failure('after hwclock -w, /proc/driver/rtc shows %r' % proc_rtc(con))

    # And the system time set from the clock.
    ok(con, 'date -u -s "2020-01-01 00:00:00"')
    ok(con, 'hwclock -s -u')
    expect_equal('the system date after hwclock -s', ok(con, 'date -u +%Y-%m-%d').strip(), '2027-03-04')


case_rtc_cmos.runner_args = RUNNER_ARGS

CASES = [
    ('rtc_cmos', case_rtc_cmos, None),
]
