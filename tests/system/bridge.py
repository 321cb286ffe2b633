"""The Ethernet bridge on the booted system.

Each case boots the test archive and works at the shell prompt. The core: the bridge's
start-up line in the kernel log, then a bridge made over routing netlink with a port of the
test image's simeth pairs, the checks that refuse unfit ports, the MTU the bridge takes from
its ports, releasing the port and deleting the bridge. The frame path: two hosts in
namespaces of their own reach each other through a bridge of two ports.

bridge_stp: two bridges made with the toolbox's brctl (its ioctls) are joined by two simeth
pairs into a loop; /bin/brioctl sets and reads their spanning tree through the legacy bridge
ioctls. Switching spanning tree on without /sbin/bridge-stp selects the kernel's spanning tree
without a word; with the recording stand-in daemon (/bin/bridge-stp-record, copied to
/sbin/bridge-stp for the part that wants it) "start" selects user-space spanning tree, which
leaves the ports to the daemon, and switching it off runs "stop". In kernel spanning tree the
bridge with the smaller priority is root, the other takes the link to the root's port 1 as its
root port and blocks its second port; raising that root port's path cost makes the second
port the root port, a topology change that the other bridge notifies towards the root, which
propagates it.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, netns, ok, sim_pair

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
    the port's MTU until it leaves, and has carrier only while the port forwards; a bridge is
    deleted with its ports released."""
    boot_to_shell(con)
    port = sim_pair(con, 'bra')
    expect_equal('bridge made', status(con, 'ip link add br0 type bridge'), 0)
    expect_equal('a new bridge is down', con.run('cat /sys/class/net/br0/operstate').strip(), 'down')
    expect_equal('mtu without ports', con.run('cat /sys/class/net/br0/mtu').strip(), '1500')
    # The bridge's carrier follows its forwarding ports: none while it has no port.
    expect_equal('bridge up', status(con, 'ip link set br0 up'), 0)
    expect_equal('carrier without ports', con.run('cat /sys/class/net/br0/carrier').strip(), '0')
    if 'NO-CARRIER' not in con.run('ip link show br0'):
        raise Failure('a bridge without ports shows carrier')

    expect_equal('port mtu', status(con, 'ip link set %s mtu 1400' % port), 0)
    expect_equal('port added', status(con, 'ip link set %s master br0' % port), 0)
    if 'master br0' not in con.run('ip link show %s' % port):
        raise Failure('%s has no master br0' % port)
    expect_equal('mtu of the only port', con.run('cat /sys/class/net/br0/mtu').strip(), '1400')
    expect_equal('port up', status(con, 'ip link set %s up && ip link set bra up' % port), 0)
    expect_equal('carrier of a forwarding port', con.run('cat /sys/class/net/br0/carrier').strip(), '1')

    expect_equal('second bridge', status(con, 'ip link add br1 type bridge'), 0)
    for what, cmd in [('a bridge in a bridge', 'ip link set br1 master br0'),
                      ('loopback in a bridge', 'ip link set lo master br0')]:
        if status(con, cmd) == 0:
            raise Failure('%s was accepted' % what)

    expect_equal('port released', status(con, 'ip link set %s nomaster' % port), 0)
    if 'master' in con.run('ip link show %s' % port):
        raise Failure('%s still has a master' % port)
    expect_equal('mtu without ports again', con.run('cat /sys/class/net/br0/mtu').strip(), '1500')
    expect_equal('carrier after the last port', con.run('cat /sys/class/net/br0/carrier').strip(), '0')
    expect_equal('bridge down', status(con, 'ip link set br0 down'), 0)

    expect_equal('port added again', status(con, 'ip link set %s master br0' % port), 0)
    expect_equal('bridge deleted', status(con, 'ip link del br0'), 0)
    if 'master' in con.run('ip link show %s' % port):
        raise Failure('%s kept its master after the bridge went' % port)
    expect_equal('second bridge deleted', status(con, 'ip link del br1'), 0)


