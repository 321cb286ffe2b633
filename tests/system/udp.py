"""UDP and UDP-Lite from the shell: /bin/udpck runs its checks over lo (an exchange between
two processes, corking, the segment-size and aggregation options, UDP-Lite coverage, port
sharing spread over a group, a refused port, sends that follow route changes, IPv6 sends to a
destination of family AF_UNSPEC), /proc/net/udp and
/proc/net/udplite keep their heading and line form, and a device an unconnected sender used can
be deleted while the sender's socket is open.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks

HEADER = ('   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout '
          'inode ref pointer drops')
LINE = re.compile(r'^ {0,4}\d+: [0-9A-F]{8}:[0-9A-F]{4} [0-9A-F]{8}:[0-9A-F]{4} [0-9A-F]{2} [0-9A-F]{8}:[0-9A-F]{8} '
                  r'00:00000000 00000000 +\d+ +0 \d+ \d+ [0-9a-f]+ \d+ *$')


def case_udp(con):
    """Every check of /bin/udpck passes over lo, and the /proc files show sockets in form."""
    boot_to_shell(con)
    con.run('ipcfg link lo up; ipcfg addr add 127.0.0.1/8 dev lo')
    run_checks(con, 'udpck', 'udpck', timeout=600)
    for name in ('udp', 'udplite'):
        lines = con.run('cat /proc/net/%s' % name).rstrip('\n').split('\n')
        expect_equal('the /proc/net/%s heading' % name, lines[0].rstrip(), HEADER)
        if len(lines[0]) != 127:
            raise Failure('the heading is %d characters wide' % len(lines[0]))
    # A socket held open in the background shows on its own line.
    out = con.run("sh -c 'udpck --hold 5353 & sleep 1; cat /proc/net/udp; wait'")
    if not any(LINE.match(l) and ':14E9 ' in l for l in out.split('\n')):
        raise Failure('no /proc/net/udp line for port 5353: %r' % out)
    # A device goes away while an unconnected socket that sent through it stays open: the
    # route the socket kept does not hold the device, so the deletion ends with the socket
    # still there.
    con.run('ipcfg link add brq0 bridge; ipcfg addr add 10.251.0.1/24 dev brq0; ipcfg link brq0 up')
    out = con.run("sh -c 'udpck --send-hold 10.251.0.2 & p=$!; sleep 1; ip link del brq0; echo del=$?; "
                  "kill -0 $p && echo held; kill $p; wait'")
    if 'del=0' not in out or 'held' not in out:
        raise Failure('deleting a device a sender had used: %r' % out)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('udp', case_udp, None),
]
