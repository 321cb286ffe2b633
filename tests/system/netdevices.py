"""Network devices as files: /sys/class/net and the device files of /proc/net.

Each case boots the test archive and reads at the shell prompt: the class directory
lists "lo" with its attribute files and statistics, /proc/net/dev has its two header lines
and a line for "lo" (in a new network namespace too), softnet_stat one line of eleven
counters, ptype its header and the LLC handlers, and the hook core's "netfilter" directory is there.
"""
import re

from console import Failure, boot_to_shell, expect_equal

DEV_HEADER = [
    'Inter-|   Receive                                                |  Transmit',
    ' face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs'
    ' drop fifo colls carrier compressed',
]


def case_class_net(con):
    """/sys/class/net/lo and its files."""
    boot_to_shell(con)
    # The start-up script brings lo up; these are the files of a device that is down.
    con.run('ifconfig lo down')
    expect_equal('/sys/class/net', con.run('ls /sys/class/net').split(), ['lo'])
    d = '/sys/class/net/lo/'
    for name, want in [('mtu', '65536'), ('type', '772'), ('ifindex', '1'), ('addr_len', '6'),
                       ('address', '00:00:00:00:00:00'), ('flags', '0x8'),
                       ('tx_queue_len', '1000'), ('statistics/tx_errors', '0'),
                       ('queues/tx-0/tx_timeout', '0')]:
        expect_equal(name, con.run('cat ' + d + name).strip(), want)
    expect_equal('operstate of a device that is down', con.run('cat ' + d + 'operstate').strip(), 'down')
    out = con.run('cat ' + d + 'speed; echo st=$?')
    if 'Invalid argument' not in out or 'st=1' not in out:
        raise Failure('speed of a device that is down: %r' % out)
    con.run('echo lower > ' + d + 'ifalias')
    expect_equal('ifalias', con.run('cat ' + d + 'ifalias').strip(), 'lower')
    con.run('echo 1500 > ' + d + 'mtu')
    expect_equal('mtu after a write', con.run('cat ' + d + 'mtu').strip(), '1500')


def dev_lines(text):
    return [line.rstrip('\r') for line in text.strip().splitlines()]


def case_proc_net_device_files(con):
    """/proc/net/dev, softnet_stat, ptype and netfilter, in the initial and a new namespace."""
    boot_to_shell(con)
    for cmd in ['cat /proc/net/dev', 'unshare -n cat /proc/net/dev']:
        lines = dev_lines(con.run(cmd))
        expect_equal(cmd + ' header', lines[:2], DEV_HEADER)
        if len(lines) != 3 or not re.fullmatch(r'\s*lo:(\s+\d+){16}', lines[2]):
            raise Failure('%s: %r' % (cmd, lines))
    softnet = dev_lines(con.run('cat /proc/net/softnet_stat'))
    if len(softnet) != 1 or not re.fullmatch(r'[0-9a-f]{8}( [0-9a-f]{8}){10}', softnet[0]):
        raise Failure('softnet_stat: %r' % softnet)
    ptype = dev_lines(con.run('cat /proc/net/ptype'))
    expect_equal('ptype header', ptype[0], 'Type Device      Function')
    # 802.2 frames on Ethernet and on token ring go to one function, the LLC receive.
    llc = {f[0]: f[-1] for f in (line.split() for line in ptype[1:]) if f[0] in ('0004', '0011')}
    if sorted(llc) != ['0004', '0011'] or llc['0004'] != llc['0011']:
        raise Failure('LLC packet handlers: %r' % ptype)
    out = con.run('test -d /proc/net/netfilter && unshare -n test -d /proc/net/netfilter; echo st=$?')
    expect_equal('netfilter directories', out.strip(), 'st=0')


def case_core_settings(con):
    """/proc/sys/net/core: the core's settings and bounds, somaxconn per namespace."""
    boot_to_shell(con)
    names = con.run('ls /proc/sys/net/core').split()
    for want in ['rmem_max', 'wmem_max', 'dev_weight', 'netdev_rss_key', 'default_qdisc', 'somaxconn',
                 'gro_normal_batch', 'bpf_jit_limit', 'xfrm_aevent_etime', 'xfrm_aevent_rseqth', 'xfrm_larval_drop',
                 'xfrm_acq_expires']:
        if want not in names:
            raise Failure('net/core lacks %s: %r' % (want, names))
    expect_equal('net/core entries', len(names), 32)
    values = con.run('(cd /proc/sys/net/core && cat rmem_max wmem_default somaxconn default_qdisc '
                     'message_cost netdev_budget)').split()
    expect_equal('defaults', values, ['180224', '180224', '4096', 'fq_codel', '5', '300'])
    key = con.run('cat /proc/sys/net/core/netdev_rss_key').strip()
    if not re.fullmatch(r'[0-9a-f]{2}(:[0-9a-f]{2}){51}', key):
        raise Failure('netdev_rss_key: %r' % key)
    out = con.run('(cd /proc/sys/net/core; echo 2239 > rmem_max; echo st=$?; cat rmem_max; '
                  'echo 4096 > rmem_max; cat rmem_max; echo 180224 > rmem_max)')
    if 'st=1' not in out or out.split()[-2:] != ['180224', '4096']:
        raise Failure('rmem_max bounds: %r' % out)
    out = con.run('echo 2 > /proc/sys/net/core/bpf_jit_enable; echo st=$?; cat /proc/sys/net/core/bpf_jit_enable')
    if 'st=1' not in out or not out.strip().endswith('0'):
        raise Failure('bpf_jit_enable 2: %r' % out)
    # A new namespace has its own limit; one an unprivileged user owns shows nothing of net/core.
    out = con.run('unshare -n sh -c "echo 100 > /proc/sys/net/core/somaxconn; cat /proc/sys/net/core/somaxconn"; '
                  'cat /proc/sys/net/core/somaxconn')
    expect_equal('somaxconn per namespace', out.split(), ['100', '4096'])
    # IPsec's settings: defaults, per namespace, and the families' collection thresholds.
    out = con.run('(cd /proc/sys/net/core && cat xfrm_aevent_etime xfrm_aevent_rseqth xfrm_larval_drop '
                  'xfrm_acq_expires); cat /proc/sys/net/ipv4/xfrm4_gc_thresh /proc/sys/net/ipv6/xfrm6_gc_thresh')
    expect_equal('IPsec settings', out.split(), ['10', '2', '1', '30', '32768', '32768'])
    out = con.run('unshare -n sh -c "echo 0 > /proc/sys/net/core/xfrm_larval_drop; '
                  'cat /proc/sys/net/core/xfrm_larval_drop"; cat /proc/sys/net/core/xfrm_larval_drop')
    expect_equal('xfrm_larval_drop per namespace', out.split(), ['0', '1'])
    out = con.run('unshare -U -r -n ls /proc/sys/net/core | wc -l')
    expect_equal('net/core of a user-owned namespace', out.strip(), '0')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('netdevices_class_net', case_class_net, None),
    ('netdevices_proc_net', case_proc_net_device_files, None),
    ('netdevices_core_settings', case_core_settings, None),
]
