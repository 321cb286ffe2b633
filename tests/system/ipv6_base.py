"""The IPv6 family on the booted system: its registration, the statistics file and the settings
files.

Each case boots the test archive and works at the shell prompt: the family's line in the
kernel log, /proc/net/snmp6 with every counter in its order and format, the net/ipv6 settings
with their defaults and ranges, and the conf directories of "all", "default" and loopback.
"""
import re

from console import Failure, boot_to_shell, expect_equal

IP6_NAMES = [
    'Ip6InReceives', 'Ip6InHdrErrors', 'Ip6InTooBigErrors', 'Ip6InNoRoutes', 'Ip6InAddrErrors',
    'Ip6InUnknownProtos', 'Ip6InTruncatedPkts', 'Ip6InDiscards', 'Ip6InDelivers', 'Ip6OutForwDatagrams',
    'Ip6OutRequests', 'Ip6OutDiscards', 'Ip6OutNoRoutes', 'Ip6ReasmTimeout', 'Ip6ReasmReqds', 'Ip6ReasmOKs',
    'Ip6ReasmFails', 'Ip6FragOKs', 'Ip6FragFails', 'Ip6FragCreates', 'Ip6InMcastPkts', 'Ip6OutMcastPkts',
    'Ip6InOctets', 'Ip6OutOctets', 'Ip6InMcastOctets', 'Ip6OutMcastOctets', 'Ip6InBcastOctets',
    'Ip6OutBcastOctets', 'Ip6InNoECTPkts', 'Ip6InECT1Pkts', 'Ip6InECT0Pkts', 'Ip6InCEPkts']
ICMP6_NAMES = ['Icmp6InMsgs', 'Icmp6InErrors', 'Icmp6OutMsgs', 'Icmp6OutErrors', 'Icmp6InCsumErrors']
ICMP6_TYPES = ['DestUnreachs', 'PktTooBigs', 'TimeExcds', 'ParmProblems', 'Echos', 'EchoReplies',
               'GroupMembQueries', 'GroupMembResponses', 'GroupMembReductions', 'RouterSolicits',
               'RouterAdvertisements', 'NeighborSolicits', 'NeighborAdvertisements', 'Redirects', 'MLDv2Reports']
UDP6_NAMES = ['InDatagrams', 'NoPorts', 'InErrors', 'OutDatagrams', 'RcvbufErrors', 'SndbufErrors',
              'InCsumErrors', 'IgnoredMulti']

CONF = '/proc/sys/net/ipv6/conf/'
CONF_FILES = sorted([
    'forwarding', 'hop_limit', 'mtu', 'accept_ra', 'accept_redirects', 'autoconf', 'dad_transmits',
    'router_solicitations', 'router_solicitation_interval', 'router_solicitation_max_interval',
    'router_solicitation_delay', 'force_mld_version', 'mldv1_unsolicited_report_interval',
    'mldv2_unsolicited_report_interval', 'use_tempaddr', 'temp_valid_lft', 'temp_prefered_lft', 'regen_max_retry',
    'max_desync_factor', 'max_addresses', 'accept_ra_defrtr', 'accept_ra_min_hop_limit', 'accept_ra_pinfo',
    'proxy_ndp', 'accept_source_route', 'mc_forwarding', 'disable_ipv6', 'accept_dad', 'force_tllao',
    'ndisc_notify', 'suppress_frag_ndisc', 'accept_ra_from_local', 'accept_ra_mtu', 'stable_secret',
    'use_oif_addrs_only', 'ignore_routes_with_linkdown', 'drop_unicast_in_l2_multicast', 'drop_unsolicited_na',
    'keep_addr_on_down', 'seg6_enabled', 'enhanced_dad', 'addr_gen_mode', 'disable_policy', 'ndisc_tclass'])
LINE = re.compile(r'^(\S+) *\t(\d+)$')


def case_family_and_snmp6(con):
    """The family registers, and snmp6 lists every named counter in its order and format."""
    boot_to_shell(con)
    expect_equal('the family line', con.run("dmesg | grep -c 'NET: Registered protocol family 10$'").split(), ['1'])
    lines = con.run('cat /proc/net/snmp6').strip('\r\n').replace('\r', '').split('\n')
    names = []
    for line in lines:
        m = LINE.match(line)
        if not m or len(line.split('\t')[0]) < 32:
            raise Failure('a line not in the "%%-32s\\t%%llu" form: %r' % line)
        names.append(m.group(1))
    want = (IP6_NAMES + ICMP6_NAMES + ['Icmp6In' + t for t in ICMP6_TYPES] + ['Icmp6Out' + t for t in ICMP6_TYPES])
    expect_equal('named counters in order', names[:len(want)], want)
    tail = [n for n in names[len(want):] if not re.match(r'Icmp6(In|Out)Type\d+$', n)]
    expect_equal('UDP blocks', tail, ['Udp6' + n for n in UDP6_NAMES] + ['UdpLite6' + n for n in UDP6_NAMES])
    for dev in con.run('ls /proc/net/dev_snmp6').split():
        first = con.run('head -1 /proc/net/dev_snmp6/' + dev).split()
        if first[:1] != ['ifIndex']:
            raise Failure('dev_snmp6/%s starts %r' % (dev, first))


