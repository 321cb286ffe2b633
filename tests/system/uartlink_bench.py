#!/usr/bin/env python3
"""The uartlink's rate for `make bench`: a TCP stream into the guest through the bridge's TCP
host forward and one out of it through its guest forward, each timed by /bin/streamck -t on
the guest's monotonic clock. The test image boots under -icount shift=0,sleep=off, where that
clock counts the guest's instructions and skips its idle time. The bytes come in on the host's
clock, so an idle guest's clock would run ahead while it waits for them; a loop at the lowest
priority keeps the guest from idling, and the figures are bytes per second of guest time, as
the guest's work sets them.

Usage: uartlink_bench.py IMAGE INITRD LOGDIR [BYTES]
Prints one "bench: NAME: N bytes per second of guest time (B bytes in U us)" line per
direction; exits 1 when a stream did not come through whole.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console import Console, Failure  # noqa: E402
import uartlink  # noqa: E402
import tcp_peer  # noqa: E402

TIMED = r"(?m)^streamck: (\d+) bytes in (\d+) us$"


def figure(name, text):
    m = re.search(TIMED, text)
    if not m:
        raise Failure('%s: no time from streamck: %r' % (name, text))
    length, us = int(m.group(1)), int(m.group(2))
    print('bench: %s: %d bytes per second of guest time (%d bytes in %d us)'
          % (name, length * 1000000 // max(us, 1), length, us))


def main():
    image, initrd, logdir = sys.argv[1:4]
    length = int(sys.argv[4]) if len(sys.argv) > 4 else 256 << 10
    log = os.path.join(logdir, 'uartlink.log')
    server = tcp_peer.Server()
    link = uartlink.bridge_on_free_ports(log, [uartlink.socket.SOCK_STREAM],
                                         lambda p: ['--hostfwd', 'tcp:127.0.0.1:%d-7000' % p[0],
                                                    '--guestfwd', 'tcp:7001-127.0.0.1:%d' % server.port])
    hport = link.host_ports[0]
    con = Console(image, initrd, log, bootargs=uartlink.TEST_BOOT, extra=link.runner_args)
    try:
        uartlink.bring_up(con, uartlink.GUEST)
        uartlink.keep_busy(con)
        start = con.mark()
        con.type('streamck -t recv 7000; echo st=$?\r')
        con.wait_for(r'(?m)^streamck: listening on 7000$', start, timeout=120, what="streamck's start",
                     programs=True)
        problem = tcp_peer.send(hport, length, timeout=600)
        if problem:
            raise Failure('the host program: %s' % problem)
        con.wait_for(r'(?m)^st=0$', start, timeout=600, what="streamck's end", programs=True)
        con.prompt(start)
        figure('uartlink TCP stream into the guest', con.text(start))
        out = con.run('streamck -t send 192.0.2.100 7001 %d; echo st=$?' % length, timeout=600)
        if not re.search(r'(?m)^st=0$', out):
            raise Failure('streamck send: %r' % out)
        if server.wait(timeout=60) != ('ok', length):
            raise Failure('the host listener: %r' % (server.result,))
        figure('uartlink TCP stream out of the guest', out)
    except Failure as e:
        print('bench: uartlink: %s (log: %s)' % (e, log))
        return 1
    finally:
        con.close()
        link.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
