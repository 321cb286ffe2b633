"""IPv4 configuration from the shell.

The case boots the default initramfs and drives /bin/ipcfg, which builds one routing-netlink
request per call: the loopback link comes up, an IPv4 address is added (with an alias label),
refused a second time with the kernel's error, and deleted; a call the tool cannot parse is a
usage error and sends nothing.
"""
from console import boot_to_shell, expect_equal


def lines_of(con, cmd):
    return [line.strip() for line in con.run(cmd + '; echo st=$?').strip().split('\n') if line.strip()]


def case_ipcfg_addresses(con):
    """/bin/ipcfg: link up, address add, duplicate refused, delete, usage error."""
    boot_to_shell(con)
    for what, cmd, want in [
            ('link up', 'ipcfg link lo up', ['ok', 'st=0']),
            ('address', 'ipcfg addr add 10.9.0.1/24 dev lo label lo:9', ['ok', 'st=0']),
            ('address again', 'ipcfg addr add 10.9.0.1/24 dev lo', ['error -17', 'st=1']),
            ('delete', 'ipcfg addr del 10.9.0.1/24 dev lo', ['ok', 'st=0']),
            ('delete again', 'ipcfg addr del 10.9.0.1/24 dev lo', ['error -99', 'st=1'])]:
        expect_equal('ipcfg ' + what, lines_of(con, cmd), want)
    out = lines_of(con, 'ipcfg addr add 10.9.0.1/40 dev lo 2>/dev/null')
    expect_equal('ipcfg usage error', out, ['st=2'])


CASES = [
    ('ipcfg_addresses', case_ipcfg_addresses, None),
]
