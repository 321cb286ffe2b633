"""Raw IPv6 sockets on the booted system: the family's control sockets are made at start-up
(no "Failed to initialize" line from ICMPv6, neighbour discovery or MLD), and /proc/net/raw6
has its header and no line for them (control sockets are never hashed).
"""
from console import Failure, boot_to_shell, expect_equal

RAW6_HEADER = ('sl local_address remote_address st tx_queue rx_queue tr tm->when retrnsmt uid timeout '
               'inode ref pointer drops')


def case_control_sockets_and_proc(con):
    """Start-up makes the control sockets; the raw6 file shows its header alone."""
    boot_to_shell(con)
    expect_equal('start-up failures', con.run("dmesg | grep -c 'Failed to initialize'").split(), ['0'])
    lines = con.run('cat /proc/net/raw6').replace('\r', '').strip('\n').split('\n')
    expect_equal('raw6 header', ' '.join(lines[0].split()), RAW6_HEADER)
    if len(lines) != 1:
        raise Failure('sockets listed with none open: %r' % lines[1:])


CASES = [
    ('ipv6_raw_control_sockets', case_control_sockets_and_proc, None),
]
