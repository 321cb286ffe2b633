"""IPv4 per-device settings as files: /proc/sys/net/ipv4/conf and ip_forward.

Each case boots the test archive and works at the shell prompt: the "all", "default" and
"lo" directories with their 32 files and defaults, loopback's own values, the forwarding
switch reaching every block, "default" changes reaching devices that never set a value, the
read-only file, and a new namespace starting from the initial namespace's values.
"""
from console import Failure, boot_to_shell, expect_equal

CONF_FILES = sorted([
    'forwarding', 'mc_forwarding', 'bc_forwarding', 'accept_redirects', 'secure_redirects', 'shared_media',
    'rp_filter', 'send_redirects', 'accept_source_route', 'accept_local', 'src_valid_mark', 'proxy_arp',
    'medium_id', 'bootp_relay', 'log_martians', 'tag', 'arp_filter', 'arp_announce', 'arp_ignore', 'arp_accept',
    'arp_notify', 'proxy_arp_pvlan', 'force_igmp_version', 'igmpv2_unsolicited_report_interval',
    'igmpv3_unsolicited_report_interval', 'ignore_routes_with_linkdown', 'drop_gratuitous_arp', 'disable_xfrm',
    'disable_policy', 'promote_secondaries', 'route_localnet', 'drop_unicast_in_l2_multicast'])

CONF = '/proc/sys/net/ipv4/conf/'


def values(con, block, names):
    return con.run('(cd %s%s && cat %s)' % (CONF, block, ' '.join(names))).split()


def case_conf_directories(con):
    """The conf directories, their files and the defaults of each block."""
    boot_to_shell(con)
    expect_equal('conf directories', sorted(con.run('ls ' + CONF).split()), ['all', 'default', 'lo'])
    for block in ['all', 'default', 'lo']:
        expect_equal(block + ' files', sorted(con.run('ls ' + CONF + block).split()), CONF_FILES)
    names = ['accept_source_route', 'accept_redirects', 'igmpv2_unsolicited_report_interval', 'disable_policy']
    expect_equal('all', values(con, 'all', names), ['0', '1', '10000', '0'])
    expect_equal('default', values(con, 'default', names), ['1', '1', '10000', '0'])
    expect_equal('lo', values(con, 'lo', names), ['1', '1', '10000', '1'])
    out = con.run('echo 1 > %sall/mc_forwarding; cat %sall/mc_forwarding' % (CONF, CONF))
    if 'Permission denied' not in out or not out.strip().endswith('0'):
        raise Failure('mc_forwarding is read-only: %r' % out)


def case_forwarding_switch(con):
    """ip_forward reaches every block; "default" reaches devices that never set a value."""
    boot_to_shell(con)
    con.run('echo 1 > /proc/sys/net/ipv4/ip_forward')
    out = con.run('cat /proc/sys/net/ipv4/ip_forward %sall/forwarding %sdefault/forwarding %slo/forwarding '
                  '%sall/accept_redirects' % (CONF, CONF, CONF, CONF))
    expect_equal('after ip_forward 1', out.split(), ['1', '1', '1', '1', '0'])
    expect_equal('a new namespace starts from these values',
                 con.run('unshare -n cat %sall/forwarding %sdefault/forwarding' % (CONF, CONF)).split(), ['1', '1'])
    con.run('echo 0 > /proc/sys/net/ipv4/ip_forward')
    # The start-up script brings lo up, which marks all of lo's values as set: a new
    # namespace's lo, never up, shows what "default" reaches.
    out = con.run("unshare -n sh -c 'echo 5 > %slo/arp_ignore; echo 1 > %sdefault/arp_ignore; "
                  "echo 2 > %sdefault/rp_filter; cat %slo/rp_filter %slo/arp_ignore'" % ((CONF,) * 5))
    expect_equal('default reaches lo where it was not written', out.split(), ['2', '5'])


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv4conf_directories', case_conf_directories, None),
    ('ipv4conf_forwarding', case_forwarding_switch, None),
]
