"""The QUICC Engine Ethernet driver on the booted system.

The board's tree has no UCC Ethernet node: the driver registers on the platform bus, says
so once in the boot log, and makes no network device.
"""
from console import Failure, boot_to_shell, expect_equal


def case_ucc_geth_registered(con):
    """The "ucc_geth" platform driver after start-up, with its banner and no device."""
    boot_to_shell(con)
    drivers = con.run('ls /sys/bus/platform/drivers').split()
    if 'ucc_geth' not in drivers:
        raise Failure('platform drivers: %r' % drivers)
    # Counted, not shown: the console takes lines that look like kernel messages for its own.
    expect_equal('the banner in the boot log',
                 con.run("dmesg | grep -c 'ucc_geth_driver: QE UCC Gigabit Ethernet Controller'").strip(), '1')
    expect_equal('devices bound', con.run('ls /sys/bus/platform/drivers/ucc_geth | grep -c ucc').strip(), '0')


CASES = [
    ('ucc_geth_registered', case_ucc_geth_registered, None),
]
