"""Bridge and port attributes over routing netlink, from the command line.

bridge_attrs: ipcfg sets a bridge's attributes when it makes it and changes them later by its
link type, and a port's by the bridge's port data; the values come back the same from the
sysfs files (/sys/class/net/BR/bridge/*, .../PORT/brport/*) and from the attributes a link
request reports ("ipcfg link show DEV details"), every attribute the two share compared. A
change the kernel refuses gives its error and leaves the values as they were, also when the
refused attribute comes before a valid one in the request; a bridge whose creation fails on
its attributes does not remain. The hash elasticity is taken, ignored and warned about once.
"""
from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import sim_pair

ERANGE, EINVAL, EPROTONOSUPPORT, EBUSY = 34, 22, 93, 16

ELASTICITY_WARNING = 'bra0: the hash_elasticity option has been deprecated and is always 16'

# Timers run down while the case reads them; the rest must agree to the digit.
TIMERS = {'hello_timer', 'tcn_timer', 'topology_change_timer', 'gc_timer', 'message_age_timer',
          'forward_delay_timer', 'hold_timer'}


def ipcfg(con, args):
    """The first line of ipcfg's answer: 'ok' or 'error E'."""
    out = con.run('ipcfg %s 2>&1' % args).strip().splitlines()
    return out[0] if out else ''


def details(con, dev):
    """WORD -> VALUE of "ipcfg link show DEV details"."""
    out = con.run('ipcfg link show %s details; echo st=$?' % dev)
    lines = out.strip().splitlines()
    if lines[-2:] != ['ok', 'st=0']:
        raise Failure('link show %s: %r' % (dev, out))
    return dict(line.split(' ', 1) for line in lines[:-2])


def sysfs(con, where):
    """NAME -> VALUE of every readable attribute file in a directory."""
    out = con.run('cd %s && for f in *; do test -f $f && echo "$f=$(cat $f 2>/dev/null)"; done; cd /' % where)
    files = {}
    for line in out.strip().splitlines():
        name, _, value = line.partition('=')
        if value:
            files[name] = value
    return files


def same_value(a, b):
    """Numbers compare by value (sysfs prints some in hexadecimal), other texts as they are."""
    try:
        return int(a, 0) == int(b, 0)
    except ValueError:
        return a == b


def expect_agree(what, shown, files):
    """Every attribute that both the link message and sysfs give has one value."""
    common = set(shown) & set(files) - TIMERS
    wrong = {k: (shown[k], files[k]) for k in common if not same_value(shown[k], files[k])}
    if wrong:
        raise Failure('%s: netlink and sysfs disagree: %r' % (what, wrong))
    return common


def expect_values(what, got, want):
    wrong = {k: (got.get(k), v) for k, v in want.items() if k not in got or not same_value(got[k], v)}
    if wrong:
        raise Failure('%s: (got, wanted) %r' % (what, wrong))


