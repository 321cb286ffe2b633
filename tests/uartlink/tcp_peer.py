#!/usr/bin/env python3
"""The host's side of a TCP stream with a guest behind uartlink-bridge, in /bin/streamck's
form: a header "LEN CRC\\n", LEN bytes, and the receiver's answer "ok LEN CRC\\n" with what it
counted (CRC-32 as zlib computes it).

send(port, length): connects to 127.0.0.1:PORT (the bridge's TCP host forward to a guest
listener), sends `length` random bytes and compares the answer.
Server(): listens on 127.0.0.1 at a free port (the target of the bridge's guest forward) and,
in a thread, takes one stream and answers it; `wait()` gives what it received.
receive(port, host): connects to HOST:PORT (127.0.0.1 or ::1, a host forward to a guest that
sends, streamck serve) and takes one stream and answers it, as Server does.
"""
import os
import socket
import threading
import zlib


def _read_line(f):
    line = f.readline()
    return line.decode(errors='replace').rstrip('\n') if line.endswith(b'\n') else None


def send(port, length, timeout=600):
    """None when the guest's answer agrees with what was sent, else what went wrong."""
    data = os.urandom(length)
    crc = zlib.crc32(data)
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=timeout) as s:
            s.sendall(b'%d %08x\n' % (length, crc) + data)
            with s.makefile('rb') as f:
                answer = _read_line(f)
    except OSError as e:
        return 'the connection failed: %s' % e
    want = 'ok %d %08x' % (length, crc)
    return None if answer == want else 'the guest answered %r, not %r' % (answer, want)


def _take(c):
    """Reads one stream from the connection `c` and answers it: ('ok', N) when it came whole,
    else what went wrong."""
    with c.makefile('rb') as f:
        header = _read_line(f)
        try:
            length, crc_said = header.split()
            length, crc_said = int(length), int(crc_said, 16)
        except (AttributeError, ValueError):
            return 'bad header %r' % header
        crc, got = 0, 0
        while got < length:
            chunk = f.read(min(65536, length - got))
            if not chunk:
                break
            crc = zlib.crc32(chunk, crc)
            got += len(chunk)
        same = got == length and crc == crc_said
        c.sendall(b'%s %d %08x\n' % (b'ok' if same else b'bad', got, crc))
        return ('ok', got) if same else 'received %d of %d bytes, CRC %08x, header %08x' % (
            got, length, crc, crc_said)


def receive(port, host='127.0.0.1', timeout=600):
    """One stream from HOST:PORT: ('ok', N) when it came whole, else what went wrong."""
    try:
        with socket.create_connection((host, port), timeout=timeout) as c:
            return _take(c)
    except OSError as e:
        return 'the connection failed: %s' % e


class Server:
    def __init__(self, timeout=600):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(('127.0.0.1', 0))
        self.sock.listen(1)
        self.sock.settimeout(timeout)
        self.port = self.sock.getsockname()[1]
        self.result = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            c, _ = self.sock.accept()
        except OSError as e:
            self.result = 'no connection: %s' % e
            return
        with c:
            self.result = _take(c)

    def wait(self, timeout=600):
        """('ok', N) once the stream came whole, else what went wrong."""
        self.thread.join(timeout)
        self.sock.close()
        return self.result if self.result is not None else 'the stream did not end'
