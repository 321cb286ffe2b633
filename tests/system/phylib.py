"""The PHY library on the booted board.

The board has no MDIO hardware, so no PHY is found; what the booted system shows is the
library itself: the "mdio_bus" bus type with the two generic drivers that attachment binds to
a PHY without a driver of its own.
"""
from console import Failure, boot_to_shell


def case_generic_phy_drivers(con):
    """Both generic drivers are registered on the "mdio_bus" bus type at start-up."""
    boot_to_shell(con)
    out = con.run('ls -1 /sys/bus/mdio_bus/drivers')
    names = [line.strip() for line in out.splitlines()]
    for want in ('Generic PHY', 'Generic Clause 45 PHY'):
        if want not in names:
            raise Failure('/sys/bus/mdio_bus/drivers lacks %r: %r' % (want, out))


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('phylib_generic_drivers', case_generic_phy_drivers, None),
]
