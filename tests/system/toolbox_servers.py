"""The toolbox's servers, their super-servers and their clients, over lo.

tcpsvd hands each connection to a program with the socket as its standard input and output;
inetd does the same for the services /etc/inetd.conf names; ftpd, under tcpsvd, logs a user in
against /etc/passwd (a password set with chpasswd) and serves ftpget and ftpput, refusing a
wrong password; telnetd runs login on a pseudo-terminal for telnet, and the shell behind it
has that terminal.

Names and time, between two network namespaces joined by a simeth pair (A 10.0.0.1, B
10.0.0.2): nslookup asks B's dnsd for the names of its /etc/dnsd.conf (and gets NXDOMAIN for
another); rdate reads the time from the time service built into B's inetd (named in the
archive's /etc/services); ntpd in A queries B's `ntpd -l` and takes its answers (stratum 1),
and dnsdomainname gives the domain of the host's name in /etc/hosts.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from ipv4_namespaces import in_ns, netns, sim_pair


def has_line(out, pattern, what):
    if not re.search(pattern, out, re.M):
        raise Failure('%s: no line like %r in %r' % (what, pattern, out))


def listening(con, port):
    """Waits, up to 20 seconds of the guest's clock, for a TCP listener on PORT."""
    out = con.run('for i in $(seq 20); do netstat -tln | grep -q ":%d " && break; sleep 1; done; '
                  'netstat -tln | grep -c ":%d "' % (port, port))
    expect_equal('a listener on %d' % port, out.strip().splitlines()[-1] if out.strip() else '', '1')


def case_toolbox_servers(con):
    boot_to_shell(con)
    con.run('ip link set lo up')

    con.run("tcpsvd -E 127.0.0.1 2300 sh -c 'echo from-tcpsvd; cat' </dev/null >/tmp/tcpsvd.out 2>&1 &")
    listening(con, 2300)
    expect_equal('tcpsvd', con.run('echo hello | nc -w 2 127.0.0.1 2300').split(), ['from-tcpsvd', 'hello'])

    con.run("echo '2301 stream tcp nowait root /bin/echo echo from-inetd' > /etc/inetd.conf")
    expect_equal('inetd', con.run('inetd; echo st=$?').strip(), 'st=0')
    listening(con, 2301)
    expect_equal('inetd', con.run('nc -w 2 127.0.0.1 2301 </dev/null').strip(), 'from-inetd')

    has_line(con.run('echo root:secret | chpasswd'), r"^chpasswd: password for 'root' changed$", 'chpasswd')
    con.run('mkdir -p /tmp/ftp && echo ftp-file-content > /tmp/ftp/a.txt && echo put-content > /tmp/up.txt')
    con.run('tcpsvd -E 127.0.0.1 2121 ftpd -w /tmp/ftp </dev/null >/tmp/ftpd.out 2>&1 &')
    listening(con, 2121)
    out = con.run('ftpget -P 2121 -u root -p secret 127.0.0.1 /tmp/got.txt a.txt; echo st=$?; cat /tmp/got.txt')
    expect_equal('ftpget', out.split(), ['st=0', 'ftp-file-content'])
    out = con.run('ftpput -P 2121 -u root -p secret 127.0.0.1 b.txt /tmp/up.txt; echo st=$?; cat /tmp/ftp/b.txt')
    expect_equal('ftpput', out.split(), ['st=0', 'put-content'])
    out = con.run('ftpget -P 2121 -u root -p wrong 127.0.0.1 /tmp/no.txt a.txt; echo st=$?')
    has_line(out, r'^ftpget: unexpected server response to PASS: 530 Login failed$', 'a wrong password')
    has_line(out, r'^st=1$', 'a wrong password: status')

    expect_equal('telnetd', con.run('telnetd -p 2323; echo st=$?').strip(), 'st=0')
    listening(con, 2323)
    # The client's input, typed as a user would: the name, the password, a command, exit.
    con.run("(sleep 3; echo root; sleep 2; echo secret; sleep 3; echo 'tty; echo via-telnet-$((6*7))'; "
            "sleep 2; echo exit) | telnet 127.0.0.1 2323 >/tmp/telnet.out 2>&1", timeout=120)
    out = con.run("tr -d '\\r' < /tmp/telnet.out")
    has_line(out, r'^Connected to 127\.0\.0\.1$', 'telnet')
    has_line(out, r'login: root$', "login's prompt")
    has_line(out, r'^Password: $', "login's password prompt")
    if 'Login incorrect' in out:
        raise Failure('login refused the password: %r' % out)
    has_line(out, r'^/dev/pts/\d+$', "the shell's terminal")
    has_line(out, r'^via-telnet-42$', "the shell's answer")


