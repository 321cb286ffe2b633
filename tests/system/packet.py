"""Packet sockets from user space, over the loopback device.

The case boots the test archive and runs /bin/packetck: the boot log's registration of
family 17, /proc/net/packet's header and a socket's line, the refused socket types and bind
addresses, a raw frame read back whole by a raw socket and without its link-layer header by
a cooked one, the three ring formats mapped with a frame in each laid out as its format says
(frame headers of 52 and 68 bytes with their address records), rings of 8 KiB and 64 KiB
blocks in each format read through their mapping, rings of 1 GiB and 256 MiB refused on
the 256 MiB board (which then goes on with ordinary work), a round-robin fanout group
dealing frames in turn, a socket filter trimming frames and then detached twice, and a
frame's software transmit stamp read back from the sender's error queue.
"""
from console import boot_to_shell, expect_equal, run_checks


def case_packet_sockets(con):
    """/bin/packetck passes every check; the family was registered at boot."""
    con.wait_for(r'NET: Registered protocol family 17', what='the packet family')
    boot_to_shell(con)
    run_checks(con, 'packetck', 'packetck')
    # The refused rings left the board as it was: a file of 16 MiB is written and read back.
    out = con.run('dd if=/dev/zero of=/tmp/after bs=1048576 count=16 2>/dev/null && wc -c </tmp/after; rm /tmp/after')
    expect_equal('a file written after the large rings', out.strip(), '16777216')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('packet_sockets', case_packet_sockets, None),
]
