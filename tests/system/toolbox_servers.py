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


def write_script(con, path, lines):
    """Writes LINES (none holding a single quote) to PATH, executable."""
    con.run(': > %s' % path)
    for line in lines:
        con.run("echo '%s' >> %s" % (line, path))
    con.run('chmod +x %s' % path)


# A mail server's side of one SMTP session and a mailbox's side of one POP3 session (whose
# client reads a message up to CR LF . CR LF), each logging what the client said, its line
# ends stripped, to /tmp/NAME.log.
SMTP_SERVER = [
    '#!/bin/sh',
    'echo "220 board ESMTP"',
    'while read -r l; do',
    '  l=$(printf %s "$l" | tr -d "\\r"); echo "$l" >> /tmp/smtp.log',
    '  case "$l" in',
    '    EHLO*|HELO*) echo "250 board";;',
    '    MAIL*|RCPT*) echo "250 ok";;',
    '    DATA) echo "354 go on"',
    '      while read -r d; do d=$(printf %s "$d" | tr -d "\\r"); echo "$d" >> /tmp/smtp.log;'
    ' [ "$d" = . ] && break; done; echo "250 queued";;',
    '    QUIT) echo "221 bye"; exit 0;;',
    '    *) echo "500 what";;',
    '  esac',
    'done',
]
POP_SERVER = [
    '#!/bin/sh',
    'say() { printf "%s\\r\\n" "$@"; }',
    'say "+OK ready"',
    'while read -r l; do',
    '  l=$(printf %s "$l" | tr -d "\\r"); echo "$l" >> /tmp/pop.log',
    '  case "$l" in',
    '    STAT) say "+OK 1 40";;',
    '    RETR*|TOP*) say "+OK" "Subject: from-the-box" "" "pop-body" .;;',
    '    QUIT) say "+OK bye"; exit 0;;',
    '    *) say "+OK";;',
    '  esac',
    'done',
]


def case_toolbox_clients(con):
    """The probes, the mail and the printing clients and their servers, over lo.

    pscan finds the one port of a range with a listener open; whois prints a server's answer
    to its query; fakeidentd answers an ident query with its string; sendmail delivers a
    message through an SMTP session and popmaildir fetches one into a maildir through a POP3
    session (both peers scripts under tcpsvd); lpr hands a file to lpd, which spools it
    under its queue's directory, and lpq prints a queue server's answer.
    """
    boot_to_shell(con)
    con.run('ip link set lo up')

    con.run("tcpsvd -E 127.0.0.1 2401 cat </dev/null >/dev/null 2>&1 &")
    listening(con, 2401)
    out = con.run('pscan -p 2400 -P 2402 127.0.0.1; echo st=$?')
    has_line(out, r'^\s*2401\s+tcp\s+open\s', 'pscan: the open port')
    has_line(out, r'^2 closed, 1 open, 0 timed out', 'pscan: the closed ports')
    has_line(out, r'^st=0$', 'pscan: status')

    con.run("tcpsvd -E 127.0.0.1 2043 sh -c 'read q; echo whois-answer-for-$q' </dev/null >/dev/null 2>&1 &")
    listening(con, 2043)
    out = con.run('whois -h 127.0.0.1 -p 2043 board.example; echo st=$?')
    has_line(out, r'^whois-answer-for-(domain )?board\.example\r?$', "whois: the server's answer")
    has_line(out, r'^st=0$', 'whois: status')

    expect_equal('fakeidentd', con.run('fakeidentd -b 127.0.0.1 varnu-user; echo st=$?').strip(), 'st=0')
    listening(con, 113)
    out = con.run("echo '6191, 23' | nc -w 3 127.0.0.1 113 | tr -d '\\r'")
    has_line(out, r'^6191\s*,\s*23\s*:\s*USERID\s*:\s*UNIX\s*:\s*varnu-user$', 'fakeidentd')

    # sendmail greets the server with the host's name.
    con.run('hostname board')
    write_script(con, '/tmp/smtp.sh', SMTP_SERVER)
    con.run('tcpsvd -E 127.0.0.1 2025 /tmp/smtp.sh </dev/null >/dev/null 2>&1 &')
    listening(con, 2025)
    out = con.run("printf 'Subject: to-the-box\\n\\nmail-body\\n' | "
                  "sendmail -S 127.0.0.1:2025 -f root@board.example admin@board.example; echo st=$?")
    has_line(out, r'^st=0$', 'sendmail: status')
    log = con.run('cat /tmp/smtp.log')
    has_line(log, r'^MAIL FROM:<root@board\.example>', 'sendmail: the sender')
    has_line(log, r'^RCPT TO:<admin@board\.example>', 'sendmail: the recipient')
    has_line(log, r'^Subject: to-the-box$', "sendmail: the message's header")
    has_line(log, r'^mail-body$', "sendmail: the message's body")
    has_line(log, r'^QUIT$', 'sendmail: the end of the session')

    write_script(con, '/tmp/pop.sh', POP_SERVER)
    con.run('tcpsvd -E 127.0.0.1 2110 /tmp/pop.sh </dev/null >/dev/null 2>&1 &')
    listening(con, 2110)
    con.run('mkdir -p /tmp/md/tmp /tmp/md/new /tmp/md/cur')
    out = con.run('timeout 20 popmaildir -s /tmp/md nc 127.0.0.1 2110; echo st=$?', timeout=60)
    if not re.search(r'^st=0$', out, re.M):
        raise Failure('popmaildir: %r; the server heard %r' % (out, con.run('cat /tmp/pop.log')))
    expect_equal('popmaildir: messages in new/', con.run('ls /tmp/md/new | wc -l').strip(), '1')
    out = con.run('cat /tmp/md/new/*')
    has_line(out, r'^Subject: from-the-box\r?$', "popmaildir: the message's header")
    has_line(out, r'^pop-body\r?$', "popmaildir: the message's body")

    con.run('mkdir -p /tmp/spool/lp && echo print-me > /tmp/doc.txt')
    con.run('tcpsvd -E 127.0.0.1 2515 lpd /tmp/spool </dev/null >/dev/null 2>&1 &')
    listening(con, 2515)
    out = con.run('lpr -P lp@127.0.0.1:2515 /tmp/doc.txt; echo st=$?')
    has_line(out, r'^st=0$', 'lpr: status')
    out = con.run('cat /tmp/spool/lp/df*')
    has_line(out, r'^print-me$', "lpd: the spooled file's data")
    out = con.run('ls /tmp/spool/lp')
    has_line(out, r'^cf', "lpd: the job's control file")
    con.run("tcpsvd -E 127.0.0.1 2516 sh -c 'read q; echo queue-lp-is-empty' </dev/null >/dev/null 2>&1 &")
    listening(con, 2516)
    out = con.run('lpq -P lp@127.0.0.1:2516; echo st=$?')
    has_line(out, r'^queue-lp-is-empty\r?$', "lpq: the server's answer")
    has_line(out, r'^st=0$', 'lpq: status')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('toolbox_servers', case_toolbox_servers, None),
    ('toolbox_names_and_time', case_toolbox_names_and_time, None),
    ('toolbox_clients', case_toolbox_clients, None),
]
