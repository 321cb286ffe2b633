#!/usr/bin/env python3
"""The host's side of a UDP exchange with a guest behind uartlink-bridge: sends a datagram to
the bridge's host forward (127.0.0.1:PORT, which leads to the guest's echo program) and waits
for the same bytes to come back. A datagram lost on the way is sent again: each wait is
`--wait` seconds, at most `--tries` times, so that the outcome does not depend on how fast
the host is.

Usage: udp_peer.py PORT [--message TEXT] [--tries N] [--wait SECONDS]
Prints "udp_peer: echo of N bytes after K sends" and exits 0, or "udp_peer: no echo" and 1.
"""
import argparse
import socket
import sys


def exchange(port, message, tries=30, wait=2.0):
    """Returns the number of sends it took to get `message` back, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(wait)
        for k in range(1, tries + 1):
            s.sendto(message, ('127.0.0.1', port))
            try:
                while True:
                    data, _ = s.recvfrom(4096)
                    if data == message:
                        return k
            except socket.timeout:
                continue
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('port', type=int)
    ap.add_argument('--message', default='uartlink datagram')
    ap.add_argument('--tries', type=int, default=30)
    ap.add_argument('--wait', type=float, default=2.0)
    args = ap.parse_args()
    msg = args.message.encode()
    k = exchange(args.port, msg, args.tries, args.wait)
    if k is None:
        print('udp_peer: no echo')
        return 1
    print('udp_peer: echo of %d bytes after %d sends' % (len(msg), k))
    return 0


if __name__ == '__main__':
    sys.exit(main())
