"""The Ethernet bridge on the booted system.

Each case boots the default initramfs and works at the shell prompt. The core: the bridge's
start-up line in the kernel log, then a bridge made over routing netlink with a port of the
test image's simeth pairs, the checks that refuse unfit ports, the MTU the bridge takes from
its ports, releasing the port and deleting the bridge.

bridge_stp: two bridges made with the toolbox's brctl (its ioctls) are joined by two simeth
pairs into a loop. Switching spanning tree on without /sbin/bridge-stp selects the kernel's
spanning tree without a word; with the recording stand-in daemon (/bin/bridge-stp-record,
copied to /sbin/bridge-stp for the part that wants it) "start" selects user-space spanning
tree and switching it off runs "stop". With both bridges in kernel spanning tree the one with
the smaller priority is root, the other takes the link to the root's port 1 as its root port
and blocks its second port; raising that root port's path cost makes the second port the root
port, a topology change that the other bridge notifies towards the root, which propagates it.
"""
import re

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

CALLS = '/tmp/bridge-stp.calls'


def sysfs(con, path):
    return con.run('cat /sys/class/net/%s' % path).strip()


def ok(con, cmd):
    out = con.run(cmd + '; echo st=$?')
    if 'st=0' not in out:
        raise Failure('%s: %r' % (cmd, out))
    return out


def dmesg_has(con, pattern, what):
    out = con.run('dmesg')
    if not re.search(pattern, out, re.M):
        raise Failure('%s: no kernel line like %r' % (what, pattern))


def stp_mode_selection(con):
    """Kernel spanning tree without the program, user space with it, "stop" when it goes off."""
    ok(con, 'rm -f /sbin/bridge-stp %s' % CALLS)
    ok(con, 'brctl stp bra on')
    expect_equal('bra without the program', sysfs(con, 'bra/bridge/stp_state'), '1')
    if 'userspace STP' in con.run('dmesg'):
        raise Failure('a missing /sbin/bridge-stp was reported')
    ok(con, 'cp /bin/bridge-stp-record /sbin/bridge-stp')
    ok(con, 'brctl stp brb on')
    expect_equal('brb with the program', sysfs(con, 'brb/bridge/stp_state'), '2')
    ok(con, 'brctl stp brb off')
    expect_equal('brb off', sysfs(con, 'brb/bridge/stp_state'), '0')
    expect_equal('the program\'s calls', con.run('cat %s' % CALLS).split('\n')[:2],
                 ['brb start', 'brb stop'])
    ok(con, 'rm /sbin/bridge-stp')
    ok(con, 'brctl stp brb on')
    expect_equal('brb without the program', sysfs(con, 'brb/bridge/stp_state'), '1')


def case_bridge_stp(con):
    boot_to_shell(con)
    b1 = sim_pair(con, 'a1')
    b2 = sim_pair(con, 'a2')
    for cmd in ['brctl addbr bra', 'brctl addbr brb', 'brctl addif bra a1', 'brctl addif bra a2',
                'brctl addif brb %s' % b1, 'brctl addif brb %s' % b2]:
        ok(con, cmd)
    stp_mode_selection(con)
    for br in ('bra', 'brb'):
        ok(con, 'brctl setfd %s 2 && brctl sethello %s 1 && brctl setmaxage %s 6' % (br, br, br))
    ok(con, 'brctl setbridgeprio bra 4096')
    for dev in ('a1', 'a2', b1, b2, 'bra', 'brb'):
        ok(con, 'ip link set %s up' % dev)
    ok(con, 'sleep 10')

    expect_equal('root id of brb', sysfs(con, 'brb/bridge/root_id'), sysfs(con, 'bra/bridge/bridge_id'))
    expect_equal('root port of bra', sysfs(con, 'bra/bridge/root_port'), '0')
    expect_equal('root port of brb', sysfs(con, 'brb/bridge/root_port'), sysfs(con, '%s/brport/port_no' % b1))
    states = {dev: sysfs(con, '%s/brport/state' % dev) for dev in ('a1', 'a2', b1, b2)}
    expect_equal('port states', states, {'a1': '3', 'a2': '3', b1: '3', b2: '4'})
    dmesg_has(con, r'brb: port \d+\(%s\) entered blocking state' % b2, 'the blocked port')
    dmesg_has(con, r'bra: port 1\(a1\) entered forwarding state', 'the root\'s port')

    # The change of root port is a topology change brb reports towards the root.
    ok(con, 'dmesg -c >/dev/null')
    ok(con, 'brctl setpathcost brb %s 1000' % b1)
    ok(con, 'sleep 6')
    expect_equal('new root port of brb', sysfs(con, 'brb/bridge/root_port'), sysfs(con, '%s/brport/port_no' % b2))
    expect_equal('the old root port', sysfs(con, '%s/brport/state' % b1), '4')
    expect_equal('the new root port', sysfs(con, '%s/brport/state' % b2), '3')
    dmesg_has(con, r'^.*brb: topology change detected, sending tcn bpdu$', 'brb\'s notification')
    dmesg_has(con, r'^.*bra: port 2\(a2\) received tcn bpdu$', 'the root hears it')
    dmesg_has(con, r'^.*bra: topology change detected, propagating$', 'the root propagates it')
    expect_equal('brb takes the change from the root', sysfs(con, 'brb/bridge/topology_change'), '1')

    for br in ('bra', 'brb'):
        ok(con, 'ip link set %s down && brctl delbr %s' % (br, br))



case_bridge_stp.test_image = True  # simeth is the test image's
case_bridge_stp.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

CASES = [
    ('bridge_core_start', case_bridge_core_start, None),
    ('bridge_core_ports', case_bridge_core_ports, 'the link type "bridge" comes with the bridge netlink interface'),
    ('bridge_stp', case_bridge_stp,
     'needs the bridge\'s receive path and sysfs files from the other bridge work'),
]