def case_bridge_attrs(con):
    """Bridge and port attributes set by ipcfg, read back from sysfs and from the link
    message; refused values leave everything as it was."""
    boot_to_shell(con)
    p1, p2 = sim_pair(con, 'bat'), sim_pair(con, 'bau')
    br = '/sys/class/net/bra0/bridge'
    made = {'forward_delay': '400', 'hello_time': '300', 'max_age': '1000', 'ageing_time': '6000',
            'priority': '4096', 'group_fwd_mask': '0x10', 'vlan_protocol': '0x88a8',
            'default_pvid': '20', 'multicast_snooping': '0', 'hash_max': '1024',
            'multicast_query_interval': '2000', 'multicast_last_member_count': '5',
            'nf_call_arptables': '1', 'no_linklocal_learn': '1'}
    expect_equal('bridge made with attributes',
                 ipcfg(con, 'link add bra0 bridge ' + ' '.join('%s %s' % kv for kv in made.items())), 'ok')
    files = sysfs(con, br)
    expect_values('sysfs of the new bridge', files, made)
    shown = details(con, 'bra0')
    expect_equal('the kind', shown.get('kind'), 'bridge')
    expect_values('link message of the new bridge', shown, made)
    common = expect_agree('bridge', shown, files)
    for name in ('bridge_id', 'root_id', 'group_addr', 'stp_state', 'hash_elasticity', 'root_port'):
        if name not in common:
            raise Failure('%s is missing from the link message or sysfs' % name)

    changed = {'stp_state': '1', 'priority': '8192', 'multicast_igmp_version': '3', 'vlan_stats_enabled': '1'}
    expect_equal('bridge changed',
                 ipcfg(con, 'link set bra0 type bridge ' + ' '.join('%s %s' % kv for kv in changed.items())), 'ok')
    expect_values('sysfs after the change', sysfs(con, br), dict(made, **changed))

    # Accepted and ignored, with one warning per request.
    expect_equal('hash elasticity', ipcfg(con, 'link set bra0 type bridge hash_elasticity 4'), 'ok')
    expect_equal('hash elasticity stays', con.run('cat %s/hash_elasticity' % br).strip(), '16')
    expect_equal('its warning', con.run("dmesg | grep -cF '%s'" % ELASTICITY_WARNING).split(), ['1'])

    # Spanning tree on: a forward delay of 50 s is out of range. It comes first in the order
    # the bridge applies a change, so the priority after it stays as well.
    before = sysfs(con, br)
    for what, request, err in [
            ('forward delay out of range', 'forward_delay 5000 priority 12288', ERANGE),
            ('hello time of 0.05 s', 'hello_time 5', ERANGE),
            ('an unknown tag protocol', 'vlan_protocol 0x9100 hash_max 64', EPROTONOSUPPORT),
            ('a restricted group mask', 'group_fwd_mask 0x1', EINVAL),
            ('a group address that is not link-local', 'group_addr 01:00:5e:00:00:01', EINVAL),
            ('default PVID 4095', 'default_pvid 4095', EINVAL)]:
        expect_equal(what, ipcfg(con, 'link set bra0 type bridge ' + request), 'error -%d' % err)
    after = sysfs(con, br)
    expect_values('bridge after the refused changes', after, {k: v for k, v in before.items() if k not in TIMERS})

    for what, request, err in [('an unknown tag protocol', 'vlan_protocol 0x9100', EPROTONOSUPPORT),
                               ('a hello time of 0.05 s', 'hello_time 5', ERANGE)]:
        expect_equal('new bridge with %s' % what, ipcfg(con, 'link add brb0 bridge ' + request), 'error -%d' % err)
        if con.run('test -e /sys/class/net/brb0 && echo there').strip() == 'there':
            raise Failure('the bridge refused for %s remains' % what)

    # Ports.
    for port in (p1, p2):
        expect_equal('%s added' % port, ipcfg(con, 'link %s master bra0' % port), 'ok')
    port_set = {'priority': '40', 'path_cost': '250', 'learning': '0', 'unicast_flood': '0',
                'hairpin_mode': '1', 'bpdu_guard': '1', 'multicast_flood': '0', 'isolated': '1',
                'neigh_suppress': '1', 'group_fwd_mask': '0x8', 'backup_port': p2}
    expect_equal('port changed',
                 ipcfg(con, 'link set %s type bridge_slave %s' % (p1, ' '.join('%s %s' % kv for kv in port_set.items()))),
                 'ok')
    brport = '/sys/class/net/%s/brport' % p1
    files = sysfs(con, brport)
    expect_values('brport of the changed port', files, port_set)
    shown = details(con, p1)
    expect_equal('the port kind', shown.get('slave_kind'), 'bridge')
    expect_values('link message of the port', shown, port_set)
    common = expect_agree('port', shown, files)
    for name in ('port_id', 'port_no', 'designated_root', 'designated_bridge', 'state'):
        if name not in common:
            raise Failure('%s is missing from the port message or brport' % name)

    for what, request, err in [
            ('a priority above 63', 'priority 64', ERANGE),
            ('the pause bit in the group mask, before the isolation flag', 'group_fwd_mask 0x2 isolated 0', EINVAL),
            ('a state while kernel spanning tree runs', 'state 0', EBUSY)]:
        expect_equal(what, ipcfg(con, 'link set %s type bridge_slave %s' % (p1, request)), 'error -%d' % err)
    expect_values('brport after the refused changes', sysfs(con, brport), port_set)

    expect_equal('spanning tree off', ipcfg(con, 'link set bra0 type bridge stp_state 0'), 'ok')
    expect_equal('a state above blocking', ipcfg(con, 'link set %s type bridge_slave state 5' % p1),
                 'error -%d' % EINVAL)
    expect_equal('backup cleared', ipcfg(con, 'link set %s type bridge_slave backup_port none' % p1), 'ok')
    if 'backup_port' in details(con, p1):
        raise Failure('a cleared backup port is still reported')
    expect_equal('bridge deleted', con.run('ip link del bra0; echo st=$?').strip(), 'st=0')


case_bridge_attrs.test_image = True
case_bridge_attrs.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

CASES = [
    ('bridge_attrs', case_bridge_attrs, None),
]
