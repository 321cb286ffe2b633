"""IPv4's statistics files and net.ipv4 settings in the booted system.

/proc/net/snmp, netstat and sockstat: every group's names line and values line match, the Ip
values open with the forwarding state and the default TTL, the extended groups carry their
full name lists; a new namespace has its own files. The settings: TCP's and UDP's defaults, a
write that takes effect in one namespace only, refused writes that change nothing.
"""
from console import Failure, boot_to_shell, expect_equal

IPV4 = '/proc/sys/net/ipv4/'


def groups(text):
    """{group: (names, values)} of an snmp/netstat text, in two-line pairs."""
    lines = [l for l in text.splitlines() if ':' in l]
    if len(lines) % 2:
        raise Failure('odd number of group lines: %r' % text)
    out = {}
    for names, values in zip(lines[0::2], lines[1::2]):
        n, v = names.split(), values.split()
        if n[0] != v[0] or len(n) != len(v):
            raise Failure('names and values do not pair: %r / %r' % (names, values))
        out.setdefault(n[0][:-1], []).append((n[1:], v[1:]))
    return out


def read(con, names, prefix=''):
    return con.run("%ssh -c 'cd %s && cat %s'" % (prefix, IPV4, ' '.join(names))).split()


def refused(con, name, value):
    out = con.run('echo %s > %s%s; echo rc=$?' % (value, IPV4, name))
    if 'rc=0' in out:
        raise Failure('%s took %r: %r' % (name, value, out))


def case_statistics_files(con):
    """snmp, netstat and sockstat in the initial namespace and in a new one."""
    boot_to_shell(con)
    snmp = con.run('cat /proc/net/snmp')
    g = groups(snmp)
    expect_equal('snmp groups', sorted(g), sorted(['Ip', 'Icmp', 'Tcp', 'Udp', 'UdpLite'] +
                                                  (['IcmpMsg'] if 'IcmpMsg' in g else [])))
    ip_names, ip_values = g['Ip'][0]
    expect_equal('Ip names', ip_names[:4], ['Forwarding', 'DefaultTTL', 'InReceives', 'InHdrErrors'])
    expect_equal('Ip forwarding and TTL', ip_values[:2], ['2', '64'])
    expect_equal('Tcp names', len(g['Tcp'][0][0]), 15)
    expect_equal('Udp names', g['Udp'][0][0], g['UdpLite'][0][0])
    con.run('echo 1 > /proc/sys/net/ipv4/ip_forward; echo 100 > %sip_default_ttl' % IPV4)
    expect_equal('forwarding on', groups(con.run('cat /proc/net/snmp'))['Ip'][0][1][:2], ['1', '100'])
    # A new namespace takes the initial namespace's forwarding switch but has its own TTL.
    expect_equal('a new namespace', groups(con.run('unshare -n cat /proc/net/snmp'))['Ip'][0][1][:2],
                 ['1', '64'])
    con.run('echo 0 > /proc/sys/net/ipv4/ip_forward; echo 64 > %sip_default_ttl' % IPV4)

    n = groups(con.run('cat /proc/net/netstat'))
    expect_equal('netstat groups', sorted(n), ['IpExt', 'TcpExt'])
    tcp_ext = n['TcpExt'][0][0]
    expect_equal('TcpExt names', len(tcp_ext), 119)
    expect_equal('backlog coalescing after receive collapse',
                 tcp_ext[tcp_ext.index('TCPRcvCollapsed') + 1], 'TCPBacklogCoalesce')
    expect_equal('IpExt names', len(n['IpExt'][0][0]), 18)

    for prefix in ['', 'unshare -n ']:
        lines = con.run(prefix + 'cat /proc/net/sockstat').strip().splitlines()
        expect_equal('sockstat lines', [l.split(':')[0] for l in lines],
                     ['sockets', 'TCP', 'UDP', 'UDPLITE', 'RAW', 'FRAG'])
        expect_equal('no TCP', lines[1], 'TCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0')


def case_settings_files(con):
    """Defaults, a per-namespace write and refused writes."""
    boot_to_shell(con)
    names = ['tcp_syn_retries', 'tcp_keepalive_time', 'tcp_fin_timeout', 'tcp_invalid_ratelimit', 'tcp_tw_reuse',
             'tcp_congestion_control', 'udp_rmem_min', 'fib_sync_mem', 'inet_peer_maxttl', 'tcp_tx_skb_cache']
    defaults = ['6', '7200', '60', '500', '2', 'cubic', '4096', '524288', '600', '0']
    expect_equal('defaults', read(con, names), defaults)
    wmem = read(con, ['tcp_wmem'])
    expect_equal('tcp_wmem', len(wmem), 3)

    con.run('echo 3 > %stcp_syn_retries' % IPV4)
    expect_equal('after a write', read(con, ['tcp_syn_retries']), ['3'])
    expect_equal('a new namespace', read(con, names[:1] + ['tcp_wmem'], 'unshare -n '), ['6'] + wmem)
    refused(con, 'tcp_syn_retries', '0')
    refused(con, 'tcp_syn_retries', '128')
    refused(con, 'fib_multipath_hash_policy', '3')
    refused(con, 'ip_local_port_range', '"60999 32768"')
    refused(con, 'tcp_tx_skb_cache', '2')  # a switch: 0 or 1
    con.run('echo 1 > %stcp_tx_skb_cache' % IPV4)
    expect_equal('switch on', read(con, ['tcp_tx_skb_cache']), ['1'])
    con.run('echo 0 > %stcp_tx_skb_cache' % IPV4)
    expect_equal('after refused writes', read(con, ['tcp_syn_retries', 'fib_multipath_hash_policy']), ['3', '0'])
    con.run('echo 6 > %stcp_syn_retries' % IPV4)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv4_statistics_files', case_statistics_files, None),
    ('ipv4_settings_files', case_settings_files, None),
]
