"""GPIO lines from user space over the test image's loop-back chips (tests/kernel/gpio):
"gpio-loopback.1" at base 32, whose line 16+n drives line n. /bin/gpiosysck exports gpio32 by
the number 0x20, finds a second export refused, and sleeps in poll(2) on its "value" while a
child drives gpio48, waking exactly for the selected edges.
"""
from console import boot_to_shell, expect_equal, run_checks


def case_gpio_sysfs_from_user_space(con):
    boot_to_shell(con)
    expect_equal('the chip directories', con.run('cat /sys/class/gpio/gpiochip480/ngpio '
                                                 '/sys/class/gpio/gpiochip32/label').split(),
                 ['32', 'gpio-loopback.1'])
    run_checks(con, 'gpiosysck', 'gpiosysck')
    run_checks(con, 'gpiock', 'gpiock')
    expect_equal('lines left exported', con.run('ls /sys/class/gpio').split(),
                 ['export', 'gpiochip32', 'gpiochip480', 'unexport'])


case_gpio_sysfs_from_user_space.test_image = True
case_gpio_sysfs_from_user_space.bootargs = 'console=ttyS0,115200 ktest.none'

CASES = [
    ('gpio_sysfs_from_user_space', case_gpio_sysfs_from_user_space, None),
]
