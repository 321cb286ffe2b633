"""IPv4 configuration from the shell.

The case boots the test archive and drives /bin/ipcfg, which builds one routing-netlink
request per call: the loopback link comes up, an IPv4 address is added (with an alias label),
refused a second time with the kernel's error, and deleted; a call the tool cannot parse is a
usage error and sends nothing. A route with an IPv4 tunnel encapsulation reaches the tunnel
core's encapsulation, registered at boot.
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


def case_route_tunnel_encapsulation(con):
    """The tunnel core's route encapsulation is registered at boot: a route with an IPv4
    tunnel encapsulation is taken and shown back with its id and destination; a kind nothing
    registered is refused with the registry's text."""
    boot_to_shell(con)
    expect_equal('link up', lines_of(con, 'ipcfg link lo up'), ['ok', 'st=0'])
    expect_equal('route with an IPv4 tunnel encapsulation',
                 lines_of(con, 'ipcfg route add 10.77.0.0/16 dev lo encap ip tunid 42 tundst 10.1.2.3'),
                 ['ok', 'st=0'])
    shown = [line for line in lines_of(con, 'ipcfg route show') if line.startswith('10.77.0.0/16 ')]
    expect_equal('the route shown back', shown,
                 ['10.77.0.0/16 table 254 type 1 dev 1 encap 2 tunid 42 tundst 10.1.2.3'])
    expect_equal('an encapsulation nothing registered',
                 lines_of(con, 'ipcfg route add 10.78.0.0/16 dev lo encap 1 tunid 1'),
                 ['error -95', 'text: lwt encapsulation type not supported', 'st=1'])
    expect_equal('delete', lines_of(con, 'ipcfg route del 10.77.0.0/16 dev lo'), ['ok', 'st=0'])


CASES = [
    ('ipcfg_addresses', case_ipcfg_addresses, None),
    ('route_tunnel_encapsulation', case_route_tunnel_encapsulation, None),
]
