"""The SPI bus from user space, over the test image's SPI test controller ("ktest.spi_flash",
tests/kernel/spi/spi_test_flash.cpp): a queued controller whose wire ends in a serial NOR flash
model ("m25p10", 128 KiB) on chip select 0. The serial-flash driver binds to the device by its
name, reads the chip's identification over the bus and registers "spi-test-flash". The device
and its controller show in sysfs; /bin/spiflashck erases, programs and reads the flash through
its MTD node and finds each read counted in both "statistics" directories. The eSPI driver is
registered on the platform bus, with no device to bind: the emulator has no eSPI block.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks


def case_spi_from_user_space(con):
    con.wait_for(r'm25p10 \(128 Kbytes\)', what="the serial-flash driver's line")
    boot_to_shell(con)
    proc = con.run('cat /proc/mtd')
    if not re.search(r'(?m)^mtd\d+: 00020000 00008000 "spi-test-flash"$', proc):
        raise Failure('no spi-test-flash in /proc/mtd: %r' % proc)
    devices = con.run('ls /sys/bus/spi/devices').split()
    if len(devices) != 1 or not re.match(r'^spi\d+\.0$', devices[0]):
        raise Failure('SPI devices: %r' % devices)
    dev = '/sys/bus/spi/devices/' + devices[0]
    ctlr = devices[0].split('.')[0]
    expect_equal('the device', con.run('cat %s/modalias; basename $(readlink %s/driver)' % (dev, dev)).split(),
                 ['spi:m25p10', 'spi-nor'])
    expect_equal('the controller', con.run('ls /sys/class/spi_master').split(), [ctlr])
    # The eSPI driver waits on the platform bus: the emulator has no eSPI block.
    expect_equal('the drivers', con.run('ls -d /sys/bus/platform/drivers/fsl_espi /sys/bus/spi/drivers/*').split(),
                 ['/sys/bus/platform/drivers/fsl_espi', '/sys/bus/spi/drivers/spi-nor'])
    run_checks(con, 'spiflashck', 'spiflashck')
    expect_equal('failures counted', con.run('cat /sys/class/spi_master/%s/statistics/errors '
                                             '/sys/class/spi_master/%s/statistics/timedout %s/statistics/errors'
                                             % (ctlr, ctlr, dev)).split(), ['0', '0', '0'])


case_spi_from_user_space.test_image = True
case_spi_from_user_space.bootargs = 'console=ttyS0,115200 ktest.none ktest.spi_flash'

CASES = [
    ('spi_from_user_space', case_spi_from_user_space, None),
]
