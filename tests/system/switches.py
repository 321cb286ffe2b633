"""The switch configuration framework from user space.

The case boots the test image with "switch_test", whose in-image switch "ktest-switch" (5
ports, 4 VLANs) is registered with the framework: /bin/switchck resolves the family
"switch", enumerates the switches, lists the attributes of the three levels, writes and reads
global, port and VLAN attributes, and checks the refusals (unknown switch, bad attribute, bad
value, ports and VLANs past the counts, and a write without the administration right).
The second boots it with "ar8327_test", whose model-backed AR8327 the switch driver binds
through its PHY: switchck configures a VLAN and reads it back, and the chip model's log shows
the table entry that apply loaded.
"""
from console import Failure, boot_to_shell, expect_equal, run_checks


def case_switch_family(con):
    """The test switch in the boot log and through the family: switchck's checks, and the
    lists it printed."""
    boot_to_shell(con)
    out = con.run('dmesg | sed -n "s/.*ktest: test switch \\(switch[0-9]*\\) id \\([0-9]*\\) with 5 ports$/\\1 \\2/p"')
    fields = out.strip().split()
    expect_equal('the test switch in the boot log', len(fields), 2)
    out, _ = run_checks(con, 'switchck', 'switchck')
    if 'switchck: %s id %s alias ktest-sw' % (fields[0], fields[1]) not in out:
        raise Failure('the enumeration does not match the boot log: %r' % out)
    for line in ['switchck: global mtu:0 label:1 apply:1000 reset:1001',
                 'switchck: port counter:0 pvid:1000 link:1001',
                 'switchck: vlan fid:0 ports:1000']:
        if line not in out:
            raise Failure('missing %r in %r' % (line, out))
    # The apply request reached the driver once.
    expect_equal('apply in the log', con.run('dmesg | grep -c "ktest: switch applied 1$"').strip(), '1')


case_switch_family.test_image = True
case_switch_family.bootargs = 'console=ttyS0,115200 ktest.none switch_test'


def case_switch_ar8327(con):
    """The AR8327 of the test image through the family: switchck's checks, and the VLAN
    table entry that apply loaded into the chip (VLAN 10: port 0 tagged, ports 1 and 2
    untagged, ports 3 to 6 not members)."""
    boot_to_shell(con)
    expect_equal('the switch in the boot log',
                 con.run('dmesg | grep -c "ktest: AR8327 switch[0-9]* with 7 ports$"').strip(), '1')
    run_checks(con, 'switchck ar8327', 'switchck')
    expect_equal('the VLAN loaded into the chip',
                 con.run('dmesg | grep -c "ktest: ar8327 vtu load vid 10 data 001bfd60$"').strip(), '1')


case_switch_ar8327.test_image = True
case_switch_ar8327.bootargs = 'console=ttyS0,115200 ktest.none ar8327_test'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('switch_family', case_switch_family, None),
    ('switch_ar8327', case_switch_ar8327, None),
]
