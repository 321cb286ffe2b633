"""The PHY library's start-up from the shell: the software MDIO bus of fixed links and the
vendor PHY drivers are registered by the time user space runs.

The case boots the test archive and reads sysfs as a person would: the class "mdio_bus"
holds the bus "fixed-0" under its platform device "Fixed MDIO bus", and the bus type
"mdio_bus" lists every LXT and Realtek driver by name.
"""
from console import Failure, boot_to_shell, expect_equal

VENDOR_DRIVERS = [
    'LXT970', 'LXT971', 'LXT973-A2', 'LXT973',
    'RTL8201CP Ethernet', 'RTL8201F Fast Ethernet', 'RTL8208 Fast Ethernet',
    'RTL8211 Gigabit Ethernet', 'RTL8211B Gigabit Ethernet', 'RTL8211C Gigabit Ethernet',
    'RTL8211DN Gigabit Ethernet', 'RTL8211E Gigabit Ethernet', 'RTL8211F Gigabit Ethernet',
    'Generic FE-GE Realtek PHY', 'RTL8125 2.5Gbps internal', 'RTL8366RB Gigabit Ethernet',
]


def case_fixed_bus_and_vendor_drivers(con):
    """The bus "fixed-0" under "Fixed MDIO bus" with no PHY on it yet, and the 16 vendor
    drivers on the bus type."""
    boot_to_shell(con)
    expect_equal('the fixed bus', con.run('readlink -f /sys/class/mdio_bus/fixed-0').strip(),
                 '/sys/devices/platform/Fixed MDIO bus/mdio_bus/fixed-0')
    expect_equal('PHYs on the fixed bus', con.run('ls /sys/bus/mdio_bus/devices | grep -c "^fixed-0:"').strip(), '0')
    listed = con.run('ls -1 /sys/bus/mdio_bus/drivers').splitlines()
    missing = [d for d in VENDOR_DRIVERS if d not in listed]
    if missing:
        raise Failure('drivers missing from /sys/bus/mdio_bus/drivers: %r (listed %r)' % (missing, listed))


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('mdio_fixed_bus_and_vendor_drivers', case_fixed_bus_and_vendor_drivers, None),
]