def case_toolbox_names_and_time(con):
    boot_to_shell(con)
    a, b = netns(con), netns(con)
    peer = sim_pair(con, 'a0')
    con.run('ip link set a0 netns %s; ip link set %s netns %s' % (a, peer, b))
    in_ns(con, a, "sh -c 'ip link set lo up; ip link set a0 up; ip addr add 10.0.0.1/24 dev a0'")
    in_ns(con, b, "sh -c 'ip link set lo up; ip link set %s up; ip addr add 10.0.0.2/24 dev %s'" % (peer, peer))

    con.run("printf 'board.example 10.0.0.9\\nrouter.example 10.0.0.2\\n' > /etc/dnsd.conf")
    con.run('nsenter -t %s -n dnsd -c /etc/dnsd.conf </dev/null >/dev/null 2>&1 &' % b)
    con.run('for i in $(seq 20); do nsenter -t %s -n netstat -uln | grep -q ":53 " && break; sleep 1; done' % b)
    out = in_ns(con, a, 'nslookup -type=a board.example 10.0.0.2; echo st=$?')
    has_line(out, r'^Name:\s+board\.example$', 'nslookup')
    has_line(out, r'^Address: 10\.0\.0\.9$', 'nslookup')
    has_line(out, r'^st=0$', 'nslookup: status')
    out = in_ns(con, a, 'nslookup -type=a nothing.example 10.0.0.2; echo st=$?')
    has_line(out, r"^\*\* server can't find nothing\.example: NXDOMAIN$", 'nslookup of a missing name')
    has_line(out, r'^st=1$', 'nslookup of a missing name: status')

    con.run("printf 'time stream tcp nowait root internal\\n' > /etc/inetd.conf")
    in_ns(con, b, 'inetd')
    con.run('for i in $(seq 20); do nsenter -t %s -n netstat -tln | grep -q ":37 " && break; sleep 1; done' % b)
    # The namespaces share the clock: rdate reads back the date set here.
    con.run("date -s '2030-05-06 07:08:09'")
    out = in_ns(con, a, 'rdate -p 10.0.0.2; echo st=$?')
    has_line(out, r'^Mon May  6 07:08:\d\d 2030$', "rdate's time")
    has_line(out, r'^st=0$', 'rdate: status')

    con.run('nsenter -t %s -n ntpd -n -l </dev/null >/dev/null 2>&1 &' % b)
    con.run('for i in $(seq 20); do nsenter -t %s -n netstat -uln | grep -q ":123 " && break; sleep 1; done' % b)
    out = in_ns(con, a, 'ntpd -n -q -d -p 10.0.0.2; echo st=$?', timeout=120)
    has_line(out, r'^ntpd: reply from 10\.0\.0\.2: offset:[-+]?\d+\.\d+ .*strat:1 ', "ntpd's answer from B")
    has_line(out, r'^st=0$', 'ntpd -q: status')

    con.run("hostname board; echo '10.0.0.9 board.example board' > /etc/hosts")
    expect_equal('dnsdomainname', con.run('dnsdomainname').strip(), 'example')


case_toolbox_names_and_time.test_image = True
case_toolbox_names_and_time.bootargs = 'console=ttyS0,115200 ktest.none ktest.simeth_link'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('toolbox_servers', case_toolbox_servers, None),
    ('toolbox_names_and_time', case_toolbox_names_and_time, None),
]
