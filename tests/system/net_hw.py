"""The network hardware's start-up, as the booted system shows it.

The case boots the test archive: the software MDIO bus "fixed-0" is registered (and
logged as probed), the blackhole device has taken no interface index of the initial
namespace, the PowerQUICC MDIO and eTSEC drivers are on the platform bus, and the AR8xxx
switch's PHY driver and MDIO driver are on the MDIO bus.
"""
from console import Failure, boot_to_shell, expect_equal


def case_network_hardware_registered(con):
    """The fixed MDIO bus and the fsl-pq_mdio driver after start-up."""
    boot_to_shell(con)
    expect_equal('/sys/class/mdio_bus', con.run('ls /sys/class/mdio_bus').split(), ['fixed-0'])
    drivers = con.run('ls /sys/bus/platform/drivers').split()
    if 'fsl-pq_mdio' not in drivers:
        raise Failure('platform drivers: %r' % drivers)
    # The eTSEC driver registers after it; the emulated board has no controller to bind.
    if 'fsl-gianfar' not in drivers:
        raise Failure('platform drivers: %r' % drivers)
    # The AR8xxx switch driver's two drivers on the MDIO bus (a "/" of a name shows as "!").
    mdio_drivers = con.run('ls -1 /sys/bus/mdio_bus/drivers').splitlines()
    for name in ('ar8xxx-switch', 'Atheros AR8216!AR8236!AR8316'):
        if name not in mdio_drivers:
            raise Failure('MDIO drivers: %r' % mdio_drivers)
    # Counted, not shown: the console takes lines that look like kernel messages for its own.
    expect_equal('the bus in the boot log', con.run("dmesg | grep -c 'libphy: Fixed MDIO Bus: probed'").strip(), '1')
    expect_equal('/sys/class/net', con.run('ls /sys/class/net').split(), ['lo'])


CASES = [
    ('network_hardware_registered', case_network_hardware_registered, None),
]
