"""The bridge's VLAN settings on the booted system.

bridge_vlan: the bridge-wide VLAN settings through the bridge's sysfs attributes on a bridge
made over routing netlink: the defaults of a new bridge (VLAN 1 as default PVID, 802.1Q,
filtering off), the values refused (PVID 4095, an unknown protocol, a counter switch of 2),
802.1ad with filtering on moving the group address to 01:80:c2:00:00:08, and a default-PVID
change refused while filtering is on, with its one message per boot.

bridge_vlan_namespace_teardown: network namespaces that end holding a VLAN over a bridge, or a
bridge with a VLAN device as its port, take their devices down with them: each stacked
device is deleted through its link type, so its lower device's end does not meet it a second
time, and the board reports nothing and keeps its memory.
"""
from console import Failure, boot_to_shell, expect_equal

PVID_MESSAGE = 'Please disable vlan filtering to change default_pvid'


def vlan_status(con, cmd):
    """The exit status of a shell command, its output discarded."""
    out = con.run('%s >/dev/null 2>&1; echo st=$?' % cmd)
    for word in out.split():
        if word.startswith('st='):
            return int(word[3:])
    raise Failure('no status from %r: %r' % (cmd, out))


def case_bridge_vlan_settings(con):
    """Defaults, refused values, the group address of an 802.1ad bridge and the default PVID
    that filtering freezes."""
    boot_to_shell(con)
    attr = '/sys/class/net/brv/bridge/'
    expect_equal('bridge made', vlan_status(con, 'ip link add brv type bridge'), 0)

    def read(name):
        return con.run('cat %s%s' % (attr, name)).strip()

    def write(name, value):
        return vlan_status(con, '(echo %s > %s%s)' % (value, attr, name))

    expect_equal('default PVID', read('default_pvid'), '1')
    expect_equal('protocol', read('vlan_protocol'), '0x8100')
    expect_equal('filtering', read('vlan_filtering'), '0')
    expect_equal('group address', read('group_addr'), '01:80:c2:00:00:00')

    for name, value in [('default_pvid', '4095'), ('vlan_protocol', '0x9100'),
                        ('vlan_stats_enabled', '2'), ('vlan_stats_per_port', '2')]:
        if write(name, value) == 0:
            raise Failure('%s accepted %s' % (name, value))
    expect_equal('default PVID kept', read('default_pvid'), '1')
    expect_equal('protocol kept', read('vlan_protocol'), '0x8100')

    expect_equal('802.1ad', write('vlan_protocol', '0x88a8'), 0)
    expect_equal('group address with filtering off', read('group_addr'), '01:80:c2:00:00:00')
    expect_equal('filtering on', write('vlan_filtering', '1'), 0)
    expect_equal('group address of an 802.1ad bridge', read('group_addr'), '01:80:c2:00:00:08')

    for _ in range(2):
        if write('default_pvid', '20') == 0:
            raise Failure('default_pvid changed while filtering is on')
    expect_equal('one message per boot', con.run("dmesg | grep -cF '%s'" % PVID_MESSAGE).split(), ['1'])

    expect_equal('filtering off', write('vlan_filtering', '0'), 0)
    expect_equal('group address back', read('group_addr'), '01:80:c2:00:00:00')
    expect_equal('default PVID 20', write('default_pvid', '20'), 0)
    expect_equal('default PVID now', read('default_pvid'), '20')
    expect_equal('counters on', write('vlan_stats_enabled', '1'), 0)
    expect_equal('counters read back', read('vlan_stats_enabled'), '1')
    expect_equal('bridge deleted', vlan_status(con, 'ip link del brv'), 0)


def case_namespace_teardown(con):
    """Namespaces ending with stacked devices: no report, the board alive, no memory kept."""
    boot_to_shell(con)
    kinds = [
        'ip link add br0 type bridge; ip link add link br0 name br0.5 type vlan id 5; ip link set br0 up',
        'ip link add br0 type bridge; ip link add link lo name lo.7 type vlan id 7; '
        'ip link set lo.7 master br0; ip link set br0 up',
    ]
    before = None
    for body in kinds:
        out = con.run("i=0; while [ $i -lt 20 ]; do unshare -n sh -c '%s' || echo failed; i=$((i+1)); done; "
                      "sleep 2; grep SUnreclaim /proc/meminfo" % body, timeout=600)
        if 'failed' in out:
            raise Failure('setting up the devices in a namespace: %r' % out)
        kb = int(out.strip().split('\n')[-1].split()[1])
        if before is None:
            before = kb
        elif kb > before + 256:
            raise Failure('unreclaimable slab grew from %d kB to %d kB over 20 namespaces' % (before, kb))
    expect_equal('the board after the namespaces', con.run('echo alive').strip(), 'alive')


CASES = [
    ('bridge_vlan_settings', case_bridge_vlan_settings, None),
    ('bridge_vlan_namespace_teardown', case_namespace_teardown, None),
]