def case_bridge_fwd_ping(con):
    """Two hosts in namespaces of their own on two ports of one bridge reach each other: the
    ARP request is flooded, the replies go to the learned port; after the bridge is deleted
    nothing passes."""
    boot_to_shell(con)
    a, b = netns(con), netns(con)
    pa = sim_pair(con, 'a0')
    pb = sim_pair(con, 'b0')
    for dev, pid in [('a0', a), ('b0', b)]:
        ok(con, '1', 'link %s netns %s' % (dev, pid))
        ok(con, pid, 'link %s up' % dev)
    ok(con, a, 'addr add 192.0.2.1/24 dev a0')
    ok(con, b, 'addr add 192.0.2.2/24 dev b0')
    expect_equal('bridge made', status(con, 'ip link add br0 type bridge'), 0)
    for port in (pa, pb):
        expect_equal('%s added' % port, status(con, 'ip link set %s master br0' % port), 0)
        expect_equal('%s up' % port, status(con, 'ip link set %s up' % port), 0)
    expect_equal('bridge up', status(con, 'ip link set br0 up'), 0)
    out = in_ns(con, a, 'ping -c 2 -W 5 192.0.2.2; echo st=$?', timeout=120)
    if 'st=0' not in out:
        raise Failure('A does not reach B through the bridge: %r' % out)
    out = in_ns(con, b, 'ping -c 1 -W 5 192.0.2.1; echo st=$?', timeout=120)
    if 'st=0' not in out:
        raise Failure('B does not reach A through the bridge: %r' % out)
    expect_equal('bridge deleted', status(con, 'ip link del br0'), 0)
    out = in_ns(con, a, 'ping -c 1 -W 2 192.0.2.2; echo st=$?', timeout=120)
    if 'st=0' in out:
        raise Failure('A still reaches B without the bridge: %r' % out)


def case_bridge_nl_sysfs(con):
    """A bridge made by its link type: its sysfs group, "brif" and the port's "brport" with
    their checked writes; forwarding entries of a port's own table over netlink."""
    boot_to_shell(con)
    port = sim_pair(con, 'brn')
    expect_equal('bridge made', con.run('ipcfg link add brn0 bridge').split(), ['ok'])
    b = '/sys/class/net/brn0/bridge/'
    expect_equal('hash_elasticity', con.run('cat %shash_elasticity' % b).strip(), '16')
    expect_equal('elasticity write', status(con, '(echo 5 > %shash_elasticity)' % b), 0)
    expect_equal('hash_elasticity stays', con.run('cat %shash_elasticity' % b).strip(), '16')
    expect_equal('mask write', status(con, '(echo 0x10 > %sgroup_fwd_mask)' % b), 0)
    expect_equal('mask read', con.run('cat %sgroup_fwd_mask' % b).strip(), '0x10')
    for what, cmd in [('a restricted mask', '(echo 1 > %sgroup_fwd_mask)' % b),
                      ('a word without digits', '(echo none > %shash_max)' % b),
                      ('group address ...:03', '(echo 01:80:c2:00:00:03 > %sgroup_addr)' % b)]:
        if status(con, cmd) == 0:
            raise Failure('%s was accepted' % what)
    expect_equal('group address', status(con, '(echo 01:80:c2:00:00:0e > %sgroup_addr)' % b), 0)
    expect_equal('group address read', con.run('cat %sgroup_addr' % b).strip(), '01:80:c2:00:00:0e')
    if status(con, 'dd if=/sys/class/net/brn0/brforward bs=8 skip=1 count=1') == 0:
        raise Failure('brforward read from offset 8')

    expect_equal('port added', con.run('ipcfg link %s master brn0' % port).split(), ['ok'])
    expect_equal('brif link', status(con, 'test -L /sys/class/net/brn0/brif/%s' % port), 0)
    p = '/sys/class/net/%s/brport/' % port
    expect_equal('brport bridge link', status(con, 'test -L %sbridge' % p), 0)
    expect_equal('learning', con.run('cat %slearning' % p).strip(), '1')
    expect_equal('learning off', status(con, '(echo 0 > %slearning)' % p), 0)
    expect_equal('learning read', con.run('cat %slearning' % p).strip(), '0')
    if status(con, '(echo 2 > %sgroup_fwd_mask)' % p) == 0:
        raise Failure('a port mask with the pause bit was accepted')
    if status(con, '(echo nosuchdev > %sbackup_port)' % p) == 0:
        raise Failure('an unknown backup port was accepted')
    expect_equal('backup cleared', status(con, '(echo > %sbackup_port)' % p), 0)

    # The port's own table is its address list.
    mac = '02:00:00:00:be:01'
    expect_equal('self entry', con.run('ipcfg fdb add %s dev %s self' % (mac, port)).split(), ['ok'])
    shown = con.run('ipcfg fdb show dev %s' % port)
    if mac not in shown or ' self ' not in shown:
        raise Failure('the entry is not listed: %r' % shown)
    expect_equal('self entry gone', con.run('ipcfg fdb del %s dev %s self' % (mac, port)).split(), ['ok'])
    expect_equal('bridge deleted', status(con, 'ip link del brn0'), 0)


