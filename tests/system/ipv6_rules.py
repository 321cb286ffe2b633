"""IPv6 policy rules in the booted system: `ip -6 rule` through the toolbox lists the two
default rules, adds a rule that sends a destination to a table of its own (where a prohibit
route then answers `ip -6 route get` for it while other destinations still get the main
table's unreachable route) and deletes it again; a rule for table 0 is refused.
"""
from console import Failure, boot_to_shell


def rules(con):
    out = con.run('ip -6 rule show; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('ip -6 rule show failed: %r' % out)
    return [l.strip() for l in out.splitlines() if ':' in l and 'rc=' not in l and 'ip -6' not in l]


def case_ipv6_rules(con):
    """Default rules, a rule into table 100 choosing its route, deletion, a refusal."""
    boot_to_shell(con)
    listed = rules(con)
    if not any(l.startswith('0:') and 'lookup local' in l for l in listed) or \
            not any(l.startswith('32766:') and 'lookup main' in l for l in listed):
        raise Failure('the default rules are not listed: %r' % listed)

    out = con.run('ip -6 route add prohibit 2001:db8:77::/64 table 100; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('ip -6 route add ... table 100 failed: %r' % out)
    out = con.run('ip -6 route add unreachable 2001:db8::/32 metric 5; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('ip -6 route add in main failed: %r' % out)
    before = con.run('ip -6 route get 2001:db8:77::1; echo rc=$?')
    # Main's unreachable route answers "Host is unreachable"; table 100's prohibit route
    # "Permission denied".
    if 'Host is unreachable' not in before:
        raise Failure('table 100 answered before any rule sent the lookup there: %r' % before)

    out = con.run('ip -6 rule add to 2001:db8:77::/64 table 100 prio 100; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('ip -6 rule add failed: %r' % out)
    listed = rules(con)
    if not any(l.startswith('100:') and '2001:db8:77::/64' in l and '100' in l.split('lookup')[-1]
               for l in listed):
        raise Failure('the new rule is not listed: %r' % listed)
    chosen = con.run('ip -6 route get 2001:db8:77::1; echo rc=$?')
    if 'Permission denied' not in chosen:
        raise Failure('the rule did not send the lookup to table 100: %r' % chosen)
    other = con.run('ip -6 route get 2001:db8:78::1; echo rc=$?')
    if 'Host is unreachable' not in other:
        raise Failure('a destination outside the rule used table 100: %r' % other)

    out = con.run('ip -6 rule del to 2001:db8:77::/64 table 100 prio 100; echo rc=$?')
    if 'rc=0' not in out:
        raise Failure('ip -6 rule del failed: %r' % out)
    if any(l.startswith('100:') for l in rules(con)):
        raise Failure('the rule is still listed after its delete')
    after = con.run('ip -6 route get 2001:db8:77::1; echo rc=$?')
    if 'Host is unreachable' not in after:
        raise Failure('table 100 still answers after the rule went: %r' % after)

    out = con.run('ip -6 rule add from 2001:db8::/32 table 0 prio 7; echo rc=$?')
    if 'Invalid argument' not in out:
        raise Failure('a rule for table 0 was accepted: %r' % out)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipv6_rules', case_ipv6_rules, None),
]
