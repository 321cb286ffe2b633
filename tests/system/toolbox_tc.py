"""The toolbox's tc against the board's queueing disciplines.

The toolbox's tc reads what routing netlink dumps: `tc qdisc show` lists each device's root
discipline with its handle and reference count (noqueue on lo, fq_codel on the simeth ends,
"(options for fq_codel)" being all it prints of a discipline other than the priority and
class-based ones it knows), narrowed to one device with `dev`, and a missing device is an
error; the class and filter dumps of a device with none are empty and succeed. Its own
parser takes no discipline, class or filter to add, change or delete and knows no `-s`:
those are refused by the applet before anything reaches the kernel (the disciplines
themselves are added and changed over routing netlink in netlink_tc_filters).
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import sim_pair


def run_st(con, cmd):
    """The output of CMD and its exit status as the last line's "st=N"."""
    out = con.run(cmd + '; echo st=$?')
    lines = out.strip().splitlines()
    if not lines or not lines[-1].startswith('st='):
        raise Failure('%s: no status in %r' % (cmd, out))
    return '\n'.join(lines[:-1]), lines[-1][3:]


def case_toolbox_tc(con):
    boot_to_shell(con)
    peer = sim_pair(con, 'n0')
    con.run('ip link set lo up; ip link set n0 up; ip link set %s up' % peer)

    out, st = run_st(con, 'tc qdisc show')
    expect_equal('tc qdisc show: status', st, '0')
    for dev, kind in (('lo', 'noqueue'), ('n0', 'fq_codel'), (peer, 'fq_codel')):
        if not re.search(r'^qdisc %s 0: dev %s root refcnt \d+' % (kind, dev), out, re.M):
            raise Failure('tc qdisc show: no %s root on %s in %r' % (kind, dev, out))
    expect_equal('tc qdisc show: the roots', len(out.splitlines()), 3)

    out, st = run_st(con, 'tc qdisc show dev n0')
    expect_equal('tc qdisc show dev n0', (out.strip(), st),
                 ('qdisc fq_codel 0: root refcnt 2 (options for fq_codel)', '0'))
    out, st = run_st(con, 'tc qdisc show dev nosuch')
    expect_equal('tc qdisc show of a missing device', (out.strip(), st),
                 ("tc: can't find device 'nosuch'", '1'))
    for what in ('class', 'filter'):
        for dev in ('lo', 'n0'):
            out, st = run_st(con, 'tc %s show dev %s' % (what, dev))
            expect_equal('tc %s show dev %s' % (what, dev), (out.strip(), st), ('', '0'))

    # What the applet refuses itself; the roots stay as they were.
    for cmd, message in (('tc qdisc add dev n0 root pfifo', "tc: invalid argument 'root' to 'command'"),
                         ('tc qdisc del dev n0 root', "tc: invalid argument 'root' to 'command'"),
                         ('tc qdisc bogus', "tc: invalid argument 'bogus' to 'qdisc'")):
        out, st = run_st(con, cmd)
        expect_equal(cmd, (out.strip(), st), (message, '1'))
    out, st = run_st(con, 'tc -s qdisc show dev n0')
    if st != '1' or 'Usage: tc OBJECT CMD' not in out:
        raise Failure('tc -s: expected the usage text and status 1, got %r (st=%s)' % (out, st))
    out, _ = run_st(con, 'tc qdisc show dev n0')
    expect_equal('the root after the refusals', out.strip(),
                 'qdisc fq_codel 0: root refcnt 2 (options for fq_codel)')


case_toolbox_tc.test_image = True
case_toolbox_tc.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'

CASES = [
    ('toolbox_tc', case_toolbox_tc, None),
]