def case_bridge_nl_fdb_vlan(con):
    """Entries of the bridge's table and port VLANs over netlink, read back as lists."""
    boot_to_shell(con)
    port = sim_pair(con, 'brv')
    expect_equal('bridge made', con.run('ipcfg link add brv0 bridge').split(), ['ok'])
    expect_equal('port added', con.run('ipcfg link %s master brv0' % port).split(), ['ok'])
    mac = '02:00:00:00:be:02'
    expect_equal('master entry', con.run('ipcfg fdb add %s dev %s master' % (mac, port)).split(), ['ok'])
    shown = con.run('ipcfg fdb show br brv0')
    if mac not in shown:
        raise Failure('the bridge entry is not listed: %r' % shown)
    expect_equal('vlans added', con.run('ipcfg vlan add vid 2-4 dev %s' % port).split(), ['ok'])
    lines = [l.strip() for l in con.run('ipcfg vlan show compressed').splitlines()
             if l.startswith('dev ') and ' vid ' in l]
    idx = con.run('cat /sys/class/net/%s/ifindex' % port).strip()
    mine = [l for l in lines if l.split()[1] == idx]
    want = ['dev %s vid 1 pvid untagged' % idx, 'dev %s vid 2 range-begin' % idx, 'dev %s vid 4 range-end' % idx]
    expect_equal('compressed list', mine, want)
    expect_equal('bridge deleted', status(con, 'ip link del brv0'), 0)


CALLS = '/tmp/bridge-stp.calls'


def must(con, cmd):
    out = con.run(cmd + '; echo st=$?')
    if 'st=0' not in out:
        raise Failure('%s: %r' % (cmd, out))
    return out


def bridge_set(con, br, sub, *args):
    """A per-bridge legacy sub-command through brioctl: its result."""
    out = con.run('brioctl %s set %d %s' % (br, sub, ' '.join(str(a) for a in args))).strip()
    m = re.match(r'(ok|error) (-?\d+)$', out)
    if not m:
        raise Failure('brioctl %s set %d %r: %r' % (br, sub, args, out))
    return int(m.group(2)) if m.group(1) == 'ok' else -int(m.group(2))


def bridge_info(con, br):
    """The bridge information record's fields, by the names brioctl prints."""
    words = con.run('brioctl %s info' % br).split()
    return dict(zip(words[0::2], words[1::2]))


def port_info(con, br, no):
    words = con.run('brioctl %s port %d' % (br, no)).split()
    return dict(zip(words[0::2], words[1::2]))


def port_state(con, br, no):
    return int(port_info(con, br, no).get('state', -1))


def dmesg_has(con, pattern, what):
    out = con.run('dmesg', kernel_lines=True).replace('\r', '')
    if not re.search(pattern, out, re.M):
        raise Failure('%s: no kernel line like %r' % (what, pattern))


STP_SET = 14
FORWARD_DELAY, HELLO_TIME, MAX_AGE, BRIDGE_PRIORITY, PATH_COST = 8, 9, 10, 15, 17
DISABLED, LISTENING, LEARNING, FORWARDING, BLOCKING = range(5)


def stp_mode_selection(con):
    """Kernel spanning tree without the program, user space with it (the kernel then leaves
    the ports as they are: blocking), "stop" when it goes off (the ports then forward)."""
    must(con, 'rm -f /sbin/bridge-stp %s' % CALLS)
    expect_equal('bra on', bridge_set(con, 'bra', STP_SET, 1), 0)
    expect_equal('bra in spanning tree', bridge_info(con, 'bra').get('stp'), '1')
    if 'userspace STP' in con.run('dmesg', kernel_lines=True):
        raise Failure('a missing /sbin/bridge-stp was reported')
    must(con, 'cp /bin/bridge-stp-record /sbin/bridge-stp')
    expect_equal('brb on', bridge_set(con, 'brb', STP_SET, 1), 0)
    expect_equal('the program started', con.run('cat %s' % CALLS).split('\n')[0].strip(), 'brb start')
    must(con, 'ip link set brb up')
    expect_equal('a port under the daemon', port_state(con, 'brb', 1), BLOCKING)
    expect_equal('brb off', bridge_set(con, 'brb', STP_SET, 0), 0)
    expect_equal('the program\'s calls', con.run('cat %s' % CALLS).strip().splitlines(), ['brb start', 'brb stop'])
    expect_equal('a port without spanning tree', port_state(con, 'brb', 1), FORWARDING)
    must(con, 'ip link set brb down')
    must(con, 'rm /sbin/bridge-stp')
    expect_equal('brb on again', bridge_set(con, 'brb', STP_SET, 1), 0)
    expect_equal('no further call', con.run('cat %s' % CALLS).strip().splitlines(), ['brb start', 'brb stop'])


