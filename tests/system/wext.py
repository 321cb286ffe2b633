"""Wireless extensions on the booted board.

The test image booted with "wext.testdev" has the radio wltest0 (a device with wireless
handlers, tests/kernel/net/wext_testdev.cpp). /bin/wextck drives the ioctls 0x8B00 to 0x8BFF
against it from user space: gets and sets, pointer requests with user buffers, private
commands, spy lists with their threshold events, the events of sets on a routing-netlink
socket, and bad requests refused with their errors. An event longer than its code allows is
logged and dropped; /proc/net/wireless shows its header and the radio's line byte for byte,
in the initial namespace, and the header alone in a new one.
"""
from console import boot_to_shell, expect_equal, run_checks

HEADER = ('Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n'
          ' face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n')
# Quality 60, level 200 and noise 161 in dBm, all updated; 3 retries, 7 missed beacons.
RADIO_LINE = 'wltest0: 0000   60.  -56.  -95.       0      0      0      3      0        7\n'


def case_wext(con):
    """wextck's checks; the oversize event's log line; /proc/net/wireless in two namespaces."""
    boot_to_shell(con)
    expect_equal('the radio in the boot log', con.run('dmesg | grep -c "wext: test radio wltest0"').strip(), '1')
    run_checks(con, 'wextck', 'wextck')
    # A custom event may carry 256 bytes: 300 are refused with the log line, 256 go out.
    expect_equal('an oversize event', con.run('wextck event 0x8C02 300').strip(), 'event: 0')
    expect_equal('its log line',
                 con.run('dmesg | grep -c "wltest0: (WE) : Wireless Event (cmd=0x8C02) too big (300)"').strip(), '1')
    expect_equal('a code outside both tables', con.run('wextck event 0x8C0A 0').strip(), 'event: 0')
    expect_equal('its log line',
                 con.run('dmesg | grep -c "wltest0: (WE) : Invalid/Unknown Wireless Event (0x8C0A)"').strip(), '1')
    expect_equal('a custom event of 256 bytes', con.run('wextck event 0x8C02 256').strip(), 'event: 0')
    expect_equal('no log line for it', con.run('dmesg | grep -c "too big (256)"').strip(), '0')
    # The file as a reader gets it, its header and the radio's line; other devices show none.
    expect_equal('/proc/net/wireless', con.run('cat /proc/net/wireless'), HEADER + RADIO_LINE)
    expect_equal('its mode', con.run('stat -c %a /proc/net/wireless').strip(), '444')
    expect_equal('a new namespace', con.run('unshare -n cat /proc/net/wireless'), HEADER)


case_wext.test_image = True
case_wext.bootargs = 'console=ttyS0,115200 ktest.none wext.testdev'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('wext', case_wext, None),
]
