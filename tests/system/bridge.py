"""The Ethernet bridge on the booted system.

Each case boots the default initramfs and works at the shell prompt. The core: the bridge's
start-up line in the kernel log, then a bridge made over routing netlink with a port of the
test image's simeth pairs, the checks that refuse unfit ports, the MTU the bridge takes from
its ports, releasing the port and deleting the bridge.
"""
from console import CTRL_U, Failure, boot_to_shell, expect_equal
from ipv4_namespaces import sim_pair

START_LINE = ('bridge: filtering via arp/ip/ip6tables is no longer available by default. '
              'Update your scripts to load br_netfilter if you need this.')


def status(con, cmd):
    """The exit status of a shell command, its output discarded."""
    out = con.run('%s >/dev/null 2>&1; echo st=$?' % cmd)
    for word in out.split():
        if word.startswith('st='):
            return int(word[3:])
    raise Failure('no status from %r: %r' % (cmd, out))


def case_bridge_core_start(con):
    """The bridge starts once, with its line in the log and its spanning-tree receiver."""
    boot_to_shell(con)
    expect_equal('the start-up line', con.run("dmesg | grep -cF '%s'" % START_LINE).split(), ['1'])
    expect_equal('the STP receiver', con.run("dmesg | grep -c \"can't register sap for STP\"").split(), ['0'])


def case_bridge_core_ports(con):
    """A port joins a bridge made over netlink; unfit devices are refused; the bridge follows
    the port's MTU until it leaves; a bridge is deleted with its ports released."""
    boot_to_shell(con)
    # Whatever the test image's own suites left in the line goes before the first command.
    con.run(CTRL_U)
    port = sim_pair(con, 'bra')
    expect_equal('bridge made', status(con, 'ip link add br0 type bridge'), 0)
    expect_equal('a new bridge is down', con.run('cat /sys/class/net/br0/operstate').strip(), 'down')
    expect_equal('mtu without ports', con.run('cat /sys/class/net/br0/mtu').strip(), '1500')

    expect_equal('port mtu', status(con, 'ip link set %s mtu 1400' % port), 0)
    expect_equal('port added', status(con, 'ip link set %s master br0' % port), 0)
    if 'master br0' not in con.run('ip link show %s' % port):
        raise Failure('%s has no master br0' % port)
    expect_equal('mtu of the only port', con.run('cat /sys/class/net/br0/mtu').strip(), '1400')

    expect_equal('second bridge', status(con, 'ip link add br1 type bridge'), 0)
    for what, cmd in [('a bridge in a bridge', 'ip link set br1 master br0'),
                      ('loopback in a bridge', 'ip link set lo master br0')]:
        if status(con, cmd) == 0:
            raise Failure('%s was accepted' % what)

    expect_equal('port released', status(con, 'ip link set %s nomaster' % port), 0)
    if 'master' in con.run('ip link show %s' % port):
        raise Failure('%s still has a master' % port)
    expect_equal('mtu without ports again', con.run('cat /sys/class/net/br0/mtu').strip(), '1500')

    expect_equal('port added again', status(con, 'ip link set %s master br0' % port), 0)
    expect_equal('bridge deleted', status(con, 'ip link del br0'), 0)
    if 'master' in con.run('ip link show %s' % port):
        raise Failure('%s kept its master after the bridge went' % port)
    expect_equal('second bridge deleted', status(con, 'ip link del br1'), 0)


# The simeth pairs are the test image's.
case_bridge_core_ports.test_image = True

CASES = [
    ('bridge_core_start', case_bridge_core_start, None),
    ('bridge_core_ports', case_bridge_core_ports, 'the link type "bridge" comes with the bridge netlink interface'),
]