def case_bridge_stp(con):
    boot_to_shell(con)
    b1 = sim_pair(con, 'a1')
    b2 = sim_pair(con, 'a2')
    for cmd in ['brctl addbr bra', 'brctl addbr brb', 'brctl addif bra a1', 'brctl addif bra a2',
                'brctl addif brb %s' % b1, 'brctl addif brb %s' % b2]:
        must(con, cmd)
    for dev in ('a1', 'a2', b1, b2):
        must(con, 'ip link set %s up' % dev)
    expect_equal('interface version', con.run('brioctl version').strip(), 'ok 1')
    stp_mode_selection(con)
    for br in ('bra', 'brb'):
        expect_equal('forward delay', bridge_set(con, br, FORWARD_DELAY, 200), 0)
        expect_equal('hello time', bridge_set(con, br, HELLO_TIME, 100), 0)
        expect_equal('max age', bridge_set(con, br, MAX_AGE, 600), 0)
    expect_equal('a hello time of 0.5 s', bridge_set(con, 'bra', HELLO_TIME, 50), -34)
    expect_equal('bra priority', bridge_set(con, 'bra', BRIDGE_PRIORITY, 0x1000), 0)
    must(con, 'ip link set bra up && ip link set brb up')
    must(con, 'sleep 10')

    a, b = bridge_info(con, 'bra'), bridge_info(con, 'brb')
    expect_equal('bra is root', (a['root'], a['rootport']), (a['id'], '0'))
    expect_equal('brb follows it', (b['root'], b['rootport'], b['fd'], b['hello']), (a['id'], '1', '200', '100'))
    states = [port_state(con, 'bra', 1), port_state(con, 'bra', 2), port_state(con, 'brb', 1),
              port_state(con, 'brb', 2)]
    expect_equal('port states', states, [FORWARDING, FORWARDING, FORWARDING, BLOCKING])
    dmesg_has(con, r'brb: port 2\(%s\) entered blocking state' % b2, 'the blocked port')
    dmesg_has(con, r'bra: port 1\(a1\) entered forwarding state', 'the root\'s port')

    # A dearer link to the root: brb's second port becomes its root port, a topology change
    # that brb notifies towards the root, which propagates it.
    expect_equal('path cost', bridge_set(con, 'brb', PATH_COST, 1, 1000), 0)
    # The root's topology change lasts a few seconds of guest time, and the guest's clock runs
    # on while it waits for the next command: the record is read in the command that sleeps.
    words = con.run('sleep 6; brioctl brb info').split()
    after = dict(zip(words[0::2], words[1::2]))
    expect_equal('new root port of brb', after['rootport'], '2')
    expect_equal('brb takes the change from the root', after['tc'], '1')
    expect_equal('the ports of brb', [port_state(con, 'brb', 1), port_state(con, 'brb', 2)], [BLOCKING, FORWARDING])
    dmesg_has(con, r'brb: topology change detected, sending tcn bpdu$', 'brb\'s notification')
    dmesg_has(con, r'bra: port 2\(a2\) received tcn bpdu$', 'the root hears it')
    dmesg_has(con, r'bra: topology change detected, propagating$', 'the root propagates it')

    for br in ('bra', 'brb'):
        must(con, 'ip link set %s down && brctl delbr %s' % (br, br))


# The simeth pairs are the test image's; the test image's own suites are not run first.
for _case in (case_bridge_core_ports, case_bridge_fwd_ping, case_bridge_nl_sysfs, case_bridge_nl_fdb_vlan,
              case_bridge_stp):
    _case.test_image = True
    _case.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

CASES = [
    ('bridge_core_start', case_bridge_core_start, None),
    ('bridge_core_ports', case_bridge_core_ports, None),
    ('bridge_fwd_ping', case_bridge_fwd_ping, None),
    ('bridge_nl_sysfs', case_bridge_nl_sysfs, None),
    ('bridge_nl_fdb_vlan', case_bridge_nl_fdb_vlan, None),
    ('bridge_stp', case_bridge_stp, None),
]
