"""The GPIO chip device files from user space, on the test image's loop-back chip
"gpio-loopback.0" (tests/kernel/gpio: line 16+n drives line n and raises its edge). The
program gpiock finds the chip by label, makes its node from sysfs and runs its checks: chip
and line information, handles that drive and read lines, refused requests that keep no line,
and edges read back as records from line-event files.
"""
from console import boot_to_shell, run_checks


def case_gpio_chip_device_files(con):
    boot_to_shell(con)
    run_checks(con, 'gpiock', 'gpiock')


case_gpio_chip_device_files.test_image = True
case_gpio_chip_device_files.bootargs = 'console=ttyS0,115200 ktest.none'

CASES = [
    ('gpio_chip_device_files', case_gpio_chip_device_files, None),
]
