"""IPv6 routes in the booted system: a route added with `ip -6 route` through the toolbox is
listed by `ip -6 route` and in /proc/net/ipv6_route (gateway-less routes with 32 zeros in the
gateway column), /proc/net/rt6_stats counts it, and a delete takes it away again; a request
without a device for its gateway is refused.
"""
from console import Failure, boot_to_shell, expect_equal

PREFIX_HEX = '20010db8000100000000000000000000'


def route_line(con):
    out = con.run("grep '^%s 40 ' /proc/net/ipv6_route" % PREFIX_HEX)
    return [l for l in out.splitlines() if l.startswith(PREFIX_HEX)]


def case_ipv6_route(con):
    """Add, list, count and delete a route; refusals come back as errors."""
    boot_to_shell(con)
    before = con.run('cat /proc/net/rt6_stats').split()
    if len(before) != 7:
        raise Failure('rt6_stats: %r' % before)
    out = con.run('ip -6 route add unreachable 2001:db8:1::/64 metric 77; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('ip -6 route add failed: %r' % out)
    listed = con.run('ip -6 route show')
    if 'unreachable 2001:db8:1::/64' not in listed or 'metric 77' not in listed:
        raise Failure('ip -6 route does not list the route: %r' % listed)
    lines = route_line(con)
    expect_equal('ipv6_route lines of the prefix', len(lines), 1)
    fields = lines[0].split()
    # destination, its length, source, its length, gateway, metric, references, use, flags
    expect_equal('source column', fields[2:4], ['0' * 32, '00'])
    expect_equal('gateway column', fields[4], '0' * 32)
    expect_equal('metric column', fields[5], '%08x' % 77)
    if not int(fields[8], 16) & 0x200:
        raise Failure('the reject flag is missing: %r' % fields)
    after = con.run('cat /proc/net/rt6_stats').split()
    if int(after[3], 16) != int(before[3], 16) + 1:
        raise Failure('rt6_stats route entries %r -> %r' % (before, after))
    out = con.run('ip -6 route add 2001:db8:2::/64 via fe80::1; echo rc=$?')
    if 'rc=0' in out:
        raise Failure('a link-local gateway without a device was accepted: %r' % out)
    out = con.run('ip -6 route del unreachable 2001:db8:1::/64 metric 77; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('ip -6 route del failed: %r' % out)
    expect_equal('ipv6_route after the delete', route_line(con), [])


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_route', case_ipv6_route, None),
]
