"""The SPI bus from user space, over the test image's SPI test controller ("ktest.spi_flash",
tests/kernel/spi/spi_test_flash.cpp): a queued controller whose wire ends in a serial NOR flash
model ("m25p10", 128 KiB) on chip select 0. The serial-flash driver binds to the device by its
name, reads the chip's identification over the bus and registers "spi-test-flash". The device
and its controller show in sysfs; /bin/spiflashck erases, programs and reads the flash through
its MTD node and finds each read counted in both "statistics" directories. The eSPI driver is
registered on the platform bus, with no device to bind: the emulator has no eSPI block.

With the runner's --sim-espi (tests/kernel/sim/espi_sim.cpp) the eSPI driver has one: a register
model of the controller behind a trapped window and a simulated interrupt line, with the same
flash model on chip select 0, which the tree's "jedec,spi-nor" child names. The serial-flash
driver finds the chip by its JEDEC ID, and /bin/spiflashck runs over it through the eSPI driver's
FIFOs and interrupt.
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

def espi_interrupts(con):
    """The delivered count of the controller's interrupt in /proc/interrupts."""
    line = con.run("grep -w fsl_espi /proc/interrupts")
    m = re.match(r'\s*\d+:\s+(\d+)\s', line)
    if not m:
        raise Failure('no fsl_espi line in /proc/interrupts: %r' % line)
    return int(m.group(1))


def case_espi_flash_from_user_space(con):
    con.wait_for(r'espi-sim: /sim-bus@e8010000/spi@0 on line 6 of /sim-irq', what="the model's line")
    con.wait_for(r'fsl_espi e8010000\.spi: cs=0, init_csmode=0x100008', what="the driver's chip select")
    con.wait_for(r'fsl_espi e8010000\.spi: at 0x[0-9a-f]+ \(irq = \d+\)', what="the driver's probe")
    con.wait_for(r'spi-nor spi\d+\.0: m25p10 \(128 Kbytes\)', what="the serial-flash driver's line")
    boot_to_shell(con)
    proc = con.run('cat /proc/mtd')
    if not re.search(r'(?m)^mtd\d+: 00020000 00008000 "espi-flash"$', proc):
        raise Failure('no espi-flash in /proc/mtd: %r' % proc)
    devices = con.run('ls /sys/bus/spi/devices').split()
    if len(devices) != 1 or not re.match(r'^spi\d+\.0$', devices[0]):
        raise Failure('SPI devices: %r' % devices)
    dev = '/sys/bus/spi/devices/' + devices[0]
    ctlr = devices[0].split('.')[0]
    expect_equal('the device', con.run('cat %s/modalias; basename $(readlink %s/driver)' % (dev, dev)).split(),
                 ['spi:spi-nor', 'spi-nor'])
    # The controller is the eSPI driver's, on the platform device of the tree's node.
    expect_equal('the controller', con.run('basename $(readlink /sys/class/spi_master/%s/device); '
                                           'basename $(readlink /sys/class/spi_master/%s/device/driver)'
                                           % (ctlr, ctlr)).split(), ['e8010000.spi', 'fsl_espi'])
    # Short commands: the shell keeps both statistics directories in variables.
    con.run('C=/sys/class/spi_master/%s/statistics' % ctlr)
    con.run('D=%s/statistics' % dev)
    stats = 'cat $C/spi_sync $D/spi_sync $C/errors $D/errors $C/timedout $D/timedout $C/messages $D/messages'
    before = [int(v) for v in con.run(stats).split()]
    irqs = espi_interrupts(con)
    run_checks(con, 'spiflashck -o espi-flash spi:spi-nor', 'spiflashck')
    after = [int(v) for v in con.run(stats).split()]
    # The flash's identification at the probe was synchronous calls already; the checks'
    # erases, programs and reads are many more, each counted in both directories. The eSPI
    # driver runs its messages itself: the core's message counter stays at 0.
    if not (after[0] > before[0] + 10 and after[1] > before[1] + 10):
        raise Failure('spi_sync of the controller and the device: %r, then %r' % (before[:2], after[:2]))
    expect_equal('failures and messages counted', after[2:], [0] * 6)
    # Every message is one transaction of the controller, which ends in its interrupt.
    if espi_interrupts(con) < irqs + after[0] - before[0]:
        raise Failure('fsl_espi interrupts: %d, then %d, for %d messages'
                      % (irqs, espi_interrupts(con), after[0] - before[0]))
    expect_equal('complaints', con.run("dmesg | grep -c -e 'Transfer timed out' -e \"isn't set\" "
                                       "-e \"aren't empty\" -e 'SPI transfer'").strip(), '0')

    # Unbound, the controller takes its flash with it (everything the probe took is
    # device-managed); bound again, it sets the block up anew and the flash is found with what
    # spiflashck left at its start.
    drv = '/sys/bus/platform/drivers/fsl_espi'
    expect_equal('unbind', con.run('echo e8010000.spi > %s/unbind; echo st=$?' % drv).split(), ['st=0'])
    expect_equal('after the unbind', con.run('grep -c espi-flash /proc/mtd; ls /sys/class/spi_master').split(),
                 ['0'])
    expect_equal('bind', con.run('echo e8010000.spi > %s/bind; echo st=$?' % drv).split(), ['st=0'])
    proc = con.run('cat /proc/mtd')
    m = re.search(r'(?m)^(mtd\d+): 00020000 00008000 "espi-flash"$', proc)
    if not m:
        raise Failure('no espi-flash in /proc/mtd after the bind: %r' % proc)
    expect_equal('sector 0 after the bind', con.run('dd if=/dev/%s bs=8 count=1 2>/dev/null; echo' % m.group(1)),
                 'sector 0\n')


case_espi_flash_from_user_space.test_image = True
case_espi_flash_from_user_space.bootargs = 'console=ttyS0,115200 ktest.none'
case_espi_flash_from_user_space.runner_args = ['--sim-espi']

CASES = [
    ('spi_from_user_space', case_spi_from_user_space, None),
    ('espi_flash_from_user_space', case_espi_flash_from_user_space, None),
]