def case_settings(con):
    """net/ipv6 settings: defaults and the ranges their files keep."""
    boot_to_shell(con)
    names = ['bindv6only', 'max_hbh_opts_number', 'auto_flowlabels', 'idgen_delay', 'max_dst_opts_length',
             'flowlabel_consistency']
    expect_equal('defaults', con.run('(cd /proc/sys/net/ipv6 && cat %s)' % ' '.join(names)).split(),
                 ['0', '8', '1', '1', '2147483647', '1'])
    out = con.run('echo 4 > /proc/sys/net/ipv6/auto_flowlabels; cat /proc/sys/net/ipv6/auto_flowlabels')
    if 'Invalid argument' not in out or not out.strip().endswith('1'):
        raise Failure('auto_flowlabels takes 0 to 3: %r' % out)
    expect_equal('a new namespace starts from the defaults',
                 con.run("echo 3 > /proc/sys/net/ipv6/max_hbh_opts_number; "
                         "unshare -n cat /proc/sys/net/ipv6/max_hbh_opts_number").split(), ['8'])


def case_conf_all_default(con):
    """The "all" and "default" directories, their 44 files and defaults."""
    boot_to_shell(con)
    listed = con.run('ls ' + CONF).split()
    for block in ['all', 'default']:
        if block not in listed:
            raise Failure('no %s directory: %r' % (block, listed))
        expect_equal(block + ' files', sorted(con.run('ls ' + CONF + block).split()), CONF_FILES)
    names = ['accept_dad', 'router_solicitation_interval', 'mldv1_unsolicited_report_interval', 'hop_limit']
    expect_equal('all', con.run('(cd %sall && cat %s)' % (CONF, ' '.join(names))).split(), ['0', '4', '10000', '64'])
    expect_equal('default', con.run('(cd %sdefault && cat %s)' % (CONF, ' '.join(names))).split(),
                 ['1', '4', '10000', '64'])
    if 'I/O error' not in con.run('cat %sall/stable_secret' % CONF):
        raise Failure('the stable secret of "all" is never readable')


def case_conf_loopback(con):
    """Loopback has a conf directory of its own, with accept_dad -1."""
    boot_to_shell(con)
    expect_equal('lo files', sorted(con.run('ls ' + CONF + 'lo').split()), CONF_FILES)
    expect_equal('lo accept_dad', con.run('cat %slo/accept_dad' % CONF).split(), ['-1'])


def case_disabled_family(con):
    """ipv6.disable=1: the family says so and registers nothing."""
    boot_to_shell(con)
    expect_equal('the disabled line', con.run(
        "dmesg | grep -c 'IPv6: Loaded, but administratively disabled, reboot required to enable$'").split(), ['1'])
    expect_equal('no family line', con.run("dmesg | grep -c 'NET: Registered protocol family 10$'").split(), ['0'])
    expect_equal('no files', con.run('ls /proc/net/snmp6 /proc/sys/net/ipv6 2>&1 | grep -c "No such file"').split(),
                 ['2'])


case_disabled_family.bootargs = 'console=ttyS0,115200 ipv6.disable=1'


def case_default_parameters(con):
    """ipv6.disable_ipv6 and ipv6.autoconf become the "default" record's values, not "all"'s."""
    boot_to_shell(con)
    expect_equal('default', con.run('cat %sdefault/disable_ipv6 %sdefault/autoconf' % (CONF, CONF)).split(),
                 ['1', '0'])
    expect_equal('all', con.run('cat %sall/disable_ipv6 %sall/autoconf' % (CONF, CONF)).split(), ['0', '1'])


case_default_parameters.bootargs = 'console=ttyS0,115200 ipv6.disable_ipv6=1 ipv6.autoconf=0'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_base_family', case_family_and_snmp6, None),
    ('ipv6_base_settings', case_settings, None),
    ('ipv6_base_conf', case_conf_all_default, None),
    ('ipv6_base_disabled', case_disabled_family, None),
    ('ipv6_base_parameters', case_default_parameters, None),
    ('ipv6_base_conf_lo', case_conf_loopback, None),
]
